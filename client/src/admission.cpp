/*
 * Weighs the summed write speeds of a set of recorders against one source's read rate and words
 * the result for people. The rate comes from a timed read, either of a file through pread or of a
 * drive through SCSI READ(10), and both kinds of read return the same supply record, which Admit
 * then takes. Admit does no I/O and works on its arguments alone. Speeds arrive in units of 1000
 * bytes and are compared in bytes per second.
 */
#include "admission.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

namespace kilnar_cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileChunk = 1 << 20;
constexpr uint32_t kDiskChunk = 64 * 1024; // one READ(10) through the pass-through

// Closes the descriptor on each way out of the scope that holds it. It must not be copied, as both
// copies would close the same descriptor.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// Reads a big-endian 32-bit number, the byte order of SCSI data: 00 00 08 00 gives 2048. The
// caller must make sure that b holds four bytes from `at` on.
uint32_t Be32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::string Rate(double bytesPerSecond) {
    return fmt::format("{:.0f} kB/s", bytesPerSecond / 1000.0);
}

} // namespace

// A recorder whose speed is 0 adds nothing to the sum and so counts as fitting. With no recorders
// the demand is 0, which fits any source rate that is not negative.
AdmissionVerdict Admit(const SourceSupply& source, std::span<const RecorderDemand> recorders) {
    AdmissionVerdict verdict;
    std::vector<uint64_t> demands;
    std::string each;
    for (const auto& recorder : recorders) {
        demands.push_back(uint64_t(recorder.kilobytesPerSecond) * 1000);
        each += fmt::format("{}{} {} kB/s ({})", each.empty() ? "" : ", ", recorder.name,
                            recorder.kilobytesPerSecond, recorder.from);
    }
    verdict.demandBytesPerSecond = std::accumulate(demands.begin(), demands.end(), uint64_t(0));
    verdict.supplyBytesPerSecond = uint64_t(std::max(source.bytesPerSecond, 0.0));
    // A demand exactly equal to the supply fits. The comparison uses the unrounded rate, not the
    // truncated supplyBytesPerSecond.
    verdict.fits = double(verdict.demandBytesPerSecond) <= source.bytesPerSecond;
    // The slowest recorders first: the most that fit.
    std::sort(demands.begin(), demands.end());
    uint64_t sum = 0;
    for (const uint64_t demand : demands) {
        // With a source of 10,000,000 bytes/s and demands of 4000, 4000 and 8000 kB/s the sums are
        // 4, 8 and 16 million, so the loop stops with mostRecorders at 2.
        if (double(sum + demand) > source.bytesPerSecond)
            break;
        sum += demand;
        ++verdict.mostRecorders;
    }
    // Guards the division. Rounding down keeps the total within the supply: 10,000 kB/s over three
    // recorders gives 3333 each, 9999 together.
    if (!recorders.empty())
        verdict.kilobytesEachFitting =
            uint32_t(std::floor(source.bytesPerSecond / double(recorders.size()) / 1000.0));
    verdict.text = fmt::format("{} {} {} together ({}); the source reads {} ({})", recorders.size(),
                               recorders.size() == 1 ? "recorder writes" : "recorders write",
                               Rate(double(verdict.demandBytesPerSecond)), each,
                               Rate(source.bytesPerSecond), source.what);
    if (!verdict.fits)
        verdict.text +=
            fmt::format(": at most {} of them fit at these speeds, or all {} at {} "
                        "kB/s each",
                        verdict.mostRecorders, recorders.size(), verdict.kilobytesEachFitting);
    return verdict;
}

std::optional<SourceSupply> MeasureFileRead(const std::filesystem::path& file, uint64_t bytes,
                                            double timeScale, std::string& failure) {
    Fd in{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        failure = "cannot read " + file.string();
        return std::nullopt;
    }
    // What an earlier read left in memory says nothing about the disk.
    (void)posix_fadvise(in.fd, 0, off_t(bytes), POSIX_FADV_DONTNEED);
    std::vector<char> chunk(kFileChunk);
    uint64_t done = 0;
    const auto started = Clock::now();
    // pread may return less than asked, so the offset follows what really arrived.
    while (done < bytes) {
        const ssize_t n =
            pread(in.fd, chunk.data(), size_t(std::min<uint64_t>(chunk.size(), bytes - done)),
                  off_t(done));
        if (n < 0) {
            failure = "reading " + file.string() + " failed";
            return std::nullopt;
        }
        // The file ended before `bytes`: the rate is then taken over what was read, and an empty
        // file is refused below.
        if (n == 0)
            break;
        done += uint64_t(n);
    }
    const std::chrono::duration<double> took = Clock::now() - started;
    if (done == 0) {
        failure = file.string() + " is empty";
        return std::nullopt;
    }
    SourceSupply supply;
    // The lower bound on the time avoids a division by zero when the clock did not advance between
    // its two readings.
    supply.bytesPerSecond = double(done) / std::max(took.count(), 1e-9) * timeScale;
    supply.what = fmt::format("a timed read of {} kB of {}", done / 1000, file.string());
    return supply;
}

std::optional<SourceSupply> MeasureDiskRead(kilnar::Device& disk, uint64_t bytes, double timeScale,
                                            std::string& failure) {
    std::vector<uint8_t> capacity(8);
    const uint8_t readCapacity[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto sized = disk.scsi(readCapacity, capacity, false);
    // A short answer would leave part of `capacity` at its initial zeros, and a block size of 0
    // would divide by zero below.
    if (!sized.good() || sized.dataLength < 8 || Be32(capacity, 4) == 0) {
        failure = "READ CAPACITY of " + disk.name() + " failed";
        return std::nullopt;
    }
    const uint32_t blockSize = Be32(capacity, 4);
    // READ CAPACITY gives the last block's address, not the count. Widening before adding 1 keeps
    // 0xFFFFFFFF from wrapping to 0.
    const uint64_t blocks = uint64_t(Be32(capacity, 0)) + 1;
    // With 2048-byte blocks this is 32 per command. A block larger than the chunk is still read,
    // one at a time.
    const uint32_t perRead = std::max<uint32_t>(1, kDiskChunk / blockSize);
    // At least one block and never past the end of the disk: 262,144 bytes in 2048-byte blocks are
    // 128 blocks, or four commands.
    const uint64_t wanted = std::min<uint64_t>(blocks, std::max<uint64_t>(1, bytes / blockSize));
    std::vector<uint8_t> data(size_t(perRead) * blockSize);
    uint64_t done = 0;
    const auto started = Clock::now();
    for (uint64_t lba = 0; lba < wanted;) {
        const auto n = uint32_t(std::min<uint64_t>(perRead, wanted - lba));
        // The address fills bytes 2 to 5 and the block count bytes 7 and 8, high byte first. The
        // address fits because `wanted` is at most 2^32.
        const uint8_t read10[10] = {
            0x28,         0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(n >> 8),    uint8_t(n),         0};
        const auto result = disk.scsi(read10, std::span(data).first(size_t(n) * blockSize), false);
        if (!result.good()) {
            failure = fmt::format("READ(10) at LBA {} of {} failed", lba, disk.name());
            return std::nullopt;
        }
        // The rate counts the bytes the drive delivered, while the address moves on by the blocks
        // asked for, so a short answer lowers the rate and is not read again.
        done += result.dataLength;
        lba += n;
    }
    const std::chrono::duration<double> took = Clock::now() - started;
    SourceSupply supply;
    supply.bytesPerSecond = double(done) / std::max(took.count(), 1e-9) * timeScale;
    supply.what =
        fmt::format("a timed read of {} kB from cache drive {}", done / 1000, disk.name());
    return supply;
}

} // namespace kilnar_cli
