// The pass-through request: one SCSI command of the client's own, run on a copy of its data
// in system memory.
#include "kilnar.h"

extern "C" {

// The client's data buffer. Its address is 64 bits wide here and travels in two halves.
static PVOID CdRecorderClientDataBuffer(const SCSI_OPERATION_REQUEST* request) {
    const ULONGLONG address =
        (ULONGLONG)request->dataBufferHigh << 32 | (ULONGLONG)request->dataBuffer;
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address));
}

// Sense bytes for a failed command: its own when the port returned some; otherwise the device's
// sense area, which still holds those of an earlier command (the client tells the cases apart
// by srbStatus).
static void CdRecorderFailedCommandSense(PWRITER_EXTENSION writer, const SCSI_RESULT& result,
                                         PUCHAR senseData, ULONG senseLength) {
    if (result.senseValid) {
        RtlCopyMemory(senseData, result.senseData, senseLength);
        return;
    }
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    RtlCopyMemory(senseData, writer->statusRecord.senseData, senseLength);
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
}

// The most one command may move: the adapter's limit as the port reports it for this unit.
// A device whose descriptor is not known yet takes no data at all.
static ULONG CdRecorderMaximumTransferLength(PDEVICE_OBJECT DeviceObject) {
    const PSTORAGE_ADAPTER_DESCRIPTOR adapter =
        CdRecorderFdoExtension(DeviceObject)->AdapterDescriptor;
    return adapter != nullptr ? adapter->MaximumTransferLength : 0;
}

NTSTATUS CdRecorderExecScsiOperation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* request = static_cast<SCSI_OPERATION_REQUEST*>(Irp->AssociatedIrp.SystemBuffer);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    const ULONG recordLength = sizeof(SCSI_OPERATION_REQUEST);

    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = recordLength;
    PUCHAR dataCopy = nullptr;

    if (inputLength != recordLength) {
        DbgPrint("Kilnar[%d]: CdRecorderExecScsiOperation - invalid UserRequestLength of %d, s/b "
                 "%d\n",
                 deviceNumber, inputLength, recordLength);
        status = STATUS_INVALID_PARAMETER;
    } else if (outputLength < recordLength) {
        // The reply is the whole record; a shorter buffer would be written past.
        DbgPrint("Kilnar[%d]: CdRecorderExecScsiOperation - invalid OutputBufferLength of %d, "
                 "s/b %d\n",
                 deviceNumber, outputLength, recordLength);
        status = STATUS_INVALID_PARAMETER;
        information = 0;
    } else if (request->cdbLength > MAX_CDB_LENGTH) {
        DbgPrint("Kilnar[%d]: CdRecorderExecScsiOperation - invalid cdbLength of %d, max %d\n",
                 deviceNumber, request->cdbLength, MAX_CDB_LENGTH);
        status = STATUS_INVALID_PARAMETER;
        information = 0;
    } else if (request->senseLength > SENSE_BUFFER_SIZE) {
        DbgPrint("Kilnar[%d]: CdRecorderExecScsiOperation - invalid senseLength of %d, max %d\n",
                 deviceNumber, request->senseLength, SENSE_BUFFER_SIZE);
        status = STATUS_INVALID_PARAMETER;
        information = 0;
    } else if (request->dataLength > CdRecorderMaximumTransferLength(DeviceObject)) {
        // The length is the client's choice: nothing is allocated for a transfer the adapter
        // could not carry in one command anyway.
        DbgPrint("Kilnar[%d]: CdRecorderExecScsiOperation - invalid dataLength of %u, max %u\n",
                 deviceNumber, request->dataLength, CdRecorderMaximumTransferLength(DeviceObject));
        status = STATUS_INVALID_PARAMETER;
        information = 0;
    }

    if (status == STATUS_SUCCESS) {
        try {
            const ULONG dataLength = request->dataLength;
            const BOOLEAN dataOut = request->dataOut != 0 ? TRUE : FALSE;
            const ULONG senseLength = request->senseLength;
            PVOID clientBuffer = dataLength != 0 ? CdRecorderClientDataBuffer(request) : nullptr;

            // The client's memory is reached only through the probe and copy calls, so a bad
            // address raises here instead of faulting the system, and before any pool is
            // spent on its behalf.
            if (dataLength != 0 && Irp->RequestorMode == UserMode) {
                if (dataOut)
                    ProbeForRead(clientBuffer, dataLength, sizeof(UCHAR));
                else
                    ProbeForWrite(clientBuffer, dataLength, sizeof(UCHAR));
            }

            if (dataLength != 0) {
                dataCopy = static_cast<PUCHAR>(
                    ExAllocatePoolWithTag(NonPagedPoolCacheAligned, dataLength, KILNAR_SCSI_TAG));
                if (dataCopy == nullptr) {
                    DbgPrint("Kilnar[%d]: CdRecorderExecScsiOperation - Buffer allocation of %d "
                             "bytes failed\n",
                             deviceNumber, dataLength);
                    status = STATUS_INSUFFICIENT_RESOURCES;
                }
            }

            if (status == STATUS_SUCCESS) {
                if (dataLength != 0) {
                    if (dataOut)
                        MmCopyFromClient(dataCopy, clientBuffer, dataLength);
                    else
                        RtlZeroMemory(dataCopy, dataLength); // bytes the device leaves read 0
                }

                // The reply describes this command, even when another one on the device has
                // changed the shared result area in the meantime.
                SCSI_RESULT result;
                RtlZeroMemory(&result, sizeof(result));
                const BOOLEAN succeeded =
                    ScsiRequest(DeviceObject, request->cdbLength, request->cdb, dataLength,
                                dataCopy, dataOut, request->timeOut, &result);
                // No SRB status at all: the command never reached the port, for want of an
                // SRB or an IRP. The device said nothing about it, so no earlier command's
                // sense stands in for an answer.
                if (!succeeded && result.srbStatus == SRB_STATUS_PENDING) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    request->scsiStatus = result.scsiStatus;
                    request->srbStatus = static_cast<UCHAR>(result.srbStatus);
                    // The client learns what really moved: a short or failed transfer shows.
                    request->dataLength =
                        result.transferred < dataLength ? result.transferred : dataLength;

                    if (succeeded) {
                        if (dataLength != 0 && !dataOut)
                            MmCopyToClient(clientBuffer, dataCopy, dataLength);
                        RtlZeroMemory(request->senseData, senseLength);
                    } else {
                        CdRecorderFailedCommandSense(writer, result, request->senseData,
                                                     senseLength);
                    }
                }
            }
        } catch (...) {
            status = GetExceptionCode();
            DbgPrint("Kilnar[%d]: CdRecorderExecScsiOperation - Exception! GetExceptionCode() = "
                     "0x%08X\n",
                     deviceNumber, (ULONG)status);
        }
    }

    if (dataCopy != nullptr)
        ExFreePool(dataCopy);
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    return status;
}

} // extern "C"
