/*
 * Holds a disc's state in memory as the result of its journal records. Load replays stored
 * records, testing them with follows before apply changes the state. Live operations append to the
 * journal first and go through the same apply once that has succeeded, so a replay rebuilds what
 * the live calls built. Attributes pass follows as well; the other operations go straight to the
 * journal. The queries derive status, next address and track from this state, and block reads go
 * through the block map to the journal's bytes.
 */
#include "disc.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace targets::detail {

// An empty path skips the replay and starts a new journal. Null means that the journal did not
// open as a file or could not be started. The replayed state is kept only for Start::FromStore
// with a stored kind; otherwise the disc begins blank.
std::unique_ptr<Disc> Disc::Load(MediumKind kind, const std::filesystem::path& path, Start start) {
    std::unique_ptr<Disc> disc(new Disc(kind));
    if (!path.empty()) {
        const auto stored =
            disc->journal_.open(path, [&](MediumKind storedKind, const JournalRecord& r) {
                disc->kind_ = storedKind; // the records follow the stored medium's layout
                // The record is weighed against the state the earlier ones left, so this test must
                // come before apply.
                if (!disc->follows(r))
                    return false;
                disc->apply(r);
                return true;
            });
        if (!disc->journal_.isFile())
            return nullptr;
        if (stored && start == Start::FromStore) {
            disc->kind_ = *stored; // also when it holds no record yet
            return disc;
        }
        // The replay may have changed both the kind and the state even when the store is not
        // wanted, so both are put back before the new journal starts.
        disc->kind_ = kind;
        disc->clear();
    }
    if (!disc->journal_.start(kind))
        return nullptr;
    return disc;
}

// Leaves kind_ and the journal alone; reset relies on the kind surviving. A new state member must
// be cleared here too, or it outlives a format or reset.
void Disc::clear() {
    tracks_.clear();
    blocks_.clear();
    closedSessions_ = 0;
    finalized_ = false;
    format_.reset();
    backgroundEnded_.reset();
    overwrittenBlocks_ = 0;
    layer0Blocks_.reset();
    catalogue_.clear();
    cdText_.clear();
}

// The overwriting test comes first: writes in place add no tracks, so such a disc would otherwise
// read as blank.
DiscStatus Disc::status() const {
    if (overwriting())
        return DiscStatus::Overwritable;
    if (finalized_)
        return DiscStatus::Closed;
    return tracks_.empty() ? DiscStatus::Blank : DiscStatus::Appendable;
}

// Only the last track can be open, since apply adds one only when the last is closed. The pointer
// goes stale once tracks_ changes.
const Track* Disc::openTrack() const {
    if (tracks_.empty() || tracks_.back().closed)
        return nullptr;
    return &tracks_.back();
}

// One past the last recorded block. In sequential recording this is the last track's end, whether
// that track is open or closed.
int64_t Disc::recordedEnd() const {
    if (overwriting())
        return blocks_.end().value_or(0);
    return tracks_.empty() ? geometry().firstWritable : tracks_.back().end;
}

// The address a sequential write must start at; nullopt on a finalized disc and on one written in
// place.
std::optional<int64_t> Disc::nextWritable() const {
    if (finalized_ || overwriting())
        return std::nullopt;
    if (tracks_.empty())
        return geometry().firstWritable;
    const Track& last = tracks_.back();
    if (!last.closed)
        return last.end;
    // A new track: in the same session right after the last one, or after the session gap.
    const bool sessionClosed = last.session <= closedSessions_;
    // With a last track of session 1 ending at 1000, the next write goes to 1000 while
    // closedSessions_ is 0, and to 1000 + sessionGap(1) once it is 1.
    return last.end + (sessionClosed ? geometry().sessionGap(closedSessions_) : 0);
}

// Tells whether the record may come next on the disc as it stands, without changing anything.
bool Disc::follows(const JournalRecord& record) const {
    switch (record.type) {
    case JournalRecord::Type::Write: {
        // In a block size the write parameters page can set, within the medium, and at the
        // next writable address, or anywhere in the formatted area of a disc written in place.
        const bool knownSize = record.blockSize == 2048 || record.blockSize == 2056 ||
                               record.blockSize == 2336 || record.blockSize == 2352 ||
                               record.blockSize == 2448;
        // The address first: a record's is any 64-bit number, and the count is weighed
        // against what is left of the medium after it.
        if (!knownSize || record.count == 0 || record.lba < geometry().firstWritable ||
            record.lba > capacity() || int64_t(record.count) > capacity() - record.lba)
            return false;
        // Without aligned overwriting the unit is 1 and the remainder tests pass for any address.
        // With a unit of 16, block 32 passes and block 40 does not.
        if (overwriting()) {
            const int64_t unit = geometry().alignedOverwrite ? geometry().recordingUnit : 1;
            return record.blockSize == 2048 && record.lba >= 0 && record.lba % unit == 0 &&
                   record.count % unit == 0;
        }
        const auto next = nextWritable();
        if (next && record.lba < *next && pseudoOverwrite()) {
            // Whole clusters of what is recorded, written again.
            const int64_t cluster = geometry().recordingUnit;
            // The rewrite keeps its old address, yet its count must also fit between the next
            // writable address and the capacity. With capacity 1000, next 960 and clusters of 32,
            // one cluster passes and two do not.
            return record.blockSize == 2048 && record.lba >= 0 &&
                   record.lba + record.count <= recordedEnd() && record.lba % cluster == 0 &&
                   record.count % cluster == 0 && record.count <= capacity() - *next;
        }
        // Without a next address, as on a finalized disc, the write is refused.
        return next && record.lba == *next;
    }
    case JournalRecord::Type::Index1: {
        const Track* open = openTrack();
        // The track's end itself is accepted, so index 1 can be marked before its first block is
        // written.
        return open && record.lba >= open->start && record.lba <= open->end;
    }
    case JournalRecord::Type::CloseTrack:
        // Accepted in any state, because apply ignores it without tracks and closing a closed
        // track changes nothing.
        return true;
    case JournalRecord::Type::CloseSession:
        return !finalized_;
    case JournalRecord::Type::Attribute:
        return followsAttribute(record);
    case JournalRecord::Type::BlankTrack:
        // The last track of the session not yet closed, on a medium that can be blanked.
        return geometry().blankable && !finalized_ && !tracks_.empty() &&
               tracks_.back().session > closedSessions_;
    case JournalRecord::Type::Format:
        // A BD-R takes its spare areas only while it is blank, and once.
        return geometry().formattable && record.lba > 0 && record.lba <= geometry().endLba &&
               (geometry().overwritable || (tracks_.empty() && !format_));
    case JournalRecord::Type::BackgroundFormatEnd:
        // Accepted once per format: apply sets backgroundEnded_, and the next Format record resets
        // it.
        return format_ && format_->type == kBackgroundFormat && !backgroundEnded_;
    case JournalRecord::Type::LayerBreak:
        // Whole ECC blocks of layer 0, on a dual-layer disc nothing is recorded on yet.
        return geometry().layer0Blocks != 0 && tracks_.empty() && record.lba > 0 &&
               record.lba <= geometry().layer0Blocks && record.lba % geometry().recordingUnit == 0;
    }
    // A type that matches no case is refused.
    return false;
}

// The sizes checked here are what lets applyAttribute index into the bytes without tests of its
// own.
bool Disc::followsAttribute(const JournalRecord& record) const {
    const Track* open = openTrack();
    const auto& bytes = record.bytes;
    switch (record.attribute) {
    case JournalRecord::Attribute::TrackControl:
        return open && bytes.size() == 1 && bytes[0] < 0x10;
    case JournalRecord::Attribute::TrackIsrc:
        return open && bytes.size() == kIsrcLength;
    case JournalRecord::Attribute::Index: {
        // One byte of index number, then the address as eight bytes in host order. Indexes 0 and 1
        // are refused: the pre-gap and index 1 are not kept as later indexes.
        if (!open || bytes.size() != 1 + sizeof(int64_t) || bytes[0] < 2 || bytes[0] > 99)
            return false;
        int64_t lba = 0;
        std::memcpy(&lba, &bytes[1], sizeof lba);
        return lba >= open->start && lba <= open->end;
    }
    case JournalRecord::Attribute::Catalogue:
        return bytes.size() == kCatalogueLength;
    case JournalRecord::Attribute::CdText:
        // No bytes at all pass too, and applying them empties the stored CD-TEXT.
        return bytes.size() % kCdTextPackSize == 0;
    }
    return false;
}

// Expects a record that fits the current state and cannot report failure.
void Disc::apply(const JournalRecord& record) {
    switch (record.type) {
    case JournalRecord::Type::Write: {
        // A write below the recorded end replaces blocks in the map but opens no track and moves
        // no track's end.
        const bool inPlace = overwriting() || record.lba < recordedEnd();
        blocks_.record({record.lba, record.count, record.blockSize, record.dataOffset});
        // Adds up over time: the same 32 blocks rewritten twice count as 64.
        if (!overwriting() && inPlace)
            overwrittenBlocks_ += record.count;
        if (inPlace)
            break;
        // A track is opened by the first write after a close. Numbers run on across sessions: with
        // three tracks and one closed session, the next write opens track 4 in session 2.
        if (tracks_.empty() || tracks_.back().closed) {
            const uint32_t number = tracks_.empty() ? 1 : tracks_.back().number + 1;
            tracks_.push_back({number, closedSessions_ + 1, record.lba, record.lba, false});
        }
        tracks_.back().end = record.lba + record.count;
        break;
    }
    case JournalRecord::Type::Index1:
        if (!tracks_.empty() && !tracks_.back().closed)
            tracks_.back().index1 = record.lba;
        break;
    case JournalRecord::Type::CloseTrack:
        if (!tracks_.empty())
            tracks_.back().closed = true;
        break;
    case JournalRecord::Type::Attribute:
        applyAttribute(record);
        break;
    case JournalRecord::Type::CloseSession: {
        // Without an open session the close only finalizes the disc.
        const bool sessionOpen = !tracks_.empty() && tracks_.back().session > closedSessions_;
        if (!tracks_.empty())
            tracks_.back().closed = true;
        // Counts only a session that holds a track, so closing again with nothing new recorded
        // does not skip a session number.
        if (sessionOpen)
            ++closedSessions_;
        finalized_ = !record.nextSessionAllowed;
        break;
    }
    case JournalRecord::Type::BlankTrack:
        // The blocks go first, as the track's start is the point to cut from. At least one track
        // must exist. The next write reuses the number.
        blocks_.eraseFrom(tracks_.back().start);
        tracks_.pop_back();
        break;
    case JournalRecord::Type::Format: {
        // Restarting a background format goes on over what the disc holds.
        const bool restart =
            record.formatType == kBackgroundFormat && format_ && format_->type == kBackgroundFormat;
        if (!restart) {
            const MediumKind kind = kind_;
            clear();
            kind_ = kind;
        }
        // Must come after the clear above, which drops format_. A restart arrives here too, taking
        // the new parameters and counting as running again.
        format_ = Formatting{record.formatType, record.formatSubtype, record.lba};
        backgroundEnded_.reset();
        break;
    }
    case JournalRecord::Type::BackgroundFormatEnd:
        // Unset until the format has ended, then true if it was stopped and false otherwise.
        backgroundEnded_ = record.stopped;
        break;
    case JournalRecord::Type::LayerBreak:
        layer0Blocks_ = record.lba;
        break;
    }
}

// Track attributes are dropped when no track is open; catalogue and CD-TEXT belong to the disc and
// need none.
void Disc::applyAttribute(const JournalRecord& record) {
    Track* open = tracks_.empty() || tracks_.back().closed ? nullptr : &tracks_.back();
    const auto& bytes = record.bytes;
    switch (record.attribute) {
    case JournalRecord::Attribute::TrackControl:
        if (open)
            open->control = bytes[0];
        break;
    case JournalRecord::Attribute::TrackIsrc:
        if (open)
            open->isrc.assign(bytes.begin(), bytes.end());
        break;
    case JournalRecord::Attribute::Index:
        if (open) {
            int64_t lba = 0;
            std::memcpy(&lba, &bytes[1], sizeof lba);
            // Kept in order of arrival, not sorted by number or address.
            open->laterIndexes.emplace_back(bytes[0], lba);
        }
        break;
    case JournalRecord::Attribute::Catalogue:
        catalogue_.assign(bytes.begin(), bytes.end());
        break;
    case JournalRecord::Attribute::CdText:
        cdText_ = bytes;
        break;
    }
}

// Checks, then stores, then applies, so a refused attribute does not reach the journal and a
// failed append leaves the state in memory as it was.
bool Disc::appendAttribute(JournalRecord::Attribute kind, std::span<const uint8_t> bytes) {
    JournalRecord record{JournalRecord::Type::Attribute};
    record.attribute = kind;
    record.bytes.assign(bytes.begin(), bytes.end());
    if (!follows(record) || !journal_.appendAttribute(kind, bytes))
        return false;
    apply(record);
    return true;
}

// Builds the nine bytes followsAttribute and applyAttribute take apart; both sides must keep this
// layout.
bool Disc::markIndex(uint8_t number, int64_t lba) {
    std::array<uint8_t, 1 + sizeof(int64_t)> bytes{number};
    std::memcpy(&bytes[1], &lba, sizeof lba);
    return appendAttribute(JournalRecord::Attribute::Index, bytes);
}

// Writes up to two records. The control may already be stored when the ISRC is refused, so false
// does not mean that nothing changed.
bool Disc::describeTrack(uint8_t control, std::string_view isrc) {
    const uint8_t nibble = control & 0x0F;
    if (!appendAttribute(JournalRecord::Attribute::TrackControl, {&nibble, 1}))
        return false;
    return isrc.empty() ||
           appendAttribute(JournalRecord::Attribute::TrackIsrc,
                           {reinterpret_cast<const uint8_t*>(isrc.data()), isrc.size()});
}

bool Disc::setCatalogue(std::string_view digits) {
    return appendAttribute(JournalRecord::Attribute::Catalogue,
                           {reinterpret_cast<const uint8_t*>(digits.data()), digits.size()});
}

bool Disc::setCdText(std::span<const uint8_t> packs) {
    return appendAttribute(JournalRecord::Attribute::CdText, packs);
}

// Judges the track by one block, so it needs a recorded one. An audio sector has no mode byte, so
// the answer has meaning for data tracks only.
bool Disc::isModeTwo(const Track& track) const {
    constexpr size_t kRawModeByte = 15;
    uint32_t size = 0;
    // Index 1 may lie at the track's end with nothing recorded there yet: for blocks 0 to 99 and
    // index 1 at 100, block 99 is read instead.
    const auto first = block(std::min(track.index1Start(), track.end - 1), &size);
    if (!first)
        return false;
    return size == 2056 || size == 2336 || (size >= 2352 && (*first)[kRawModeByte] == 2);
}

// The end is exclusive, and the gap between two sessions belongs to no track.
const Track* Disc::trackAt(int64_t lba) const {
    for (const Track& track : tracks_)
        if (lba >= track.start && lba < track.end)
            return &track;
    return nullptr;
}

// The bytes must be in the journal first, since the offset it returns is what the block map keeps.
// On failure the map and tracks stay unchanged.
bool Disc::write(int64_t lba, uint32_t count, uint32_t blockSize, std::span<const uint8_t> blocks) {
    const auto offset = journal_.appendWrite(lba, count, blockSize, blocks);
    if (!offset)
        return false;
    apply({JournalRecord::Type::Write, lba, count, blockSize, *offset});
    return true;
}

bool Disc::markIndex1(int64_t lba) {
    if (!journal_.appendIndex1(lba))
        return false;
    JournalRecord record{JournalRecord::Type::Index1};
    record.lba = lba;
    apply(record);
    return true;
}

// With a unit of 16 and a track ending at 1000, eight blocks are added and the end becomes 1008.
// Without an open track, or already on a boundary, it succeeds without writing. The padding is in
// 2048-byte blocks whatever size the track was recorded in.
bool Disc::padRecordingUnit() {
    const Track* open = openTrack();
    const int64_t unit = geometry().recordingUnit;
    if (!open || open->end % unit == 0)
        return true;
    const auto pad = uint32_t(unit - open->end % unit);
    constexpr uint32_t kUserBlock = 2048;
    const std::vector<uint8_t> zeros(size_t(pad) * kUserBlock);
    return write(open->end, pad, kUserBlock, zeros);
}

bool Disc::closeTrack() {
    if (!journal_.appendCloseTrack())
        return false;
    apply({JournalRecord::Type::CloseTrack});
    return true;
}

bool Disc::closeSession(bool nextSessionAllowed) {
    if (!journal_.appendCloseSession(nextSessionAllowed))
        return false;
    JournalRecord record{JournalRecord::Type::CloseSession};
    record.nextSessionAllowed = nextSessionAllowed;
    apply(record);
    return true;
}

// Removes the last track; apply takes it without a test, so one must exist.
bool Disc::blankTrack() {
    if (!journal_.appendBlankTrack())
        return false;
    apply({JournalRecord::Type::BlankTrack});
    return true;
}

bool Disc::format(const Formatting& f) {
    if (!journal_.appendFormat(f.type, f.subtype, f.blocks))
        return false;
    JournalRecord record{JournalRecord::Type::Format};
    record.formatType = f.type;
    record.formatSubtype = f.subtype;
    record.lba = f.blocks;
    apply(record);
    return true;
}

bool Disc::endBackgroundFormat(bool stopped) {
    if (!journal_.appendBackgroundFormatEnd(stopped))
        return false;
    JournalRecord record{JournalRecord::Type::BackgroundFormatEnd};
    record.stopped = stopped;
    apply(record);
    return true;
}

bool Disc::setLayerBreak(int64_t layer0Blocks) {
    if (!journal_.appendLayerBreak(layer0Blocks))
        return false;
    JournalRecord record{JournalRecord::Type::LayerBreak};
    record.lba = layer0Blocks;
    apply(record);
    return true;
}

// The state in memory is blank afterwards even when the journal fails to start.
bool Disc::reset() {
    clear();
    return journal_.start(kind_);
}

// `blockSize` may be null and is set only when bytes are returned. A failed journal read gives
// nullopt, like an unrecorded block.
std::optional<std::vector<uint8_t>> Disc::block(int64_t lba, uint32_t* blockSize) const {
    const auto where = blocks_.find(lba);
    if (!where) {
        // A block of the formatted area that was never written holds what the format left.
        if (!overwriting() || lba < 0 || lba >= capacity())
            return std::nullopt;
        if (blockSize)
            *blockSize = 2048;
        return std::vector<uint8_t>(2048, 0);
    }
    std::vector<uint8_t> bytes(where->blockSize);
    if (!journal_.read(where->offset, bytes))
        return std::nullopt;
    if (blockSize)
        *blockSize = where->blockSize;
    return bytes;
}

// Returns a view into `block`, not a copy, so the caller's bytes must outlive it.
std::span<const uint8_t> UserData(std::span<const uint8_t> block, uint32_t blockSize) {
    constexpr size_t kUser = 2048;
    constexpr size_t kRawModeByte = 15;
    switch (blockSize) {
    case 2056: // mode 2 form 1 with its 8-byte subheader
    case 2336: // mode 2: subheader, then form 1 user data
        return block.subspan(8, kUser);
    case 2352:
    case 2448: // raw sectors (2448: with subchannel): after sync and header
        // Mode 2 has an 8-byte subheader after the 16 bytes of sync and header, hence 24 instead
        // of 16.
        return block.subspan(block[kRawModeByte] == 2 ? 24 : 16, kUser);
    default:
        // Other sizes count as plain user data and must supply at least 2048 bytes.
        return block.first(kUser);
    }
}

} // namespace targets::detail
