// The disc of an emulated recorder over the wire: its state as JSON, blanking, and export.
// An export is written by the host into a private folder under the root (never a path a client
// names), streamed back in chunks, and deleted.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kilnar_host/host.h"
#include "request.h"

namespace kilnar_host::detail {
namespace {

namespace fs = std::filesystem;
namespace wire = kilnar::wire;

const char* DiscStatusName(targets::DiscStatus status) {
    switch (status) {
    case targets::DiscStatus::Blank:
        return "blank";
    case targets::DiscStatus::Appendable:
        return "appendable";
    case targets::DiscStatus::Closed:
        return "closed";
    case targets::DiscStatus::Overwritable:
        return "formatted";
    }
    return "?";
}

std::string StateJson(const targets::RecorderState& state) {
    const bool disc = state.medium != targets::MediumKind::None;
    const bool writable = disc && state.discStatus != targets::DiscStatus::Closed;
    return nlohmann::json{
        {"medium", targets::MediumName(state.medium)},
        {"state", disc ? DiscStatusName(state.discStatus) : "no disc"},
        {"trayOpen", state.trayOpen},
        {"tracks", state.trackCount},
        {"nextWritable", writable ? nlohmann::json(state.nextWritable) : nlohmann::json()},
        {"writeBlockSize", state.writeBlockSize},
        {"bufferBytes", state.bufferSize},
        {"bufferFill", state.bufferFill},
        {"underruns", state.underruns},
        {"recordingUnderruns", state.recordingUnderruns},
        {"recordingLowestFill",
         state.recordingLowestFill ? nlohmann::json(*state.recordingLowestFill) : nlohmann::json()},
    }
        .dump();
}

void AnswerState(RequestContext& context, const std::string& target) {
    targets::RecorderState state;
    const Host::AdminResult result = context.host().discState(target, state);
    if (!NT_SUCCESS(result.status))
        return (void)context.fail(result.status, result.message);
    wire::Writer w;
    w.string(StateJson(state));
    context.reply(STATUS_SUCCESS, w.data());
}

// A folder of the host's own for one export, removed with everything in it.
class ScratchFolder {
public:
    explicit ScratchFolder(const fs::path& parent) {
        std::string pattern = (parent / "export-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Streams a file as chunks of `part`; false when the stream has ended (the client is gone or
// cancelled, or the file could not be read, which the client is told).
bool StreamFile(RequestContext& context, const fs::path& file, uint8_t part) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        context.fail(STATUS_UNSUCCESSFUL, "the host cannot read its export " + file.string());
        return false;
    }
    std::vector<uint8_t> chunk(wire::kMaxDataBytes);
    while (!context.cancelled()) {
        in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
        const auto got = size_t(in.gcount());
        if (got == 0)
            return true;
        wire::Writer w;
        w.u8(part).bytes({chunk.data(), got});
        if (!context.reply(STATUS_SUCCESS, w.data(), true))
            return false;
    }
    return false;
}

// Writes the export into a scratch folder and streams it; false when the stream has ended.
bool StreamExport(RequestContext& context, const std::string& target, bool binCue,
                  const std::string& binName) {
    const ScratchFolder folder(context.host().scratchPath());
    if (folder.path().empty()) {
        context.fail(STATUS_UNSUCCESSFUL, "the host cannot make a scratch folder");
        return false;
    }
    // Fixed names here; the cue sheet names its BIN file as the client asked.
    const fs::path image = folder.path() / (binCue ? "disc.bin" : "disc.iso");
    const fs::path cue = folder.path() / "disc.cue";
    const Host::AdminResult result = context.host().exportDisc(target, binCue, image, cue, binName);
    if (!NT_SUCCESS(result.status)) {
        context.fail(result.status, result.message);
        return false;
    }
    return StreamFile(context, image, 0) && (!binCue || StreamFile(context, cue, 1));
}

void Export(RequestContext& context, const std::string& target, bool binCue,
            const std::string& binName) {
    // The last reply goes once the scratch files are gone.
    if (StreamExport(context, target, binCue, binName))
        context.reply(STATUS_SUCCESS);
}

// A name a cue sheet's FILE line can hold: in its quotes, on its line.
bool IsCueFileName(const std::string& name) {
    constexpr size_t kLongest = 4096;
    return name.size() <= kLongest && std::none_of(name.begin(), name.end(), [](char c) {
               return c == '"' || static_cast<unsigned char>(c) < 0x20;
           });
}

} // namespace

std::optional<Job> ParseDisc(wire::Reader& reader, Connection&) {
    std::string target, action, binName;
    if (!reader.string(target) || !reader.string(action))
        return std::nullopt;
    // A BIN/CUE export may name the BIN as its cue sheet is to.
    if (action == "export-bin" && !reader.atEnd() && !reader.string(binName))
        return std::nullopt;
    return Job([target, action, binName](RequestContext& context) {
        if (action == "info")
            return AnswerState(context, target);
        if (action == "blank") {
            const Host::AdminResult result = context.host().blankDisc(target);
            if (!NT_SUCCESS(result.status))
                return (void)context.fail(result.status, result.message);
            return AnswerState(context, target);
        }
        if (action == "export-bin" && !IsCueFileName(binName))
            return (void)context.fail(STATUS_INVALID_PARAMETER,
                                      "a cue sheet cannot name a file \"" + binName + "\"");
        if (action == "export-iso" || action == "export-bin")
            return Export(context, target, action == "export-bin", binName);
        context.fail(STATUS_INVALID_PARAMETER, "unknown disc action \"" + action +
                                                   "\" (info, blank, export-iso or export-bin)");
    });
}

} // namespace kilnar_host::detail
