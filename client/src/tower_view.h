// The live view of several recording jobs at once, as `kilnar tower` and `kilnar top` show
// it: a line per recorder (name, state, progress bar, MB/s, queue fill, drive-buffer fill,
// underruns, ETA, the write speed asked for beside the one the drive reports) and a summary
// line. On a terminal the lines are redrawn in place; elsewhere plain lines are printed when a
// recorder's state changes and every few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kilnar_cli {

struct TowerRow {
    std::string name;
    std::string state; // waiting, recording, closing, verifying, completed, verified, failed...
    uint64_t written = 0;
    uint64_t total = 0; // 0: not known (a job another client started)
    double megabytesPerSecond = 0;
    uint32_t queueLevel = 0;
    uint32_t queueCapacity = 0;
    std::optional<uint32_t> bufferPercent;
    std::optional<uint64_t> underruns;
    std::optional<double> etaSeconds;
    uint32_t speedAsked = 0;            // kB/s; 0: none asked for
    uint32_t speedSet = 0;              // kB/s set for the job; 0: none set, or the fastest
    std::optional<uint32_t> driveSpeed; // kB/s, as the drive reports it
    bool ended = false;
    bool ok = false;
    std::string why; // what ended a failed job
};

[[nodiscard]] std::string RowLine(const TowerRow& row);
// "tower: 3 of 4 recording, 1 failed (rec2: RECSTAT_WRITE_ERROR ...)"
[[nodiscard]] std::string SummaryLine(const std::vector<TowerRow>& rows);

class TowerView {
public:
    TowerView(std::ostream& out, bool terminal);
    ~TowerView();
    TowerView(const TowerView&) = delete;
    TowerView& operator=(const TowerView&) = delete;

    void draw(const std::vector<TowerRow>& rows);
    // The last picture: on a terminal drawn once more and left in place, the cursor shown
    // again; elsewhere every row's final line and the summary.
    void finish(const std::vector<TowerRow>& rows);

private:
    [[nodiscard]] std::string fit(std::string line) const;

    std::ostream& out_;
    bool terminal_;
    size_t width_ = 0; // the terminal's columns less one; 0: not known
    size_t drawnLines_ = 0;
    bool finished_ = false;
    std::vector<std::string> lastStates_;
    std::chrono::steady_clock::time_point lastPlain_{};
};

} // namespace kilnar_cli
