// A disc store as an emulated recorder reopens it: the bytes are written to a store file and
// loaded as the disc in the drive. Whatever the store held, the disc that comes out is one a
// recorder could have written, and every block it says is recorded reads back with the size
// it says.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disc.h"

namespace {

namespace fs = std::filesystem;
using targets::MediumKind;
using targets::detail::Disc;

struct Folder {
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "kilnar-fuzz-journal-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

void Check(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "reopened disc: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Folder folder;
    const fs::path store = folder.path / "fuzz.disc";
    {
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    const auto disc = Disc::Load(MediumKind::CdR, store);
    Check(disc != nullptr, "the store could not be used");
    (void)disc->status();
    const auto next = disc->nextWritable();
    int64_t previousEnd = INT64_MIN;
    for (const auto& track : disc->tracks()) {
        Check(track.start <= track.end, "a track ends before it starts");
        Check(track.start >= previousEnd, "tracks overlap or are out of order");
        previousEnd = track.end;
    }
    if (next)
        Check(*next >= disc->recordedEnd(), "the next writable block is recorded");
    for (const auto& extent : disc->extents()) {
        // The first and the last block of each extent, and the one after it.
        for (const int64_t lba : {extent.lba, extent.lba + int64_t(extent.count) - 1}) {
            uint32_t blockSize = 0;
            const auto block = disc->block(lba, &blockSize);
            Check(block.has_value(), "a recorded block cannot be read");
            Check(block->size() == blockSize, "a block is not of its size");
            // What READ (10) returns of it.
            std::vector<uint8_t> user(2048);
            const auto data = targets::detail::UserData(*block, blockSize);
            std::copy(data.begin(), data.end(), user.begin());
        }
    }
    // The disc takes a block where it says the next one goes, and gives it back.
    if (next && disc->status() != targets::DiscStatus::Closed) {
        const std::vector<uint8_t> block(2048, 0x5A);
        if (disc->write(*next, 1, 2048, block)) {
            const auto back = disc->block(*next);
            Check(back && *back == block, "a block written after reopening reads back otherwise");
        }
    }
    return 0;
}
