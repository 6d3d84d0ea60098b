// Faults drawn for a generated job, on every command the writer and its client send: WRITE
// (conditions the writer recovers from, once, a few times in a row or without end; medium,
// hardware and other errors; transport failures and time-outs; a status lost after the drive
// ran the WRITE; a short transfer), TEST UNIT READY during a recovery, the job's closing
// SYNCHRONIZE CACHE, the client's SEND CUE SHEET and CLOSE TRACK/SESSION. Each fault says what
// it makes of the job: recovered, or an end the judge then expects.
//
// A lost status on a WRITE: the drive recorded the blocks, the writer sees a bus reset (or a
// time-out) and, after a bus reset, sends the same WRITE again once the unit is ready. On a
// write-once disc that address is recorded already, so the drive refuses the second WRITE
// with INVALID ADDRESS FOR WRITE (05/21/02) and records nothing twice: the job fails with the
// blocks of the first WRITE on the disc.
#pragma once

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "generated_job.h"
#include "targets/sense_codes.h"

namespace kilnar_test {

// The SRB status a port gives a transport failure.
inline uint8_t SrbStatusOf(scsiport::TransportFailure failure) {
    using scsiport::TransportFailure;
    switch (failure) {
    case TransportFailure::SelectionTimeout:
        return srb::kSelectionTimeout;
    case TransportFailure::BusReset:
        return srb::kBusReset;
    case TransportFailure::CommandTimeout:
        return srb::kCommandTimeout;
    case TransportFailure::Aborted:
        return srb::kAborted;
    case TransportFailure::Busy:
        return srb::kBusy;
    case TransportFailure::ParityError:
        return srb::kParityError;
    case TransportFailure::AdapterError:
    case TransportFailure::None:
        break;
    }
    return srb::kError;
}

inline const char* FailureName(scsiport::TransportFailure failure) {
    using scsiport::TransportFailure;
    switch (failure) {
    case TransportFailure::SelectionTimeout:
        return "selection-timeout";
    case TransportFailure::BusReset:
        return "bus-reset";
    case TransportFailure::CommandTimeout:
        return "command-timeout";
    case TransportFailure::Aborted:
        return "aborted";
    case TransportFailure::Busy:
        return "busy";
    case TransportFailure::ParityError:
        return "parity-error";
    case TransportFailure::AdapterError:
        return "adapter-error";
    case TransportFailure::None:
        break;
    }
    return "none";
}

inline std::string SenseText(const targets::SenseCode& code) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X/%02X/%02X", code.key, code.asc, code.ascq);
    return text;
}

namespace fault_detail {

using scsiport::TransportFailure;
using targets::FaultRule;
using targets::SenseCode;

inline constexpr SenseCode kWriteError{0x03, 0x0C, 0x00};
inline constexpr SenseCode kFormatCorrupted{0x03, 0x31, 0x00};
inline constexpr SenseCode kInternalTargetFailure{0x04, 0x44, 0x00};
inline constexpr SenseCode kCrcError{0x04, 0x08, 0x03};
inline constexpr SenseCode kBecomingReady{0x02, 0x04, 0x01};
inline constexpr SenseCode kInvalidFieldInParameterList{0x05, 0x26, 0x00};

// Answers the writer does not recover from, on a WRITE or on the TEST UNIT READY of a
// recovery.
inline constexpr SenseCode kHardSenses[] = {
    kWriteError,
    kFormatCorrupted,
    kInternalTargetFailure,
    kCrcError,
    kBecomingReady,
    targets::sense::kMediumNotPresent,
    targets::sense::kLbaOutOfRange,
    targets::sense::kInvalidFieldInCdb,
    targets::sense::kCommandSequenceError,
    targets::sense::kMediumMayHaveChanged,
};
inline constexpr TransportFailure kFailures[] = {
    TransportFailure::SelectionTimeout, TransportFailure::CommandTimeout,
    TransportFailure::Aborted,          TransportFailure::Busy,
    TransportFailure::ParityError,      TransportFailure::AdapterError,
};

// The conditions a WRITE is sent again after.
enum class Recoverable { LongWrite, UnitAttention, BusReset };

inline FaultRule RecoverableRule(Recoverable kind, uint32_t times) {
    switch (kind) {
    case Recoverable::LongWrite:
        return FaultRule::checkCondition(op::kWrite10, targets::sense::kLongWriteInProgress, times);
    case Recoverable::UnitAttention:
        return FaultRule::checkCondition(op::kWrite10, targets::sense::kPowerOnReset, times);
    case Recoverable::BusReset:
        break;
    }
    return FaultRule::transport(op::kWrite10, TransportFailure::BusReset, times);
}

inline const char* RecoverableName(Recoverable kind) {
    return kind == Recoverable::LongWrite       ? "long write in progress"
           : kind == Recoverable::UnitAttention ? "unit attention"
                                                : "bus reset";
}

// The one fault of a job that decides how it ends (or, on the client's commands, how its
// client goes on).
enum class Decisive {
    None,
    ConditionWithoutEnd, // recoverable, but without end: the writer gives up after its bound
    WriteError,          // an error the writer does not recover from
    TransportFailure,    // the transport fails the WRITE before it reaches the drive
    StatusLost,          // the drive ran the WRITE, its status was lost
    ShortWrite,          // part of the WRITE's data moved; whole blocks of it are recorded
    RecoveryFails,       // the recovery's TEST UNIT READY fails
    FlushFails,          // the job's closing flush fails (the write types that send one)
    CueSheet,            // the client's cue sheet is refused or its status lost
    Close,               // the client's close is refused, busy or its status lost
};
inline constexpr uint32_t kDecisiveKinds = uint32_t(Decisive::Close);

} // namespace fault_detail

// Adds faults to `job` from its own seed, so that the job's other draws stay as they are.
inline void DrawFaults(GeneratedJob& job) {
    using namespace fault_detail;
    if (job.checksumOnly())
        return; // nothing is sent that a fault could meet
    std::mt19937_64 rng(job.seed ^ 0xFA17FA17FA17FA17ULL);
    const auto below = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    const auto chance = [&](unsigned percent) { return below(100) < percent; };
    const auto pick = [&](const auto& values) { return values[size_t(below(std::size(values)))]; };
    const auto note = [&](const std::string& text) { job.faultNotes.push_back(text); };

    const int64_t first = job.firstLba();
    const int64_t end = job.endLba();
    const auto anyLba = [&] { return first + int64_t(below(uint64_t(end - first))); };
    const auto chunkAt = [&](int64_t lba) { return *ChunkOf(job, lba); };
    const auto writeOf = [](const Chunk& c) {
        return FailedCommand{op::kWrite10, c.first, uint32_t(c.end - c.first)};
    };
    const uint32_t writes = uint32_t((end - first) / kWriteBlocks + 1);
    const auto fails = [&](const std::string& what, CertainEnd certain) {
        job.enders.push_back({what, false, {certain.status}, certain.recordedEnd, certain});
    };

    // What comes after a recovery decides about it: a failing TEST UNIT READY leaves no room
    // for the recoveries of other rules, which would meet it first.
    const auto decisive = chance(35) ? Decisive(1 + below(kDecisiveKinds)) : Decisive::None;
    if (decisive != Decisive::RecoveryFails && chance(35)) {
        const uint32_t rules = uint32_t(1 + below(2));
        for (uint32_t i = 0; i < rules; i++) {
            const auto kind = Recoverable(below(3));
            const uint32_t at = uint32_t(1 + below(writes));
            const uint32_t times = chance(30) ? uint32_t(2 + below(3)) : 1;
            job.faults.push_back(RecoverableRule(kind, times).from(at));
            std::ostringstream text;
            text << RecoverableName(kind) << " at WRITE " << at << ", " << times << " in a row";
            if (kind == Recoverable::LongWrite) {
                const uint32_t polls = uint32_t(1 + below(5));
                job.faults.push_back(FaultRule::longWriteInProgress(polls));
                text << ", the unit busy for " << polls << " polls";
            }
            note(text.str());
        }
        job.cases.insert("recovered WRITE conditions");
    }

    const int64_t lba = anyLba();
    const Chunk chunk = chunkAt(lba);
    switch (decisive) {
    case Decisive::ConditionWithoutEnd: {
        const auto kind = Recoverable(below(3));
        job.faults.insert(job.faults.begin(),
                          RecoverableRule(kind, FaultRule::kForever).lbas(lba, lba));
        CertainEnd e{RECSTAT_WRITE_ERROR,
                     kind == Recoverable::BusReset ? srb::kBusReset : srb::kError, std::nullopt,
                     std::nullopt, std::nullopt};
        if (kind == Recoverable::LongWrite)
            e.sense = targets::sense::kLongWriteInProgress;
        if (kind == Recoverable::UnitAttention)
            e.sense = targets::sense::kPowerOnReset;
        e.failed = writeOf(chunk);
        e.recordedEnd = chunk.first;
        fails(std::string(RecoverableName(kind)) + " at block " + std::to_string(lba) +
                  " without end",
              e);
        job.cases.insert("a WRITE condition without end");
        break;
    }
    case Decisive::WriteError: {
        const SenseCode code = pick(kHardSenses);
        job.faults.insert(job.faults.begin(),
                          FaultRule::checkCondition(op::kWrite10, code).lbas(lba, lba));
        fails("sense " + SenseText(code) + " at block " + std::to_string(lba),
              {RECSTAT_WRITE_ERROR, srb::kError, code, writeOf(chunk), chunk.first});
        job.cases.insert("a WRITE error");
        break;
    }
    case Decisive::TransportFailure: {
        const TransportFailure failure = pick(kFailures);
        job.faults.insert(job.faults.begin(),
                          FaultRule::transport(op::kWrite10, failure).lbas(lba, lba));
        fails(
            std::string(FailureName(failure)) + " at block " + std::to_string(lba),
            {RECSTAT_WRITE_ERROR, SrbStatusOf(failure), std::nullopt, writeOf(chunk), chunk.first});
        job.cases.insert(failure == TransportFailure::CommandTimeout ? "a WRITE timed out"
                                                                     : "a WRITE transport failure");
        break;
    }
    case Decisive::StatusLost: {
        const TransportFailure failure = chance(50) ? TransportFailure::BusReset : pick(kFailures);
        job.faults.insert(job.faults.begin(),
                          FaultRule::statusLost(op::kWrite10, failure).lbas(lba, lba));
        CertainEnd e{RECSTAT_WRITE_ERROR, SrbStatusOf(failure), std::nullopt, writeOf(chunk),
                     chunk.end};
        if (failure == TransportFailure::BusReset) {
            // Sent again once the unit is ready; the drive has recorded those blocks.
            e.srbStatus = srb::kError;
            e.sense = targets::sense::kInvalidAddressForWrite;
        }
        fails(std::string("status lost (") + FailureName(failure) + ") after the WRITE of block " +
                  std::to_string(lba),
              e);
        job.cases.insert(failure == TransportFailure::BusReset ? "a WRITE's status lost, re-sent"
                                                               : "a WRITE's status lost");
        break;
    }
    case Decisive::ShortWrite: {
        const uint32_t bytes = uint32_t(below(uint64_t(chunk.end - chunk.first) * chunk.blockSize));
        job.faults.insert(job.faults.begin(),
                          FaultRule::shortTransfer(op::kWrite10, bytes).lbas(lba, lba));
        const uint32_t moved = chunk.blockSize != 0 ? bytes / chunk.blockSize : 0;
        note("the WRITE of block " + std::to_string(lba) + " cut to " + std::to_string(bytes) +
             " bytes");
        // Nothing recorded: the engine sends it again whole. Part of it recorded: the
        // engine's second try meets an address recorded already.
        if (moved != 0 && !job.garbledFrom)
            fails("a short WRITE at block " + std::to_string(lba),
                  {RECSTAT_WRITE_ERROR, srb::kError, targets::sense::kInvalidAddressForWrite,
                   writeOf(chunk), chunk.first + moved});
        job.cases.insert("a short WRITE");
        break;
    }
    case Decisive::RecoveryFails: {
        const auto kind = Recoverable(below(3));
        job.faults.insert(job.faults.begin(), RecoverableRule(kind, 1).lbas(lba, lba));
        CertainEnd e{RECSTAT_WRITE_ERROR, srb::kError, std::nullopt, writeOf(chunk), chunk.first};
        std::string answer;
        if (chance(70)) {
            const SenseCode code = pick(kHardSenses);
            job.faults.push_back(FaultRule::checkCondition(op::kTestUnitReady, code));
            e.sense = code;
            answer = SenseText(code);
        } else {
            const TransportFailure failure = pick(kFailures);
            job.faults.push_back(FaultRule::transport(op::kTestUnitReady, failure));
            e.srbStatus = SrbStatusOf(failure);
            answer = FailureName(failure);
        }
        fails(std::string(RecoverableName(kind)) + " at block " + std::to_string(lba) +
                  ", then TEST UNIT READY answers " + answer,
              e);
        job.cases.insert("a recovery's TEST UNIT READY fails");
        break;
    }
    case Decisive::FlushFails: {
        const bool lost = chance(40);
        const SenseCode code = chance(50) ? kWriteError : kInternalTargetFailure;
        job.faults.push_back(
            lost ? FaultRule::statusLost(op::kSynchronizeCache, TransportFailure::BusReset)
                 : FaultRule::checkCondition(op::kSynchronizeCache, code));
        if (!job.flushFree()) {
            CertainEnd e{RECSTAT_WRITE_ERROR, lost ? srb::kBusReset : srb::kError, std::nullopt,
                         FailedCommand{op::kSynchronizeCache, 0, 0}, end};
            if (!lost)
                e.sense = code;
            fails(lost ? "the closing flush's status lost" : "the closing flush fails", e);
        }
        job.cases.insert(lost ? "the flush's status lost" : "the flush fails");
        break;
    }
    case Decisive::CueSheet: {
        if (!job.sessionAtOnce)
            break;
        const uint32_t kind = uint32_t(below(3));
        if (kind == 0) {
            job.faults.push_back(
                FaultRule::checkCondition(op::kSendCueSheet, kInvalidFieldInParameterList, 2));
            // The client records anyway: a session-at-once WRITE needs the sheet.
            const Chunk firstChunk = chunkAt(first);
            fails("the cue sheet refused twice",
                  {RECSTAT_WRITE_ERROR, srb::kError, targets::sense::kCommandSequenceError,
                   writeOf(firstChunk), first});
            job.cases.insert("the cue sheet refused twice");
        } else if (kind == 1) {
            job.faults.push_back(FaultRule::checkCondition(op::kSendCueSheet, kWriteError));
            note("the cue sheet refused once");
            job.cases.insert("the cue sheet refused once");
        } else {
            job.faults.push_back(
                FaultRule::statusLost(op::kSendCueSheet, TransportFailure::BusReset));
            note("the cue sheet's status lost");
            job.cases.insert("the cue sheet's status lost");
        }
        break;
    }
    case Decisive::Close: {
        if (job.closing == Closing::None)
            break;
        const uint32_t kind = uint32_t(below(3));
        if (kind == 0)
            job.faults.push_back(FaultRule::checkCondition(op::kCloseTrackSession, kWriteError));
        else if (kind == 1)
            job.faults.push_back(FaultRule::checkCondition(op::kCloseTrackSession,
                                                           targets::sense::kLongWriteInProgress));
        else
            job.faults.push_back(
                FaultRule::statusLost(op::kCloseTrackSession, TransportFailure::BusReset));
        note(kind == 0   ? "the close refused once"
             : kind == 1 ? "the close answered busy once"
                         : "the close's status lost");
        job.cases.insert(kind == 2 ? "the close's status lost" : "the close refused");
        break;
    }
    case Decisive::None:
        break;
    }
    // The flush after a failure fails too: the status record keeps the failure's own answer.
    const bool writeFails =
        decisive == Decisive::ConditionWithoutEnd || decisive == Decisive::WriteError ||
        decisive == Decisive::TransportFailure || decisive == Decisive::StatusLost;
    if (writeFails && chance(20)) {
        job.faults.push_back(FaultRule::checkCondition(op::kSynchronizeCache, kWriteError));
        note("the flush after the failure fails too");
        job.cases.insert("the flush after a failure fails");
    }
}

} // namespace kilnar_test
