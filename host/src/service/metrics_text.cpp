/*
 * Builds the whole metrics page as one string from the figures passed in. The recorders on the bus
 * are merged with those that have counts, and the per-recorder families all walk that one map, so
 * their series come out in name order. Each family's header is written just before its samples,
 * and it stands even when no sample follows.
 */
#include "metrics_text.h"

#include <fmt/format.h>

#include <functional>
#include <map>

namespace kilnar_host::service {
namespace {

// A label value: backslash, double quote and line end escaped, as the format asks.
std::string LabelValue(const std::string& text) {
    // Works in one pass over the input, so an added backslash is not escaped again: the four
    // characters a"\b become a\"\\b.
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

} // namespace

std::string MetricsText(const MetricsFigures& figures) {
    // Every recorder on the bus and every one that recorded since the start (one unplugged
    // since keeps its counts).
    std::map<std::string, Activity::Recorder> recorders = figures.activity.recorders;
    // operator[] adds a default entry only where the name is missing, so existing counts stay and
    // a recorder without any job still has a series.
    for (const std::string& name : figures.recorders)
        (void)recorders[name];

    std::string out;
    using Field = std::function<uint64_t(const Activity::Recorder&)>;
    // Writes a whole counter family, with `field` picking the value from each recorder's counts.
    // Doubled braces are fmt's escape for literal ones, so a sample reads like
    // kilnar_underruns_total{recorder="NAME"} 3.
    const auto perRecorder = [&](const char* name, const char* help, const Field& field) {
        Family(out, name, "counter", help);
        for (const auto& [recorder, counts] : recorders)
            out += fmt::format("{}{{recorder=\"{}\"}} {}\n", name, LabelValue(recorder),
                               field(counts));
    };
    perRecorder("kilnar_discs_recorded_total",
                "Recording jobs that ended complete since kilnard started.",
                [](const auto& r) { return r.recorded; });
    perRecorder("kilnar_discs_failed_total",
                "Recording jobs that ended any other way since kilnard started.",
                [](const auto& r) { return r.failed; });
    perRecorder("kilnar_discs_verified_total",
                "Verifies that found the disc as its source since kilnard started.",
                [](const auto& r) { return r.verified; });
    perRecorder("kilnar_discs_verify_failed_total",
                "Verifies that found the disc different or could not read it.",
                [](const auto& r) { return r.verifyFailed; });
    perRecorder("kilnar_underruns_total", "Drive buffer underruns of the jobs that ended.",
                [](const auto& r) { return r.underruns; });
    perRecorder("kilnar_recorded_bytes_total", "Bytes the jobs that ended recorded.",
                [](const auto& r) { return r.bytesWritten; });

    Family(out, "kilnar_last_job_lowest_drive_buffer_fill_ratio", "gauge",
           "The lowest fill of the drive's buffer during the recorder's last job, 0 to 1.");
    // Summed in the gauge's loop for the CPU ratio at the end; it takes in unplugged recorders
    // too, since their jobs also cost CPU time.
    uint64_t bytes = 0;
    for (const auto& [recorder, counts] : recorders) {
        bytes += counts.bytesWritten;
        // A recorder with no fill recorded gets no sample, as a 0 would read as a drained buffer.
        // The stored percentage becomes a ratio: 85 gives 0.85.
        if (counts.lastLowestBufferFill)
            out += fmt::format("kilnar_last_job_lowest_drive_buffer_fill_ratio{{recorder=\"{}\"}} "
                               "{}\n",
                               LabelValue(recorder), *counts.lastLowestBufferFill / 100.0);
    }
    Family(out, "kilnar_recording_jobs", "gauge", "Recording jobs running now.");
    out += fmt::format("kilnar_recording_jobs {}\n", figures.activity.running.size());

    Family(out, "process_cpu_seconds_total", "counter",
           "User and system CPU time kilnard spent, in seconds.");
    out += fmt::format("process_cpu_seconds_total {}\n", figures.cpuSeconds);
    Family(out, "kilnard_cpu_seconds_per_gigabyte", "gauge",
           "kilnard's CPU seconds since its start per 10^9 bytes its jobs recorded.");
    // Before any byte is recorded there is no ratio, and leaving the sample out avoids a division
    // by zero. For example, 12 CPU seconds over 4,000,000,000 bytes give 12 / 4 = 3.
    if (bytes != 0)
        out += fmt::format("kilnard_cpu_seconds_per_gigabyte {}\n",
                           figures.cpuSeconds / (bytes / 1e9));
    return out;
}

} // namespace kilnar_host::service
