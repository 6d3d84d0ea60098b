/*
 * Turns the text of a CUE sheet into a CueDocument in one pass, or throws PlanError at the first
 * thing it cannot accept. ParseCueDocument makes a Parser for one run, which splits each line into
 * words and lets the first word choose the rules for the rest. The last entry of the document's
 * tracks is the open track until a FILE, the next TRACK or the end of the sheet closes it, and
 * trackDone_ tells open from closed. Closing a track is what finds a missing INDEX 01, so whatever
 * ends a track has to go through finishTrack.
 */
#include "cue_document.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "source_plan.h"

namespace kilnar_cli {
namespace {

constexpr uint32_t kLastTrack = 99;
constexpr uint32_t kLastIndex = 99;
// CD-TEXT holds at most 8 blocks of 255 packs of 12 characters; one field is far less.
constexpr size_t kLongestText = 1020;

// Commands, file types, modes and flags are compared in capitals, so a sheet may write them in any
// case. Names and texts are stored as the sheet has them.
std::string Upper(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // byte above 0x7F has where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return out;
}

// One line's words: bare, or in double quotes (which may hold blanks).
struct Words {
    std::vector<std::string> words;
    bool quoted(size_t i) const { return i < quotedFlags.size() && quotedFlags[i]; }
    std::vector<bool> quotedFlags;
};

// Holds a line's place so that a check gives only its reason. The call must go on throwing:
// callers dereference an optional or a pointer right after the test that refuses, with no else.
class Refusal {
public:
    Refusal(const std::string& sheet, int line) : sheet_(sheet), line_(line) {}
    [[noreturn]] void operator()(const std::string& why) const {
        throw PlanError("the CUE sheet " + sheet_ + ", line " + std::to_string(line_) + ": " + why);
    }

private:
    // A reference, so the sheet's name has to outlive the object. Here one lives no longer than
    // the handling of a line, or a single expression in finishTrack.
    const std::string& sheet_;
    int line_;
};

// FILE "My Disc.bin" BINARY gives three words, the second with its blank and without its quotes. A
// blank line gives none, and a pair of quotes with nothing between them gives an empty word, which
// still counts as an argument.
Words Split(std::string_view line, const Refusal& refuse) {
    Words out;
    size_t at = 0;
    while (true) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        if (at >= line.size())
            break;
        if (line[at] == '"') {
            // There is no escape: the next quote ends the text, so a quoted text cannot itself
            // hold one.
            const size_t end = line.find('"', at + 1);
            if (end == std::string_view::npos)
                refuse("a quoted text has no closing quote");
            out.words.emplace_back(line.substr(at + 1, end - at - 1));
            out.quotedFlags.push_back(true);
            at = end + 1;
        } else {
            // Only a blank or a tab ends a bare word; a quote inside it is an ordinary character,
            // so 12"mix stays one word.
            size_t end = at;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t')
                ++end;
            out.words.emplace_back(line.substr(at, end - at));
            out.quotedFlags.push_back(false);
            at = end;
        }
    }
    return out;
}

// Reads an unsigned decimal from 0 to `largest`; leading zeros are fine, so "07" is 7. Empty text,
// a sign, a blank and a value too big for 32 bits all give nullopt.
std::optional<uint32_t> Number(std::string_view text, uint32_t largest) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is no digit, so the end is compared as
    // well: "12x" would otherwise pass as 12.
    if (error != std::errc() || end != text.data() + text.size() || value > largest)
        return std::nullopt;
    return value;
}

// Expects the word in capitals already. It gives nullopt rather than refusing, so that startTrack
// can tell a known mode that does not record from a word that is no mode at all.
std::optional<CueTrackMode> ModeOf(const std::string& word) {
    if (word == "AUDIO")
        return CueTrackMode::Audio;
    if (word == "MODE1/2048")
        return CueTrackMode::ModeOne2048;
    if (word == "MODE1/2352")
        return CueTrackMode::ModeOne2352;
    if (word == "MODE2/2336")
        return CueTrackMode::ModeTwo2336;
    if (word == "MODE2/2352")
        return CueTrackMode::ModeTwo2352;
    return std::nullopt;
}

// Accepts the bare form only: USABC2400017 passes, while US-ABC-24-00017 fails on its length of
// 15. Letters must be capitals, which the caller sees to.
bool IsIsrcText(const std::string& text) {
    const auto alnum = [](char c) {
        return std::isdigit((unsigned char)c) || (c >= 'A' && c <= 'Z');
    };
    // The length goes first: it keeps begin() + 5 inside the text when the word is short.
    return text.size() == 12 && std::all_of(text.begin(), text.begin() + 5, alnum) &&
           std::all_of(text.begin() + 5, text.end(),
                       [](char c) { return std::isdigit((unsigned char)c); });
}

// Good for one run: run moves the document out, and the state is not set back afterwards.
class Parser {
public:
    Parser(const std::string& sheetName) : sheet_(sheetName) {}

    // Counts lines from 1, blank ones included, so that the number in a refusal is the one an
    // editor shows. It also leaves 0 free to mean "not given" in the line fields.
    CueDocument run(std::string_view text) {
        std::istringstream lines{std::string(text)};
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            // getline leaves the carriage return of a CRLF sheet on the line, and Split does not
            // take it for a blank: "00:00:00\r" would be no time.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A byte-order mark before the first command, as some editors write.
            if (number == 1 && line.starts_with("\xEF\xBB\xBF"))
                line.erase(0, 3);
            take(line, number);
        }
        // No later command closes the sheet's last track, so its INDEX 01 is checked here.
        finishTrack();
        if (document_.tracks.empty())
            throw PlanError("the CUE sheet " + sheet_ + " has no TRACK");
        return std::move(document_);
    }

private:
    // Works on the state the earlier lines left: a command is accepted or refused by whether a
    // track is open and what that track already holds.
    void take(const std::string& line, int number) {
        const Refusal refuse(sheet_, number);
        const Words parsed = Split(line, refuse);
        if (parsed.words.empty())
            return;
        const std::string command = Upper(parsed.words[0]);
        const std::vector<std::string> args(parsed.words.begin() + 1, parsed.words.end());
        // Runs ahead of the first use of args[0] in the commands that call it, and so guards that
        // access too.
        const auto expect = [&](size_t count, const char* form) {
            if (args.size() != count)
                refuse(command + " takes " + form);
        };
        // Null before the first TRACK and between a FILE and its TRACK, so a track command there
        // is refused instead of changing the track before. Looked up afresh for each line, since
        // adding a track can move the vector's elements.
        CueTrack* track =
            document_.tracks.empty() || trackDone_ ? nullptr : &document_.tracks.back();
        if (command == "REM") {
            rem(args, refuse);
        } else if (command == "CATALOG") {
            expect(1, "the 13 digits of the catalogue number");
            if (track || !document_.catalogue.empty())
                refuse("CATALOG goes once, before the first TRACK");
            if (args[0].size() != 13 || !std::all_of(args[0].begin(), args[0].end(), [](char c) {
                    return std::isdigit((unsigned char)c);
                }))
                refuse("the catalogue number \"" + args[0] + "\" is not 13 digits");
            document_.catalogue = args[0];
        } else if (command == "CDTEXTFILE") {
            expect(1, "the name of a file of CD-TEXT packs");
            if (track || !document_.cdTextFile.empty())
                refuse("CDTEXTFILE goes once, before the first TRACK");
            document_.cdTextFile = args[0];
            // Kept with the name, so that a later complaint about the file can point at its line.
            document_.cdTextFileLine = number;
        } else if (command == "FILE") {
            file(args, number, refuse);
        } else if (command == "TRACK") {
            startTrack(args, number, refuse);
        } else if (command == "INDEX") {
            index(args, number, track, refuse);
        } else if (command == "PREGAP" || command == "POSTGAP") {
            expect(1, "a length as mm:ss:ff");
            if (!track)
                refuse(command + " goes inside a TRACK");
            const auto frames = ParseCueTime(args[0]);
            if (!frames)
                refuse("\"" + args[0] +
                       "\" is no length as mm:ss:ff (seconds below 60, frames below 75)");
            if (command == "PREGAP") {
                // The line number, not the length, shows that a PREGAP was given: 00:00:00 is a
                // valid length and leaves pregap at 0.
                if (!track->indexes.empty() || track->pregapLine != 0)
                    refuse("PREGAP goes once in a track, before its first INDEX");
                track->pregap = *frames;
                track->pregapLine = number;
            } else {
                // A POSTGAP also ends the track's indexes: index() refuses an INDEX once
                // postgapLine is set.
                if (track->index(1) == nullptr || track->postgapLine != 0)
                    refuse("POSTGAP goes once in a track, after its INDEX 01");
                track->postgap = *frames;
                track->postgapLine = number;
            }
        } else if (command == "FLAGS") {
            // Several FLAGS lines in a track add up, as a flag is only ever set and never cleared.
            if (!track || !track->indexes.empty())
                refuse("FLAGS goes inside a TRACK, before its first INDEX");
            if (args.empty())
                refuse("FLAGS takes one or more of DCP, 4CH, PRE, SCMS");
            for (const std::string& word : args) {
                const std::string flag = Upper(word);
                if (flag == "DCP")
                    track->copyPermitted = true;
                else if (flag == "4CH")
                    track->fourChannel = true;
                else if (flag == "PRE")
                    track->preEmphasis = true;
                else if (flag == "SCMS")
                    track->scms = true;
                else if (flag != "DATA") // the track's mode says that already
                    refuse("\"" + word + "\" is not a flag (DCP, 4CH, PRE, SCMS)");
            }
        } else if (command == "ISRC") {
            expect(1, "the 12 characters of an ISRC");
            if (!track || !track->isrc.empty())
                refuse("ISRC goes once inside a TRACK");
            // Capitals first, so usabc2400017 is taken and stored as USABC2400017; the refusal
            // quotes the word as the sheet has it.
            const std::string isrc = Upper(args[0]);
            if (!IsIsrcText(isrc))
                refuse("\"" + args[0] +
                       "\" is no ISRC (country and owner: 5 letters or digits, "
                       "year and serial: 7 digits)");
            track->isrc = isrc;
        } else if (command == "TITLE" || command == "PERFORMER" || command == "SONGWRITER") {
            expect(1, "one text, in quotes when it has blanks");
            // Measured in bytes as the sheet stores them, so a character of several bytes counts
            // several times.
            if (args[0].size() > kLongestText)
                refuse(command + " is longer than CD-TEXT holds");
            // The cast lets bytes from 0x80 up through; as negative chars they would compare below
            // 0x20 and a UTF-8 title would be refused.
            if (std::any_of(args[0].begin(), args[0].end(),
                            [](char c) { return (unsigned char)c < 0x20; }))
                refuse(command + " holds a control character");
            // The same three commands serve disc and track: with no track open the text goes to
            // the disc.
            CueText& text = track ? track->text : document_.text;
            std::string& field = command == "TITLE"       ? text.title
                                 : command == "PERFORMER" ? text.performer
                                                          : text.songwriter;
            if (!field.empty())
                refuse(command + " is given twice for the " + (track ? "track" : "disc"));
            field = args[0];
        } else {
            refuse("\"" + parsed.words[0] + "\" is not a command of a CUE sheet");
        }
    }

    // A remark other than SESSION is passed over without a word. REM SESSION 01 is accepted and
    // changes nothing, and any higher number stops the sheet, because its tracks would belong to
    // another session.
    void rem(const std::vector<std::string>& args, const Refusal& refuse) {
        // A session mark: one job records one session.
        if (args.size() >= 2 && Upper(args[0]) == "SESSION") {
            const auto session = Number(args[1], 99);
            if (!session || *session == 0)
                refuse("REM SESSION takes a session number");
            if (*session != 1)
                refuse("the sheet goes on with session " + std::to_string(*session) +
                       ": a job records one session (record each session's sheet on its own, "
                       "with --multi before the last)");
        }
    }

    // Adds a file and closes the open track. The type only decides how the file is labelled;
    // whether the file exists is not looked at here.
    void file(const std::vector<std::string>& args, int number, const Refusal& refuse) {
        if (args.size() != 2)
            refuse("FILE takes a name, in quotes when it has blanks, and its type");
        const std::string type = Upper(args[1]);
        CueFile f{args[0], CueFileType::Binary, number};
        if (type == "BINARY")
            f.type = CueFileType::Binary;
        else if (type == "MOTOROLA")
            f.type = CueFileType::Motorola;
        else if (type == "WAVE")
            f.type = CueFileType::Wave;
        else if (type == "AIFF" || type == "MP3" || type == "FLAC")
            refuse("FILE of type " + type +
                   ": a job records BINARY, MOTOROLA and WAVE files; "
                   "convert it to WAVE (sox " +
                   args[0] + " -r 44100 -c 2 -b 16 out.wav)");
        else
            refuse("\"" + args[1] + "\" is not a FILE type (BINARY, MOTOROLA, WAVE)");
        if (args[0].empty())
            refuse("FILE names no file");
        // Closes the track before the new file is added, so a track whose INDEX 01 is missing is
        // refused rather than left to pick up indexes that count from another file.
        finishTrack();
        trackDone_ = true; // a new FILE starts no track; its TRACK does
        document_.files.push_back(std::move(f));
    }

    // Opens a track in the file named last. Its checks run before the track is added, so a track
    // in the document has a valid number and mode and a file.
    void startTrack(const std::vector<std::string>& args, int number, const Refusal& refuse) {
        if (args.size() != 2 && args.size() != 3)
            refuse("TRACK takes a number and a mode");
        if (document_.files.empty())
            refuse("TRACK before any FILE: the sheet does not say where its data is");
        // Goes before the number and mode are checked: a missing INDEX 01 is reported at the
        // earlier track's own line, ahead of any fault in this one.
        finishTrack();
        const auto trackNumber = Number(args[0], kLastTrack);
        if (!trackNumber || *trackNumber == 0)
            refuse("track numbers run from 01 to 99, not \"" + args[0] + "\"");
        // Only the step from one track to the next is fixed. The first track may have any number
        // from 1 to 99, so a sheet can run 05, 06, 07.
        if (!document_.tracks.empty() && *trackNumber != document_.tracks.back().number + 1)
            refuse("track " + std::to_string(*trackNumber) + " follows track " +
                   std::to_string(document_.tracks.back().number) +
                   ": tracks are numbered one after another");
        const std::string word = Upper(args[1]);
        const auto mode = ModeOf(word);
        if (!mode) {
            if (word == "CDG" || word.starts_with("CDI/") || word == "MODE2/2048" ||
                word == "MODE2/2324")
                refuse("tracks of mode " + word +
                       " do not record (AUDIO, MODE1/2048, "
                       "MODE1/2352, MODE2/2336, MODE2/2352)");
            refuse("\"" + args[1] + "\" is not a track mode");
        }
        CueTrack track;
        track.number = *trackNumber;
        track.mode = *mode;
        // The newest file, as an index rather than a pointer, which stays right when the files
        // vector grows.
        track.file = document_.files.size() - 1;
        track.line = number;
        if (args.size() == 3) {
            const std::string marker = Upper(args[2]);
            if (marker != "RW" && marker != "RW_RAW")
                refuse("\"" + args[2] + "\" after the mode is no sub-channel marker (RW, RW_RAW)");
            // Of the modes ModeOf knows, this turns away MODE1/2048 and MODE2/2336.
            if (*mode != CueTrackMode::ModeOne2352 && *mode != CueTrackMode::ModeTwo2352 &&
                *mode != CueTrackMode::Audio)
                refuse("sub-channel data goes only with raw 2352-byte blocks");
            track.subchannel = true;
        }
        document_.tracks.push_back(std::move(track));
        // From here the new entry is the open track that the following lines fill.
        trackDone_ = false;
    }

    // Keeps a track's indexes in order without gaps and with rising times, so code that reads them
    // need not sort or look for duplicates.
    void index(const std::vector<std::string>& args, int number, CueTrack* track,
               const Refusal& refuse) {
        if (args.size() != 2)
            refuse("INDEX takes a number and a time as mm:ss:ff");
        if (!track)
            refuse("INDEX goes inside a TRACK");
        const auto indexNumber = Number(args[0], kLastIndex);
        if (!indexNumber)
            refuse("index numbers run from 00 to 99, not \"" + args[0] + "\"");
        const auto frames = ParseCueTime(args[1]);
        if (!frames)
            refuse("\"" + args[1] +
                   "\" is no time as mm:ss:ff (seconds below 60, frames below 75)");
        if (track->postgapLine != 0)
            refuse("INDEX after the track's POSTGAP");
        if (track->indexes.empty()) {
            if (*indexNumber > 1)
                refuse("a track's first index is 00 or 01, not " + args[0]);
            // PREGAP has to come before the first INDEX, so looking at its line here is enough to
            // keep the two kinds of pre-gap apart.
            if (*indexNumber == 0 && track->pregapLine != 0)
                refuse("INDEX 00 in a track with a PREGAP: its pre-gap is either in the file or "
                       "generated");
        } else {
            const CueIndex& previous = track->indexes.back();
            // After 01 only 02 is accepted, so a repeated and a skipped number are both refused
            // here.
            if (*indexNumber != previous.number + 1)
                refuse("INDEX " + args[0] + " follows INDEX " + std::to_string(previous.number) +
                       ": indexes go up one at a time");
            // Equal times are refused too, so an index is at least one frame long before the next
            // one begins.
            if (*frames <= previous.frames)
                refuse("INDEX " + args[0] + " does not start after the index before it");
        }
        // A later track in the same file starts after the one before it.
        if (track->indexes.empty() && document_.tracks.size() > 1) {
            // The open track is the last entry, so the one before it is at size() - 2; the test
            // for more than one track keeps that in range.
            const CueTrack& before = document_.tracks[document_.tracks.size() - 2];
            // Times count from the start of a file, so they compare only within the same one; in a
            // new file a track may start at 00:00:00 again.
            if (before.file == track->file && !before.indexes.empty() &&
                *frames <= before.indexes.back().frames)
                refuse("track " + std::to_string(track->number) +
                       " does not start after the "
                       "last index of track " +
                       std::to_string(before.number));
        }
        track->indexes.push_back({*indexNumber, *frames, number});
    }

    // Safe to call when no track is open, as FILE and then TRACK do in a row: the second call
    // finds trackDone_ set and returns.
    void finishTrack() {
        if (document_.tracks.empty() || trackDone_)
            return;
        const CueTrack& track = document_.tracks.back();
        // Reported at the TRACK line, not at the line being read, which may lie far below or be
        // past the end.
        if (track.index(1) == nullptr)
            Refusal(sheet_,
                    track.line)("track " + std::to_string(track.number) + " has no INDEX 01");
        trackDone_ = true;
    }

    const std::string& sheet_;
    CueDocument document_;
    // Starts true because no track is open yet; after that startTrack clears it, and finishTrack
    // and file set it.
    bool trackDone_ = true;
};

} // namespace

// Looks up by index number, not by position: a track that starts with INDEX 01 has it at position
// 0. The pointer holds only until the indexes change.
const CueIndex* CueTrack::index(uint32_t number) const {
    for (const CueIndex& i : indexes)
        if (i.number == number)
            return &i;
    return nullptr;
}

// 02:30:10 is 150 seconds and 10 frames: 150 * 75 + 10 = 11260. The largest time is 99:59:74, or
// 449999 frames, so 32 bits are ample.
std::optional<uint32_t> ParseCueTime(std::string_view text) {
    const size_t first = text.find(':');
    // Passes npos on when there is no first colon; npos + 1 would wrap to 0 and start the search
    // over.
    const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const auto minutes = Number(text.substr(0, first), 99);
    const auto seconds = Number(text.substr(first + 1, second - first - 1), 59);
    // Takes all that follows the second colon, so a third colon fails as a character that is no
    // digit.
    const auto frames = Number(text.substr(second + 1), 74);
    if (!minutes || !seconds || !frames || first == 0 || second == first + 1 ||
        second + 1 == text.size())
        return std::nullopt;
    return (*minutes * 60 + *seconds) * 75 + *frames;
}

// The Parser refers to `sheetName` rather than copying it, which holds because it is gone before
// this call returns.
CueDocument ParseCueDocument(std::string_view text, const std::string& sheetName) {
    return Parser(sheetName).run(text);
}

} // namespace kilnar_cli
