// The three recording job requests: each reads its own record into the common view and runs
// the common job start.
#include "job_request.h"

extern "C" {

// The view borrows: fileName and tracks point into the request's own buffer, so it must not
// outlive the request. CdRecorderStoreJob copies both into the writer's record before the read
// thread is woken.
static JOB_REQUEST CdRecorderRecordDiscView(const RECORD_DISC_REQUEST* r) {
    // The initializer is positional, so its order must follow JOB_REQUEST; two swapped ULONG
    // values would still compile. Flag bytes are normalized, so 2 becomes TRUE. The two zeros
    // stand for fileOffsetBase and reserved, which only the Ex request supplies. MAX_TRACKS sets
    // how many track records are copied, whatever numTracks says.
    return JOB_REQUEST{JobRecordDisc,
                       "CdRecorderRecordDisc",
                       sizeof(RECORD_DISC_REQUEST),
                       r->fileName,
                       sizeof(r->fileName),
                       r->bBuffered != 0 ? TRUE : FALSE,
                       r->bChecksumOnly != 0 ? TRUE : FALSE,
                       0,
                       0,
                       r->pregapStartBlock,
                       r->pregapBlockSize,
                       r->pregapBlocks,
                       r->bPregapHeaders != 0 ? TRUE : FALSE,
                       r->pregapTrackNumber,
                       r->numTracks,
                       MAX_TRACKS,
                       r->blocksWritten,
                       r->jobOptions,
                       r->tracks,
                       r->refillPercent};
}

static JOB_REQUEST CdRecorderRecordDiscEx2View(const RECORD_DISC_EX2_REQUEST* r) {
    return JOB_REQUEST{JobRecordDiscEx2,
                       "CdRecorderRecordDiscEx2",
                       sizeof(RECORD_DISC_EX2_REQUEST),
                       r->fileName,
                       sizeof(r->fileName),
                       r->bBuffered != 0 ? TRUE : FALSE,
                       r->bChecksumOnly != 0 ? TRUE : FALSE,
                       0,
                       0,
                       r->pregapStartBlock,
                       r->pregapBlockSize,
                       r->pregapBlocks,
                       r->bPregapHeaders != 0 ? TRUE : FALSE,
                       r->pregapTrackNumber,
                       r->numTracks,
                       MAX_TRACKS,
                       r->blocksWritten,
                       r->jobOptions,
                       r->tracks,
                       r->refillPercent};
}

// This request always reads through the file system cache and always writes.
static JOB_REQUEST CdRecorderRecordDiscExView(const RECORD_DISC_EX_REQUEST* r) {
    // The track limit of 1 must match the single record behind &r->track: CdRecorderStoreJob
    // copies maxTracks records, and a larger value would read beyond it.
    return JOB_REQUEST{JobRecordDiscEx,
                       "CdRecorderRecordDiscEx",
                       sizeof(RECORD_DISC_EX_REQUEST),
                       r->fileName,
                       sizeof(r->fileName),
                       TRUE,
                       FALSE,
                       r->fileOffsetBase,
                       r->reserved1,
                       r->pregapStartBlock,
                       r->pregapBlockSize,
                       r->pregapBlocks,
                       r->bPregapHeaders != 0 ? TRUE : FALSE,
                       r->pregapTrackNumber,
                       r->numTracks,
                       1,
                       r->blocksWritten,
                       r->jobOptions,
                       &r->track,
                       r->refillPercent};
}

// The casts check nothing. CdRecorderStartJob first compares the input length with the record size
// of the same kind, so a new kind needs a matching case in both switches.
JOB_REQUEST CdRecorderJobRequestView(JOB_REQUEST_KIND kind, const void* systemBuffer) {
    switch (kind) {
    case JobRecordDiscEx:
        return CdRecorderRecordDiscExView(static_cast<const RECORD_DISC_EX_REQUEST*>(systemBuffer));
    case JobRecordDiscEx2:
        return CdRecorderRecordDiscEx2View(
            static_cast<const RECORD_DISC_EX2_REQUEST*>(systemBuffer));
    case JobRecordDisc:
    // An unknown kind is read as the plain record, the same fallback CdRecorderJobRecordSize uses,
    // so the size checked and the layout read agree.
    default:
        return CdRecorderRecordDiscView(static_cast<const RECORD_DISC_REQUEST*>(systemBuffer));
    }
}

// Only this kind looks up a cache drive, by the letter at fileName[4]; when the lookup fails,
// jobCacheDrive stays null and the job still starts.
NTSTATUS CdRecorderRecordDisc(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return CdRecorderStartJob(DeviceObject, Irp, JobRecordDisc);
}

// Only this kind sets bImpersonate in the read parameters.
NTSTATUS CdRecorderRecordDiscEx(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return CdRecorderStartJob(DeviceObject, Irp, JobRecordDiscEx);
}

// This kind neither looks up a cache drive nor sets bImpersonate, yet its client context is
// captured like the others'.
NTSTATUS CdRecorderRecordDiscEx2(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return CdRecorderStartJob(DeviceObject, Irp, JobRecordDiscEx2);
}

} // extern "C"
