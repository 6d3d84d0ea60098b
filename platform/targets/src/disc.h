// A disc: on write-once media (and rewritable ones not formatted for overwriting) tracks and
// sessions recorded in order at the next writable address; on a formatted overwritable medium
// (DVD+RW, restricted-overwrite DVD-RW, BD-RE) blocks written anywhere in the formatted area.
// The blocks themselves live in its journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "block_map.h"
#include "disc_journal.h"
#include "medium_geometry.h"

namespace targets::detail {

struct Track {
    uint32_t number;
    uint32_t session;
    int64_t start; // first recorded block (the CD pre-gap of track 1 included)
    int64_t end;   // one past the last recorded block
    bool closed;
    // Where index 1 begins when the track was recorded with a pre-gap of its own (index 0,
    // from a cue sheet); otherwise at its first block, or LBA 0 for track 1 of a CD.
    std::optional<int64_t> index1 = std::nullopt;
    // The Q sub-channel's control nibble: 4CH 8, data 4, digital copy permitted 2,
    // pre-emphasis 1. A data track unless the recording said otherwise.
    uint8_t control = kDataControl;
    std::string isrc = {}; // 12 characters, or none
    // Indexes 2 to 99 with their first blocks, in order.
    std::vector<std::pair<uint8_t, int64_t>> laterIndexes = {};

    static constexpr uint8_t kDataControl = 0x4;
    bool audio() const { return (control & kDataControl) == 0; }
    // Where index 1 begins: as recorded, else LBA 0 for a track that starts in the CD pre-gap
    // before it, else at its first block.
    int64_t index1Start() const { return index1.value_or(start < 0 ? 0 : start); }
};

// What FORMAT UNIT made of the disc.
struct Formatting {
    uint8_t type = 0; // the format type
    uint8_t subtype = 0;
    int64_t blocks = 0; // the user data area: blocks 0 to blocks - 1
};

// POW (pseudo-overwrite) on a BD-R: format sub-type 00b of types 00h and 32h.
inline bool WithPseudoOverwrite(const Formatting& f) {
    return (f.type == 0x00 || f.type == 0x32) && f.subtype == 0;
}

inline constexpr uint8_t kBackgroundFormat = 0x26; // DVD+RW

class Disc {
public:
    enum class Start { FromStore, Blank };
    // A disc of `kind`: with FromStore the one in the store at `path` when it holds one (its
    // kind wins), a blank one otherwise. Null when the store cannot be used.
    static std::unique_ptr<Disc> Load(MediumKind kind, const std::filesystem::path& path,
                                      Start start = Start::FromStore);

    MediumKind kind() const { return kind_; }
    const MediumGeometry& geometry() const { return GeometryOf(kind_); }
    DiscStatus status() const;
    // Formatted for overwriting: every block of the formatted area may be written, again.
    bool overwriting() const { return geometry().overwritable && format_.has_value(); }
    const std::optional<Formatting>& formatting() const { return format_; }
    // A DVD+RW's background format: not ended (running, or cut off by a power loss) while
    // nullopt; otherwise whether it was stopped before it was done.
    const std::optional<bool>& backgroundFormatEnded() const { return backgroundEnded_; }
    // One past the last block a write may reach: the formatted user data area, or the
    // medium's last possible lead-out.
    // On a BD-R with pseudo-overwrite, each block written again takes one of the free ones.
    // A dual-layer disc whose layer break was set holds twice its layer 0.
    int64_t capacity() const {
        if (format_)
            return format_->blocks - overwrittenBlocks_;
        return layer0Blocks_ ? 2 * *layer0Blocks_ : geometry().endLba;
    }
    // The blocks of layer 0 of a dual-layer disc: as the medium comes, or as SEND DVD
    // STRUCTURE set them before anything was recorded. 0 for a single layer.
    int64_t layer0Blocks() const { return layer0Blocks_.value_or(geometry().layer0Blocks); }
    bool layerBreakSet() const { return layer0Blocks_.has_value(); }
    // A BD-R formatted with pseudo-overwrite: recorded clusters may be written again.
    bool pseudoOverwrite() const {
        return kind_ == MediumKind::BdR && format_ && WithPseudoOverwrite(*format_);
    }
    // Where the next write must start; nullopt on a closed disc and on one overwritten in place.
    std::optional<int64_t> nextWritable() const;
    const std::vector<Track>& tracks() const { return tracks_; }
    std::vector<Extent> extents() const { return blocks_.extents(); }
    uint32_t closedSessions() const { return closedSessions_; }
    bool finalized() const { return finalized_; }
    // The track being written (recorded, not closed), if any.
    const Track* openTrack() const;
    // One past the last recorded block; the first writable block on a blank disc.
    int64_t recordedEnd() const;
    // One past the last block a READ may reach: the whole formatted area of a disc overwritten
    // in place (what was never written reads as zeros), the recorded blocks otherwise.
    int64_t readableEnd() const { return overwriting() ? capacity() : recordedEnd(); }

    // Records `count` blocks of `blockSize` at the next writable address, or anywhere in the
    // formatted area of a disc overwritten in place. False on an I/O failure of the store
    // (nothing recorded then).
    [[nodiscard]] bool write(int64_t lba, uint32_t count, uint32_t blockSize,
                             std::span<const uint8_t> blocks);
    // Fills the open track up to the next multiple of the medium's recording unit with zero
    // blocks, as the drive pads a partial ECC block at a flush or close.
    [[nodiscard]] bool padRecordingUnit();
    [[nodiscard]] bool closeTrack();
    // Notes that index 1 of the track being written begins at `lba`.
    [[nodiscard]] bool markIndex1(int64_t lba);
    // Notes that index `number` (2 to 99) of the track being written begins at `lba`.
    [[nodiscard]] bool markIndex(uint8_t number, int64_t lba);
    // What the track being written carries beside its blocks: its control nibble and ISRC
    // (empty: none).
    [[nodiscard]] bool describeTrack(uint8_t control, std::string_view isrc);
    // The disc's catalogue number (13 digits) and CD-TEXT packs.
    [[nodiscard]] bool setCatalogue(std::string_view digits);
    [[nodiscard]] bool setCdText(std::span<const uint8_t> packs);
    const std::string& catalogue() const { return catalogue_; }
    const std::vector<uint8_t>& cdText() const { return cdText_; }
    // Whether a data track holds mode-2 blocks (from its first block of index 1).
    bool isModeTwo(const Track& track) const;
    // The track holding `lba` (its pre-gap included), or null.
    const Track* trackAt(int64_t lba) const;
    [[nodiscard]] bool closeSession(bool nextSessionAllowed);
    // Takes the last track off the disc (BLANK of a track): its blocks are no longer recorded
    // and the next writable address is where it began.
    [[nodiscard]] bool blankTrack();
    // Formats the disc: what was recorded is gone (a background format restarted over itself
    // keeps it), and the user data area is `f.blocks` long.
    [[nodiscard]] bool format(const Formatting& f);
    [[nodiscard]] bool endBackgroundFormat(bool stopped);
    // Sets the layer break of a blank dual-layer disc.
    [[nodiscard]] bool setLayerBreak(int64_t layer0Blocks);
    [[nodiscard]] bool reset();
    // Makes what was recorded so far durable, as the drive's flush does.
    [[nodiscard]] bool sync() { return journal_.sync(); }

    // The recorded block at `lba` (its size is the extent's block size), or nullopt when the
    // block is not recorded or cannot be read.
    [[nodiscard]] std::optional<std::vector<uint8_t>> block(int64_t lba,
                                                            uint32_t* blockSize = nullptr) const;

private:
    explicit Disc(MediumKind kind) : kind_(kind) {}
    // Whether a recorder could have recorded `record` next on this disc; a store replays only
    // such records, so that what it holds never contradicts the disc it describes.
    bool follows(const JournalRecord& record) const;
    bool followsAttribute(const JournalRecord& record) const;
    void apply(const JournalRecord& record);
    void applyAttribute(const JournalRecord& record);
    [[nodiscard]] bool appendAttribute(JournalRecord::Attribute kind,
                                       std::span<const uint8_t> bytes);

    void clear();

    MediumKind kind_;
    DiscJournal journal_;
    std::vector<Track> tracks_;
    BlockMap blocks_;
    uint32_t closedSessions_ = 0;
    bool finalized_ = false;
    std::string catalogue_;
    std::vector<uint8_t> cdText_;
    std::optional<Formatting> format_;
    std::optional<bool> backgroundEnded_;
    int64_t overwrittenBlocks_ = 0; // by pseudo-overwrite
    std::optional<int64_t> layer0Blocks_;
};

inline constexpr size_t kIsrcLength = 12;
inline constexpr size_t kCatalogueLength = 13;
inline constexpr size_t kCdTextPackSize = 18;

// The 2048 bytes of user data in a block recorded with `blockSize`.
std::span<const uint8_t> UserData(std::span<const uint8_t> block, uint32_t blockSize);

} // namespace targets::detail
