// Kilnar's private request interface: the device-control codes a recording application sends
// to \Device\VeVaveru%d, and the byte layouts of their records. Clients include this header;
// it needs nothing but the C++ standard library. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kilnar {

// Device type 0xCD, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr uint32_t KilnarControlCode(uint32_t function) {
    return (0xCDu << 16) | (0u << 14) | (function << 2) | 0u;
}

} // namespace kilnar

inline constexpr uint32_t IOCTL_CDRECORDER_EXEC_SCSI_OPERATION = kilnar::KilnarControlCode(0x871);
inline constexpr uint32_t IOCTL_CDRECORDER_QUERY_PARAMETERS = kilnar::KilnarControlCode(0x872);
inline constexpr uint32_t IOCTL_CDRECORDER_RECORD_DISC = kilnar::KilnarControlCode(0x873);
inline constexpr uint32_t IOCTL_CDRECORDER_RECORDING_STATUS = kilnar::KilnarControlCode(0x874);
inline constexpr uint32_t IOCTL_CDRECORDER_CACHE_DRIVE_CREATE = kilnar::KilnarControlCode(0x875);
inline constexpr uint32_t IOCTL_CDRECORDER_INIT_CACHE_LOCK = kilnar::KilnarControlCode(0x876);
inline constexpr uint32_t IOCTL_CDRECORDER_LOCK_CACHE_DRIVE = kilnar::KilnarControlCode(0x877);
inline constexpr uint32_t IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE = kilnar::KilnarControlCode(0x878);
inline constexpr uint32_t IOCTL_CDRECORDER_RECORD_DISC_EX = kilnar::KilnarControlCode(0x87C);
inline constexpr uint32_t IOCTL_CDRECORDER_ALLOCATE_CACHE = kilnar::KilnarControlCode(0x87D);
inline constexpr uint32_t IOCTL_CDRECORDER_DEALLOCATE_CACHE = kilnar::KilnarControlCode(0x87E);
inline constexpr uint32_t IOCTL_CDRECORDER_RECORD_DISC_EX2 = kilnar::KilnarControlCode(0x87F);
inline constexpr uint32_t IOCTL_CDRECORDER_QUERY_PROPERTIES = kilnar::KilnarControlCode(0x880);

static_assert(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION == 0x00CD21C4);
static_assert(IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE == 0x00CD21E0);
static_assert(IOCTL_CDRECORDER_RECORD_DISC_EX == 0x00CD21F0);
static_assert(IOCTL_CDRECORDER_QUERY_PROPERTIES == 0x00CD2200);

// Device-interface classes.
struct KilnarInterfaceGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
inline constexpr KilnarInterfaceGuid GUID_KILNAR_RECORDER_INTERFACE = {
    0xB1181E90, 0xB971, 0x11D4, {0xB7, 0x63, 0x00, 0x00, 0xC0, 0xFE, 0x1D, 0x9E}};
inline constexpr KilnarInterfaceGuid GUID_KILNAR_CACHE_DRIVE_INTERFACE = {
    0xB1181E91, 0xB971, 0x11D4, {0xB7, 0x63, 0x00, 0x00, 0xC0, 0xFE, 0x1D, 0x9E}};

// Limits.
inline constexpr uint32_t MAX_CACHE_BUFFERS = 96;
inline constexpr uint32_t MIN_CACHE_BUFFERS = 16;
inline constexpr uint32_t CACHE_BUFFER_SIZE = 0x26400; // 64 blocks of 2,448 bytes
inline constexpr uint32_t MAX_PACKET_BLOCKS = 64;
inline constexpr uint32_t MAX_WRITE_BLOCKS = 16;
inline constexpr uint32_t MAX_TRACKS = 100;
inline constexpr uint32_t MAX_BLOCK_SIZE = 2448;

// The job's state as the status record reports it.
enum : uint32_t {
    RECSTAT_IDLE = 0,
    RECSTAT_IN_PROCESS = 1,
    RECSTAT_COMPLETE = 2,
    RECSTAT_WRITE_ERROR = 3,
    RECSTAT_OPEN_FAILED = 4,
    RECSTAT_READ_FAILED = 5,
    RECSTAT_QUEUE_EMPTY = 6,
    RECSTAT_REFILL_TIMEOUT = 8,
    RECSTAT_INVALID_ACTION = 9,
    RECSTAT_QUEUE_FAILED = 10,
    RECSTAT_ABORTED = 11,
};

#pragma pack(push, 1)

// One track of a job.
struct TrackRecord {
    uint32_t dataType;     // opaque key; a change queues a block-size change
    uint32_t blockSize;    // bytes per block, on the disc and in the source
    uint32_t startBlock;   // disc address of the first block
    uint32_t hdStartBlock; // source offset in 512-byte units
    uint32_t nBlocks;
};
static_assert(sizeof(TrackRecord) == 20);

// IOCTL_CDRECORDER_RECORD_DISC input.
struct RECORD_DISC_REQUEST {
    uint32_t reserved0;
    char fileName[32]; // its fifth character is the drive letter
    uint8_t bBuffered;
    uint8_t bChecksumOnly;
    uint8_t reserved1[6];
    uint32_t pregapStartBlock;
    uint32_t pregapBlockSize;
    uint32_t pregapBlocks;
    uint32_t numTracks;
    uint32_t blocksWritten;
    uint32_t jobOptions; // bits 0-3 write type, bits 4-31 job flags
    TrackRecord tracks[MAX_TRACKS];
    uint32_t refillPercent;
    uint8_t bPregapHeaders;
    uint8_t pregapTrackNumber;
    uint8_t padding[2];
};
static_assert(sizeof(RECORD_DISC_REQUEST) == 0x81C);
static_assert(offsetof(RECORD_DISC_REQUEST, bBuffered) == 0x024);
static_assert(offsetof(RECORD_DISC_REQUEST, pregapStartBlock) == 0x02C);
static_assert(offsetof(RECORD_DISC_REQUEST, jobOptions) == 0x040);
static_assert(offsetof(RECORD_DISC_REQUEST, tracks) == 0x044);
static_assert(offsetof(RECORD_DISC_REQUEST, refillPercent) == 0x814);
static_assert(offsetof(RECORD_DISC_REQUEST, bPregapHeaders) == 0x818);

// IOCTL_CDRECORDER_RECORD_DISC_EX2 input: the same job fields, with a long source name.
struct RECORD_DISC_EX2_REQUEST {
    uint32_t reserved0;
    char unusedFileName[32];
    uint8_t bBuffered;
    uint8_t bChecksumOnly;
    uint8_t reserved1[6];
    uint32_t pregapStartBlock;
    uint32_t pregapBlockSize;
    uint32_t pregapBlocks;
    uint32_t numTracks;
    uint32_t blocksWritten;
    uint32_t jobOptions;
    TrackRecord tracks[MAX_TRACKS];
    uint32_t refillPercent;
    uint8_t bPregapHeaders;
    uint8_t pregapTrackNumber;
    char fileName[260];
    uint8_t padding[2];
};
static_assert(sizeof(RECORD_DISC_EX2_REQUEST) == 0x920);
static_assert(offsetof(RECORD_DISC_EX2_REQUEST, refillPercent) == 0x814);
static_assert(offsetof(RECORD_DISC_EX2_REQUEST, fileName) == 0x81A);

// IOCTL_CDRECORDER_RECORD_DISC_EX input: one track, read as the client at an offset.
struct RECORD_DISC_EX_REQUEST {
    uint32_t reserved0;
    char fileName[260];
    uint32_t fileOffsetBase;
    uint32_t reserved1;
    uint32_t pregapStartBlock;
    uint32_t pregapBlockSize;
    uint32_t pregapBlocks;
    uint32_t numTracks;
    uint32_t blocksWritten;
    uint32_t jobOptions;
    TrackRecord track;
    uint32_t refillPercent;
    uint8_t bPregapHeaders;
    uint8_t pregapTrackNumber;
    uint8_t padding[2];
};
static_assert(sizeof(RECORD_DISC_EX_REQUEST) == 0x144);
static_assert(offsetof(RECORD_DISC_EX_REQUEST, fileOffsetBase) == 0x108);
static_assert(offsetof(RECORD_DISC_EX_REQUEST, pregapStartBlock) == 0x110);
static_assert(offsetof(RECORD_DISC_EX_REQUEST, track) == 0x128);
static_assert(offsetof(RECORD_DISC_EX_REQUEST, refillPercent) == 0x13C);

// IOCTL_CDRECORDER_RECORDING_STATUS output (input byte 4 non-zero asks for an abort).
struct RECORDING_STATUS {
    uint32_t reserved0;
    uint8_t bAbortRequest;
    uint8_t bReaderActive;
    uint8_t padding[2];
    uint32_t blocksWritten;
    uint32_t queueLevel;
    uint32_t queueCapacity;
    uint32_t recordingStatus;
    uint32_t srbStatus;
    uint8_t scsiStatus;
    uint8_t senseData[18];
    uint8_t failedCdb[10];
    uint8_t reserved1[7];
};
static_assert(sizeof(RECORDING_STATUS) == 0x40);
static_assert(offsetof(RECORDING_STATUS, bAbortRequest) == 0x04);
static_assert(offsetof(RECORDING_STATUS, blocksWritten) == 0x08);
static_assert(offsetof(RECORDING_STATUS, recordingStatus) == 0x14);
static_assert(offsetof(RECORDING_STATUS, srbStatus) == 0x18);
static_assert(offsetof(RECORDING_STATUS, scsiStatus) == 0x1C);
static_assert(offsetof(RECORDING_STATUS, senseData) == 0x1D);
static_assert(offsetof(RECORDING_STATUS, failedCdb) == 0x2F);

// IOCTL_CDRECORDER_EXEC_SCSI_OPERATION record, sent and returned whole. A client address is
// 64 bits on this platform: dataBuffer holds its low half and dataBufferHigh its high half.
// dataLength goes in as the bytes asked for and comes back, once the command ran, as the bytes
// the port reports moved (a short or failed transfer moves fewer).
struct SCSI_OPERATION_REQUEST {
    uint32_t reserved0;
    uint8_t cdb[16];
    uint8_t cdbLength;
    uint8_t dataOut;
    uint16_t timeOut;
    uint32_t dataLength;
    uint32_t dataBuffer;
    uint32_t dataBufferHigh;
    uint8_t scsiStatus;
    uint8_t srbStatus;
    uint8_t senseLength;
    uint8_t senseData[18];
    uint8_t padding[3];
};
static_assert(sizeof(SCSI_OPERATION_REQUEST) == 60);
static_assert(offsetof(SCSI_OPERATION_REQUEST, cdbLength) == 0x14);
static_assert(offsetof(SCSI_OPERATION_REQUEST, timeOut) == 0x16);
static_assert(offsetof(SCSI_OPERATION_REQUEST, dataBuffer) == 0x1C);
static_assert(offsetof(SCSI_OPERATION_REQUEST, scsiStatus) == 0x24);
static_assert(offsetof(SCSI_OPERATION_REQUEST, senseData) == 0x27);

// IOCTL_CDRECORDER_QUERY_PARAMETERS output.
struct RECORDER_PARAMETERS {
    uint32_t reserved0;
    uint8_t PortNumber;
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
    uint32_t AlignmentRequirement;
    uint32_t MaximumTransferLength;
    uint32_t MaximumPhysicalPages;
};
static_assert(sizeof(RECORDER_PARAMETERS) == 20);

// IOCTL_CDRECORDER_QUERY_PROPERTIES record, sent and returned whole. The two object
// identities are 64-bit values on this platform (they fill the words that follow them).
struct RECORDER_PROPERTIES {
    uint32_t propertyLength;
    uint32_t property;
    uint64_t deviceObject;
    uint64_t pdo;
    uint8_t propertyData[2048];
};
static_assert(sizeof(RECORDER_PROPERTIES) == 0x818);
static_assert(offsetof(RECORDER_PROPERTIES, deviceObject) == 0x08);
static_assert(offsetof(RECORDER_PROPERTIES, pdo) == 0x10);
static_assert(offsetof(RECORDER_PROPERTIES, propertyData) == 0x18);

// IOCTL_CDRECORDER_CACHE_DRIVE_CREATE and IOCTL_CDRECORDER_INIT_CACHE_LOCK input.
struct CACHE_DRIVE_REQUEST {
    uint32_t reserved0;
    char driveLetter;
    uint8_t reserved1;
    uint16_t driveAddress;
};
static_assert(sizeof(CACHE_DRIVE_REQUEST) == 8);

#pragma pack(pop)
