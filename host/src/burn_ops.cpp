// Burn records over the wire: the list (page by page), one record, the record of a device's job,
// and what a client adds to a record (a verify's result, the admission check the job started
// after, how its disc was closed). The book decides who may see what.
#include "burn_book.h"
#include "connection.h"
#include "request.h"

namespace kilnar_host::detail {
namespace {

namespace wire = kilnar::wire;

// Ids and device names are short; longer ones are refused as the malformed messages they are.
constexpr size_t kMaxNameBytes = 1024;

void AnswerText(RequestContext& context, NTSTATUS status, const std::string& text,
                const std::string& why) {
    if (!NT_SUCCESS(status))
        return (void)context.fail(status, why);
    wire::Writer w;
    w.string(text);
    context.reply(status, w.data());
}

// A note a client adds to a record: the record's id and the note, handed to `note`.
using NoteMethod = NTSTATUS (BurnBook::*)(const std::string& id, const nt::AccessToken* token,
                                          const std::string& note, std::string& why);
std::optional<Job> ParseNote(wire::Reader& reader, NoteMethod note) {
    std::string id, text;
    if (!reader.string(id, kMaxNameBytes) || !reader.string(text))
        return std::nullopt;
    return Job([id, text, note](RequestContext& context) {
        std::string why;
        const NTSTATUS status =
            (context.connection().burns().*note)(id, context.token().get(), text, why);
        if (!NT_SUCCESS(status))
            return (void)context.fail(status, why);
        context.reply(status);
    });
}

} // namespace

std::optional<Job> ParseBurns(wire::Reader& reader, Connection&) {
    // The id the page starts after; none: the first page.
    std::string after;
    if (!reader.atEnd() && !reader.string(after, kMaxNameBytes))
        return std::nullopt;
    return Job([after](RequestContext& context) {
        std::string list, next;
        const NTSTATUS status =
            context.connection().burns().list(context.token().get(), after, list, next);
        if (!NT_SUCCESS(status))
            return (void)context.fail(status, "\"" + after.substr(0, 64) +
                                                  "\" is no burn record id to list after");
        wire::Writer w;
        w.string(list).string(next);
        context.reply(status, w.data());
    });
}

std::optional<Job> ParseBurn(wire::Reader& reader, Connection&) {
    std::string id;
    if (!reader.string(id, kMaxNameBytes))
        return std::nullopt;
    return Job([id](RequestContext& context) {
        std::string record, why;
        const NTSTATUS status =
            context.connection().burns().show(id, context.token().get(), record, why);
        AnswerText(context, status, record, why);
    });
}

std::optional<Job> ParseBurnOf(wire::Reader& reader, Connection&) {
    std::string device;
    if (!reader.string(device, kMaxNameBytes))
        return std::nullopt;
    return Job([device](RequestContext& context) {
        std::string id, why;
        const NTSTATUS status =
            context.connection().burns().idOf(device, context.token().get(), id, why);
        AnswerText(context, status, id, why);
    });
}

std::optional<Job> ParseBurnVerify(wire::Reader& reader, Connection&) {
    return ParseNote(reader, &BurnBook::noteVerify);
}

std::optional<Job> ParseBurnAdmission(wire::Reader& reader, Connection&) {
    return ParseNote(reader, &BurnBook::noteAdmission);
}

std::optional<Job> ParseBurnClosing(wire::Reader& reader, Connection&) {
    return ParseNote(reader, &BurnBook::noteClosing);
}

} // namespace kilnar_host::detail
