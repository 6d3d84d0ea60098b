// An emulated MMC recorder (peripheral type 5) that takes every medium of targets/medium.h:
// CD-R/RW, DVD-R/RW, DVD+R/RW, dual-layer DVD±R, BD-R and BD-RE, each with its profile,
// features, capacity and write speeds. Sequential recording at the next writable address;
// BLANK (CD-RW, DVD-RW) and FORMAT UNIT (DVD±RW, BD-RE, a blank BD-R's spare areas) with their
// progress on the recorder clock; writing in place on a formatted DVD+RW, restricted-overwrite
// DVD-RW and BD-RE, and pseudo-overwrite on a BD-R formatted for it; test writes. The
// write-parameters and capabilities mode pages, a write speed with a drive buffer whose
// underrun it detects, a fault script, and the disc kept in memory or in a store file that
// survives a restart.
//
// Decisions where drives differ:
// - A WRITE(10) whose data is not transfer length x block size records the whole blocks the
//   data holds, up to the transfer length, and reports only those bytes as moved; the port
//   then reports a data overrun. READ(10) does the same with a short buffer.
// - The store is a journal of writes and track/session events; on reopening it is replayed.
//   When the store holds a disc, its medium wins over the configured one (it is the disc in
//   the drive); a file that holds no disc is started over as a blank one. A configured medium
//   of None leaves the drive empty and the store untouched.
// - The disc takes the blocks of a WRITE at once; the buffer model accounts for the time the
//   drive needs to burn them. With an unlimited speed the buffer drains at once: there is no
//   underrun to detect. Underrun protection is on when the configuration offers it and the
//   write-parameters page keeps BUFE set (the default then). An unprotected underrun fails
//   the next WRITE, SYNCHRONIZE CACHE or CLOSE TRACK/SESSION with 03/0C/09, once. Either way
//   the underrun is counted, of the disc and of its recording.
// - SET CD SPEED sets the drain rate of a CD (kilobytes of 1000 bytes per second; 0xFFFF: the
//   configured speed), never above a configured speed nor below 1x of the medium in whole
//   kB/s (176 on CD, 1385 on DVD; a drive configured slower keeps its speed); on DVD media it
//   changes nothing. SET STREAMING's performance descriptor sets it on any medium, within the
//   same bounds. GET PERFORMANCE and the capabilities page offer whole factors of 1x (CD 176.4,
//   DVD 1385 kB/s) below the configured speed and that speed itself (48x CD and 16x DVD at
//   most when unlimited).
// - CLOSE TRACK/SESSION and SYNCHRONIZE CACHE wait until the buffer has drained; their
//   immediate bit does not make them return earlier.
// - Every wait inside a command (a WRITE for room, a flush or close for the drain, a BLANK or
//   FORMAT UNIT without Immed, a scripted delay) ends when the port aborts the command, which
//   then ends with TransportFailure::Aborted having changed nothing more (what the buffer
//   holds drains on, a blank or format goes on).
// - READ TOC lists the closed tracks (a disc without one answers 05/24/00), each at its index
//   1: track 1 of a CD starts at LBA 0, its pre-gap before it; READ TRACK INFORMATION gives
//   the same start (see recorder_toc.cpp and recorder_cd_reads.cpp for the CD formats and
//   reads).
// - On CD-R and DVD-R, closing a session (010b) finalizes the disc unless the write-parameters
//   page asks for a next session (multi-session 11b); then the next track starts after the
//   session gap. DVD+R does not use that page: 010b leaves the disc appendable, 101b and 110b
//   finalize it (also one whose sessions are all closed already).
// - Session-at-once (write type 2) on CD takes a SEND CUE SHEET before the session's first
//   WRITE (05/2C/00 without one, or for a sheet outside session-at-once); the sheet must start
//   at the next writable address with the next track number. Each WRITE then takes the block
//   size of the sheet's entry at its first block and may not run into an entry of another
//   size (05/21/02) or past the lead-out (05/21/00); a WRITE reaching a new track of the sheet
//   closes the track before it. The sheet lasts until its session closes. DVD media answer the
//   command as one the drive does not know (05/20/00).
// - A CD track is audio or data as the host said when it recorded it: the cue sheet's control
//   nibble in session at once, the write-parameters page's track mode otherwise (with its
//   ISRC and catalogue number). The TOC, track information, READ CD and the BIN/CUE export
//   follow it; READ(10) and READ(12) of an audio block answer 05/64/00.
// - The first command after power-on (construction) or reset() answers 06/29/00; a medium
//   change raises 06/28/00 unless the reset is still pending. A transport failure of the
//   fault script (a bus reset too) never reaches the drive and resets nothing; a lost status
//   reaches it (the command runs) and resets nothing either. INQUIRY,
//   REQUEST SENSE, GET CONFIGURATION and GET EVENT STATUS NOTIFICATION do not report an
//   attention; REQUEST SENSE returns and clears it.
// - DVD±R record in 16-block ECC blocks: SYNCHRONIZE CACHE and CLOSE TRACK/SESSION pad a
//   partial one with zero blocks, so next writable addresses and track starts are multiples
//   of 16. CD-R records block by block.
// - CLOSE TRACK/SESSION with Immed returns once the close is accepted; until the buffer has
//   drained and the close itself is done on the recorder clock, commands that need the disc
//   answer 02/04/08 (so does REQUEST SENSE). Without Immed the close returns after the drain
//   and takes no time of its own.
// - Each unit has its own serial number (VPD 80h) and identifiers (VPD 83h: T10 vendor ID,
//   NAA locally assigned), from the configured serial or, without one, derived from its store
//   path or, for a disc in memory, from the unit itself.
// - GET EVENT STATUS NOTIFICATION is polled only; it reports the operational change class
//   (a reset, the feature set changing with the medium) and the media class.
// - BLANK and FORMAT UNIT take the disc's new state at once (a restart finds it so) and the
//   drive then works for their time on the recorder clock: a full blank or format writes the
//   disc at the current write speed, a BD-RE's full certification twice over (a quick one an
//   eighth of that), a minimal blank and a format of the management areas half a minute, a
//   BD-R's spare areas ten seconds. Meanwhile the commands that need the disc answer 02/04/07
//   (blank) or 02/04/04 (format) with the progress in the sense-key specific bytes; a DVD+RW's
//   background format leaves the disc usable and REQUEST SENSE gives its progress with NO
//   SENSE. A power loss (a restart) ends it formatted in part.
// - A block of the formatted area never written reads as zeros. A BD-R's pseudo-overwrite
//   takes whole recorded clusters; each block written again takes one of the free ones.
// - Test write (write parameters byte 2, bit 4) is refused by MODE SELECT on media without it
//   (DVD+R/RW, BD, a restricted-overwrite DVD-RW) and, should it be set from an earlier disc,
//   a WRITE to such a medium answers 05/2C/00 rather than record for real.
//
// Thread-safe: execute() runs on the port's queue thread while tests or an administrator
// change the fault script, swap media or look at the state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scsiport/target.h"
#include "targets/fault_rule.h"
#include "targets/medium.h"
#include "targets/recorder_clock.h"

namespace targets {

// Overwritable: formatted for writing in place (DVD+RW, restricted-overwrite DVD-RW, BD-RE);
// READ DISC INFORMATION calls it complete, and every block of its formatted area stays
// writable.
enum class DiscStatus { Blank, Appendable, Closed, Overwritable };

// A unit serial number derived from `seed` (a unit's name): "KLN" and 12 hex digits.
std::string DerivedSerial(std::string_view seed);

struct RecorderConfig {
    std::string vendor = "KILNAR";
    std::string product = "EMULATED RECORDER";
    std::string revision = "1.00";
    std::string serial; // empty: derived per unit (see above)
    MediumKind medium = MediumKind::CdR;
    uint64_t speedBytesPerSecond = 0; // 0: unlimited
    uint32_t bufferBytes = 0;         // 0: 2 MiB for CD, 4 MiB for DVD
    bool underrunProtection = true;
    std::filesystem::path storePath; // empty: the disc lives in memory
    std::vector<FaultRule> faults;
    // Device time for the buffer model; null: real steady time at scale 1.
    std::shared_ptr<RecorderClock> clock;
};

// What the drive looks like from outside, for tests and the host's status views.
struct RecorderState {
    MediumKind medium = MediumKind::None; // of the disc in the drive (None: no disc)
    bool trayOpen = false;
    bool removalPrevented = false;
    DiscStatus discStatus = DiscStatus::Blank;
    int64_t nextWritable = 0;   // meaningful when the disc is not closed
    uint32_t trackCount = 0;    // tracks with recorded data
    uint32_t bufferSize = 0;    // bytes
    uint32_t bufferFill = 0;    // bytes not yet burnt
    bool bufferWriting = false; // burning; false while the buffer fills before it starts
    // Every time the buffer ran empty while the host streamed: with underrun protection the
    // drive paused there, without it the stream was lost (and the recording with it).
    uint32_t underruns = 0;
    uint32_t recordingUnderruns = 0; // of those, in the current or last recording
    // Bytes: the lowest fill a WRITE of the current or last recording found while the drive
    // burnt (0 after an underrun); none while it has not burnt yet.
    std::optional<uint32_t> recordingLowestFill;
    uint32_t writeBlockSize = 2048; // from the write-parameters page
};

class EmulatedRecorder final : public scsiport::ScsiTarget {
public:
    // Throws std::system_error when the configured store cannot be opened.
    explicit EmulatedRecorder(RecorderConfig config = {});
    ~EmulatedRecorder() override;
    EmulatedRecorder(const EmulatedRecorder&) = delete;
    EmulatedRecorder& operator=(const EmulatedRecorder&) = delete;

    scsiport::ScsiOutcome execute(const scsiport::ScsiCommand& command) override;
    scsiport::InquiryIdentity identity() const override;

    // The fault script, changeable while commands run.
    void setFaults(std::vector<FaultRule> rules);
    void addFault(FaultRule rule);
    void clearFaults();

    // Media handling from outside the drive (a person at the tray). Inserting a medium puts a
    // blank disc of that kind in (resetting the store) and raises unit attention.
    void insertMedium(MediumKind kind);
    void removeMedium();
    // Makes the disc blank again (and the store with it).
    void blank();
    // A reset of the unit (bus or target reset, power cycle; the port's after a command it
    // aborted): the host's mode settings and the write speed return to their defaults and the
    // next command answers 06/29/00. The disc stays, and what the buffer holds drains on.
    void reset() override;

    [[nodiscard]] RecorderState state() const;
    // The recorded disc as an ISO image (2048-byte user data of LBA 0 onwards; unrecorded
    // blocks in between are zeros; false for a disc with audio tracks) and as BIN/CUE (raw
    // 2352-byte sectors of every recorded block, one TRACK per recorded track). False when there is
    // no disc or a file cannot be written.
    [[nodiscard]] bool exportIso(const std::filesystem::path& iso) const;
    // One recorded block exactly as the host wrote it (its size is that of its WRITE), or
    // nullopt when the block is not recorded.
    struct RecordedBlock {
        uint32_t blockSize = 0;
        std::vector<uint8_t> bytes;
    };
    [[nodiscard]] std::optional<RecordedBlock> recordedBlock(int64_t lba) const;
    // The cue sheet names the BIN file as `binName` (empty: the BIN's own file name). A
    // disc of several sessions keeps its layout: each session starts with REM SESSION, the
    // gap before it is given by REM LEAD-OUT, REM LEAD-IN and REM PREGAP lines (their
    // lengths), so a track's address on the disc is its place in the BIN plus the gaps
    // before it. The catalogue number, ISRCs, flags and later indexes are written too.
    [[nodiscard]] bool exportBinCue(const std::filesystem::path& bin,
                                    const std::filesystem::path& cue,
                                    std::string_view binName = {}) const;
    // The numbers of the disc's audio tracks: an ISO image has no place for them.
    [[nodiscard]] std::vector<uint32_t> audioTracks() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace targets
