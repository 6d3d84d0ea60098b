// The write-parameters mode page (05h) as a job needs it. A drive keeps whatever the last
// program selected (session at once, raw blocks, a test write), so every job selects every
// field it relies on before its first WRITE instead of trusting what it finds.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kilnar/client.h"

namespace kilnar_cli {

enum class WriteType : uint8_t { Incremental = 0, TrackAtOnce = 1, SessionAtOnce = 2 };

struct WriteParameters {
    WriteType writeType = WriteType::TrackAtOnce;
    uint8_t trackMode = 4;     // CTL of the first track: 4 data, 0 audio; + copy, pre-emphasis
    uint8_t dataBlockType = 8; // 8: mode 1 (2048), 9: mode 2 (2336), 0: raw, 2: raw with P-W
    bool nextSessionAllowed = false;
    bool modeTwoSession = false; // session format CD-ROM XA, for mode 2 tracks
    // The catalogue number (13 digits) and the first track's ISRC (12 characters) for track at
    // once, where the drive writes them into the Q sub-channel; empty: none.
    std::string catalogue;
    std::string isrc;
};

// MODE SENSE of the page, every field above set (and the test-write, fixed-packet, copy and
// link-size fields cleared), MODE SELECT of the result. Empty on success, otherwise what
// failed.
[[nodiscard]] std::string SelectWriteParameters(kilnar::Device& device,
                                                const WriteParameters& parameters);

} // namespace kilnar_cli
