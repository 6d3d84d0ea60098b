/*
 * Turns recorder rows into text and prints them in one of two ways, chosen when the view is built.
 * On a terminal, draw() moves the cursor back over its last picture and overwrites it. Elsewhere
 * it prints a row whose state has changed, and every row once the interval has passed. The count
 * of drawn lines and the states last seen carry over from one draw() to the next. finish() prints
 * the last rows and summary, and the destructor restores the cursor if finish() was not reached.
 */
#include "tower_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace kilnar_cli {
namespace {

constexpr int kBarWidth = 20;
constexpr auto kPlainInterval = std::chrono::seconds(3);
constexpr const char* kHideCursor = "\033[?25l";
constexpr const char* kShowCursor = "\033[?25h";
constexpr const char* kClearToEnd = "\033[K";

// Minutes are not folded into hours: 3725 seconds give "62:05". Negative input becomes 0 first,
// since converting a negative double to an unsigned integer is undefined.
std::string Clock(double seconds) {
    const auto s = uint64_t(std::max(0.0, seconds));
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

// Zero leaves out the asked and set parts, while a drive that reports nothing still shows as "?".
// With 7056 asked, 5645 set and 5600 reported: "asked 7056 kB/s, set 5645 kB/s, drive 5600 kB/s".
std::string Speeds(const TowerRow& row) {
    const std::string drive =
        row.driveSpeed ? fmt::format("{} kB/s", *row.driveSpeed) : std::string("?");
    const std::string set = row.speedSet != 0 ? fmt::format("set {} kB/s, ", row.speedSet) : "";
    if (row.speedAsked == 0)
        return set + "drive " + drive;
    return fmt::format("asked {} kB/s, {}drive {}", row.speedAsked, set, drive);
}

} // namespace

std::string RowLine(const TowerRow& row) {
    std::string bar;
    std::string blocks;
    if (row.total != 0) {
        // The cap at 1.0 keeps `filled` within the bar when more is written than planned; a
        // negative rest would become a huge size_t. 150 of 400 blocks give 7.5, so 7 marks and 13
        // dots.
        const double fraction = std::min(1.0, double(row.written) / double(row.total));
        const int filled = int(fraction * kBarWidth);
        bar = fmt::format("[{}{}] ", std::string(size_t(filled), '#'),
                          std::string(size_t(kBarWidth - filled), '.'));
        blocks = fmt::format("{}/{}", row.written, row.total);
    } else {
        blocks = fmt::format("{} blocks", row.written);
    }
    std::string line = fmt::format(
        "{:<10} {:<10} {}{}  {:.1f} MB/s  queue {}/{}  buffer {}  underruns {}  ETA {}  {}",
        row.name, row.state, bar, blocks, row.megabytesPerSecond, row.queueLevel, row.queueCapacity,
        row.bufferPercent ? fmt::format("{}%", *row.bufferPercent) : std::string("?"),
        row.underruns ? std::to_string(*row.underruns) : std::string("?"),
        row.etaSeconds ? Clock(*row.etaSeconds) : std::string("--:--"), Speeds(row));
    if (!row.why.empty())
        line += ": " + row.why;
    return line;
}

std::string SummaryLine(const std::vector<TowerRow>& rows) {
    size_t running = 0;
    size_t good = 0;
    std::vector<std::string> failed;
    for (const auto& row : rows) {
        // `ok` counts only once a row has ended, so a running job is not taken for a failed one.
        if (!row.ended)
            ++running;
        else if (row.ok)
            ++good;
        else
            failed.push_back(row.name + (row.why.empty() ? "" : ": " + row.why));
    }
    std::string line = fmt::format("{} recorder{}: {} running, {} done, {} failed", rows.size(),
                                   rows.size() == 1 ? "" : "s", running, good, failed.size());
    for (size_t i = 0; i < failed.size(); ++i)
        line += (i == 0 ? " (" : "; ") + failed[i] + (i + 1 == failed.size() ? ")" : "");
    return line;
}

TowerView::TowerView(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {
    if (!terminal_)
        return;
    // A line longer than the terminal wraps onto the next, and the redraw would then go back
    // too few lines: each is cut to the width.
    winsize size{};
    // A width of 0 means "not known" and turns cutting off, so a one-column answer is not stored.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        width_ = size_t(size.ws_col) - 1;
    out_ << kHideCursor << std::flush;
}

std::string TowerView::fit(std::string line) const {
    if (width_ != 0 && line.size() > width_)
        line.resize(width_);
    return line;
}

// Covers leaving early, for example through an exception, which would otherwise leave the user's
// shell without a cursor.
TowerView::~TowerView() {
    if (terminal_ && !finished_)
        out_ << kShowCursor << std::flush;
}

void TowerView::draw(const std::vector<TowerRow>& rows) {
    if (terminal_) {
        // Back to the first line of the last picture, then every line over what it showed.
        if (drawnLines_ != 0)
            out_ << fmt::format("\033[{}A", drawnLines_);
        // Clearing to the end of the line removes what a longer earlier line left behind.
        for (const auto& row : rows)
            out_ << '\r' << fit(RowLine(row)) << kClearToEnd << '\n';
        out_ << '\r' << fit(SummaryLine(rows)) << kClearToEnd << '\n' << std::flush;
        // The summary is the extra line: three rows make 4, and the next draw goes up 4.
        drawnLines_ = rows.size() + 1;
        return;
    }
    // Without a terminal: a line when a recorder's state changes, and all of them now and then.
    const auto now = std::chrono::steady_clock::now();
    const bool due = now - lastPlain_ >= kPlainInterval;
    // States are matched by position, so callers keep the rows in the same order. A new slot is
    // empty, so a row with a named state is printed even when the interval is not due.
    lastStates_.resize(rows.size());
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (due || rows[i].state != lastStates_[i]) {
            out_ << RowLine(rows[i]) << '\n';
            any = true;
        }
        lastStates_[i] = rows[i].state;
    }
    // Only a full print restarts the interval; lines printed for a state change do not postpone
    // it.
    if (due)
        lastPlain_ = now;
    if (any)
        out_ << std::flush;
}

void TowerView::finish(const std::vector<TowerRow>& rows) {
    if (terminal_) {
        draw(rows);
        out_ << kShowCursor << std::flush;
    } else {
        for (const auto& row : rows)
            out_ << RowLine(row) << '\n';
        out_ << SummaryLine(rows) << '\n' << std::flush;
    }
    finished_ = true;
}

} // namespace kilnar_cli
