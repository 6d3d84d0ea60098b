/*
 * Turns a job's status record into one line of text with bar, rate, queue level and remaining
 * time. RecordProgress decides how the line appears: redrawn in place on a terminal, otherwise
 * printed at intervals. After drawing on a terminal, finish() must run before other output.
 */
#include "record_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

namespace kilnar_cli {
namespace {

constexpr int kBarWidth = 24;
constexpr std::chrono::seconds kPlainInterval{3};

std::string Clock(double seconds) {
    // Clamped because converting a negative double to unsigned is undefined. Minutes run past 59:
    // 3661 s gives 61:01.
    const auto s = uint64_t(std::max(0.0, seconds));
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

} // namespace

std::string ProgressLine(uint64_t written, uint64_t total, double bytesPerBlock,
                         const RECORDING_STATUS& status, std::chrono::duration<double> elapsed) {
    const double fraction = total == 0 ? 1.0 : std::min(1.0, double(written) / double(total));
    const int filled = int(fraction * kBarWidth);
    const double seconds = elapsed.count();
    const double rate = seconds > 0 ? double(written) * bytesPerBlock / seconds : 0.0;
    std::string eta = "--:--";
    // Assumes the average pace holds: 4096 of 16384 blocks after 3 s leaves 3 * 12288 / 4096 = 9
    // s. The last condition keeps the unsigned subtraction from wrapping.
    if (written > 0 && seconds > 0 && written <= total)
        eta = Clock(seconds * double(total - written) / double(written));
    return fmt::format("[{}{}] {}/{} blocks  {:.1f} MB/s  queue {}/{}  {} ETA {}",
                       std::string(size_t(filled), '#'),
                       std::string(size_t(kBarWidth - filled), '.'), written, total, rate / 1e6,
                       status.queueLevel, status.queueCapacity, Clock(seconds), eta);
}

RecordProgress::RecordProgress(uint64_t totalBlocks, double bytesPerBlock, bool terminal)
    : total_(totalBlocks), bytesPerBlock_(bytesPerBlock), terminal_(terminal) {}

void RecordProgress::show(const RECORDING_STATUS& status, std::chrono::duration<double> elapsed) {
    const std::string line =
        ProgressLine(status.blocksWritten, total_, bytesPerBlock_, status, elapsed);
    if (terminal_) {
        // Clears what a longer line left behind.
        std::cout << "\r" << line << "\033[K" << std::flush;
        drawn_ = true;
    } else if (elapsed - lastPlain_ >= kPlainInterval) {
        lastPlain_ = elapsed;
        std::cout << line << "\n" << std::flush;
    }
}

void RecordProgress::finish() {
    if (drawn_)
        std::cout << "\n";
    // Makes a repeated call print nothing.
    drawn_ = false;
}

} // namespace kilnar_cli
