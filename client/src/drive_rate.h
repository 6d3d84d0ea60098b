// The rate at which a drive puts a job's data on the disc: what the job has sent it (the status
// record's blocks written) less what still waits in the drive's own buffer, over the last few
// seconds. While the buffer fills the job sends faster than the disc is written; a rate and a
// time left from what was sent would say the job is further on than it is.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

namespace kilnar_cli {

class DriveRate {
public:
    using Seconds = std::chrono::duration<double>;
    explicit DriveRate(Seconds window = std::chrono::seconds(5));

    // At `at` (since the job began) the job has sent `sent` bytes, and the drive's buffer holds
    // `buffered` bytes when it says (else what it said last counts).
    void add(Seconds at, double sent, std::optional<double> buffered);
    // The bytes on the disc by the last sample.
    [[nodiscard]] double onDisc() const;
    // Over the window, once the samples span at least a second.
    [[nodiscard]] std::optional<double> bytesPerSecond() const;
    // Until `total` bytes are on the disc: at the measured rate, else at `nominal` bytes per
    // second (the drive's speed), else unknown.
    [[nodiscard]] std::optional<double> secondsLeft(double total,
                                                    std::optional<double> nominal) const;

private:
    Seconds window_;
    std::deque<std::pair<double, double>> samples_; // seconds, bytes on the disc
    std::optional<double> buffered_;
};

} // namespace kilnar_cli
