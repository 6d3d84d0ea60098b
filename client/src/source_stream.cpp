/*
 * Spools a stream into a regular file that a job can read by offset. SpoolFolder picks the folder,
 * the SpooledStream constructor opens the stream and creates the file, and fill() copies the data
 * and checks its length. Until fill() has returned, the file holds no complete image, even though
 * it may already have its final size. Failures are thrown as PlanError, and the StagedSource
 * member deletes the file unless it has been moved out.
 */
#include "source_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "source_plan.h"

namespace kilnar_cli {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 1 << 20;
// The longest fill() waits on a silent stream before it looks at the stop token again.
constexpr int kStopPollMilliseconds = 100;

std::string Why(int error) {
    return std::strerror(error);
}

} // namespace

// stat() follows symbolic links, so a link to a FIFO counts as a stream. A path that does not
// exist does not.
bool IsStreamSource(const std::string& source) {
    if (source == "-")
        return true;
    struct stat info {};
    return ::stat(source.c_str(), &info) == 0 &&
           (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode));
}

// Reads the leading digits, then takes the whole rest as the unit. "4482M" is 4482 × 1048576 =
// 4699717632 bytes; "10MB" is refused because "MB" matches no unit.
std::optional<uint64_t> ParseSize(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // Text without leading digits, a number too large for 64 bits and zero all end here.
    if (error != std::errc() || value == 0)
        return std::nullopt;
    const std::string unit(at, end);
    const uint64_t scale = unit.empty()                 ? 1
                           : unit == "s" || unit == "S" ? 2048
                           : unit == "k" || unit == "K" ? 1ull << 10
                           : unit == "m" || unit == "M" ? 1ull << 20
                           : unit == "g" || unit == "G" ? 1ull << 30
                                                        : 0;
    // Dividing the limit tests for overflow without multiplying first.
    if (scale == 0 || value > UINT64_MAX / scale)
        return std::nullopt;
    return value * scale;
}

fs::path SpoolFolder(const std::string& stageDir, const std::vector<kilnar::VolumeInfo>& volumes) {
    // A folder the user names is taken untested; if it does not fit, creating the file there
    // reports it.
    if (!stageDir.empty())
        return stageDir;
    // Creating a file in a folder needs both write and search permission on it.
    for (const auto& volume : volumes)
        if (::access(volume.path.c_str(), W_OK | X_OK) == 0)
            return volume.path;
    std::string listed;
    for (const auto& volume : volumes)
        listed += (listed.empty() ? "" : ", ") + std::string(1, volume.letter) + "=" + volume.path;
    throw PlanError("a stream is recorded from a copy on one of the host's volumes, and you may "
                    "write into none of them (" +
                    (listed.empty() ? std::string("the host has none") : listed) +
                    "): give --stage-dir DIR, a folder on a volume you may write into");
}

SpooledStream::SpooledStream(const std::string& source, const fs::path& folder,
                             std::optional<uint64_t> size)
    : source_(source == "-" ? "standard input" : source), size_(size) {
    // Standard input is duplicated, so the destructor closes the copy and leaves descriptor 0
    // open. Opening a FIFO waits here until a writer opens it too.
    in_ = source == "-" ? ::dup(STDIN_FILENO) : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_ < 0)
        throw PlanError("cannot read " + source_ + ": " + Why(errno));
    std::string pattern = (folder / ".kilnar-spooled-XXXXXX.iso").string();
    out_ = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (out_ < 0)
        throw PlanError("the stream is recorded from a copy, which cannot be made in " +
                        folder.string() + ": " + Why(errno) +
                        " (--stage-dir DIR names another folder on a volume of the host)");
    // Owned at once, so that the file also goes if a later step of the constructor throws.
    staged_ = StagedSource(pattern);
    struct stat made {};
    (void)::fstat(out_, &made);
    // Device and inode identify the file itself whatever its name leads to later; stillOurs()
    // compares against them.
    device_ = made.st_dev;
    inode_ = made.st_ino;
    // The size the plan and the disc check see before the stream is read.
    if (size_ && ::ftruncate(out_, off_t(*size_)) != 0)
        throw PlanError("the copy of the stream cannot take " + std::to_string(*size_) +
                        " bytes in " + folder.string() + ": " + Why(errno));
}

// Closes only the descriptors. The file's name belongs to staged_, which is destroyed after this
// body.
SpooledStream::~SpooledStream() {
    if (in_ >= 0)
        ::close(in_);
    if (out_ >= 0)
        ::close(out_);
}

void SpooledStream::fill(std::stop_token stop) {
    std::vector<char> chunk(kChunk);
    uint64_t copied = 0;
    // Each round waits, checks for a stop, reads once and writes all that was read. Polling first
    // keeps a quiet writer from holding the loop in read().
    for (;;) {
        pollfd ready{in_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, kStopPollMilliseconds);
        if (stop.stop_requested())
            throw PlanError("interrupted while reading " + source_ + " after " +
                            std::to_string(copied) + " bytes");
        if (polled < 0 && errno != EINTR)
            throw PlanError("reading " + source_ + " failed: " + Why(errno));
        // A timeout or an interrupted poll is no end of the stream.
        if (polled <= 0)
            continue;
        // Asks for one byte more than is still due, so that excess shows. With a size of 4096 and
        // 4096 copied, it asks for 1: getting 0 bytes is the proper end, getting 1 is too much.
        // The subtraction cannot wrap, since `copied` never passes the size.
        const size_t want =
            size_ ? size_t(std::min<uint64_t>(chunk.size(), *size_ - copied + 1)) : chunk.size();
        const ssize_t n = ::read(in_, chunk.data(), want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            throw PlanError("reading " + source_ + " failed: " + Why(errno));
        if (n == 0)
            break;
        if (size_ && copied + uint64_t(n) > *size_)
            throw PlanError(fmt::format("{} goes on past the {} bytes --size gives: nothing was "
                                        "recorded",
                                        source_, *size_));
        // pwrite() may take less than it is given, so the rest is written at its own offset.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(out_, chunk.data() + done, size_t(n - done),
                                       off_t(copied + uint64_t(done)));
            if (w <= 0)
                throw PlanError("the copy of " + source_ + " in " + path().string() +
                                " could not be written: " + Why(w < 0 ? errno : EIO) +
                                "; nothing was recorded");
            done += w;
        }
        copied += uint64_t(n);
    }
    if (size_ && copied != *size_)
        throw PlanError(fmt::format("{} ended after {} bytes of the {} --size gives: nothing was "
                                    "recorded",
                                    source_, copied, *size_));
    if (copied == 0)
        throw PlanError(source_ + " held nothing: nothing was recorded");
    constexpr uint64_t kIsoBlock = 2048;
    // Applies to a given size as well: 5000 bytes are two blocks and 904 bytes over, and are
    // refused.
    if (copied % kIsoBlock != 0)
        throw PlanError(fmt::format("{} held {} bytes, not a whole number of 2048-byte blocks: an "
                                    "ISO image records as 2048-byte blocks; nothing was recorded",
                                    source_, copied));
    // Brings out write errors the system had put off, before a job relies on the file.
    if (::fsync(out_) != 0)
        throw PlanError("the copy of " + source_ + " could not be written: " + Why(errno));
}

// False too when the name no longer leads to anything.
bool SpooledStream::stillOurs() const {
    struct stat named {};
    return ::stat(path().c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_;
}

} // namespace kilnar_cli
