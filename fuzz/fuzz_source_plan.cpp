// A CUE sheet or a track table as `kilnar record` reads it, against a source file of a fixed
// size in a folder of its own. The first byte picks the form; the rest is the text. A plan
// that is accepted must describe tracks that lie within the source.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "source_plan.h"

namespace {

namespace fs = std::filesystem;

// 300 blocks of 2352 bytes: a whole number of blocks of every size but 2056, 2336 and 2448.
constexpr uint64_t kSourceBytes = 2352ull * 300;

struct Folder {
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "kilnar-fuzz-plan-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            abort();
        path = pattern;
        std::ofstream(path / "a.bin", std::ios::binary) << std::string(kSourceBytes, '\0');
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Folder folder;
    if (size < 1)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const auto plan = data[0] & 1 ? kilnar_cli::PlanTrackTable(text, folder.path / "a.bin")
                                      : kilnar_cli::PlanCueText(text, folder.path, "fuzz.cue");
        // Every block the plan takes from a file lies inside it (a short last block only
        // where the file ends), and the pieces add up to the track.
        for (const auto& track : plan.tracks) {
            uint64_t blocks = 0;
            for (const auto& piece : track.pieces) {
                blocks += piece.blocks;
                if (piece.file >= 0 &&
                    piece.offset + uint64_t(piece.blocks) * track.blockSize - piece.missingBytes >
                        kSourceBytes)
                    abort();
                if (piece.missingBytes >= track.blockSize)
                    abort();
            }
            if (blocks != track.blocks)
                abort();
        }
        (void)plan.totalBytes();
    } catch (const kilnar_cli::PlanError&) {
    }
    return 0;
}
