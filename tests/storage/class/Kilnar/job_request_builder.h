// Job requests of the three kinds built from one description, so that a table of cases can say
// what differs and apply it to every kind.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kilnar/KilnarIoctl.h"

namespace kilnar_test {

struct JobKind {
    const char* handler; // as the driver's trace lines name it
    uint32_t code;
    uint32_t recordSize;
    uint32_t nameSize;
};

inline const JobKind kRecordDisc{"CdRecorderRecordDisc", IOCTL_CDRECORDER_RECORD_DISC,
                                 sizeof(RECORD_DISC_REQUEST), 32};
inline const JobKind kRecordDiscEx{"CdRecorderRecordDiscEx", IOCTL_CDRECORDER_RECORD_DISC_EX,
                                   sizeof(RECORD_DISC_EX_REQUEST), 260};
inline const JobKind kRecordDiscEx2{"CdRecorderRecordDiscEx2", IOCTL_CDRECORDER_RECORD_DISC_EX2,
                                    sizeof(RECORD_DISC_EX2_REQUEST), 260};

struct JobFields {
    std::string fileName = "\\??\\D:\\image.bin";
    bool terminated = true; // false: the name fills its whole field without a NUL
    uint8_t bBuffered = 0;
    uint8_t bChecksumOnly = 0;
    uint32_t fileOffsetBase = 0;
    uint32_t reserved = 0;
    uint32_t pregapStartBlock = 0;
    uint32_t pregapBlockSize = 0;
    uint32_t pregapBlocks = 0;
    uint32_t numTracks = 1;
    uint32_t blocksWritten = 0;
    uint32_t jobOptions = 0;
    std::vector<TrackRecord> tracks{TrackRecord{1, 2048, 0, 0, 300}};
    uint32_t refillPercent = 0;
    uint8_t bPregapHeaders = 0;
    uint8_t pregapTrackNumber = 0;
};

namespace detail {

inline void PutName(char* field, size_t size, const JobFields& job) {
    std::memset(field, 0, size);
    if (job.terminated)
        std::strncpy(field, job.fileName.c_str(), size - 1);
    else
        std::memset(field, 'x', size);
}

template <typename Request>
void PutCommon(Request& r, const JobFields& job) {
    r.pregapStartBlock = job.pregapStartBlock;
    r.pregapBlockSize = job.pregapBlockSize;
    r.pregapBlocks = job.pregapBlocks;
    r.numTracks = job.numTracks;
    r.blocksWritten = job.blocksWritten;
    r.jobOptions = job.jobOptions;
    r.refillPercent = job.refillPercent;
    r.bPregapHeaders = job.bPregapHeaders;
    r.pregapTrackNumber = job.pregapTrackNumber;
}

template <typename Request>
void PutTracks(Request& r, const JobFields& job) {
    for (size_t i = 0; i < job.tracks.size() && i < MAX_TRACKS; i++)
        r.tracks[i] = job.tracks[i];
    r.bBuffered = job.bBuffered;
    r.bChecksumOnly = job.bChecksumOnly;
}

template <typename Request>
std::vector<uint8_t> Bytes(const Request& r) {
    std::vector<uint8_t> bytes(sizeof(r));
    std::memcpy(bytes.data(), &r, sizeof(r));
    return bytes;
}

} // namespace detail

// The record of `kind` that describes `job`; fields a kind does not carry are left out.
inline std::vector<uint8_t> BuildJob(const JobKind& kind, const JobFields& job) {
    if (kind.code == IOCTL_CDRECORDER_RECORD_DISC_EX) {
        RECORD_DISC_EX_REQUEST r;
        std::memset(&r, 0, sizeof(r));
        detail::PutName(r.fileName, sizeof(r.fileName), job);
        detail::PutCommon(r, job);
        r.fileOffsetBase = job.fileOffsetBase;
        r.reserved1 = job.reserved;
        if (!job.tracks.empty())
            r.track = job.tracks[0];
        return detail::Bytes(r);
    }
    if (kind.code == IOCTL_CDRECORDER_RECORD_DISC_EX2) {
        RECORD_DISC_EX2_REQUEST r;
        std::memset(&r, 0, sizeof(r));
        detail::PutName(r.fileName, sizeof(r.fileName), job);
        detail::PutCommon(r, job);
        detail::PutTracks(r, job);
        return detail::Bytes(r);
    }
    RECORD_DISC_REQUEST r;
    std::memset(&r, 0, sizeof(r));
    detail::PutName(r.fileName, sizeof(r.fileName), job);
    detail::PutCommon(r, job);
    detail::PutTracks(r, job);
    return detail::Bytes(r);
}

} // namespace kilnar_test
