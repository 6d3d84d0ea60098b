// The checks a job request passes before anything of it is stored: the read thread must never
// use a track record beyond the table, fill past the end of a cache buffer, or take a name
// beyond its field. Each check can run silently, to learn whether the request is valid, and
// again to report the field at fault once the request is refused for it.
#include <cstring>

#include "job_request.h"

extern "C" {

static BOOLEAN CdRecorderCheckTracks(ULONG deviceNumber, const JOB_REQUEST& job, BOOLEAN report) {
    if (job.numTracks < 1 || job.numTracks > job.maxTracks) {
        if (report && job.maxTracks == 1) {
            DbgPrint("Kilnar[%d]: %s - numTracks = %d, must be 1\n", deviceNumber, job.handlerName,
                     job.numTracks);
        } else if (report) {
            DbgPrint("Kilnar[%d]: %s - numTracks = %d, must be 1 to %d\n", deviceNumber,
                     job.handlerName, job.numTracks, job.maxTracks);
        }
        return FALSE;
    }
    // The job ends with the last packet of its last track: a last track without blocks would
    // leave the writer waiting for a packet that never comes.
    const ULONG last = job.numTracks - 1;
    if (job.tracks[last].nBlocks == 0) {
        if (report) {
            DbgPrint("Kilnar[%d]: %s - tracks[%d].nBlocks = 0, the last track must hold blocks\n",
                     deviceNumber, job.handlerName, last);
        }
        return FALSE;
    }
    for (ULONG i = 0; i < job.numTracks; i++) {
        const ULONG blockSize = job.tracks[i].blockSize;
        if (blockSize == 0 || blockSize > MAX_BLOCK_SIZE) {
            if (report) {
                DbgPrint("Kilnar[%d]: %s - tracks[%d].blockSize = %d, must be 1 to %d\n",
                         deviceNumber, job.handlerName, i, blockSize, MAX_BLOCK_SIZE);
            }
            return FALSE;
        }
    }
    return TRUE;
}

static BOOLEAN CdRecorderCheckPregap(ULONG deviceNumber, const JOB_REQUEST& job, BOOLEAN report) {
    if (job.pregapBlockSize > MAX_BLOCK_SIZE) {
        if (report) {
            DbgPrint("Kilnar[%d]: %s - pregapBlockSize = %d, must be at most %d\n", deviceNumber,
                     job.handlerName, job.pregapBlockSize, MAX_BLOCK_SIZE);
        }
        return FALSE;
    }
    if (job.pregapBlockSize == 0 && job.pregapBlocks > 0) {
        if (report) {
            DbgPrint("Kilnar[%d]: %s - pregapBlockSize = 0 with pregapBlocks = %d\n", deviceNumber,
                     job.handlerName, job.pregapBlocks);
        }
        return FALSE;
    }
    return TRUE;
}

static BOOLEAN CdRecorderCheckFileName(ULONG deviceNumber, const JOB_REQUEST& job, BOOLEAN report) {
    if (job.fileName[0] == '\0') {
        if (report)
            DbgPrint("Kilnar[%d]: %s - fileName is empty\n", deviceNumber, job.handlerName);
        return FALSE;
    }
    if (std::memchr(job.fileName, '\0', job.fileNameSize) == nullptr) {
        if (report) {
            DbgPrint("Kilnar[%d]: %s - fileName is not terminated within %d bytes\n", deviceNumber,
                     job.handlerName, job.fileNameSize);
        }
        return FALSE;
    }
    return TRUE;
}

BOOLEAN CdRecorderCheckJobRequest(ULONG deviceNumber, const JOB_REQUEST& job, BOOLEAN report) {
    return CdRecorderCheckTracks(deviceNumber, job, report) &&
           CdRecorderCheckPregap(deviceNumber, job, report) &&
           CdRecorderCheckFileName(deviceNumber, job, report);
}

} // extern "C"
