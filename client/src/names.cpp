/*
 * Translates between numbers and their symbolic names through constant tables that are scanned
 * from the front. The tables are built by a macro that takes each name from the constant's own
 * spelling, so the two cannot drift apart. Names of control codes, SRB statuses and recording
 * statuses come from one shared lookup, which answers an unlisted value with an empty string.
 * ParseControlCode goes the other way, from text to number, and SeverityName needs no lookup
 * because it reads the severity out of the code's bits.
 */
#include "names.h"

#include <charconv>
#include <utility>

#include "kilnar/KilnarIoctl.h"
#include "nt/ntddk.h"

namespace kilnar_cli {
namespace {

// #x takes the argument as written, before the macro behind it is expanded, so the text is the
// constant's name and not its value.
#define NAMED(x) std::pair<uint32_t, std::string_view>(uint32_t(x), #x)

// Serves both directions: a line added here makes the code printable and also accepted as text.
constexpr std::pair<uint32_t, std::string_view> kControlCodes[] = {
    NAMED(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION),
    NAMED(IOCTL_CDRECORDER_QUERY_PARAMETERS),
    NAMED(IOCTL_CDRECORDER_RECORD_DISC),
    NAMED(IOCTL_CDRECORDER_RECORDING_STATUS),
    NAMED(IOCTL_CDRECORDER_CACHE_DRIVE_CREATE),
    NAMED(IOCTL_CDRECORDER_INIT_CACHE_LOCK),
    NAMED(IOCTL_CDRECORDER_LOCK_CACHE_DRIVE),
    NAMED(IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE),
    NAMED(IOCTL_CDRECORDER_RECORD_DISC_EX),
    NAMED(IOCTL_CDRECORDER_ALLOCATE_CACHE),
    NAMED(IOCTL_CDRECORDER_DEALLOCATE_CACHE),
    NAMED(IOCTL_CDRECORDER_RECORD_DISC_EX2),
    NAMED(IOCTL_CDRECORDER_QUERY_PROPERTIES),
    NAMED(IOCTL_CDROM_READ_TOC),
    NAMED(IOCTL_CDROM_GET_DRIVE_GEOMETRY),
    NAMED(IOCTL_DISK_GET_DRIVE_GEOMETRY),
    NAMED(IOCTL_STORAGE_CHECK_VERIFY),
    NAMED(IOCTL_STORAGE_QUERY_PROPERTY),
    NAMED(IOCTL_SCSI_GET_ADDRESS),
    NAMED(IOCTL_SCSI_PASS_THROUGH),
};

// Values are looked up after masking with 0x3F, so an entry above that could not be found.
constexpr std::pair<uint32_t, std::string_view> kSrbStatuses[] = {
    NAMED(SRB_STATUS_PENDING),
    NAMED(SRB_STATUS_SUCCESS),
    NAMED(SRB_STATUS_ABORTED),
    NAMED(SRB_STATUS_ABORT_FAILED),
    NAMED(SRB_STATUS_ERROR),
    NAMED(SRB_STATUS_BUSY),
    NAMED(SRB_STATUS_INVALID_REQUEST),
    NAMED(SRB_STATUS_INVALID_PATH_ID),
    NAMED(SRB_STATUS_NO_DEVICE),
    NAMED(SRB_STATUS_TIMEOUT),
    NAMED(SRB_STATUS_SELECTION_TIMEOUT),
    NAMED(SRB_STATUS_COMMAND_TIMEOUT),
    NAMED(SRB_STATUS_MESSAGE_REJECTED),
    NAMED(SRB_STATUS_BUS_RESET),
    NAMED(SRB_STATUS_PARITY_ERROR),
    NAMED(SRB_STATUS_REQUEST_SENSE_FAILED),
    NAMED(SRB_STATUS_NO_HBA),
    NAMED(SRB_STATUS_DATA_OVERRUN),
    NAMED(SRB_STATUS_UNEXPECTED_BUS_FREE),
    NAMED(SRB_STATUS_INVALID_LUN),
    NAMED(SRB_STATUS_INVALID_TARGET_ID),
};

constexpr std::pair<uint32_t, std::string_view> kRecordingStatuses[] = {
    NAMED(RECSTAT_IDLE),         NAMED(RECSTAT_IN_PROCESS),     NAMED(RECSTAT_COMPLETE),
    NAMED(RECSTAT_WRITE_ERROR),  NAMED(RECSTAT_OPEN_FAILED),    NAMED(RECSTAT_READ_FAILED),
    NAMED(RECSTAT_QUEUE_EMPTY),  NAMED(RECSTAT_REFILL_TIMEOUT), NAMED(RECSTAT_INVALID_ACTION),
    NAMED(RECSTAT_QUEUE_FAILED), NAMED(RECSTAT_ABORTED),
};

#undef NAMED

// N is deduced from the table, so adding a line needs no count. If two entries had the same value,
// the first would win.
template <size_t N>
std::string Lookup(const std::pair<uint32_t, std::string_view> (&table)[N], uint32_t value) {
    for (const auto& [code, name] : table)
        if (code == value)
            return std::string(name);
    return "";
}

} // namespace

std::string ControlCodeName(uint32_t code) {
    return Lookup(kControlCodes, code);
}

std::optional<uint32_t> ParseControlCode(std::string_view text) {
    // Names come first and must match exactly, including case.
    for (const auto& [code, name] : kControlCodes)
        if (text == name)
            return code;
    // from_chars does not accept a 0x prefix in base 16, so it is removed here.
    if (text.starts_with("0x") || text.starts_with("0X"))
        text.remove_prefix(2);
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text has to be used up: "22zz" stops early and fails, and "1FFFFFFFF" is out of
    // range for 32 bits. The test for empty text also covers a bare "0x".
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string SrbStatusName(uint8_t srbStatus) {
    // The top two bits are flags (sense data valid, queue frozen) and not part of the status: 0x84
    // is looked up as 0x04.
    return Lookup(kSrbStatuses, srbStatus & 0x3F);
}

std::string RecordingStatusName(uint32_t recordingStatus) {
    return Lookup(kRecordingStatuses, recordingStatus);
}

std::string_view SeverityName(uint32_t code) {
    static constexpr std::string_view kNames[] = {"success", "informational", "warning", "error"};
    // The top two bits of an NT status are its severity: 0xC0000185 gives 3, "error". A 32-bit
    // value shifted by 30 is at most 3, so the index stays inside the table.
    return kNames[code >> 30];
}

} // namespace kilnar_cli
