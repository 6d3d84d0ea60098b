// The DVD speed path: the write speeds the drive offers (GET PERFORMANCE, types 00h and 03h)
// and the one the host picks (SET STREAMING with a performance descriptor). Speeds on the
// wire are in kilobytes (1000 bytes) per second.
#include <algorithm>
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

uint32_t Kilobytes(uint64_t bytesPerSecond) {
    return uint32_t(std::min<uint64_t>((bytesPerSecond + 500) / 1000, 0xFFFFFFFF));
}

} // namespace

// The medium's own speeds (a CD's without a disc).
std::vector<uint64_t> Impl::offeredWriteSpeeds() const {
    const auto& medium = detail::GeometryOf(disc ? disc->kind() : MediumKind::None);
    std::vector<uint64_t> speeds;
    // A drive limited below its fastest factor offers its limit as the fastest speed.
    if (maximumSpeed != 0)
        speeds.push_back(maximumSpeed);
    for (const uint16_t tenths : medium.writeFactors) {
        const uint64_t speed = tenths * medium.speed1x / 10;
        if (maximumSpeed == 0 || speed < maximumSpeed)
            speeds.push_back(speed);
    }
    return speeds;
}

// A drive writes no faster than its configured speed, nor slower than 1x of its medium (in
// whole kilobytes per second, as hosts ask for it: 176 for CD): a slower rate would keep a
// flush of a full buffer busy for hours, and every other user's command queued behind it; a
// drive configured slower keeps its own speed. An unlimited one asked for the fastest speed it
// offers, or more, stays unlimited, as a real drive asked for its fastest writes as fast as it
// can: hosts that set every job's speed from the drive's list ask for just that.
uint64_t Impl::limitedSpeed(uint64_t asked) const {
    const auto& medium = detail::GeometryOf(disc ? disc->kind() : MediumKind::None);
    const uint64_t slowest = medium.speed1x / 1000 * 1000;
    if (maximumSpeed != 0)
        return std::clamp(asked, std::min(slowest, maximumSpeed), maximumSpeed);
    return asked >= offeredWriteSpeeds().front() ? 0 : std::max(asked, slowest);
}

uint64_t Impl::currentWriteSpeed() const {
    return buffer.speed() != 0 ? buffer.speed() : offeredWriteSpeeds().front();
}

ScsiOutcome Impl::getPerformance(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kPerformanceData = 0x00;
    constexpr uint8_t kWriteSpeed = 0x03;
    constexpr uint8_t kWriteBit = 0x04;   // CDB byte 1: write performance, not read
    constexpr uint8_t kExceptMask = 0x03; // CDB byte 1: 00b nominal performance
    constexpr size_t kDescriptor = 16;
    const uint8_t type = c.cdb[10];
    const size_t wanted = detail::Get16(c.cdb, 8); // descriptors
    const auto lastBlock = uint32_t(disc->geometry().endLba - 1);

    std::vector<uint8_t> out(8);
    const auto descriptor = [&out](uint32_t a, uint32_t b, uint32_t c3, uint32_t d) {
        const size_t at = out.size();
        out.resize(at + kDescriptor);
        detail::Put32(out, at, a);
        detail::Put32(out, at + 4, b);
        detail::Put32(out, at + 8, c3);
        detail::Put32(out, at + 12, d);
    };
    if (type == kPerformanceData) {
        const bool write = (c.cdb[1] & kWriteBit) != 0;
        const uint8_t except = c.cdb[1] & kExceptMask;
        out[4] = uint8_t((write ? 0x02 : 0) | (except != 0 ? 0x01 : 0));
        // Nominal performance over the whole disc; the drive has no exceptions to list.
        const uint64_t speed = write ? currentWriteSpeed() : offeredWriteSpeeds().front();
        if (except == 0)
            descriptor(0, Kilobytes(speed), lastBlock, Kilobytes(speed));
    } else if (type == kWriteSpeed) {
        constexpr uint8_t kExact = 0x02; // the drive writes at exactly the speed given
        for (uint64_t speed : offeredWriteSpeeds()) {
            descriptor(0, lastBlock, Kilobytes(offeredWriteSpeeds().front()), Kilobytes(speed));
            out[out.size() - kDescriptor] = kExact;
        }
    } else {
        return Check(sense::kInvalidFieldInCdb);
    }
    detail::Put32(out, 0, uint32_t(out.size() - 4));
    return detail::DataIn(c, out, 8 + wanted * kDescriptor);
}

// A performance descriptor sets the write speed: write size (kilobytes) over write time
// (milliseconds), within what the drive supports (limitedSpeed). The read figures and
// the address range are taken without effect: the drive reads at one speed over the whole
// disc.
ScsiOutcome Impl::setStreaming(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kPerformanceDescriptor = 0x00;
    constexpr size_t kDescriptorLength = 28;
    if (c.cdb[8] != kPerformanceDescriptor)
        return Check(sense::kInvalidFieldInCdb);
    const size_t length = detail::Get16(c.cdb, 9);
    if (length < kDescriptorLength || c.data.size() < kDescriptorLength)
        return Check(sense::kParameterListLengthError);
    const auto descriptor = std::span<const uint8_t>(c.data).first(kDescriptorLength);
    const uint64_t writeSize = detail::Get32(descriptor, 20); // kilobytes
    const uint64_t writeTime = detail::Get32(descriptor, 24); // milliseconds
    if (writeSize == 0 || writeTime == 0)
        return Check(sense::kInvalidFieldInParameterList);
    const uint64_t speed = writeSize * 1000 * 1000 / writeTime;
    if (speed == 0)
        return Check(sense::kInvalidFieldInParameterList);
    updateBuffer();
    buffer.setSpeed(limitedSpeed(speed));
    return scsiport::Good(uint32_t(kDescriptorLength));
}

} // namespace targets
