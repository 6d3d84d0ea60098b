// A CUE sheet as its lines say it, checked line by line: the FILE, TRACK, INDEX, PREGAP,
// POSTGAP, FLAGS, ISRC, CATALOG, CDTEXTFILE, PERFORMER, TITLE and SONGWRITER commands and the
// REM lines rippers and imaging tools write. What a line cannot mean is refused with its
// number and the reason; what the sheet means for a disc (offsets in its files, addresses) is
// source_plan's.
//
// Written here rather than taken from libcue: a refusal must name its line, and a sheet must
// not lose what libcue does not keep (REM SESSION, a later track's PREGAP with its file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kilnar_cli {

// CD-TEXT of the disc (before the first TRACK) or of one track.
struct CueText {
    std::string title;
    std::string performer;
    std::string songwriter;
    [[nodiscard]] bool empty() const {
        return title.empty() && performer.empty() && songwriter.empty();
    }
};

enum class CueFileType { Binary, Motorola, Wave };

struct CueFile {
    std::string name;
    CueFileType type = CueFileType::Binary;
    int line = 0;
};

enum class CueTrackMode { Audio, ModeOne2048, ModeOne2352, ModeTwo2336, ModeTwo2352 };

struct CueIndex {
    uint32_t number = 1;
    uint32_t frames = 0; // from the start of the track's file, 75 a second
    int line = 0;
};

struct CueTrack {
    uint32_t number = 1;
    CueTrackMode mode = CueTrackMode::Audio;
    bool subchannel = false; // TRACK nn MODE RW / RW_RAW: raw P-W after each sector
    size_t file = 0;         // in CueDocument::files
    int line = 0;
    std::vector<CueIndex> indexes; // in order, numbers one after another from 00 or 01
    uint32_t pregap = 0;           // frames the recorder generates before INDEX 01
    uint32_t postgap = 0;          // frames generated after the track's data
    bool copyPermitted = false;    // FLAGS DCP
    bool preEmphasis = false;      // FLAGS PRE
    bool fourChannel = false;      // FLAGS 4CH
    bool scms = false;             // FLAGS SCMS
    std::string isrc;
    CueText text;
    int pregapLine = 0, postgapLine = 0;
    [[nodiscard]] const CueIndex* index(uint32_t number) const;
};

struct CueDocument {
    std::string catalogue;
    std::string cdTextFile;
    int cdTextFileLine = 0;
    CueText text;
    std::vector<CueFile> files;
    std::vector<CueTrack> tracks;
};

// Throws PlanError naming `sheetName` and the line.
[[nodiscard]] CueDocument ParseCueDocument(std::string_view text, const std::string& sheetName);

// "mm:ss:ff" as frames, or nullopt.
[[nodiscard]] std::optional<uint32_t> ParseCueTime(std::string_view text);

} // namespace kilnar_cli
