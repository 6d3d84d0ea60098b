// `kilnar blank` and `kilnar format`: readying a rewritable disc through the pass-through, on
// any recorder. BLANK (CD-RW, DVD-RW) and FORMAT UNIT (DVD±RW, BD-RE, a BD-R's spare areas)
// go with their immediate bit, and the command follows the drive's own progress indication to
// the end, then says what the disc has become.
#pragma once

#include <optional>
#include <string>

#include "kilnar/client.h"

namespace kilnar_cli {

struct BlankArgs {
    std::string device;
    bool all = false; // the whole disc; else its lead-in and management areas only (fast)
    bool json = false;
};
// `timeScale`: the host's (1 for kilnard, whose drives run in real time).
int BlankCommand(kilnar::Client& client, const BlankArgs& args, double timeScale);

struct FormatArgs {
    std::string device;
    // The spare areas of a BD ("256M", "1G", in bytes with K, M or G of 1024), or none at
    // all; the drive's default spare areas when neither is given.
    std::optional<std::string> spare;
    bool noSpare = false;
    // DVD-RW: the quick format; DVD+RW: return once the background format runs; BD-RE: no
    // certification (or a quick reformat of a formatted disc).
    bool quick = false;
    bool json = false;
};
int FormatCommand(kilnar::Client& client, const FormatArgs& args, double timeScale);

// A size in bytes: digits with an optional K, M or G (of 1024). Nullopt when malformed.
[[nodiscard]] std::optional<uint64_t> ParseByteSize(const std::string& text);

} // namespace kilnar_cli
