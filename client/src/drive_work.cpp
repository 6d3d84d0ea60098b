#include "drive_work.h"

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "drive_queries.h"
#include "sense.h"

namespace kilnar_cli {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kLongestPoll = std::chrono::milliseconds(500);
constexpr auto kProgressEvery = std::chrono::seconds(2);

bool IsDriveAtWork(const DecodedSense& s) {
    // Becoming ready, format in progress, operation in progress, long write in progress.
    return s.key == 0x02 && s.asc == 0x04 &&
           (s.ascq == 0x01 || s.ascq == 0x04 || s.ascq == 0x07 || s.ascq == 0x08);
}

// The polls of one wait, on the drive's clock: each pause doubles up to half a second of it.
// A line on stderr every two seconds (of the person's time) says how far the drive has come.
class Poller {
public:
    Poller(const WorkOptions& options, const char* what)
        : options_(options), scale_(options.timeScale > 0 ? options.timeScale : 1.0), what_(what),
          started_(Clock::now()), lastShown_(started_) {}

    // False once the limit has passed.
    [[nodiscard]] bool withinLimit() const {
        return Clock::now() - started_ < scaled(options_.limit);
    }
    void show(const std::optional<uint16_t>& progress) {
        const auto now = Clock::now();
        if (!options_.progress || now - lastShown_ < kProgressEvery)
            return;
        const auto seconds = int64_t(Seconds(now - started_).count() / scale_);
        if (progress)
            std::cerr << fmt::format("kilnar: {}: {:.1f}% ({} s)\n", what_,
                                     double(*progress) * 100 / 65536, seconds);
        else
            std::cerr << fmt::format("kilnar: {}: the drive is still working ({} s)\n", what_,
                                     seconds);
        lastShown_ = now;
    }
    void pause() {
        // At least a millisecond between two polls, however fast the drive's time runs.
        std::this_thread::sleep_for(
            std::max<Clock::duration>(scaled(interval_), std::chrono::milliseconds(1)));
        interval_ = std::min(interval_ * 2, std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::milliseconds(kLongestPoll)));
    }
    std::string overdue(const std::string& said) const {
        return fmt::format("{}: the drive was still working after {} s ({})", what_,
                           options_.limit.count(), said);
    }

private:
    template <typename Duration>
    Clock::duration scaled(Duration span) const {
        return std::chrono::duration_cast<Clock::duration>(Seconds(span) * scale_);
    }

    const WorkOptions& options_;
    const double scale_;
    const char* what_;
    const Clock::time_point started_;
    Clock::time_point lastShown_;
    Clock::duration interval_ = kPollInterval;
};

} // namespace

std::optional<uint16_t> ProgressOf(std::span<const uint8_t> sense) {
    constexpr uint8_t kSenseKeySpecificValid = 0x80;
    if (!DecodeSense(sense) || sense.size() < 18 || !(sense[15] & kSenseKeySpecificValid))
        return std::nullopt;
    return uint16_t(sense[16] << 8 | sense[17]);
}

std::string WaitForDriveWork(kilnar::Device& device, const WorkOptions& options, const char* what) {
    Poller poller(options, what);
    bool attentionSeen = false;
    for (;;) {
        const uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};
        const auto result = device.scsi(tur, {}, false);
        if (result.good())
            return {};
        const auto sense = DecodeSense(result.sense);
        if (sense && sense->key == 0x06 && !attentionSeen) {
            attentionSeen = true; // reported once; a second one is not the drive working
            continue;
        }
        if (!sense || !IsDriveAtWork(*sense))
            return CommandFailure("TEST UNIT READY", result);
        if (!poller.withinLimit())
            return poller.overdue(SenseSummary(*sense));
        poller.show(ProgressOf(result.sense));
        poller.pause();
    }
}

std::string WaitForBackgroundWork(kilnar::Device& device, const WorkOptions& options,
                                  const char* what) {
    Poller poller(options, what);
    for (bool attentionSeen = false;;) {
        std::vector<uint8_t> sense(18);
        const uint8_t cdb[6] = {0x03, 0, 0, 0, uint8_t(sense.size()), 0};
        const auto result = device.scsi(cdb, sense, false);
        if (!result.good())
            return CommandFailure("REQUEST SENSE", result);
        const auto decoded = DecodeSense(sense);
        if (decoded && decoded->key == 0x06 && !attentionSeen) {
            attentionSeen = true; // a unit attention it returned, and cleared: ask again
            continue;
        }
        const auto progress = ProgressOf(sense);
        if (!progress)
            return {};
        if (!poller.withinLimit())
            return poller.overdue(fmt::format("{:.1f}% done", double(*progress) * 100 / 65536));
        poller.show(progress);
        poller.pause();
    }
}

} // namespace kilnar_cli
