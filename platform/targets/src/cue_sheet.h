// The cue sheet of a session-at-once recording on CD: the 8-byte entries SEND CUE SHEET
// carries (CTL/ADR, track, index, data form, SCMS, minute, second, frame), checked and turned
// into the runs of blocks the host then writes, each with the block size its data form takes.
//
// What the drive takes, where drives differ:
// - Every track entry must carry a data form the host sends in full: audio (00h, 2352),
//   mode 1 (10h, 2048), mode 1 raw (11h, 2352), mode 2 (12h, 2336), mode 2 raw (13h, 2352);
//   the raw forms may add raw P-W sub-channel (form bits 7-6 = 01b: 2448). Forms whose data
//   the drive generates itself are refused: every block of the session comes from the host.
// - Catalogue (ADR 2) and ISRC (ADR 3) entries come in pairs (7 + 6 characters of the
//   catalogue number, 6 + 6 of a track's ISRC) and are kept for the disc and its tracks. A
//   catalogue goes before the lead-in entry; a track's ISRC anywhere among the entries.
// - The control nibble of a track entry (4CH, data, copy permitted, pre-emphasis) is kept
//   for the track's Q sub-channel; every entry of a track carries the same one.
// - Lead-in and lead-out entries are checked for their place and numbers only; their data
//   forms are the drive's business, except that a lead-in of data form 41h asks for the
//   host's R-W sub-channel there: the host writes the lead-in's CD-TEXT before the session's
//   first block (recorder_cd_text.cpp).
// - Addresses are binary MSF (not BCD); LBA = MSF - 150 frames.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace targets::detail {

struct CueRun {
    int64_t start = 0; // first block
    int64_t end = 0;   // one past the last (the next entry's start)
    uint32_t track = 0;
    uint32_t blockSize = 0;
    bool audio = false;
    bool startsTrack = false; // the track's first block
    uint8_t index = 1;        // 0: the track's pre-gap
    uint8_t control = 0;      // the track's CTL nibble
};

struct CueSheet {
    std::vector<CueRun> runs;             // in address order, without gaps
    int64_t leadOut = 0;                  // one past the last block the host writes
    std::string catalogue;                // 13 digits, or none
    std::map<uint32_t, std::string> isrc; // by track number, 12 characters each
    bool hostLeadIn = false;              // the host writes the lead-in's R-W sub-channel

    // The run holding `lba`, or null outside the sheet.
    [[nodiscard]] const CueRun* runAt(int64_t lba) const;
};

// The sheet in `entries`, or nullopt when it is malformed (a length that is not whole entries,
// entries out of order, unknown forms, a track without index 1, no lead-in or lead-out, bad
// MSF, a control field that disagrees with the data form).
[[nodiscard]] std::optional<CueSheet> ParseCueSheet(std::span<const uint8_t> entries);

// A catalogue number: 13 digits. An ISRC: 12 characters, country and owner (5 digits or
// capitals), year and serial (7 digits).
[[nodiscard]] bool IsCatalogueNumber(std::string_view text);
[[nodiscard]] bool IsIsrc(std::string_view text);

// The block size of a host-sent cue sheet data form, 0 for one the drive does not take.
[[nodiscard]] uint32_t BlockSizeOfDataForm(uint8_t dataForm);

} // namespace targets::detail
