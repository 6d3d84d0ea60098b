// The job records of the three recording requests, built from a source plan and the command
// line's job options.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kilnar/KilnarIoctl.h"
#include "source_plan.h"

namespace kilnar_cli {

enum class RequestKind { Disc, Ex, Ex2 };
[[nodiscard]] const char* RequestKindName(RequestKind kind); // disc, ex, ex2

struct JobOptions {
    RequestKind kind = RequestKind::Ex2;
    uint32_t writeType = 0; // 0 to 15, the low bits of jobOptions
    bool checksumOnly = false;
    uint32_t refillPercent = 0; // 10 to 99 sets the refill level; others keep the driver's
    uint32_t fileOffset = 0;    // bytes added to every source offset; ex only
    // The driver reads the source past the page cache: for an image larger than memory that
    // should not push out what else is cached. By default it reads through the cache, which
    // serves an image written or read a moment ago without the disk. Not for ex, which has no
    // such field and always reads through the cache.
    bool unbuffered = false;
};

using JobRecord =
    std::variant<RECORD_DISC_REQUEST, RECORD_DISC_EX_REQUEST, RECORD_DISC_EX2_REQUEST>;

// Throws PlanError when the request cannot carry the plan (a name too long for its field,
// several tracks for ex, an offset with a request that has no offset field).
[[nodiscard]] JobRecord BuildJobRecord(const SourcePlan& plan, const std::string& objectName,
                                       const JobOptions& options);

} // namespace kilnar_cli
