// Administration: plug and unplug, plug-and-play steps, fault rules, discs of emulated recorders.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client_state.h"
#include "stream.h"

namespace kilnar {
namespace {

// The host answers an admin request with its status and a text: the reply's string when it
// sends one, else the prefix's error text.
uint32_t AdminRequest(detail::Connection& connection, wire::Op op, const wire::Writer& request,
                      std::string& message) {
    const auto reply = connection.request(op, request.data());
    // The prefix's error text stands unless a non-empty text follows, so a reply with an empty
    // string does not wipe out the reason for a failure.
    message = reply.prefix.error;
    auto r = reply.fields();
    if (!r.atEnd()) {
        std::string text;
        if (!r.string(text))
            throw Error("malformed administration reply from the host");
        detail::ExpectFieldsEnd(r, "administration");
        if (!text.empty())
            message = std::move(text);
    }
    return reply.prefix.status;
}

// A file the export writes; removed again unless the export finishes.
class ExportFile {
public:
    // Opening truncates, so whatever the path held before is gone from here on, even if the export
    // then fails. When the open fails the constructor throws, the destructor does not run and
    // nothing is removed.
    explicit ExportFile(std::string path) : path_(std::move(path)) {
        out_.open(path_, std::ios::binary | std::ios::trunc);
        if (!out_)
            throw Error("cannot write " + path_ + ": " + std::strerror(errno));
    }
    ~ExportFile() {
        // Reached with kept_ still false on an early return or an exception. The error_code
        // overload keeps a failed removal from throwing out of a destructor, which would end the
        // program.
        if (!kept_) {
            out_.close();
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    // A copy would share the path, and whichever object went first would delete the file under the
    // other.
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    void write(const std::vector<uint8_t>& chunk) {
        out_.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
        if (!out_)
            throw Error("cannot write " + path_ + ": " + std::strerror(errno));
        bytes_ += chunk.size();
    }
    // Closing flushes what the stream still buffers, so a full disk may show up here rather than
    // in write. kept_ is set after that check: if the close fails, this throws and the destructor
    // removes the incomplete file.
    void keep() {
        out_.close();
        if (!out_)
            throw Error("cannot write " + path_ + ": " + std::strerror(errno));
        kept_ = true;
    }
    [[nodiscard]] uint64_t bytes() const { return bytes_; }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
    std::ofstream out_;
    uint64_t bytes_ = 0;
    bool kept_ = false;
};

} // namespace

uint32_t Client::plug(const std::string& tomlFragment, std::string& message) {
    wire::Writer w;
    w.string(tomlFragment);
    return AdminRequest(state_->connection, wire::Op::Plug, w, message);
}

uint32_t Client::unplug(const std::string& target, std::string& message) {
    wire::Writer w;
    w.string(target);
    return AdminRequest(state_->connection, wire::Op::Unplug, w, message);
}

uint32_t Client::pnp(const std::string& device, const std::string& step, std::string& message) {
    wire::Writer w;
    w.string(device).string(step);
    return AdminRequest(state_->connection, wire::Op::PnpStep, w, message);
}

uint32_t Client::setFaults(const std::string& target, const std::vector<std::string>& rules,
                           std::string& message) {
    wire::Writer w;
    // The zero byte asks to set rather than clear. The count must equal the number of strings
    // after it, since nothing else in the body tells how many there are; an empty list sends 0.
    w.string(target).u8(0).u32(uint32_t(rules.size()));
    for (const auto& rule : rules)
        w.string(rule);
    return AdminRequest(state_->connection, wire::Op::Fault, w, message);
}

uint32_t Client::clearFaults(const std::string& target, std::string& message) {
    wire::Writer w;
    // Same operation and field order as setFaults, so the count is sent even though no rule
    // follows it.
    w.string(target).u8(1).u32(0);
    return AdminRequest(state_->connection, wire::Op::Fault, w, message);
}

uint32_t Client::disc(const std::string& target, const std::string& action, std::string& message) {
    // An export answers with a stream of part numbers and chunks, while AdminRequest takes one
    // reply holding one string. The throw comes before anything is sent.
    if (action.starts_with("export"))
        throw Error("a disc export goes through exportDisc, which writes its files");
    wire::Writer w;
    w.string(target).string(action);
    return AdminRequest(state_->connection, wire::Op::Disc, w, message);
}

namespace {

// How the cue sheet names its BIN: by its path from the sheet's folder (its bare name when
// both lie together), or its absolute path when there is none.
std::string BinNameForCue(const std::string& image, const std::string& cue) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Both paths are made absolute first, because lexically_relative compares text and needs a
    // common root. From /work, image out/a.bin with cue sheets/a.cue gives ../out/a.bin; with cue
    // out/a.cue it gives a.bin. Symbolic links are not resolved.
    const fs::path bin = fs::absolute(image, error);
    const fs::path folder = fs::absolute(cue, error).parent_path();
    const fs::path relative = bin.lexically_relative(folder);
    return (relative.empty() ? bin : relative).generic_string();
}

} // namespace

uint32_t Client::exportDisc(const std::string& target, bool bin, const std::string& imagePath,
                            const std::string& cuePath, std::string& message) {
    // The files are opened before the request goes out, so an unwritable path throws without
    // starting an export. If the cue sheet cannot be opened, the image file is removed on the way
    // out.
    ExportFile image(imagePath);
    std::optional<ExportFile> cue;
    if (bin)
        cue.emplace(cuePath);
    wire::Writer w;
    w.string(target).string(bin ? "export-bin" : "export-iso");
    if (bin)
        w.string(BinNameForCue(imagePath, cuePath));
    const auto outcome = detail::RunStream(
        state_->connection, wire::Op::Disc, w.data(), [&](const detail::Reply& reply) {
            auto r = reply.fields();
            if (r.atEnd())
                return true;
            uint8_t part = 0;
            std::vector<uint8_t> chunk;
            // The order matters: part is judged after it has been read. Part 1 is refused when no
            // cue file is open, as the write below would dereference an empty optional. A chunk
            // above kMaxDataBytes (160 * 1024 = 163840 bytes) fails the read.
            if (!r.u8(part) || !r.bytes(chunk, wire::kMaxDataBytes) || part > 1 ||
                (part == 1 && !cue))
                throw Error("malformed disc export reply from the host");
            detail::ExpectFieldsEnd(r, "disc export");
            (part == 0 ? image : *cue).write(chunk);
            return true;
        });
    message = outcome.error;
    // Neither file is kept yet, so returning here deletes both, and message holds the stream's
    // error text.
    if (outcome.end != detail::StreamEnd::Finished)
        return outcome.status;
    image.keep();
    message = "wrote " + std::to_string(image.bytes()) + " bytes to " + image.path();
    if (cue) {
        cue->keep();
        message += " and " + std::to_string(cue->bytes()) + " bytes to " + cue->path();
    }
    return outcome.status;
}

uint32_t Client::updateDriver(const std::string& hardwareId, const std::string& infPath,
                              uint32_t& updated, std::string& message) {
    wire::Writer w;
    w.string(hardwareId).string(infPath);
    const auto reply = state_->connection.request(wire::Op::UpdateDriver, w.data());
    // Cleared once the request has returned, so a refusal reports 0 devices; if the request
    // throws, the caller's value stays as it was.
    updated = 0;
    message = reply.prefix.error;
    auto r = reply.fields();
    if (r.atEnd())
        return reply.prefix.status; // a refusal carries no fields
    uint8_t reboot = 0;
    std::string text;
    // The reboot byte has to be read to reach the text behind it; the caller receives the count
    // and the text.
    if (!r.u32(updated) || !r.u8(reboot) || !r.string(text))
        throw Error("malformed driver-update reply from the host");
    detail::ExpectFieldsEnd(r, "driver update");
    // Replaces the prefix's text even when empty, unlike AdminRequest.
    message = std::move(text);
    return reply.prefix.status;
}

// The request has no fields because it speaks of the connection it is sent on; locks taken over
// another connection are not covered.
uint32_t Client::keepCacheLocks(std::string& message) {
    return AdminRequest(state_->connection, wire::Op::KeepCacheLocks, wire::Writer(), message);
}

} // namespace kilnar
