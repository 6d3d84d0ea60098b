// The inside of the emulated recorder: its state, its command table and the handlers, which
// live in one file per group of commands.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "close_rules.h"
#include "cue_sheet.h"
#include "disc.h"
#include "drive_buffer.h"
#include "fault_script.h"
#include "targets/emulated_recorder.h"
#include "targets/sense_codes.h"

namespace targets {

namespace mmc {
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRequestSense = 0x03;
inline constexpr uint8_t kFormatUnit = 0x04;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kStartStopUnit = 0x1B;
inline constexpr uint8_t kPreventAllowRemoval = 0x1E;
inline constexpr uint8_t kReadFormatCapacities = 0x23;
inline constexpr uint8_t kReadCapacity = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kSynchronizeCache = 0x35;
inline constexpr uint8_t kReadTocPmaAtip = 0x43;
inline constexpr uint8_t kGetConfiguration = 0x46;
inline constexpr uint8_t kReadDiscInformation = 0x51;
inline constexpr uint8_t kReadTrackInformation = 0x52;
inline constexpr uint8_t kModeSelect10 = 0x55;
inline constexpr uint8_t kModeSense10 = 0x5A;
inline constexpr uint8_t kCloseTrackSession = 0x5B;
inline constexpr uint8_t kReadBufferCapacity = 0x5C;
inline constexpr uint8_t kSendCueSheet = 0x5D;
inline constexpr uint8_t kGetEventStatusNotification = 0x4A;
inline constexpr uint8_t kBlank = 0xA1;
inline constexpr uint8_t kRead12 = 0xA8;
inline constexpr uint8_t kReadDvdStructure = 0xAD;
inline constexpr uint8_t kSendDvdStructure = 0xBF;
inline constexpr uint8_t kSetCdSpeed = 0xBB;
inline constexpr uint8_t kGetPerformance = 0xAC;
inline constexpr uint8_t kSetStreaming = 0xB6;
inline constexpr uint8_t kReadSubChannel = 0x42;
inline constexpr uint8_t kReadCdMsf = 0xB9;
inline constexpr uint8_t kReadCd = 0xBE;

inline constexpr uint8_t kErrorRecoveryPage = 0x01;
inline constexpr uint8_t kPowerConditionPage = 0x1A;

inline constexpr uint8_t kWriteParametersPage = 0x05;
inline constexpr uint8_t kCapabilitiesPage = 0x2A;
inline constexpr uint8_t kAllPages = 0x3F;
inline constexpr size_t kWriteParametersLength = 0x32 + 2;
inline constexpr size_t kCapabilitiesLength = 0x1E + 2;
} // namespace mmc

struct EmulatedRecorder::Impl {
    using Lock = std::unique_lock<std::mutex>;
    using ScsiCommand = scsiport::ScsiCommand;
    using ScsiOutcome = scsiport::ScsiOutcome;
    using Handler = ScsiOutcome (Impl::*)(const ScsiCommand&, Lock&);

    struct CommandEntry {
        const char* name = nullptr;
        Handler handler = nullptr;
        bool worksWithoutMedium = false; // answered with no disc in the drive
        bool hidesAttention = false;     // a pending unit attention is not reported to it
        // Not held off while the drive works on its own (02/04/08 after an immediate close,
        // 02/04/07 during a BLANK, 02/04/04 during a FORMAT UNIT).
        bool answersWhileBusy = false;
    };

    // Events GET EVENT STATUS NOTIFICATION reports, each once.
    enum class MediaEvent : uint8_t { None = 0, NewMedia = 2, MediaRemoval = 3 };
    enum class OperationalReport : uint16_t { None = 0, FeatureChange = 1, Reset = 3 };

    explicit Impl(RecorderConfig config);

    ScsiOutcome run(const ScsiCommand& command);

    // Handlers. Each runs with `lock` (on `mutex`) held; one that waits for the drive
    // releases it while waiting.
    ScsiOutcome testUnitReady(const ScsiCommand&, Lock&);
    ScsiOutcome requestSense(const ScsiCommand&, Lock&);
    ScsiOutcome inquiry(const ScsiCommand&, Lock&);
    ScsiOutcome modeSense(const ScsiCommand&, Lock&);
    ScsiOutcome modeSelect(const ScsiCommand&, Lock&);
    ScsiOutcome startStopUnit(const ScsiCommand&, Lock&);
    ScsiOutcome preventAllowRemoval(const ScsiCommand&, Lock&);
    ScsiOutcome readCapacity(const ScsiCommand&, Lock&);
    ScsiOutcome read10(const ScsiCommand&, Lock&);
    ScsiOutcome read12(const ScsiCommand&, Lock&);
    ScsiOutcome readBlocks(const ScsiCommand&, int64_t lba, uint32_t count);
    ScsiOutcome readDvdStructure(const ScsiCommand&, Lock&);
    ScsiOutcome sendDvdStructure(const ScsiCommand&, Lock&);
    ScsiOutcome getEventStatusNotification(const ScsiCommand&, Lock&);
    ScsiOutcome write10(const ScsiCommand&, Lock&);
    ScsiOutcome synchronizeCache(const ScsiCommand&, Lock&);
    ScsiOutcome readToc(const ScsiCommand&, Lock&);
    ScsiOutcome getConfiguration(const ScsiCommand&, Lock&);
    ScsiOutcome readDiscInformation(const ScsiCommand&, Lock&);
    ScsiOutcome readTrackInformation(const ScsiCommand&, Lock&);
    ScsiOutcome readBufferCapacity(const ScsiCommand&, Lock&);
    ScsiOutcome setCdSpeed(const ScsiCommand&, Lock&);
    ScsiOutcome getPerformance(const ScsiCommand&, Lock&);
    ScsiOutcome setStreaming(const ScsiCommand&, Lock&);
    ScsiOutcome closeTrackSession(const ScsiCommand&, Lock&);
    ScsiOutcome sendCueSheet(const ScsiCommand&, Lock&);
    ScsiOutcome readCd(const ScsiCommand&, Lock&);
    ScsiOutcome readCdMsf(const ScsiCommand&, Lock&);
    ScsiOutcome readCdBlocks(const ScsiCommand&, int64_t lba, uint32_t count);
    ScsiOutcome readSubChannel(const ScsiCommand&, Lock&);
    // A WRITE into the lead-in of a session whose cue sheet asks for the host's R-W there:
    // 96-byte blocks of packed R-W, from the lead-in's start on, in order.
    ScsiOutcome writeLeadIn(const ScsiCommand&, int64_t lba, uint32_t count);
    // The CD-TEXT packs the lead-in carried, kept with the disc once its first block is
    // written.
    [[nodiscard]] bool keepLeadInText();

    // A recorded CD block as READ CD sees it: its raw sector, its raw P-W sub-channel, its
    // track.
    struct CdBlock {
        std::array<uint8_t, 2352> raw;
        std::array<uint8_t, 96> subchannel;
        const detail::Track* track;
    };
    std::optional<CdBlock> cdBlockAt(int64_t lba) const;
    // The index of `track` that `lba` lies in (0: its pre-gap).
    uint8_t indexAt(const detail::Track& track, int64_t lba) const;
    ScsiOutcome stopBackgroundFormat();
    // Burns what the buffer holds before a close (with Immed only its time is taken);
    // `burning` gets the time that takes. The failure to answer with, or nullopt.
    std::optional<ScsiOutcome> burnBeforeClose(bool immediate, Lock& lock, DeviceDuration& burning,
                                               const scsiport::CommandAbort* abort);

    // A test write (the write-parameters page's Test Write on a medium that has it): WRITEs,
    // flushes and closes go through the motions at the simulated track's next block, the
    // disc stays as it was.
    bool testWriteSelected() const { return (writeParameters[2] & 0x10) != 0; }
    bool simulating() const;
    int64_t simulatedNextWritable() const;
    void simulateBlocks(int64_t lba, uint32_t blocks);
    void padSimulatedUnit();
    ScsiOutcome closeSimulated(detail::CloseAction action, uint32_t track, bool immediate,
                               Lock& lock, const scsiport::CommandAbort* abort);
    ScsiOutcome blankCommand(const ScsiCommand&, Lock&);
    ScsiOutcome formatUnit(const ScsiCommand&, Lock&);
    ScsiOutcome readFormatCapacities(const ScsiCommand&, Lock&);
    // READ DISC and TRACK INFORMATION of a disc formatted for overwriting: one track over the
    // formatted area, and a DVD+RW's background format.
    ScsiOutcome overwritableDiscInformation(const ScsiCommand&);
    ScsiOutcome overwritableTrackInformation(const ScsiCommand&);

    // Helpers, called with the lock held.
    bool mediumPresent() const { return disc && !trayOpen; }
    uint32_t writeBlockSize() const;
    // A CD with session-at-once (write type 2) in the write-parameters page.
    bool sessionAtOnce() const;
    // The block size of a WRITE of `count` blocks at `lba` in session-at-once, from the cue
    // sheet; the sense to refuse it with when there is no sheet or the WRITE leaves one run
    // size.
    std::variant<uint32_t, SenseCode> cueBlockSize(int64_t lba, uint32_t count) const;
    // Why a WRITE of `count` blocks at `lba` may not go to the disc as it is, or nullopt.
    std::optional<SenseCode> writeRefusal(int64_t lba, uint32_t count) const;
    // Records the blocks of a WRITE; in session-at-once a block that starts a track of the cue
    // sheet closes the track before it.
    [[nodiscard]] bool recordBlocks(int64_t lba, uint32_t blocks, uint32_t blockSize,
                                    std::span<const uint8_t> data);
    // The same in track at once (or incremental): a new CD track takes its control nibble and
    // ISRC, and the disc its catalogue number, from the write-parameters page.
    [[nodiscard]] bool recordTrackAtOnce(int64_t lba, uint32_t blocks, uint32_t blockSize,
                                         std::span<const uint8_t> data);
    // Brings the buffer to now; an underrun counts (protection) or arms the loss of streaming.
    // After the host waited on the drive an emptied buffer is the drive's doing, not one.
    void updateBuffer(bool afterHostWait = false);
    // Waits, without the lock, until the buffer is empty; stops the streaming first. False
    // when `abort` was raised first: what is left then drains on.
    [[nodiscard]] bool drainBuffer(Lock& lock, const scsiport::CommandAbort* abort);
    [[nodiscard]] bool takeLossOfStreaming();
    void insertLocked(MediumKind kind);
    // Raises a unit attention, unless one that takes precedence (power on, reset) is pending.
    void raiseAttention(SenseCode code);
    // A power-on or reset of the unit: host settings back to their defaults, 06/29/00.
    void resetLocked();
    bool longWriteInProgress() const { return clock->now() < longWriteEnd; }
    // The drive working on its own after a BLANK or FORMAT UNIT, on the recorder clock.
    struct Operation {
        enum class Kind : uint8_t { Blank, Format, BackgroundFormat };
        Kind kind;
        DeviceDuration start;
        DeviceDuration end;
    };
    // A background format that has run its time is done (and so recorded on the disc).
    void settleOperation();
    // The foreground operation still running, if any: it holds off the commands that need
    // the disc.
    const Operation* foregroundOperation() const;
    // How far `operation` has come, of 65536.
    uint16_t progressOf(const Operation& operation) const;
    // The answer of a command that needs the disc while the drive is busy, or nullopt.
    std::optional<ScsiOutcome> busyAnswer() const;
    // What REQUEST SENSE reports of the drive's own work that holds off commands (with its
    // progress), or nullopt.
    std::optional<std::array<uint8_t, 18>> busySense() const;
    // A background format's progress, with NO SENSE, or nullopt.
    std::optional<std::array<uint8_t, 18>> backgroundSense() const;
    // Device time the drive takes to write `blocks` at its current write speed.
    DeviceDuration timeToWrite(int64_t blocks) const;
    // Lets device time pass without the lock until `end` (a command without its immediate
    // bit waits out its own work): nullopt then, else the command's answer: the disc left the
    // drive meanwhile, or the port aborted the command (the work goes on in the drive).
    [[nodiscard]] std::optional<ScsiOutcome> waitUntil(Lock& lock, DeviceDuration end,
                                                       const scsiport::CommandAbort* abort);
    // Drops what the drive holds for a disc whose recorded state is about to change
    // wholesale (a BLANK, a FORMAT UNIT, a new medium): buffered blocks, the cue sheet.
    void forgetPendingWrites();
    // The write speeds the drive offers for the disc in it (bytes per second, fastest first),
    // and the one it writes at now.
    std::vector<uint64_t> offeredWriteSpeeds() const;
    uint64_t currentWriteSpeed() const;
    // The speed the drive writes at when the host asks for `asked` (bytes per second): never
    // above its configured speed, never below 1x of its medium.
    uint64_t limitedSpeed(uint64_t asked) const;
    uint32_t bufferSizeFor(MediumKind kind) const;
    // The profile of the disc in the drive as it is now (0: none).
    uint16_t currentProfile() const;

    const RecorderConfig config;
    const std::shared_ptr<RecorderClock> clock;
    const std::string serial;              // the unit serial number (VPD page 80h), one per unit
    std::array<CommandEntry, 256> table{}; // filled in the constructor, read-only after
    detail::FaultScript faults;            // has its own lock

    mutable std::mutex mutex; // guards every field below
    std::unique_ptr<detail::Disc> disc;
    bool trayOpen = false;
    bool removalPrevented = false;
    std::optional<SenseCode> attention;
    // Device time until which an immediate CLOSE TRACK/SESSION is still burning.
    DeviceDuration longWriteEnd{0};
    std::optional<Operation> operation;
    // The track a test write goes through the motions of, until its session closes.
    struct Simulation {
        int64_t next;
        uint32_t track;
        bool trackClosed = false;
    };
    std::optional<Simulation> simulation;
    MediaEvent mediaEvent = MediaEvent::None;
    OperationalReport operationalReport = OperationalReport::None;
    std::array<uint8_t, mmc::kWriteParametersLength> writeParameters{};
    // The session-at-once cue sheet, until its session closes or the disc changes.
    std::optional<detail::CueSheet> cueSheet;
    // The lead-in written so far for that sheet: where the next block goes, and the CD-TEXT
    // packs found in it, in sequence order.
    int64_t leadInNext = 0;
    std::vector<uint8_t> leadInPacks;
    bool leadInComplete = false; // the packs came round to sequence number 0 again
    detail::DriveBuffer buffer;
    uint64_t maximumSpeed; // bytes per second, 0: unlimited
    bool lossOfStreaming = false;
    uint32_t underruns = 0;
    // Underruns of the host's current (or last) stream of WRITEs, from the first WRITE after a
    // flush, close or new disc: one recording, as the drive sees it.
    uint32_t streamUnderruns = 0;
    // The lowest fill a WRITE of that stream found while the drive burnt (between two WRITEs
    // the buffer only drains, so a WRITE finds it at its lowest); none before it burnt.
    std::optional<uint32_t> streamLowestFill;
};

namespace detail {
// Where a CD's lead-in starts (97:26:66 in the ATIP of an 80-minute CD-R).
inline constexpr int64_t kCdLeadInStart = -11634;
// Copies as much of `response` as the allocation length and the buffer allow.
scsiport::ScsiOutcome DataIn(const scsiport::ScsiCommand& command,
                             std::span<const uint8_t> response, size_t allocation);
// How long the drive takes to close once its buffer is burnt (device time): a track's
// information, or a session's lead-in and lead-out (a DVD's border).
DeviceDuration CloseDuration(bool session);
// The write-parameters page as the drive starts.
std::array<uint8_t, mmc::kWriteParametersLength> DefaultWriteParameters();
// The block size of a write-parameters data block type, 0 for one the drive does not take.
uint32_t BlockSizeOfDataType(uint8_t dataBlockType);
// The configured serial, or one derived from the unit's store and identity.
std::string SerialOf(const RecorderConfig& config, const void* unit);
} // namespace detail

} // namespace targets
