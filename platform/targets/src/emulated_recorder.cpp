// The recorder's front: construction, the command table, the path of one command (fault
// script, unit attention, medium check, handler) and the operations from outside.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;

namespace {

std::shared_ptr<RecorderClock> ClockOf(const RecorderConfig& config) {
    return config.clock ? config.clock : std::make_shared<SteadyRecorderClock>();
}

// The blocks a READ(10) or WRITE(10) addresses, for LBA-range fault rules.
std::optional<detail::BlockRange> BlocksOf(std::span<const uint8_t> cdb) {
    // For other commands there is no range, so a rule limited to an LBA range does not match them.
    if (cdb.size() < 10 || (cdb[0] != mmc::kRead10 && cdb[0] != mmc::kWrite10))
        return std::nullopt;
    const int64_t lba = detail::GetLba(cdb, 2);
    const uint16_t count = detail::Get16(cdb, 7);
    // Both ends are inclusive: LBA 100 with count 16 gives 100 to 115. A count of 0 is taken as
    // one block, so that the range never ends before it starts.
    return detail::BlockRange{lba, lba + std::max<int64_t>(count, 1) - 1};
}

constexpr uint8_t kBufe = 0x40; // write parameters byte 2: underrun-free recording enabled

// CDB length by opcode group.
size_t CdbLengthOf(uint8_t opcode) {
    if (opcode < 0x20)
        return 6;
    if (opcode < 0x60)
        return 10;
    if (opcode >= 0xA0 && opcode < 0xC0)
        return 12;
    return 16;
}

// FNV-1a: a stable spread of a unit's name over 64 bits.
uint64_t Fnv1a(std::string_view text) {
    // The offset basis and, below, the prime are the standard 64-bit FNV constants. Changing
    // either changes the derived serials. The product wraps modulo 2^64, which is intended.
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : text) {
        // The cast keeps a char above 0x7F from being sign-extended into the upper bits of the
        // hash.
        hash ^= uint8_t(c);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

} // namespace

std::string DerivedSerial(std::string_view seed) {
    // Twelve hex digits and the terminator. The mask below keeps 48 bits, so the number never
    // needs a thirteenth digit.
    char digits[13];
    std::snprintf(digits, sizeof digits, "%012llX",
                  static_cast<unsigned long long>(Fnv1a(seed) & 0xFFFF'FFFF'FFFFull));
    return std::string("KLN") + digits;
}

// A configured serial wins. Next comes the store's path, which gives the same serial whenever the
// same path is used. With neither, the unit's address tells apart recorders that exist at the same
// time, but the serial may differ from run to run.
std::string detail::SerialOf(const RecorderConfig& config, const void* unit) {
    if (!config.serial.empty())
        return config.serial;
    if (!config.storePath.empty())
        return DerivedSerial(config.storePath.string());
    char address[32];
    std::snprintf(address, sizeof address, "%p", unit);
    return DerivedSerial(address);
}

// The initialisers read the config member, since configIn has been moved from, and buffer takes
// its start time from clock. Members are initialised in the order of their declaration, so config
// and clock must stay declared ahead of those that use them.
EmulatedRecorder::Impl::Impl(RecorderConfig configIn)
    : config(std::move(configIn)), clock(ClockOf(config)), serial(detail::SerialOf(config, this)),
      buffer(bufferSizeFor(config.medium), config.speedBytesPerSecond, clock->now()),
      maximumSpeed(config.speedBytesPerSecond) {
    // A command added without flags needs a medium, reports a pending unit attention instead of
    // running, and is refused while the drive is busy. Hiding the attention also implies answering
    // while busy, so whileBusy matters only for commands that do report it.
    const auto add = [this](uint8_t opcode, const char* name, Handler handler,
                            bool withoutMedium = false, bool hidesAttention = false,
                            bool whileBusy = false) {
        table[opcode] = {name, handler, withoutMedium, hidesAttention, hidesAttention || whileBusy};
    };
    add(mmc::kTestUnitReady, "TEST UNIT READY", &Impl::testUnitReady);
    add(mmc::kRequestSense, "REQUEST SENSE", &Impl::requestSense, true, true);
    add(mmc::kInquiry, "INQUIRY", &Impl::inquiry, true, true);
    add(mmc::kModeSense10, "MODE SENSE(10)", &Impl::modeSense, true, false, true);
    add(mmc::kModeSelect10, "MODE SELECT(10)", &Impl::modeSelect, true);
    add(mmc::kStartStopUnit, "START STOP UNIT", &Impl::startStopUnit, true);
    add(mmc::kPreventAllowRemoval, "PREVENT ALLOW MEDIUM REMOVAL", &Impl::preventAllowRemoval, true,
        false, true);
    add(mmc::kReadCapacity, "READ CAPACITY(10)", &Impl::readCapacity);
    add(mmc::kRead10, "READ(10)", &Impl::read10);
    add(mmc::kRead12, "READ(12)", &Impl::read12);
    add(mmc::kReadDvdStructure, "READ DVD STRUCTURE", &Impl::readDvdStructure);
    add(mmc::kSendDvdStructure, "SEND DVD STRUCTURE", &Impl::sendDvdStructure);
    add(mmc::kGetEventStatusNotification, "GET EVENT STATUS NOTIFICATION",
        &Impl::getEventStatusNotification, true, true);
    add(mmc::kWrite10, "WRITE(10)", &Impl::write10);
    add(mmc::kSynchronizeCache, "SYNCHRONIZE CACHE(10)", &Impl::synchronizeCache);
    add(mmc::kReadTocPmaAtip, "READ TOC/PMA/ATIP", &Impl::readToc);
    add(mmc::kGetConfiguration, "GET CONFIGURATION", &Impl::getConfiguration, true, true);
    add(mmc::kReadDiscInformation, "READ DISC INFORMATION", &Impl::readDiscInformation);
    add(mmc::kReadTrackInformation, "READ TRACK INFORMATION", &Impl::readTrackInformation);
    add(mmc::kReadBufferCapacity, "READ BUFFER CAPACITY", &Impl::readBufferCapacity, true, false,
        true);
    add(mmc::kSetCdSpeed, "SET CD SPEED", &Impl::setCdSpeed, true);
    add(mmc::kGetPerformance, "GET PERFORMANCE", &Impl::getPerformance);
    add(mmc::kSetStreaming, "SET STREAMING", &Impl::setStreaming);
    add(mmc::kCloseTrackSession, "CLOSE TRACK/SESSION", &Impl::closeTrackSession);
    add(mmc::kSendCueSheet, "SEND CUE SHEET", &Impl::sendCueSheet);
    add(mmc::kReadCd, "READ CD", &Impl::readCd);
    add(mmc::kReadCdMsf, "READ CD MSF", &Impl::readCdMsf);
    add(mmc::kReadSubChannel, "READ SUB-CHANNEL", &Impl::readSubChannel);
    add(mmc::kBlank, "BLANK", &Impl::blankCommand);
    add(mmc::kFormatUnit, "FORMAT UNIT", &Impl::formatUnit);
    add(mmc::kReadFormatCapacities, "READ FORMAT CAPACITIES", &Impl::readFormatCapacities, true);

    writeParameters = detail::DefaultWriteParameters();
    if (config.underrunProtection)
        writeParameters[2] |= kBufe;
    faults.set(config.faults);
    // The first command that does not hide attention is answered with this instead of being run,
    // as after a power-on.
    attention = sense::kPowerOnReset;
    operationalReport = OperationalReport::Reset;
    if (config.medium != MediumKind::None) {
        // Loads without asking for a blank disc, unlike insertLocked(). A store that cannot be
        // loaded makes the constructor throw.
        disc = detail::Disc::Load(config.medium, config.storePath);
        if (!disc)
            throw std::system_error(errno, std::generic_category(),
                                    "recorder store " + config.storePath.string());
    }
}

// A configured size holds for any medium; 0 selects the medium's own default, which is why a
// change of medium builds a new buffer.
uint32_t EmulatedRecorder::Impl::bufferSizeFor(MediumKind kind) const {
    return config.bufferBytes ? config.bufferBytes : detail::GeometryOf(kind).defaultBuffer;
}

// The order of the checks decides which error the host sees: a pending attention comes before an
// unknown opcode, a short CDB before busy, and busy before a missing medium. The CDB must not be
// empty; execute() sees to that.
ScsiOutcome EmulatedRecorder::Impl::run(const ScsiCommand& command) {
    Lock lock(mutex);
    const uint8_t opcode = command.cdb[0];
    const CommandEntry& entry = table[opcode];
    // Reported once and then cleared. The command that receives it has not run, so the host has to
    // send it again.
    if (attention && !entry.hidesAttention) {
        const SenseCode reported = *attention;
        attention.reset();
        return Check(reported);
    }
    if (!entry.handler)
        return Check(sense::kInvalidOpcode);
    if (command.cdb.size() < CdbLengthOf(opcode))
        return Check(sense::kInvalidFieldInCdb);
    settleOperation();
    if (!entry.answersWhileBusy)
        if (auto busy = busyAnswer())
            return *busy;
    if (!entry.worksWithoutMedium && !mediumPresent())
        return Check(sense::kMediumNotPresent);
    // The handler gets the lock itself so that it can release it while it waits, as drainBuffer()
    // does.
    return (this->*entry.handler)(command, lock);
}

uint32_t EmulatedRecorder::Impl::writeBlockSize() const {
    if (disc && !disc->geometry().isCd())
        return 2048; // DVD media record 2048-byte blocks whatever the page says
    // Without a disc, or with a CD, the low four bits of byte 4 of the write parameters choose the
    // data type and so the block size.
    return detail::BlockSizeOfDataType(writeParameters[4] & 0x0F);
}

void EmulatedRecorder::Impl::updateBuffer(bool afterHostWait) {
    // update() must stay the first operand: it has to bring the level up to now even when the
    // result is ignored. After a wait the drive itself imposed, running empty is not the host's
    // fault and is not counted.
    if (!buffer.update(clock->now()) || afterHostWait)
        return;
    // Every underrun counts, of the disc and of its recording: a protected drive pauses and
    // goes on; an unprotected one has lost the stream, which the next command that relies on
    // it reports.
    ++underruns;
    ++streamUnderruns;
    streamLowestFill = 0;
    // Protection takes both the configured ability and the bit in the current write parameters. If
    // either is missing, the stream counts as lost.
    if (!(config.underrunProtection && (writeParameters[2] & kBufe)))
        lossOfStreaming = true;
}

bool EmulatedRecorder::Impl::drainBuffer(Lock& lock, const scsiport::CommandAbort* abort) {
    // With underrun protection, a buffer that ran empty after the host's last WRITE is the end
    // of the stream the host now ends: the drive paused there and lost nothing. Without it the
    // stream broke, and the flush reports it.
    if (config.underrunProtection && (writeParameters[2] & kBufe))
        (void)buffer.update(clock->now());
    else
        updateBuffer();
    // Has to come after the update above: once streaming has stopped, running dry is no longer
    // seen as an underrun. It also starts writing a buffer that never became full, which would
    // otherwise not drain.
    buffer.stopStreaming();
    // With 8,000,000 bytes buffered at 4,000,000 bytes per second the first wait is 2 seconds. The
    // lock is free meanwhile, so another caller may fill, discard or replace the buffer; the
    // remaining time is therefore worked out anew after each sleep.
    for (DeviceDuration wait = buffer.timeUntilEmpty(); wait.count() > 0;
         wait = buffer.timeUntilEmpty()) {
        lock.unlock();
        const bool slept = clock->sleepFor(wait, abort);
        lock.lock();
        updateBuffer(true);
        // An aborted wait still brings the level up to date first. What has not drained stays in
        // the buffer, which goes on writing.
        if (!slept)
            return false;
    }
    return true;
}

// A pending power-on attention outranks the others and is kept until it is reported. Any other
// pending code is replaced by the newer one.
void EmulatedRecorder::Impl::raiseAttention(SenseCode code) {
    if (attention != sense::kPowerOnReset)
        attention = code;
}

// The caller holds the mutex. The disc, the buffered bytes and the underrun counts of the past are
// kept; the settings go back to their defaults.
void EmulatedRecorder::Impl::resetLocked() {
    writeParameters = detail::DefaultWriteParameters();
    if (config.underrunProtection)
        writeParameters[2] |= kBufe;
    // Settles the time so far at the old speed; setting the new speed first would drain the past
    // interval at the wrong rate.
    updateBuffer();
    buffer.setSpeed(maximumSpeed);
    // Set directly, not through raiseAttention(), as a reset replaces whatever was pending.
    attention = sense::kPowerOnReset;
    operationalReport = OperationalReport::Reset;
    simulation.reset(); // the page's test write is gone with the rest of it
}

// The buffer counts bytes and holds no data, so discarding it only ends the timing. The
// lost-stream flag goes too, or a later command would report the failure of a recording that is
// gone.
void EmulatedRecorder::Impl::forgetPendingWrites() {
    buffer.discard();
    lossOfStreaming = false;
    cueSheet.reset();
}

// The caller holds the mutex. State tied to the old disc is dropped before the new one is loaded.
void EmulatedRecorder::Impl::insertLocked(MediumKind kind) {
    disc.reset();
    forgetPendingWrites();
    // The size follows the new medium while the speed in force is carried over.
    buffer = detail::DriveBuffer(bufferSizeFor(kind), buffer.speed(), clock->now());
    // These two belong to one disc's recording and start again; the total in underruns runs on.
    streamUnderruns = 0;
    streamLowestFill.reset();
    trayOpen = false;
    longWriteEnd = DeviceDuration{0};
    operation.reset();
    simulation.reset();
    // An empty drive raises no attention here; removeMedium() does that itself.
    if (kind == MediumKind::None)
        return;
    // A new disc in the drive replaces what the store held.
    disc = detail::Disc::Load(kind, config.storePath, detail::Disc::Start::Blank);
    raiseAttention(sense::kMediumMayHaveChanged);
    mediaEvent = MediaEvent::NewMedia;
    operationalReport = OperationalReport::FeatureChange;
}

EmulatedRecorder::EmulatedRecorder(RecorderConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

EmulatedRecorder::~EmulatedRecorder() = default;

// The fault script is asked before the mutex is taken and before the command table. A fault that
// answers in place of run() therefore changes no drive state, and a pending attention stays
// pending.
ScsiOutcome EmulatedRecorder::execute(const ScsiCommand& command) {
    if (command.cdb.empty())
        return Check(sense::kInvalidOpcode);
    const auto rule = impl_->faults.match(command.cdb[0], BlocksOf(command.cdb));
    if (!rule)
        return impl_->run(command);
    switch (rule->action) {
    case FaultRule::Action::CheckCondition:
        return Check(rule->sense);
    // The command does not run at all; with StatusLost below it does, and only its answer is lost.
    case FaultRule::Action::Transport: {
        ScsiOutcome outcome;
        outcome.failure = rule->failure;
        return outcome;
    }
    case FaultRule::Action::ShortTransfer: {
        // Only the buffer shrinks, not the CDB: with a limit of 2048, a command with 32768 bytes
        // of data runs with the first 2048. The minimum keeps first() within a buffer that is
        // already smaller.
        ScsiCommand cut = command;
        cut.data = command.data.first(std::min<size_t>(rule->bytes, command.data.size()));
        return impl_->run(cut);
    }
    case FaultRule::Action::Delay:
        // Sleeps without the mutex, so other commands go on meanwhile. An abort during the delay
        // means that the command never runs.
        if (!impl_->clock->sleepFor(rule->delay, command.abort))
            return scsiport::TransportFailed(scsiport::TransportFailure::Aborted);
        return impl_->run(command);
    // The command takes its full effect on the disc and the drive, then its outcome is replaced by
    // the failure, so the host cannot tell from the answer whether the data was recorded.
    case FaultRule::Action::StatusLost: {
        (void)impl_->run(command);
        ScsiOutcome outcome;
        outcome.failure = rule->failure;
        return outcome;
    }
    }
    return impl_->run(command);
}

scsiport::InquiryIdentity EmulatedRecorder::identity() const {
    return {5, true, impl_->config.vendor, impl_->config.product, impl_->config.revision};
}

void EmulatedRecorder::setFaults(std::vector<FaultRule> rules) {
    impl_->faults.set(std::move(rules));
}

void EmulatedRecorder::addFault(FaultRule rule) {
    impl_->faults.add(std::move(rule));
}

void EmulatedRecorder::clearFaults() {
    impl_->faults.set({});
}

void EmulatedRecorder::insertMedium(MediumKind kind) {
    std::lock_guard lock(impl_->mutex);
    impl_->insertLocked(kind);
}

void EmulatedRecorder::removeMedium() {
    std::lock_guard lock(impl_->mutex);
    // Must be read first, because insertLocked() drops the disc. The attention is raised in either
    // case, but the removal event only when there was a disc to remove.
    const bool hadDisc = impl_->mediumPresent();
    impl_->insertLocked(MediumKind::None);
    impl_->raiseAttention(sense::kMediumMayHaveChanged);
    if (hadDisc) {
        impl_->mediaEvent = Impl::MediaEvent::MediaRemoval;
        impl_->operationalReport = Impl::OperationalReport::FeatureChange;
    }
}

void EmulatedRecorder::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->resetLocked();
}

// Works from outside the command path: no attention or media event is raised, so the host is not
// told that the contents changed.
void EmulatedRecorder::blank() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->disc && !impl_->disc->reset())
        impl_->disc.reset(); // the store failed: no usable disc is left in the drive
    impl_->forgetPendingWrites();
    impl_->operation.reset();
    impl_->simulation.reset();
}

// The bytes are returned by value and remain valid after the lock is released. Nullopt covers both
// an empty drive and a block the disc does not give.
std::optional<EmulatedRecorder::RecordedBlock> EmulatedRecorder::recordedBlock(int64_t lba) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->disc)
        return std::nullopt;
    RecordedBlock block;
    auto bytes = impl_->disc->block(lba, &block.blockSize);
    if (!bytes)
        return std::nullopt;
    block.bytes = std::move(*bytes);
    return block;
}

RecorderState EmulatedRecorder::state() const {
    std::lock_guard lock(impl_->mutex);
    // Looking changes nothing: the fill is brought to now on a copy, and a buffer that ran
    // dry is judged by the command that comes next (a WRITE that continues the stream, or a
    // flush that ends it), not by whoever looks in between.
    detail::DriveBuffer buffer = impl_->buffer;
    (void)buffer.update(impl_->clock->now());
    // Without a disc, the medium fields filled in below keep the defaults of RecorderState.
    RecorderState s;
    s.trayOpen = impl_->trayOpen;
    s.removalPrevented = impl_->removalPrevented;
    s.bufferSize = buffer.size();
    s.bufferFill = buffer.level();
    s.bufferWriting = buffer.writing();
    s.underruns = impl_->underruns;
    s.recordingUnderruns = impl_->streamUnderruns;
    s.recordingLowestFill = impl_->streamLowestFill;
    s.writeBlockSize = impl_->writeBlockSize();
    if (const auto& disc = impl_->disc) {
        s.medium = disc->kind();
        s.discStatus = disc->status();
        // 0 also stands for a disc with no writable address, so it cannot be told from LBA 0 by
        // this field alone.
        s.nextWritable = disc->nextWritable().value_or(0);
        s.trackCount = uint32_t(disc->tracks().size());
    }
    return s;
}

} // namespace targets
