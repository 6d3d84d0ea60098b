// CD-TEXT as the lead-in carries it: packs of 18 bytes (type, track, sequence number, block
// and character position, 12 bytes of text, CRC), one block in ISO 8859-1, with its size
// information packs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cue_document.h"

namespace kilnar_cli {

inline constexpr size_t kCdTextPackSize = 18;

// The packs of the disc's and the tracks' TITLE, PERFORMER and SONGWRITER (tracks numbered
// from `firstTrack`); none when no text is given. Throws PlanError when the text needs more
// packs than a block holds.
[[nodiscard]] std::vector<uint8_t>
BuildCdTextPacks(const CueText& disc, const std::vector<CueText>& tracks, uint32_t firstTrack);

// The packs of a CD-TEXT file (as READ TOC format 5 gives them: with or without its 4-byte
// header). Throws PlanError starting with `name` (where the file is named) when it holds
// anything else.
[[nodiscard]] std::vector<uint8_t> CdTextPacksOfFile(std::span<const uint8_t> bytes,
                                                     const std::string& name);

// The CRC of a pack's first 16 bytes, as the pack stores it (inverted).
[[nodiscard]] uint16_t CdTextCrc(std::span<const uint8_t> bytes);

} // namespace kilnar_cli
