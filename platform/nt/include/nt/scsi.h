// The SCSI request block and the port driver's control codes.
#pragma once

#include "nt/io.h"
#include "nt/types.h"

// The SRB. On this platform pointers are 64 bits wide, so the block is 88 bytes; Length holds
// sizeof(SCSI_REQUEST_BLOCK).
struct SCSI_REQUEST_BLOCK {
    USHORT Length;
    // Zero is SRB_FUNCTION_EXECUTE_SCSI, so a zeroed block whose function is never set asks for a
    // command to be executed.
    UCHAR Function;
    // Two things share this byte: a status code in the low six bits and the two flags 0x40 and
    // 0x80 above them. Compare it with a code only after SRB_STATUS() has masked the flags off.
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    // Counts the bytes of Cdb that belong to the command, so it must not exceed 16, the size of
    // that array.
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG QueueSortKey;
    UCHAR Cdb[16];
};
using PSCSI_REQUEST_BLOCK = SCSI_REQUEST_BLOCK*;
// The USHORT and the ten UCHARs before SrbFlags fill exactly 12 bytes, and three ULONGs then reach
// 24, so the first pointer is aligned without padding. A field added or resized up there breaks
// these checks.
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24);
static_assert(offsetof(SCSI_REQUEST_BLOCK, QueueSortKey) == 64);
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 68);
// Cdb ends at byte 84; the 8-byte alignment of the pointers rounds the size up to 88.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88);
inline constexpr ULONG SCSI_REQUEST_BLOCK_SIZE = sizeof(SCSI_REQUEST_BLOCK);

// SRB functions.
inline constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
inline constexpr UCHAR SRB_FUNCTION_CLAIM_DEVICE = 0x01;
inline constexpr UCHAR SRB_FUNCTION_IO_CONTROL = 0x02;
inline constexpr UCHAR SRB_FUNCTION_RECEIVE_EVENT = 0x03;
inline constexpr UCHAR SRB_FUNCTION_RELEASE_QUEUE = 0x04;
inline constexpr UCHAR SRB_FUNCTION_ATTACH_DEVICE = 0x05;
inline constexpr UCHAR SRB_FUNCTION_RELEASE_DEVICE = 0x06;
inline constexpr UCHAR SRB_FUNCTION_FLUSH_QUEUE = 0x15;

// SRB status.
inline constexpr UCHAR SRB_STATUS_PENDING = 0x00;
inline constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
inline constexpr UCHAR SRB_STATUS_ABORTED = 0x02;
inline constexpr UCHAR SRB_STATUS_ABORT_FAILED = 0x03;
inline constexpr UCHAR SRB_STATUS_ERROR = 0x04;
inline constexpr UCHAR SRB_STATUS_BUSY = 0x05;
inline constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
inline constexpr UCHAR SRB_STATUS_INVALID_PATH_ID = 0x07;
inline constexpr UCHAR SRB_STATUS_NO_DEVICE = 0x08;
inline constexpr UCHAR SRB_STATUS_TIMEOUT = 0x09;
inline constexpr UCHAR SRB_STATUS_SELECTION_TIMEOUT = 0x0A;
inline constexpr UCHAR SRB_STATUS_COMMAND_TIMEOUT = 0x0B;
inline constexpr UCHAR SRB_STATUS_MESSAGE_REJECTED = 0x0D;
inline constexpr UCHAR SRB_STATUS_BUS_RESET = 0x0E;
inline constexpr UCHAR SRB_STATUS_PARITY_ERROR = 0x0F;
inline constexpr UCHAR SRB_STATUS_REQUEST_SENSE_FAILED = 0x10;
inline constexpr UCHAR SRB_STATUS_NO_HBA = 0x11;
inline constexpr UCHAR SRB_STATUS_DATA_OVERRUN = 0x12;
inline constexpr UCHAR SRB_STATUS_UNEXPECTED_BUS_FREE = 0x13;
inline constexpr UCHAR SRB_STATUS_INVALID_LUN = 0x20;
inline constexpr UCHAR SRB_STATUS_INVALID_TARGET_ID = 0x21;
// This and the next value are flag bits combined with a status code, not codes of their own.
inline constexpr UCHAR SRB_STATUS_QUEUE_FROZEN = 0x40;
inline constexpr UCHAR SRB_STATUS_AUTOSENSE_VALID = 0x80;
// For example, 0x84 (an error with valid sense data) gives 0x04, SRB_STATUS_ERROR.
inline constexpr UCHAR SRB_STATUS(UCHAR status) { return status & 0x3F; }

// SRB flags.
inline constexpr ULONG SRB_FLAGS_QUEUE_ACTION_ENABLE = 0x00000002;
inline constexpr ULONG SRB_FLAGS_DISABLE_DISCONNECT = 0x00000004;
inline constexpr ULONG SRB_FLAGS_DISABLE_SYNCH_TRANSFER = 0x00000008;
inline constexpr ULONG SRB_FLAGS_BYPASS_FROZEN_QUEUE = 0x00000010;
inline constexpr ULONG SRB_FLAGS_DISABLE_AUTOSENSE = 0x00000020;
inline constexpr ULONG SRB_FLAGS_DATA_IN = 0x00000040;
inline constexpr ULONG SRB_FLAGS_DATA_OUT = 0x00000080;
// Being zero, this cannot be tested with a bitwise AND; no transfer means that both direction bits
// are clear.
inline constexpr ULONG SRB_FLAGS_NO_DATA_TRANSFER = 0x00000000;
// Has both direction bits set (0xC0), so a test for SRB_FLAGS_DATA_IN alone matches it too.
inline constexpr ULONG SRB_FLAGS_UNSPECIFIED_DIRECTION = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
inline constexpr ULONG SRB_FLAGS_NO_QUEUE_FREEZE = 0x00000100;

// SCSI status bytes.
inline constexpr UCHAR SCSISTAT_GOOD = 0x00;
inline constexpr UCHAR SCSISTAT_CHECK_CONDITION = 0x02;
inline constexpr UCHAR SCSISTAT_CONDITION_MET = 0x04;
inline constexpr UCHAR SCSISTAT_BUSY = 0x08;
inline constexpr UCHAR SCSISTAT_RESERVATION_CONFLICT = 0x18;

// Sense keys.
inline constexpr UCHAR SCSI_SENSE_NO_SENSE = 0x00;
inline constexpr UCHAR SCSI_SENSE_RECOVERED_ERROR = 0x01;
inline constexpr UCHAR SCSI_SENSE_NOT_READY = 0x02;
inline constexpr UCHAR SCSI_SENSE_MEDIUM_ERROR = 0x03;
inline constexpr UCHAR SCSI_SENSE_HARDWARE_ERROR = 0x04;
inline constexpr UCHAR SCSI_SENSE_ILLEGAL_REQUEST = 0x05;
inline constexpr UCHAR SCSI_SENSE_UNIT_ATTENTION = 0x06;
inline constexpr UCHAR SCSI_SENSE_DATA_PROTECT = 0x07;
inline constexpr UCHAR SCSI_SENSE_BLANK_CHECK = 0x08;
inline constexpr UCHAR SCSI_SENSE_ABORTED_COMMAND = 0x0B;

// Fixed-format sense data, 18 bytes.
struct SENSE_DATA {
    UCHAR ErrorCode; // 0x70 current, 0x71 deferred; bit 7 valid
    UCHAR SegmentNumber;
    // Mask with 0x0F before comparing with the SCSI_SENSE_ values, as the upper bits carry
    // separate flags.
    UCHAR SenseKey; // low nibble
    // Most significant byte first, as SCSI defines it: 00 00 01 00 is 256. Byte arrays also keep
    // the structure free of padding.
    UCHAR Information[4];
    // Counts the bytes that follow this field; for the full 18-byte structure that is 10.
    UCHAR AdditionalSenseLength;
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
};
static_assert(sizeof(SENSE_DATA) == 18);
static_assert(offsetof(SENSE_DATA, AdditionalSenseCode) == 12);
inline constexpr UCHAR SENSE_BUFFER_SIZE = 18;

// Port driver requests.
inline constexpr ULONG IOCTL_SCSI_PASS_THROUGH = CTL_CODE(IOCTL_SCSI_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_SCSI_GET_ADDRESS = CTL_CODE(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The low two bits of a control code give its transfer method, so these three share function 4 and
// differ only in method: 1 (in direct), 2 (out direct) and 3 (neither).
inline constexpr ULONG IOCTL_SCSI_EXECUTE_IN = 0x001B0011;
inline constexpr ULONG IOCTL_SCSI_EXECUTE_OUT = 0x001B0012;
inline constexpr ULONG IOCTL_SCSI_EXECUTE_NONE = 0x001B0013;
// Device type 4 in the upper half, plus function 0x0406 shifted left by two (0x1018); access and
// method are both zero.
static_assert(IOCTL_SCSI_GET_ADDRESS == 0x00041018);

struct SCSI_ADDRESS {
    ULONG Length;
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
};
static_assert(sizeof(SCSI_ADDRESS) == 8);
