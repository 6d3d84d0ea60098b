// Burn records: kilnard's record of each recording job, listed, fetched and given a verify.
#include <nlohmann/json.hpp>

#include "client_state.h"
#include "json_views.h"

namespace kilnar {
namespace {

// A request whose reply is one string (or, refused, nothing).
uint32_t StringRequest(detail::Connection& connection, wire::Op op, const wire::Writer& request,
                       std::string& text, const char* what, std::string* message) {
    const auto reply = connection.request(op, request.data());
    // Cleared before the status is looked at, so a refused request leaves no text from an earlier
    // call behind. If the request itself throws, text and message keep their old values.
    text.clear();
    if (message != nullptr)
        *message = reply.prefix.error;
    // A refusal returns with its fields unread; a missing string counts as malformed after a
    // success.
    if (!Succeeded(reply.prefix.status))
        return reply.prefix.status;
    auto r = reply.fields();
    if (!r.string(text))
        throw Error(std::string("malformed ") + what + " from the host");
    detail::ExpectFieldsEnd(r, what);
    return reply.prefix.status;
}

} // namespace

uint32_t Client::burns(std::vector<BurnSummary>& list) {
    list.clear();
    // Page by page: each page ends with the id the next one starts after, and ids only grow.
    std::string after;
    for (;;) {
        wire::Writer w;
        // The first request has an empty body rather than an empty string; later ones carry the id
        // the previous page ended with.
        if (!after.empty())
            w.string(after);
        const auto reply = state_->connection.request(wire::Op::Burns, w.data());
        if (!Succeeded(reply.prefix.status)) {
            // A refusal on a later page also drops the summaries gathered so far, so a failing
            // status comes with an empty list.
            list.clear();
            return reply.prefix.status;
        }
        auto r = reply.fields();
        std::string page, next;
        if (!r.string(page) || !r.string(next))
            throw Error("malformed burn record list from the host");
        detail::ExpectFieldsEnd(r, "burn record list");
        for (auto& summary : detail::ParseBurns(page))
            list.push_back(std::move(summary));
        // An empty next id marks the last page. A page without summaries but with a next id does
        // not end the loop.
        if (next.empty())
            return reply.prefix.status;
        // Ids are ordered like numbers without leading zeros, yet unparsed: the longer is greater,
        // and equal lengths compare as text. After 9, 10 passes, though plain text order would
        // reject it; after 10, both 9 and 10 throw. Without this check a host that repeats an id
        // would keep the loop running and the list growing.
        if (!after.empty() &&
            (next.size() < after.size() || (next.size() == after.size() && next <= after)))
            throw Error("the host's burn record list goes back on itself");
        after = std::move(next);
    }
}

uint32_t Client::burn(const std::string& id, std::string& document, std::string* message) {
    wire::Writer w;
    w.string(id);
    return StringRequest(state_->connection, wire::Op::Burn, w, document, "burn record", message);
}

// A success with an empty id means the device has had no job. A refusal leaves the id empty too,
// so the status must be checked to tell them apart.
uint32_t Client::burnOf(const std::string& device, std::string& id, std::string* message) {
    wire::Writer w;
    w.string(device);
    return StringRequest(state_->connection, wire::Op::BurnOf, w, id, "burn record id", message);
}

uint32_t Client::noteVerify(const std::string& id, const VerifyNote& note, std::string* message) {
    // Made an array explicitly, so a note without tracks sends [] where a default json value would
    // send null.
    nlohmann::json tracks = nlohmann::json::array();
    for (const auto& track : note.tracks)
        tracks.push_back({{"startLba", track.startLba}, {"blocks", track.blocks}});
    wire::Writer w;
    // The dump is compact (indent -1), and the replace handler turns bytes that are not valid
    // UTF-8 into U+FFFD. The default handler would throw on them and the note would not be sent.
    w.string(id).string(nlohmann::json{{"result", note.result},
                                       {"sha256", note.sha256},
                                       {"bytes", note.bytes},
                                       {"detail", note.detail},
                                       {"source", note.source},
                                       {"tracks", tracks}}
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const auto reply = state_->connection.request(wire::Op::BurnVerify, w.data());
    if (message != nullptr)
        *message = reply.prefix.error;
    // A success must carry no fields; a refusal is returned without looking at what follows its
    // prefix.
    if (Succeeded(reply.prefix.status))
        detail::ExpectFieldsEnd(reply.fields(), "verify note");
    return reply.prefix.status;
}

// There is no message parameter here, so on a refusal the caller has the status alone to go by.
uint32_t Client::noteAdmission(const std::string& id, const AdmissionNote& note) {
    wire::Writer w;
    w.string(id).string(nlohmann::json{
        {"fits", note.fits},
        {"forced", note.forced},
        {"demandBytesPerSecond", note.demandBytesPerSecond},
        {"sourceBytesPerSecond", note.sourceBytesPerSecond},
        {"text", note.text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const auto reply = state_->connection.request(wire::Op::BurnAdmission, w.data());
    if (Succeeded(reply.prefix.status))
        detail::ExpectFieldsEnd(reply.fields(), "admission note");
    return reply.prefix.status;
}

uint32_t Client::noteClosing(const std::string& id, const ClosingNote& note, std::string* message) {
    wire::Writer w;
    // As in noteVerify, replacing bad bytes lets the note go out even when failure is not valid
    // UTF-8.
    w.string(id).string(
        nlohmann::json{{"asked", note.asked}, {"failure", note.failure}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace));
    const auto reply = state_->connection.request(wire::Op::BurnClosing, w.data());
    if (message != nullptr)
        *message = reply.prefix.error;
    if (Succeeded(reply.prefix.status))
        detail::ExpectFieldsEnd(reply.fields(), "closing note");
    return reply.prefix.status;
}

} // namespace kilnar
