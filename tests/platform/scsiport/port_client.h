// Sending SRBs and device-control requests to a unit's PDO the way a class driver does, for
// the port's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "nt/ntddk.h"
#include "system_fixture.h"

namespace scsiport_test {

// A relative timeout that lasts `real` of wall-clock time under the test time scale.
inline LARGE_INTEGER RealTimeout(std::chrono::milliseconds real) {
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(double(real.count()) * 10000.0 / kilnar_test::kTestTimeScale);
    return t;
}

// One SRB in flight: everything it points at lives here.
struct SrbRequest {
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[SENSE_BUFFER_SIZE]{};
    std::vector<uint8_t> data;
    KEVENT done{};
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS dispatchStatus = STATUS_PENDING;

    // Waits up to `real` for completion.
    bool wait(std::chrono::milliseconds real = std::chrono::seconds(10)) {
        LARGE_INTEGER timeout = RealTimeout(real);
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) ==
               STATUS_SUCCESS;
    }
};

// Sends an SRB of `function` (EXECUTE_SCSI with the CDB, flags, data length and time-out given)
// and returns without waiting (unless the adapter runs the command on this thread).
inline void SendSrb(PDEVICE_OBJECT pdo, SrbRequest& r, UCHAR function,
                    std::vector<uint8_t> cdb = {}, ULONG flags = 0, ULONG length = 0,
                    bool withBuffer = true, ULONG timeOutValue = 10) {
    r.data.assign(length, 0xEE);
    r.srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    r.srb.Function = function;
    r.srb.CdbLength = UCHAR(cdb.size());
    std::copy(cdb.begin(), cdb.end(), r.srb.Cdb);
    r.srb.SrbFlags = flags;
    r.srb.DataTransferLength = length;
    r.srb.DataBuffer = withBuffer && length ? r.data.data() : nullptr;
    r.srb.SenseInfoBuffer = r.sense;
    r.srb.SenseInfoBufferLength = SENSE_BUFFER_SIZE;
    r.srb.TimeOutValue = timeOutValue;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    const ULONG code = (flags & SRB_FLAGS_DATA_IN)    ? IOCTL_SCSI_EXECUTE_IN
                       : (flags & SRB_FLAGS_DATA_OUT) ? IOCTL_SCSI_EXECUTE_OUT
                                                      : IOCTL_SCSI_EXECUTE_NONE;
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, r.srb.DataBuffer,
                                      r.srb.DataBuffer ? length : 0, TRUE, &r.done, &r.ioStatus);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = IRP_MN_SCSI_CLASS;
    next->Parameters.Scsi.Srb = &r.srb;
    r.srb.OriginalRequest = irp;
    r.dispatchStatus = IoCallDriver(pdo, irp);
}

struct ControlResult {
    NTSTATUS status;
    ULONG_PTR information;
};

// A device-control request (buffered) sent to `device` and waited for.
inline ControlResult Control(PDEVICE_OBJECT device, ULONG code, const void* input,
                             ULONG inputLength, void* output, ULONG outputLength) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(input), inputLength,
                                             output, outputLength, FALSE, &done, &ioStatus);
    if (!irp)
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        LARGE_INTEGER timeout = RealTimeout(std::chrono::seconds(10));
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
            return {STATUS_TIMEOUT, 0};
    }
    return {ioStatus.Status, ioStatus.Information};
}

} // namespace scsiport_test
