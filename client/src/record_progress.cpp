/*
 * Turns the polls of a running job into progress lines. show() feeds the bytes written and
 * buffered so far into a rate estimate, gathers the figures and has ProgressLine lay them out. On
 * a terminal each line is drawn over the last one, so finish() has to be called before anything
 * else is printed; elsewhere a full line appears at most every three seconds.
 */
#include "record_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

namespace kilnar_cli {
namespace {

constexpr int kBarWidth = 24;
constexpr std::chrono::seconds kPlainInterval{3};

} // namespace

// Minutes do not roll over into hours: 125 seconds give 02:05 and 6000 give 100:00. Negative times
// show as 00:00.
std::string ClockText(std::optional<double> seconds) {
    if (!seconds)
        return "--:--";
    const auto s = uint64_t(std::max(0.0, *seconds));
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string ProgressLine(const ProgressFigures& f) {
    // The cap at 1.0 also guards the bar: more than 24 filled cells would make the rest negative,
    // and as a size_t enormous. Half the blocks fill 12 cells, and an empty job counts as full.
    const double fraction = f.total == 0 ? 1.0 : std::min(1.0, double(f.written) / double(f.total));
    const int filled = int(fraction * kBarWidth);
    return fmt::format(
        "[{}{}] {}/{} blocks  {} MB/s  buffer {}  queue {}/{}  {} ETA {}",
        std::string(size_t(filled), '#'), std::string(size_t(kBarWidth - filled), '.'), f.written,
        f.total,
        f.bytesPerSecond ? fmt::format("{:.1f}", *f.bytesPerSecond / 1e6) : std::string("-.-"),
        f.bufferPercent ? fmt::format("{}%", *f.bufferPercent) : std::string("?"), f.queueLevel,
        f.queueCapacity, ClockText(f.elapsed.count()), ClockText(f.secondsLeft));
}

RecordProgress::RecordProgress(uint64_t totalBlocks, double bytesPerBlock, bool terminal,
                               std::optional<double> nominal)
    : total_(totalBlocks), bytesPerBlock_(bytesPerBlock), terminal_(terminal), nominal_(nominal) {}

void RecordProgress::show(const RECORDING_STATUS& status, std::chrono::duration<double> elapsed,
                          std::optional<double> buffered, std::optional<uint32_t> bufferPercent) {
    rate_.add(elapsed, double(status.blocksWritten) * bytesPerBlock_, buffered);
    // Keeps the last known percentage for polls that bring none.
    if (bufferPercent)
        bufferPercent_ = bufferPercent;
    ProgressFigures figures;
    figures.written = status.blocksWritten;
    figures.total = total_;
    figures.bytesPerSecond = rate_.bytesPerSecond();
    figures.secondsLeft = rate_.secondsLeft(double(total_) * bytesPerBlock_, nominal_);
    figures.bufferPercent = bufferPercent_;
    figures.queueLevel = status.queueLevel;
    figures.queueCapacity = status.queueCapacity;
    figures.elapsed = elapsed;
    const std::string line = ProgressLine(figures);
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
    // Makes a second call harmless, and output without a redrawn line gets no stray blank one.
    if (drawn_)
        std::cout << "\n";
    drawn_ = false;
}

} // namespace kilnar_cli
