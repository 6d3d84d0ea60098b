// The recording requests: cache buffer pool, jobs, status and abort, cache drives. Each sends
// its record from the driver's request interface as it is; the driver checks it.
#include "client_state.h"
#include "records.h"

namespace kilnar {
namespace {

constexpr size_t kAbortByte = 4; // of the status request's input

} // namespace

// held is written just when the host returned a whole count; otherwise it keeps the caller's
// value.
uint32_t Device::allocateCache(uint32_t requested, uint32_t& held) {
    const uint32_t count = requested;
    const auto result =
        control(IOCTL_CDRECORDER_ALLOCATE_CACHE, detail::BytesOf(count), sizeof(count));
    // CopyOutput accepts short output, so without this test a 2-byte answer would change half of
    // held and leave the other half.
    if (result.output.size() >= sizeof(held))
        detail::CopyOutput(result, held);
    return result.status;
}

// An outputLength of 0 is a promise too: control() throws if the host returns output anyway. The
// job requests below work the same way.
uint32_t Device::deallocateCache() {
    return control(IOCTL_CDRECORDER_DEALLOCATE_CACHE, {}, 0).status;
}

uint32_t Device::recordDisc(const RECORD_DISC_REQUEST& job) {
    return control(IOCTL_CDRECORDER_RECORD_DISC, detail::BytesOf(job), 0).status;
}

uint32_t Device::recordDiscEx(const RECORD_DISC_EX_REQUEST& job) {
    return control(IOCTL_CDRECORDER_RECORD_DISC_EX, detail::BytesOf(job), 0).status;
}

uint32_t Device::recordDiscEx2(const RECORD_DISC_EX2_REQUEST& job) {
    return control(IOCTL_CDRECORDER_RECORD_DISC_EX2, detail::BytesOf(job), 0).status;
}

// The request is built in a record of its own, zeroed but for the abort flag, so what the caller's
// status held before is not sent.
uint32_t Device::recordingStatus(RECORDING_STATUS& status, bool abort) {
    RECORDING_STATUS input{};
    // Stops the build if a change to the record moves the flag away from byte 4.
    static_assert(offsetof(RECORDING_STATUS, bAbortRequest) == kAbortByte);
    input.bAbortRequest = abort ? 1 : 0;
    const auto result =
        control(IOCTL_CDRECORDER_RECORDING_STATUS, detail::BytesOf(input), sizeof(status));
    detail::CopyOutput(result, status);
    return result.status;
}

uint32_t Device::createCacheDrive(char driveLetter, uint16_t driveAddress) {
    CACHE_DRIVE_REQUEST request{};
    request.driveLetter = driveLetter;
    request.driveAddress = driveAddress;
    return control(IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, detail::BytesOf(request), 0).status;
}

// driveAddress is not set, so it goes out as 0.
uint32_t Device::initCacheLock(char driveLetter) {
    CACHE_DRIVE_REQUEST request{};
    request.driveLetter = driveLetter;
    return control(IOCTL_CDRECORDER_INIT_CACHE_LOCK, detail::BytesOf(request), 0).status;
}

// This request can be given up while it waits: the empty braces stand for no memory regions, and
// stop goes through control() to the connection.
uint32_t Device::lockCacheDrive(std::stop_token stop) {
    return control(IOCTL_CDRECORDER_LOCK_CACHE_DRIVE, {}, 0, {}, stop).status;
}

// Neither lock nor unlock names a drive; the request holds just the handle and the code.
uint32_t Device::unlockCacheDrive() {
    return control(IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE, {}, 0).status;
}

} // namespace kilnar
