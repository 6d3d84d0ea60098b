/*
 * Writes all tracks of a plan into one new file and then points the plan at it. Blocks come
 * through SourceReader in chunks and go out at explicit offsets, which are collected so the plan
 * can be rewritten at the end. A StagedSource owns the file's name from its creation on and
 * deletes the file when it goes.
 */
#include "source_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "source_reader.h"

namespace kilnar_cli {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kSourceUnit = 512;
constexpr uint32_t kChunkBlocks = 256;

// Rounds up to the next multiple of 512: 7056 becomes 7168, and 7168 stays as it is.
uint64_t Aligned(uint64_t offset) {
    return (offset + kSourceUnit - 1) / kSourceUnit * kSourceUnit;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t length, uint64_t offset) {
    while (length != 0) {
        const ssize_t n = ::pwrite(fd, bytes, length, off_t(offset));
        if (n <= 0)
            return false;
        bytes += n;
        length -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

} // namespace

// The file owned so far is deleted first. Clearing the other path leaves one owner, or the
// moved-from object's destructor would delete the file just taken over.
StagedSource& StagedSource::operator=(StagedSource&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void StagedSource::remove() {
    if (path_.empty())
        return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    path_.clear();
}

StagedSource StageSource(SourcePlan& plan, const fs::path& folder) {
    std::string pattern = (folder / ".kilnar-staged-XXXXXX.bin").string();
    // The 4 is the length of ".bin", which mkstemps must keep; it writes the chosen name into
    // `pattern` itself.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0)
        throw PlanError("the tracks cannot be read where they lie, and a staged copy cannot be "
                        "made in " +
                        folder.string() + ": " + std::strerror(errno) +
                        " (--stage-dir DIR names another folder on a volume of the host)");
    // From here on a throw deletes the unfinished copy as `staged` is unwound.
    StagedSource staged{fs::path(pattern)};
    // As readable as the first source, so whoever may read it may read the copy.
    struct stat source {};
    // A source of mode 0755 gives 0644, one of 0400 gives 0600: the owner can write in each case.
    const mode_t mode = ::stat(plan.files.front().c_str(), &source) == 0
                            ? mode_t((source.st_mode & 0644) | 0600)
                            : mode_t(0600);
    (void)::fchmod(fd, mode);
    SourceReader reader(plan);
    std::vector<uint8_t> chunk;
    std::string failure;
    uint64_t offset = 0;
    std::vector<uint64_t> offsets;
    bool ok = true;
    for (const PlannedTrack& track : plan.tracks) {
        offset = Aligned(offset);
        offsets.push_back(offset);
        for (uint32_t done = 0; ok && done < track.blocks;) {
            const uint32_t n = std::min(kChunkBlocks, track.blocks - done);
            if (!reader.read(track, done, n, chunk, failure)) {
                ::close(fd);
                throw PlanError(failure);
            }
            ok = WriteAll(fd, chunk.data(), chunk.size(), offset);
            offset += chunk.size();
            done += n;
        }
    }
    // Saved before close(), which may change errno.
    const int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok)
        ok = false;
    if (!ok)
        throw PlanError("the staged copy " + staged.path().string() +
                        " could not be written: " + std::strerror(error ? error : EIO));
    // The reader refers to this plan, so its files and pieces may change only after the last read.
    plan.file = staged.path();
    plan.files = {staged.path()};
    for (size_t i = 0; i < plan.tracks.size(); ++i) {
        PlannedTrack& track = plan.tracks[i];
        track.fileOffset = offsets[i];
        track.pieces = {{track.blocks, 0, offsets[i]}};
    }
    return staged;
}

} // namespace kilnar_cli
