// An emulated recorder seen through a meter: every WRITE(10) that reaches the drive is
// timed, and the drive buffer's fill is read as the command arrives. Between two WRITEs the
// buffer only drains, so the fill at arrival is the lowest it was since the one before; the
// lowest of those is how close the stream came to an underrun. The gap between the end of
// one WRITE and the arrival of the next is the host's turnaround, which the buffer has to
// cover; the time from a WRITE's arrival to its end is the drive's own (it waits there for
// room in its buffer, and stores what it burns).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "targets/emulated_recorder.h"

namespace kilnar_bench {

// Turnaround buckets by upper bound in microseconds; the last one is open-ended.
inline constexpr std::array<uint32_t, 12> kTurnaroundBounds = {
    50, 100, 200, 500, 1'000, 2'000, 5'000, 10'000, 20'000, 50'000, 100'000, 200'000};

struct WriteMeterReading {
    uint64_t writes = 0;
    uint32_t minimumFill = std::numeric_limits<uint32_t>::max(); // bytes, while streaming
    uint32_t bufferSize = 0;
    uint64_t longestTurnaroundMicros = 0;
    uint64_t longestWriteMicros = 0; // a WRITE inside the drive, its pacing included
    std::array<uint64_t, kTurnaroundBounds.size() + 1> turnarounds{}; // histogram
};

class MeteredUnit final : public scsiport::ScsiTarget {
public:
    explicit MeteredUnit(std::shared_ptr<targets::EmulatedRecorder> recorder)
        : recorder_(std::move(recorder)) {}

    scsiport::ScsiOutcome execute(const scsiport::ScsiCommand& command) override {
        constexpr uint8_t kWrite10 = 0x2A;
        if (command.cdb.empty() || command.cdb[0] != kWrite10) {
            commandsInside_++;
            scsiport::ScsiOutcome outcome = recorder_->execute(command);
            {
                // After a flush, a close or a status query the host owes the drive no WRITE.
                std::lock_guard lock(mutex_);
                writeAwaited_ = false;
            }
            commandsInside_--;
            return outcome;
        }
        commandsInside_++;
        const auto arrival = Clock::now();
        const targets::RecorderState before = recorder_->state();
        {
            std::lock_guard lock(mutex_);
            reading_.bufferSize = before.bufferSize;
            if (streaming_) {
                // While it fills before it starts burning, a low fill risks nothing.
                if (before.bufferWriting)
                    reading_.minimumFill = std::min(reading_.minimumFill, before.bufferFill);
                const auto micros = uint64_t(
                    std::chrono::duration_cast<std::chrono::microseconds>(arrival - lastEnd_)
                        .count());
                reading_.longestTurnaroundMicros =
                    std::max(reading_.longestTurnaroundMicros, micros);
                size_t bucket = 0;
                while (bucket < kTurnaroundBounds.size() && micros >= kTurnaroundBounds[bucket])
                    bucket++;
                reading_.turnarounds[bucket]++;
            }
        }
        scsiport::ScsiOutcome outcome = recorder_->execute(command);
        std::lock_guard lock(mutex_);
        reading_.writes++;
        lastEnd_ = Clock::now();
        reading_.longestWriteMicros = std::max(
            reading_.longestWriteMicros,
            uint64_t(
                std::chrono::duration_cast<std::chrono::microseconds>(lastEnd_ - arrival).count()));
        streaming_ = outcome.status == 0 && outcome.failure == scsiport::TransportFailure::None;
        writeAwaited_ = streaming_;
        commandsInside_--;
        return outcome;
    }
    scsiport::InquiryIdentity identity() const override { return recorder_->identity(); }
    uint32_t maximumTransferLength() const override { return recorder_->maximumTransferLength(); }

    targets::EmulatedRecorder& recorder() { return *recorder_; }
    WriteMeterReading reading() const {
        std::lock_guard lock(mutex_);
        return reading_;
    }
    // How long a stream has been waiting for the host's next WRITE: zero while a command is
    // inside the drive, before the first WRITE and after any other command.
    std::chrono::microseconds waitingForHost() const {
        std::lock_guard lock(mutex_);
        if (!writeAwaited_ || commandsInside_.load() != 0)
            return {};
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - lastEnd_);
    }

private:
    using Clock = std::chrono::steady_clock;

    const std::shared_ptr<targets::EmulatedRecorder> recorder_;
    mutable std::mutex mutex_; // guards the four below
    WriteMeterReading reading_;
    bool streaming_ = false;    // the last WRITE succeeded: the next one continues its stream
    bool writeAwaited_ = false; // streaming, and no other command came after the last WRITE
    Clock::time_point lastEnd_;
    std::atomic<int> commandsInside_{0}; // commands in the drive now, any opcode
};

} // namespace kilnar_bench
