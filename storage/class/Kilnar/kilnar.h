// Kilnar: a CD-R/DVD-R recording class driver. The device record and the driver's routines.
#pragma once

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

struct CacheDriveRecord;
using PCACHE_DRIVE_RECORD = CacheDriveRecord*;

// One element of the packet queue. The data stay in the cache buffer of the packet's slot.
struct Packet {
    ULONG action;
    ULONG startBlock; // disc address; for a block-size change, the new block size
    ULONG numBlocks;  // for a block-size change, the next track's dataType
    BOOLEAN bLastPacket;
    PVOID buffer; // cacheBuffers[slot]
};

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
// when the device is created. Guards: statusLock guards statusRecord (also its SCSI result
// fields, which ScsiRequest writes); cirQueLock guards CirQue; every other member is written
// only at the times its routines say (creation, initialisation, request handlers, threads).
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
};
using PWRITER_EXTENSION = WriterExtension*;

// One command's own outcome, for callers that must not read another command's result from
// the device's shared result area.
struct SCSI_RESULT {
    ULONG srbStatus; // flag bits removed
    UCHAR scsiStatus;
    BOOLEAN senseValid; // the port returned sense bytes for this command
    UCHAR senseData[SENSE_BUFFER_SIZE];
};
using PSCSI_RESULT = SCSI_RESULT*;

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
BOOLEAN PollTestUnitReady(PDEVICE_OBJECT deviceObject);
BOOLEAN FlushCache(PDEVICE_OBJECT deviceObject);

// Private request handlers. Each stores status and information in the request; the dispatcher
// completes it.
NTSTATUS CdRecorderExecScsiOperation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderQueryParameters(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CdRecorderQueryProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp);

} // extern "C"
