/*
 * Parses a cue sheet in two passes. The first walks the 8-byte entries, storing catalogue and ISRC
 * pairs in the sheet at once and collecting the position entries in a list. The second checks that
 * list from lead-in to lead-out and makes one run per track entry, whose end is filled in when the
 * following entry is reached. The first rule broken rejects the whole sheet, so no partial result
 * gets out. runAt later searches the finished runs and relies on the order the parser enforced.
 */
#include "cue_sheet.h"

#include <algorithm>

namespace targets::detail {

namespace {

constexpr size_t kEntrySize = 8;
constexpr uint8_t kAdrPosition = 1;
constexpr uint8_t kAdrCatalogue = 2;
constexpr uint8_t kAdrIsrc = 3;
constexpr uint8_t kLeadOutTrack = 0xAA;
constexpr uint8_t kDataTrack = 0x40; // CTL bit 2, in the entry's high nibble
constexpr int64_t kMsfOffset = 150;  // MSF 00:02:00 is LBA 0

// The control stays in the high nibble, as in the entry's first byte, until the run is built.
struct Entry {
    uint8_t control;
    uint8_t track;
    uint8_t index;
    uint8_t dataForm;
    int64_t lba;
};

// Seconds and frames are bounded, minutes are not. 01:00:00 gives 4500 - 150 = 4350, and times
// before 00:02:00 give negative addresses.
std::optional<int64_t> LbaOf(std::span<const uint8_t> entry) {
    const uint8_t minute = entry[5], second = entry[6], frame = entry[7];
    if (second >= 60 || frame >= 75)
        return std::nullopt;
    return (int64_t(minute) * 60 + second) * 75 + frame - kMsfOffset;
}

// True for empty text, so both callers test the length first.
bool AllOf(std::string_view text, bool lettersToo) {
    return std::all_of(text.begin(), text.end(), [lettersToo](char c) {
        return (c >= '0' && c <= '9') || (lettersToo && c >= 'A' && c <= 'Z');
    });
}

} // namespace

bool IsCatalogueNumber(std::string_view text) {
    return text.size() == 13 && AllOf(text, false);
}

bool IsIsrc(std::string_view text) {
    // The length test must come first: substr(5) throws on text shorter than five characters.
    return text.size() == 12 && AllOf(text.substr(0, 5), true) && AllOf(text.substr(5), false);
}

uint32_t BlockSizeOfDataForm(uint8_t dataForm) {
    constexpr uint32_t kRaw = 2352;
    uint32_t main = 0;
    // The low six bits choose the main data and the top two the sub-channel: 0x51 is form 0x11
    // plus P-W, 2352 + 96 = 2448.
    switch (dataForm & 0x3F) {
    case 0x00: // audio
    case 0x11: // mode 1, raw
    case 0x13: // mode 2, raw
        main = kRaw;
        break;
    case 0x10: // mode 1 user data; the drive adds sync, header and parity
        main = 2048;
        break;
    case 0x12: // mode 2 from the subheader on
        main = 2336;
        break;
    default:
        return 0;
    }
    switch (dataForm >> 6) {
    case 0:
        return main;
    case 1: // raw P-W sub-channel after each raw sector
        // Sub-channel goes with raw sectors only, so 0x50 gives 0.
        return main == kRaw ? kRaw + 96 : 0;
    default:
        return 0;
    }
}

const CueRun* CueSheet::runAt(int64_t lba) const {
    // Finds the first run that starts after `lba`; the one before it holds the block, since runs
    // have no gaps. The lead-out bounds the last run.
    auto it = std::upper_bound(runs.begin(), runs.end(), lba,
                               [](int64_t a, const CueRun& run) { return a < run.start; });
    if (it == runs.begin() || lba >= leadOut)
        return nullptr;
    return &*--it;
}

std::optional<CueSheet> ParseCueSheet(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes.size() % kEntrySize != 0)
        return std::nullopt;
    std::vector<Entry> entries;
    CueSheet sheet;
    for (size_t at = 0; at < bytes.size(); at += kEntrySize) {
        const auto raw = bytes.subspan(at, kEntrySize);
        const uint8_t adr = raw[0] & 0x0F;
        if (adr == kAdrCatalogue || adr == kAdrIsrc) {
            // The second half follows at once; nothing of them goes between the entries.
            if (at + 2 * kEntrySize > bytes.size() || (bytes[at + kEntrySize] & 0x0F) != adr)
                return std::nullopt;
            const auto second = bytes.subspan(at + kEntrySize, kEntrySize);
            if (adr == kAdrCatalogue) {
                // Seven characters from the first half and six from the second make 13; the second
                // half's last byte must be zero.
                std::string digits(raw.begin() + 1, raw.end());
                digits.append(second.begin() + 1, second.end() - 1);
                if (!entries.empty() || !sheet.catalogue.empty() || second[7] != 0 ||
                    !IsCatalogueNumber(digits))
                    return std::nullopt;
                sheet.catalogue = digits;
            } else {
                // Byte 1 holds the track number in both halves and must agree. A second ISRC for
                // the same track makes emplace fail, which refuses the sheet.
                std::string isrc(raw.begin() + 2, raw.end());
                isrc.append(second.begin() + 2, second.end());
                if (raw[1] < 1 || raw[1] > 99 || second[1] != raw[1] || !IsIsrc(isrc) ||
                    !sheet.isrc.emplace(raw[1], isrc).second)
                    return std::nullopt;
            }
            // Steps over the second half; the loop's own step passes the first.
            at += kEntrySize;
            continue;
        }
        if (adr != kAdrPosition)
            return std::nullopt;
        const auto lba = LbaOf(raw);
        if (!lba)
            return std::nullopt;
        entries.push_back({uint8_t(raw[0] & 0xF0), raw[1], raw[2], raw[3], *lba});
    }
    // Lead-in, at least one track entry, lead-out.
    if (entries.size() < 3)
        return std::nullopt;
    const Entry& leadIn = entries.front();
    const Entry& leadOut = entries.back();
    if (leadIn.track != 0 || leadIn.index != 0 || leadOut.track != kLeadOutTrack ||
        leadOut.index != 1)
        return std::nullopt;
    constexpr uint8_t kLeadInFromHost = 0x41; // generated main data, R-W from the host
    sheet.hostLeadIn = leadIn.dataForm == kLeadInFromHost;

    // Points into `entries`, which no longer grows, so it stays valid from one round to the next.
    const Entry* previous = nullptr;
    for (size_t i = 1; i + 1 < entries.size(); ++i) {
        const Entry& e = entries[i];
        const uint32_t blockSize = BlockSizeOfDataForm(e.dataForm);
        const bool audio = (e.dataForm & 0x3F) == 0;
        // The data bit must be set exactly when the form is not audio: form 0x00 with control 0x40
        // is refused.
        if (e.track < 1 || e.track > 99 || blockSize == 0 || bool(e.control & kDataTrack) == audio)
            return std::nullopt;
        bool startsTrack = true;
        if (previous) {
            const bool sameTrack = e.track == previous->track;
            if (sameTrack) {
                // The next index of the same track, in the same form.
                if (e.index != previous->index + 1 || e.dataForm != previous->dataForm ||
                    e.control != previous->control)
                    return std::nullopt;
                startsTrack = false;
            } else if (e.track != previous->track + 1 || previous->index < 1) {
                // Track numbers rise by one, and a track that stopped at its pre-gap cannot be
                // followed by another.
                return std::nullopt;
            }
            // Strictly rising addresses keep the runs non-empty and sorted, which runAt needs.
            if (e.lba <= previous->lba)
                return std::nullopt;
            // Replaces the placeholder end the previous run was pushed with.
            sheet.runs.back().end = e.lba;
        }
        if (startsTrack && e.index > 1)
            return std::nullopt; // a track starts at index 0 (its pre-gap) or 1
        sheet.runs.push_back({e.lba, e.lba, e.track, blockSize, audio, startsTrack, e.index,
                              uint8_t(e.control >> 4)});
        previous = &e;
    }
    // `previous` is set here: with three entries or more the loop ran at least once.
    if (previous->index < 1 || leadOut.lba <= previous->lba)
        return std::nullopt;
    // An ISRC names a track of this sheet.
    for (const auto& [track, isrc] : sheet.isrc)
        if (track < entries[1].track || track > previous->track)
            return std::nullopt;
    // No track entry follows the last run, so the lead-out closes it. It lies past the last start,
    // so this run is not empty either.
    sheet.runs.back().end = leadOut.lba;
    sheet.leadOut = leadOut.lba;
    return sheet;
}

} // namespace targets::detail
