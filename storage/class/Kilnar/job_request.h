// The three recording job requests seen through one view: what each carries and how its
// handler speaks. Private to the job request files.
#pragma once

#include "kilnar.h"

enum JOB_REQUEST_KIND {
    JobRecordDisc,    // IOCTL_CDRECORDER_RECORD_DISC: cache-drive look-up, 32-byte name
    JobRecordDiscEx,  // IOCTL_CDRECORDER_RECORD_DISC_EX: one track, offset into the file
    JobRecordDiscEx2, // IOCTL_CDRECORDER_RECORD_DISC_EX2: long name, no cache-drive look-up
};

// The fields of a job request, pointing into the request's system buffer.
struct JOB_REQUEST {
    JOB_REQUEST_KIND kind;
    const CHAR* handlerName; // "CdRecorderRecordDisc", as every trace line names it
    ULONG recordSize;
    const CHAR* fileName;
    ULONG fileNameSize; // bytes of the name field
    BOOLEAN bBuffered;
    BOOLEAN bChecksumOnly;
    ULONG fileOffsetBase;
    ULONG reserved;
    ULONG pregapStartBlock;
    ULONG pregapBlockSize;
    ULONG pregapBlocks;
    BOOLEAN bPregapHeaders;
    UCHAR pregapTrackNumber;
    ULONG numTracks;
    ULONG maxTracks; // track records the request carries
    ULONG blocksWritten;
    ULONG jobOptions;
    const TrackRecord* tracks;
    ULONG refillPercent;
};

extern "C" {

// Checks the fields that the threads depend on. When `report` is set, a failed check prints the
// line that names the first field at fault.
BOOLEAN CdRecorderCheckJobRequest(ULONG deviceNumber, const JOB_REQUEST& job, BOOLEAN report);

// The view of a request's record in its system buffer, which holds at least the whole record.
JOB_REQUEST CdRecorderJobRequestView(JOB_REQUEST_KIND kind, const void* systemBuffer);

// Runs a job request end to end: checks, claim, job record, source access, read thread.
NTSTATUS CdRecorderStartJob(PDEVICE_OBJECT DeviceObject, PIRP Irp, JOB_REQUEST_KIND kind);

} // extern "C"
