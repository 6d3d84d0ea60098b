/*
 * Builds one line of text from a snapshot of the activity: the running jobs, then the number of
 * recorders, then the totals summed over the recorders.
 */
#include "status_line.h"

#include <fmt/format.h>

namespace kilnar_host::service {

std::string StatusLine(const Activity::Snapshot& activity, size_t recorders) {
    std::string line;
    if (activity.running.empty()) {
        line = "idle";
    } else {
        line = "recording on ";
        for (size_t i = 0; i < activity.running.size(); i++) {
            const Activity::Running& job = activity.running[i];
            line += (i == 0 ? "" : ", ") + job.recorder;
            // A job without a block total gets no percentage, which also keeps the division from a
            // zero. 45 of 200 blocks show as 22%, rounded down.
            if (job.blocks != 0)
                line += fmt::format(" ({}%)",
                                    std::min<uint64_t>(job.blocksWritten * 100 / job.blocks, 100));
        }
    }
    line += fmt::format("; {} recorder{}", recorders, recorders == 1 ? "" : "s");
    uint64_t recorded = 0, failed = 0;
    for (const auto& [name, counts] : activity.recorders) {
        recorded += counts.recorded;
        failed += counts.failed;
    }
    line += fmt::format("; {} disc{} recorded, {} failed since the start", recorded,
                        recorded == 1 ? "" : "s", failed);
    return line;
}

} // namespace kilnar_host::service
