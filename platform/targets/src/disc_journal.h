// Where a disc's bytes live: in memory, or in a journal file that a later process replays.
// The journal is a header (magic, version, medium) followed by records: a write (address,
// count, block size, then the blocks), the start of index 1 of the track being written, a closed
// track, a closed session, what the disc says beside its blocks (an attribute: a kind and its
// bytes: a track's control and ISRC, a later index, the catalogue number, CD-TEXT), a blanked
// last track, a format (type, subtype, the blocks it makes writable), the end of a background
// format and a dual-layer disc's layer break (the blocks of layer 0). The journal is append-only: a
// later write over recorded blocks (an overwritable medium) takes their place when it is replayed,
// and a BLANK of the whole disc starts the journal anew. A record cut short by a crash is dropped
// when the file is reopened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "chunked_bytes.h"
#include "targets/emulated_recorder.h"

namespace targets::detail {

struct JournalRecord {
    enum class Type : uint8_t {
        Write = 'W',
        Index1 = 'I',
        CloseTrack = 'T',
        CloseSession = 'S',
        BlankTrack = 'X',
        Format = 'F',
        BackgroundFormatEnd = 'G',
        LayerBreak = 'L',
        Attribute = 'A',
    };
    // What an attribute record holds; its bytes are the kind's.
    enum class Attribute : uint8_t {
        TrackControl = 1, // the CTL nibble of the track being written
        TrackIsrc = 2,    // its 12 ISRC characters
        Index = 3,        // an index of 2 to 99 of the track being written: number, LBA
        Catalogue = 4,    // the disc's 13 digits
        CdText = 5,       // the disc's CD-TEXT packs, 18 bytes each
    };
    Type type;
    // Write, Index1; Format: the blocks it makes writable; LayerBreak: layer 0's blocks.
    int64_t lba = 0;
    uint32_t count = 0;
    uint32_t blockSize = 0;
    uint64_t dataOffset = 0; // of the blocks, for reading them back
    bool nextSessionAllowed = false;
    Attribute attribute = Attribute::TrackControl;
    std::vector<uint8_t> bytes = {}; // of an attribute
    uint8_t formatType = 0;          // Format
    uint8_t formatSubtype = 0;
    bool stopped = false; // BackgroundFormatEnd: stopped before it was done
};

class DiscJournal {
public:
    // In memory.
    DiscJournal() = default;
    ~DiscJournal();
    DiscJournal(const DiscJournal&) = delete;
    DiscJournal& operator=(const DiscJournal&) = delete;

    // Opens `path`; when it holds a disc, calls `replay` for each record (with the disc's
    // medium) and returns the medium. A record that `replay` refuses ends the journal as a record
    // cut short does: it and all after it are dropped. Nullopt when the file holds no disc (or
    // cannot be read); then start() it.
    [[nodiscard]] std::optional<MediumKind>
    open(const std::filesystem::path& path,
         const std::function<bool(MediumKind, const JournalRecord&)>& replay);
    // Starts an empty disc of `kind` (truncating the file).
    [[nodiscard]] bool start(MediumKind kind);

    // Appends a write; returns where its blocks start, or nullopt on an I/O failure.
    [[nodiscard]] std::optional<uint64_t>
    appendWrite(int64_t lba, uint32_t count, uint32_t blockSize, std::span<const uint8_t> blocks);
    [[nodiscard]] bool appendIndex1(int64_t lba);
    [[nodiscard]] bool appendCloseTrack();
    [[nodiscard]] bool appendCloseSession(bool nextSessionAllowed);
    [[nodiscard]] bool appendAttribute(JournalRecord::Attribute kind,
                                       std::span<const uint8_t> bytes);
    [[nodiscard]] bool appendBlankTrack();
    [[nodiscard]] bool appendFormat(uint8_t type, uint8_t subtype, int64_t blocks);
    [[nodiscard]] bool appendBackgroundFormatEnd(bool stopped);
    [[nodiscard]] bool appendLayerBreak(int64_t layer0Blocks);
    [[nodiscard]] bool read(uint64_t offset, std::span<uint8_t> out) const;
    // Makes every record appended so far durable (the drive's flush): after a crash, reopening
    // finds at least these records, whole.
    [[nodiscard]] bool sync();
    bool isFile() const { return fd_ >= 0; }

private:
    bool append(std::span<const uint8_t> bytes);
    // Forgets what was appended from `end` on, in memory and in the file.
    void cutBackTo(uint64_t end);

    // Starts the disk writing what was appended since the last start, once there is enough of
    // it: the flush that ends a recording then waits for the tail only, not the whole disc.
    void startWriteBack();

    int fd_ = -1;              // the journal file, or -1 in memory
    uint64_t end_ = 0;         // bytes of the journal
    uint64_t writtenBack_ = 0; // the journal before this offset is on its way to the disk
    ChunkedBytes memory_;      // the journal when there is no file
};

} // namespace targets::detail
