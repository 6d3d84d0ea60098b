// Kilnar: a CD-R/DVD-R recording class driver. The device record and the driver's routines.
#pragma once

#include <atomic>

#include "classpnp/classpnp.h"
#include "kilnar/KilnarIoctl.h"
#include "nt/ntddk.h"

// Pool tags.
inline constexpr ULONG KILNAR_CACHE_TAG = PoolTag("KlnX"); // cache buffers, property work area
inline constexpr ULONG KILNAR_SCSI_TAG = PoolTag("ScUn");  // SRBs, pass-through copies, records

// Initialisation mark.
inline constexpr ULONG REINIT_CHECK_VALUE = 0xFEA55AEF;

// Default queue geometry before the client sizes the pool.
inline constexpr ULONG DEFAULT_QUEUE_ELEMENTS = 60;
inline constexpr ULONG DEFAULT_REFILL_THRESHOLD = 30;

// SCSI time-outs, in seconds.
inline constexpr ULONG WRITE_TIMEOUT_SECONDS = 300;
inline constexpr ULONG TEST_UNIT_READY_TIMEOUT_SECONDS = 300;
inline constexpr ULONG SYNCHRONIZE_CACHE_TIMEOUT_SECONDS = 180;

inline constexpr UCHAR MAX_CDB_LENGTH = 16;

// Packet actions.
inline constexpr ULONG PACKET_ACTION_WRITE = 0;
inline constexpr ULONG PACKET_ACTION_SET_BLOCK_SIZE = 1;

// Limits of the transfer.
inline constexpr ULONG SECTOR_SIZE = 512; // the source is read in whole sectors
// A chunk that keeps answering with a recoverable condition while the unit tests ready is
// given up after this many re-sends: it then fails like any other WRITE.
inline constexpr ULONG MAX_WRITE_RESENDS = 1000;
// Job option bit that holds the writer after its 100th packet until it is cleared or aborted.
inline constexpr ULONG JOB_FLAG_TEST_HANG = 0x01000000;

// Waits and sleeps of the worker threads, relative, in 100 ns units.
inline constexpr LONGLONG REFILL_WAIT = -3'000'000'000;      // reader: 300 s for room
inline constexpr LONGLONG SET_BLOCK_SIZE_WAIT = -10'000'000; // reader: 1 s between tries
inline constexpr LONGLONG QUEUE_DATA_WAIT = -300'000'000;    // writer: 30 s for a packet
inline constexpr LONGLONG TEST_HANG_PAUSE = -50'000'000;     // writer: 5 s per test-hang turn

// Time a job request waits for the threads of the job before it to finish, in 100 ns units.
inline constexpr LONGLONG JOB_FINISH_WAIT = -20'000'000; // 2 seconds

// One cache drive: the volumes that lie on it and the lock that keeps its users apart. Lives in
// cacheDriveList from its creation until the driver unloads.
struct CacheDriveRecord {
    KEVENT freeEvent;      // notification: signalled when released, cleared when taken
    KSPIN_LOCK recordLock; // guards bLocked together with the state of freeEvent
    BOOLEAN bLocked;       // someone holds the record
    USHORT address;        // the record's key, as the client gave it; fixed at creation
    BOOLEAN driveMap[26];  // guarded by cacheDriveListLock: one flag per letter a to z
    LIST_ENTRY listEntry;  // guarded by cacheDriveListLock
};
using PCACHE_DRIVE_RECORD = CacheDriveRecord*;

// One element of the packet queue. The data stay in the cache buffer of the packet's slot.
struct Packet {
    ULONG action;
    ULONG startBlock; // disc address; for a block-size change, the new block size
    ULONG numBlocks;  // for a block-size change, the next track's dataType
    BOOLEAN bLastPacket;
    PVOID buffer; // cacheBuffers[slot]
};

// The packet ring between the read and the write thread. Guarded by cirQueLock; its operations
// (CirQue*) expect the caller to hold it.
struct CirQue {
    ULONG maxElements;
    ULONG numElements; // ring size; indices wrap to 0 when they reach it
    ULONG head;        // slot of the oldest packet
    ULONG tail;        // slot the next packet takes
    BOOLEAN bNotEmpty; // head == tail: empty when FALSE, full when TRUE
    Packet packets[MAX_CACHE_BUFFERS];
};

struct ReadParams {
    CHAR fileName[260];
    UNICODE_STRING uFileName; // its buffer is uFileNameBuffer
    WCHAR uFileNameBuffer[260];
    BOOLEAN bImpersonate;
    HANDLE hFile;
    ULONG fileOffsetBase;
    ULONG reserved;
    SECURITY_CLIENT_CONTEXT clientContext;
    BOOLEAN bBuffered;
    ULONG pregapStartBlock;
    ULONG pregapBlockSize;
    ULONG pregapBlocks;
    BOOLEAN bPregapHeaders;
    UCHAR pregapTrackNumber;
    ULONG numTracks;
    TrackRecord tracks[MAX_TRACKS];
};

struct WriteParams {
    ULONG writeType;
    ULONG reserved;
    ULONG blockSize;
    BOOLEAN bAbort;
    BOOLEAN bChecksumOnly;
};

// The driver's per-device record, behind the class library's functional extension. All zero
// when the device is created. Guards:
// - statusLock guards statusRecord (also its SCSI result fields, which ScsiRequest writes) and
//   jobSides; JobIdleEvent changes only under it.
// - cirQueLock guards CirQue.
// - PoolGateEvent guards cacheBuffers, numCacheBuffers and bReadyForJobs: the pool requests change
// them only
//   while they hold the gate and no job runs; a job request reads them under the gate and
//   claims its job before it lets go; the threads read them only while a job runs.
//   Initialisation and shutdown change them when no request can be in progress.
// - The job record (ReadParams, WriteParams, jobFlags, refillThreshold, jobCacheDrive) is
//   written only by the job request that claimed the job, before it sets ReadStartEvent, and
//   read by the threads after it; no request writes it while a job runs.
// - downloadCacheDriveLock guards DownloadCacheDrive.
// - Every other member is written only at the times its routines say (creation,
//   initialisation, removal, the threads).
struct WriterExtension {
    UNICODE_STRING interfaceName; // device interface link; freed at shutdown
    PVOID cacheBuffers[MAX_CACHE_BUFFERS];
    ULONG numCacheBuffers;
    struct ReadParams ReadParams;
    struct WriteParams WriteParams;
    RECORDING_STATUS statusRecord; // guarded by statusLock
    KEVENT WriteStartEvent;
    KEVENT ReadStartEvent;
    struct CirQue CirQue; // guarded by cirQueLock
    KSPIN_LOCK cirQueLock;
    KEVENT CirQueRefillEvent;
    ULONG refillThreshold;
    KSPIN_LOCK statusLock;
    KEVENT CirQueDataEvent;
    BOOLEAN bCacheDrive; // fixed at creation
    BOOLEAN bDeviceOpen;
    BOOLEAN bWriteThreadProcRunning;
    ULONG bSurpriseRemoved;
    ULONG reinitCheckValue;
    BOOLEAN bShutdown;
    BOOLEAN bShutdownDone;
    ULONG jobFlags;
    PCACHE_DRIVE_RECORD DownloadCacheDrive;
    PCACHE_DRIVE_RECORD jobCacheDrive;

    // A job runs from the moment its request claims it until its read side has gone idle and
    // its write loop has left: jobSides counts the sides not yet ended (the reader from the
    // claim, the writer from the moment the reader starts it).
    ULONG jobSides;
    KEVENT JobIdleEvent;  // notification: signalled exactly while jobSides is 0
    KEVENT PoolGateEvent; // synchronisation: signalled while no request holds the pool gate
    KSPIN_LOCK downloadCacheDriveLock;

    // A job handed to a thread and not yet taken by it; guarded by statusLock. The reader's is
    // posted by the claim, the writer's by the reader when it starts the writer. A thread woken
    // by its start event runs a posted job before it looks at bShutdown, so a job and a
    // shutdown that wake it together leave nothing behind.
    BOOLEAN bReadJobPosted;
    BOOLEAN bWriteJobPosted;
    // The worker threads, referenced from their creation until the shutdown has waited for
    // them to end (or the initialisation that failed has). Written only by initialisation and
    // shutdown.
    PKTHREAD readThread;
    PKTHREAD writeThread;
    // Set under the pool gate once initialisation has started the threads, cleared under it
    // by the shutdown: pool and job requests are served only while it is set.
    BOOLEAN bReadyForJobs;
};
using PWRITER_EXTENSION = WriterExtension*;

// One command's own outcome, for callers that must not read another command's result from
// the device's shared result area.
struct SCSI_RESULT {
    ULONG srbStatus; // flag bits removed
    UCHAR scsiStatus;
    BOOLEAN senseValid; // the port returned sense bytes for this command
    UCHAR senseData[SENSE_BUFFER_SIZE];
    ULONG transferred; // data bytes moved, as the port reports them after the residual
};
using PSCSI_RESULT = SCSI_RESULT*;

// Single-byte flags that cross threads without a lock (bAbort, bShutdown,
// bWriteThreadProcRunning, bDeviceOpen): whole loads and stores.
inline BOOLEAN FlagLoad(BOOLEAN& flag) {
    return std::atomic_ref<BOOLEAN>(flag).load(std::memory_order_acquire);
}
inline void FlagStore(BOOLEAN& flag, BOOLEAN value) {
    std::atomic_ref<BOOLEAN>(flag).store(value, std::memory_order_release);
}

inline PFUNCTIONAL_DEVICE_EXTENSION CdRecorderFdoExtension(PDEVICE_OBJECT DeviceObject) {
    return static_cast<PFUNCTIONAL_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
}
inline PWRITER_EXTENSION CdRecorderWriterExtension(PDEVICE_OBJECT DeviceObject) {
    return static_cast<PWRITER_EXTENSION>(CdRecorderFdoExtension(DeviceObject)->DriverData);
}
inline ULONG CdRecorderDeviceNumber(PDEVICE_OBJECT DeviceObject) {
    return CdRecorderFdoExtension(DeviceObject)->DeviceNumber;
}

extern "C" {

// Driver-wide state. The counters only grow; their sum numbers the next device object.
extern ULONG recorderCount;
extern ULONG cacheDriveCount;
// The cache-drive records in order of creation, and how many were created since the driver
// was loaded. cacheDriveListLock guards both.
extern LIST_ENTRY cacheDriveList;
extern KSPIN_LOCK cacheDriveListLock;
extern ULONG cacheDriveRecordCount;

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS CdRecorderAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS CdRecorderCreateDeviceObject(PDRIVER_OBJECT DriverObject,
                                      PDEVICE_OBJECT PhysicalDeviceObject);
void CdRecorderUnload(PDRIVER_OBJECT DriverObject);

NTSTATUS CdRecorderInitDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS CdRecorderStartDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS CdRecorderStopDevice(PDEVICE_OBJECT DeviceObject, UCHAR Type);
void CdRecorderStartIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS CdRecorderDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS CdRecorderRemoveDevice(PDEVICE_OBJECT DeviceObject, UCHAR Type);
void CdRecorderShutdown(PDEVICE_OBJECT DeviceObject);

void CdRecorderLogEvent(PDEVICE_OBJECT DeviceObject, ULONG ErrorCode, ULONG DumpCount,
                        PULONG DumpData);

// Sends one SCSI command and waits for it. The outcome goes to the device's result area and,
// when Result is given, to the caller's own record.
BOOLEAN ScsiRequest(PDEVICE_OBJECT deviceObject, UCHAR cdbLength, const UCHAR* cdb, ULONG length,
                    PVOID buffer, BOOLEAN dataOut, ULONG timeOut, PSCSI_RESULT Result = nullptr);

// Write-side recovery: waits out a long write in progress with TEST UNIT READY, and flushes
// the recorder's cache without losing the result of the command that failed before it.
// Each can give its caller the outcome of its own last command.
BOOLEAN PollTestUnitReady(PDEVICE_OBJECT deviceObject, PSCSI_RESULT LastResult = nullptr);
BOOLEAN FlushCache(PDEVICE_OBJECT deviceObject, PSCSI_RESULT Result = nullptr);

// The worker threads. Each runs one job at a time for its device; see the files of each.
void ReadThread(PVOID StartContext);
void WriteThread(PVOID StartContext);
BOOLEAN ReadTrack(PDEVICE_OBJECT DeviceObject, ULONG startBlock, ULONG hdStartBlock,
                  ULONG numCdBlocks, ULONG blockSize, BOOLEAN isFirstTrack, BOOLEAN isLastTrack);
void WriteThreadProc(PDEVICE_OBJECT DeviceObject);
// Writes the TDI header of a pre-gap into each of numBlocks blocks of the buffer.
void StampTDI(PUCHAR buffer, ULONG numBlocks, ULONG blockSize, UCHAR trackNumber,
              UCHAR pregapLength);
// Starts both worker threads of a recorder; on failure none is left running.
NTSTATUS CdRecorderStartWorkerThreads(PDEVICE_OBJECT DeviceObject);
// Wakes both worker threads with bShutdown set and waits until both have ended.
void CdRecorderStopWorkerThreads(PWRITER_EXTENSION writer);
// Takes the job posted to the reader or the writer, if any (statusLock inside).
BOOLEAN JobTakeReadPosted(PWRITER_EXTENSION writer);
BOOLEAN JobTakeWritePosted(PWRITER_EXTENSION writer);

// Private request handlers. Each stores status and information in the request; the dispatcher
// completes it.
NTSTATUS CdRecorderExecScsiOperation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderQueryParameters(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderQueryProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderAllocateCache(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderDeallocateCache(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderRecordDisc(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderRecordDiscEx(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderRecordDiscEx2(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderRecordingStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CreateCacheDrive(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS InitCacheLock(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS LockCacheDrive(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UnlockCacheDrive(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The circular packet queue. The caller holds cirQueLock; none of them blocks.
BOOLEAN CirQueIncrementTail(struct CirQue* queue);
BOOLEAN CirQueInsertPacket(struct CirQue* queue, const Packet* packet);
BOOLEAN CirQueGetNextPacket(struct CirQue* queue, Packet* packet);
BOOLEAN CirQueRemovePacket(struct CirQue* queue);
BOOLEAN CirQueIsFull(const struct CirQue* queue);
ULONG CirQueNumPackets(const struct CirQue* queue);
void CirQueInitialize(struct CirQue* queue, ULONG numElements);
void CirQueReset(struct CirQue* queue);

// Cache-drive records. Create and Locate accept a letter in either case; Acquire waits until
// the caller holds the record (PASSIVE_LEVEL only); Acquire and Release do nothing for NULL.
NTSTATUS QuorinCacheDriveCreate(CHAR driveLetter, USHORT address);
NTSTATUS QuorinCacheDriveLocate(CHAR driveLetter, PCACHE_DRIVE_RECORD* record);
NTSTATUS QuorinCacheDriveAcquire(PCACHE_DRIVE_RECORD record);
// Acquire that gives up when endEvent is signalled first: STATUS_SUCCESS with the record held,
// or STATUS_WAIT_1 without it. A notification endEvent already signalled ends it before the
// record is taken; a synchronisation one is looked at (and consumed) only while waiting.
NTSTATUS QuorinCacheDriveAcquireOrEnd(PCACHE_DRIVE_RECORD record, PKEVENT endEvent);
void QuorinCacheDriveRelease(PCACHE_DRIVE_RECORD record);
// Frees every record; the driver's unload calls it.
void QuorinCacheDriveFreeAll();

// Job bookkeeping: which job runs, and who may change the job record and the pool.
// A job runs while its recordingStatus is RECSTAT_IN_PROCESS or one of its sides has not ended.
BOOLEAN JobRunning(PWRITER_EXTENSION writer);
// The read thread counts the write side in before it sets WriteStartEvent.
void JobSideStarted(PWRITER_EXTENSION writer);
// Each side, when it is done with the job: the read thread once it is idle again (source
// closed, client context released), the write thread once its write loop has left.
void JobSideEnded(PWRITER_EXTENSION writer);
// Gives the job its final recordingStatus unless it already has one: the first side to end
// the job decides its outcome, and no later side overwrites it. TRUE when this call set it.
// The Locked form expects the caller to hold statusLock.
BOOLEAN JobSetOutcome(PWRITER_EXTENSION writer, ULONG recordingStatus);
BOOLEAN JobSetOutcomeLocked(PWRITER_EXTENSION writer, ULONG recordingStatus);
// Ends a claimed job whose read thread was never woken, with its final recordingStatus.
void JobAbandon(PWRITER_EXTENSION writer, ULONG recordingStatus);
// What a job request's claim found.
enum JOB_CLAIM {
    JobClaimed,    // the job is the request's: status record reset, reader side counted
    JobInProcess,  // recordingStatus is RECSTAT_IN_PROCESS
    JobFinishing,  // the last job has its final status but a side has not ended yet
    JobNotClaimed, // the request was found invalid: nothing changed
};
// The busy test and the claim, under one hold of statusLock. An invalid request is refused
// only once the device is known not to be busy. The claim resets the job fields of the status
// record (blocksWritten from the request, queueCapacity the pool's size) and ends with
// recordingStatus = RECSTAT_IN_PROCESS.
JOB_CLAIM JobClaim(PWRITER_EXTENSION writer, BOOLEAN requestValid, ULONG blocksWritten,
                   ULONG queueCapacity);
// Waits, for JOB_FINISH_WAIT at most, until no side of a job runs.
void JobWaitForSides(PWRITER_EXTENSION writer);
// The pool gate: held by a pool request for its whole work, and by a job request from its
// pool check to its claim.
void PoolGateEnter(PWRITER_EXTENSION writer);
void PoolGateLeave(PWRITER_EXTENSION writer);
// Gives a new device object's recording machinery its locks and events, so that a request
// that arrives before the first start finds them valid (and is refused by the ready check).
void CdRecorderInitializeJobObjects(PWRITER_EXTENSION writer);
// The recorder's pool and jobs are usable: its threads run. Read and written under the pool
// gate. When not ready, prints the handler's refusal and returns FALSE.
BOOLEAN CdRecorderReadyForJobs(PWRITER_EXTENSION writer, ULONG deviceNumber,
                               const CHAR* handlerName);

} // extern "C"
