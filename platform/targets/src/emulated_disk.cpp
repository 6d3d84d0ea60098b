/*
 * Emulates a direct-access disk whose blocks live in one memory buffer. A command is first checked
 * for a known opcode and enough CDB bytes, then dispatched; the small answers are cut to what the
 * host asked for and can hold, while READ(10) and WRITE(10) share one path that copies whole
 * blocks under the lock. Reads may then be slowed to a configured rate on the clock, which a test
 * can supply through the configuration.
 */
#include "targets/emulated_disk.h"

#include <algorithm>

#include "be_bytes.h"
#include "targets/sense_codes.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;

namespace {
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReadCapacity = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;

// The smallest of the three lengths wins, and it is also the count reported: a 36-byte INQUIRY
// answer with an allocation length of 5 moves and reports 5 bytes.
ScsiOutcome DataIn(const ScsiCommand& c, std::span<const uint8_t> response, size_t allocation) {
    const size_t n = std::min({allocation, c.data.size(), response.size()});
    std::copy_n(response.begin(), n, c.data.begin());
    return scsiport::Good(uint32_t(n));
}
} // namespace

// The later initialisers read config_, not the parameter, which has been moved from. The block
// size is widened before the multiplication, so a large disk does not overflow 32 bits.
EmulatedDisk::EmulatedDisk(DiskConfig config)
    : config_(std::move(config)),
      clock_(config_.clock ? config_.clock : std::make_shared<SteadyRecorderClock>()),
      blocks_(size_t(config_.blockSize) * config_.blockCount) {}

scsiport::InquiryIdentity EmulatedDisk::identity() const {
    return {0, config_.removable, config_.vendor, config_.product, config_.revision};
}

ScsiOutcome EmulatedDisk::execute(const ScsiCommand& c) {
    // Opcodes below 0x20 have 6-byte CDBs; the others accepted here have 10. The handlers index
    // the CDB without further checks, so this length must be enforced before the second switch.
    const size_t needed = c.cdb.empty() ? 0 : (c.cdb[0] < 0x20 ? 6 : 10);
    if (c.cdb.empty())
        return Check(sense::kInvalidOpcode);
    switch (c.cdb[0]) {
    case kTestUnitReady:
    case kRequestSense:
    case kInquiry:
    case kReadCapacity:
    case kRead10:
    case kWrite10:
        if (c.cdb.size() < needed)
            return Check(sense::kInvalidFieldInCdb);
        break;
    default:
        return Check(sense::kInvalidOpcode);
    }
    switch (c.cdb[0]) {
    case kTestUnitReady:
        return scsiport::Good();
    case kRequestSense: {
        const auto none = scsiport::MakeSense(0, 0, 0);
        return DataIn(c, none, c.cdb[4]);
    }
    case kInquiry:
        return inquiry(c);
    case kReadCapacity: {
        std::vector<uint8_t> out(8);
        // The address of the last block, not the count: a disk of 1000 blocks answers 999.
        detail::Put32(out, 0, config_.blockCount - 1);
        detail::Put32(out, 4, config_.blockSize);
        return DataIn(c, out, out.size());
    }
    case kRead10:
        return transfer(c, false);
    // WRITE(10) is what remains, because the first switch has already refused unknown opcodes. An
    // opcode added there needs its own case here.
    default:
        return transfer(c, true);
    }
}

ScsiOutcome EmulatedDisk::inquiry(const ScsiCommand& c) const {
    if ((c.cdb[1] & 0x01) || c.cdb[2] != 0)
        return Check(sense::kInvalidFieldInCdb); // no vital product data pages
    std::vector<uint8_t> data(36, ' ');
    data[0] = 0; // direct access
    data[1] = config_.removable ? 0x80 : 0;
    data[2] = 0x05;
    data[3] = 0x02;
    // The additional length counts the bytes after this field: 36 - 5 = 31.
    data[4] = uint8_t(data.size() - 5);
    data[5] = data[6] = data[7] = 0;
    // Longer text is cut to its field, and shorter text keeps the spaces the buffer was filled
    // with.
    const auto put = [&](const std::string& text, size_t at, size_t width) {
        std::copy_n(text.begin(), std::min(text.size(), width), data.begin() + long(at));
    };
    put(config_.vendor, 8, 8);
    put(config_.product, 16, 16);
    put(config_.revision, 32, 4);
    return DataIn(c, data, detail::Get16(c.cdb, 3));
}

// Whole blocks the buffer holds, up to the transfer length, move; the rest is reported short.
ScsiOutcome EmulatedDisk::transfer(const ScsiCommand& c, bool write) {
    // Held in 64 bits so that the range check below cannot wrap: 0xFFFFFFFF plus a count of 1
    // stays beyond the disk.
    const uint64_t lba = detail::Get32(c.cdb, 2);
    const uint32_t count = detail::Get16(c.cdb, 7);
    if (lba + count > config_.blockCount)
        return Check(sense::kLbaOutOfRange);
    // With 512-byte blocks, a count of 4 and a 1500-byte buffer, 2 blocks (1024 bytes) move. The
    // range check above still uses the full count.
    const size_t blocks = std::min<size_t>(count, c.data.size() / config_.blockSize);
    const size_t bytes = blocks * config_.blockSize;
    const size_t offset = size_t(lba) * config_.blockSize;
    {
        std::lock_guard lock(mutex_);
        if (write)
            std::copy_n(c.data.begin(), bytes, blocks_.begin() + long(offset));
        else
            std::copy_n(blocks_.begin() + long(offset), bytes, c.data.begin());
    }
    // Outside the lock: a slow read holds up only its own command.
    if (!write && config_.readBytesPerSecond != 0 && bytes != 0 &&
        !clock_->sleepFor(
            DeviceDuration(int64_t(double(bytes) * 1e9 / double(config_.readBytesPerSecond))),
            c.abort))
        return scsiport::TransportFailed(scsiport::TransportFailure::Aborted);
    return scsiport::Good(uint32_t(bytes));
}

} // namespace targets
