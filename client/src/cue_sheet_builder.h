// Session-at-once on CD: the write-parameters data block type and the SEND CUE SHEET entries
// of a source plan. The drive then sizes each WRITE from the entry that covers it, so a job of
// mixed block sizes records in one session.
#pragma once

#include <cstdint>
#include <vector>

#include "source_plan.h"

namespace kilnar_cli {

// True when a plan needs session-at-once on CD: some block (of a track or of the pre-gap) is
// not 2048 bytes, a track is audio, or the disc carries a catalogue number, ISRCs, flags or
// CD-TEXT. A plan of 2048-byte data blocks only records track at once as ever.
[[nodiscard]] bool NeedsSessionAtOnce(const SourcePlan& plan);

// True when a plan carries what only a CD can: audio, CD-TEXT, a catalogue number, ISRCs,
// flags or later indexes.
[[nodiscard]] bool CarriesCdCodes(const SourcePlan& plan);

// The write-parameters data block type of a block size (2048: 8, 2336: 9, 2352: 0, 2448: 2).
// Throws PlanError for a size session-at-once does not take.
[[nodiscard]] uint8_t DataBlockTypeOf(uint32_t blockSize);

// The cue sheet: the catalogue number, a lead-in entry, the pre-gap as index 0 of the first
// track when the plan has one, each track's ISRC, its own pre-gap as index 0, index 1 and its
// later indexes, with its flags (4CH, DCP, PRE in the control nibble, SCMS), the lead-out
// after the last block; addresses as binary MSF
// (LBA + 150, the LBA taken as signed so a pre-gap may start at -150). Throws PlanError when
// the tracks do not follow one another without a hole (a session is one run of blocks), or
// for a block size the cue sheet has no data form for (2056).
[[nodiscard]] std::vector<uint8_t> BuildCueSheet(const SourcePlan& plan);

} // namespace kilnar_cli
