// kilnard's metrics in the Prometheus text format (version 0.0.4), named by Prometheus's
// conventions: kilnar_ for the recorders, kilnard_ and process_ for the host process, counters
// ending in _total, ratios from 0 to 1, one series per recorder labelled recorder="NAME".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kilnar_host/activity.h"

namespace kilnar_host::service {

struct MetricsFigures {
    Activity::Snapshot activity;
    std::vector<std::string> recorders; // every recorder on the bus, so each has its series
    double cpuSeconds = 0;              // the process's, user and system
};

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

[[nodiscard]] std::string MetricsText(const MetricsFigures& figures);

} // namespace kilnar_host::service
