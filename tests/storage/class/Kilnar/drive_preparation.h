// What a recording application sends the recorder around a generated job, through whatever
// reaches the drive (the driver's pass-through in the test's own process, libkilnar through
// kilnard): the unit attention of a new disc taken, the write-parameters page the job needs,
// the session's cue sheet, and the close the job asks for after it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "generated_scenario.h"
#include "targets/sense_codes.h"

namespace kilnar_test {

// One command's answer as the client sees it.
struct ScsiAnswer {
    bool good = false;
    uint8_t srbStatus = 0;
    targets::SenseCode sense{};
    uint32_t dataLength = 0;
};

using ScsiCall = std::function<ScsiAnswer(std::span<const uint8_t> cdb, std::span<uint8_t> data,
                                          bool dataOut, uint16_t timeoutSeconds)>;

namespace preparation_detail {

inline uint8_t DataBlockTypeOf(uint32_t blockSize) {
    switch (blockSize) {
    case 2352:
        return 0;
    case 2448:
        return 2;
    case 2336:
        return 9;
    case 2056:
        return 11;
    default:
        return 8;
    }
}

// The cue sheet's data form and control of a block size: mode 1, mode 2, audio, raw with
// sub-channel.
struct SheetForm {
    uint8_t control;
    uint8_t form;
};
inline SheetForm SheetFormOf(uint32_t blockSize) {
    switch (blockSize) {
    case 2336:
        return {0x41, 0x12};
    case 2352:
        return {0x01, 0x00};
    case 2448:
        return {0x41, 0x51};
    default:
        return {0x41, 0x10};
    }
}

inline void PutEntry(std::vector<uint8_t>& sheet, SheetForm form, uint8_t track, uint8_t index,
                     int64_t lba) {
    const int64_t frames = lba + 150;
    const uint8_t entry[] = {form.control,
                             track,
                             index,
                             form.form,
                             0,
                             uint8_t(frames / 4500),
                             uint8_t(frames / 75 % 60),
                             uint8_t(frames % 75)};
    sheet.insert(sheet.end(), std::begin(entry), std::end(entry));
}

} // namespace preparation_detail

// The session of a session-at-once job: its pre-gap as index 0 of track 1, index 1 of every
// track, and the lead-out after the last block.
inline std::vector<uint8_t> CueSheetOf(const GeneratedJob& job) {
    using namespace preparation_detail;
    const JobFields& f = job.fields;
    std::vector<uint8_t> sheet;
    const SheetForm first = SheetFormOf(f.tracks[0].blockSize);
    PutEntry(sheet, first, 0, 0, -150);
    if (f.pregapBlocks != 0)
        PutEntry(sheet, first, 1, 0, int32_t(f.pregapStartBlock));
    for (uint32_t i = 0; i < f.numTracks; i++)
        PutEntry(sheet, SheetFormOf(f.tracks[i].blockSize), uint8_t(i + 1), 1,
                 int32_t(f.tracks[i].startBlock));
    const TrackRecord& last = f.tracks[f.numTracks - 1];
    PutEntry(sheet, SheetFormOf(last.blockSize), 0xAA, 1, int32_t(last.startBlock + last.nBlocks));
    return sheet;
}

// The unit attentions of a power-on, a reset and a new disc go to the client.
inline void TakeUnitAttention(const ScsiCall& scsi) {
    const uint8_t tur[6] = {op::kTestUnitReady, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4 && !scsi(tur, {}, false, 30).good; i++) {
    }
}

// Selects the write type, data block type and multi-session field the job needs; empty, or
// what failed.
inline std::string SelectWriteParameters(const ScsiCall& scsi, const DriveSetup& drive,
                                         const GeneratedJob& job) {
    std::vector<uint8_t> page(255);
    const uint8_t sense[10] = {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0};
    const ScsiAnswer sensed = scsi(sense, page, false, 30);
    if (!sensed.good)
        return "MODE SENSE of the write parameters failed";
    page.resize(sensed.dataLength);
    page[0] = page[1] = 0;
    constexpr uint8_t kTrackAtOnce = 1, kSessionAtOnce = 2;
    page[8 + 2] =
        uint8_t((page[8 + 2] & 0xF0) | (job.sessionAtOnce ? kSessionAtOnce : kTrackAtOnce));
    // Only a session closed for a next one leaves the disc appendable.
    const bool nextSession = drive.multiSession && job.closing != Closing::Finalize;
    page[8 + 3] = uint8_t((page[8 + 3] & 0x3F) | (nextSession ? 0xC0 : 0));
    page[8 + 4] =
        uint8_t((page[8 + 4] & 0xF0) |
                preparation_detail::DataBlockTypeOf(job.sessionAtOnce ? 2048 : job.driveBlockSize));
    const uint8_t select[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(page.size()), 0};
    if (!scsi(select, page, true, 30).good)
        return "MODE SELECT of the write parameters failed";
    return {};
}

// A refused sheet is sent once more; then the client records anyway.
inline void SendCueSheet(const ScsiCall& scsi, const GeneratedJob& job) {
    std::vector<uint8_t> sheet = CueSheetOf(job);
    const auto length = uint32_t(sheet.size());
    const uint8_t send[10] = {
        op::kSendCueSheet, 0, 0, 0, 0, 0, uint8_t(length >> 16), uint8_t(length >> 8),
        uint8_t(length),   0};
    for (uint32_t i = 0; i < job.cueSheetTries && !scsi(send, sheet, true, 30).good; i++) {
    }
}

// Closes the track, the session or the disc as the job asks: a refused close is sent again;
// a second try that finds nothing to close means the first did it after all. `first` gets the
// first close's answer. Empty, or what failed.
inline std::string CloseDisc(const ScsiCall& scsi, const DriveSetup& drive, const GeneratedJob& job,
                             ScsiAnswer& first) {
    uint8_t cdb[10] = {op::kCloseTrackSession, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (job.closing == Closing::Track) {
        std::vector<uint8_t> info(34);
        const uint8_t read[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, uint8_t(info.size()), 0};
        if (!scsi(read, info, false, 30).good)
            return "READ DISC INFORMATION failed before the close";
        cdb[2] = 0x01;
        cdb[4] = info[11]; // the last track of the last session
        cdb[5] = info[6];
    } else if (job.closing == Closing::Session) {
        cdb[2] = 0x02;
    } else {
        cdb[2] = drive.medium == targets::MediumKind::DvdPlusR ? 0x06 : 0x02;
    }
    for (int attempt = 0; attempt < 3; attempt++) {
        const ScsiAnswer a = scsi(cdb, {}, false, 300);
        if (attempt == 0)
            first = a;
        if (a.good)
            return {};
        if (attempt > 0 && a.sense == targets::sense::kCommandSequenceError)
            return {};
    }
    return "the disc could not be closed";
}

// The disc's state after a complete job and its close.
inline targets::DiscStatus DiscStatusAfter(const DriveSetup& drive, const GeneratedJob& job) {
    bool closed = job.closing == Closing::Finalize;
    if (job.closing == Closing::Session)
        closed = drive.medium != targets::MediumKind::DvdPlusR && !drive.multiSession;
    return closed ? targets::DiscStatus::Closed : targets::DiscStatus::Appendable;
}

} // namespace kilnar_test
