// What a client learns about the recorder without a SCSI command: its SCSI address and the
// adapter's transfer limits, and one plug-and-play property of the unit beneath.
#include "kilnar.h"

extern "C" {

// Answers two device control requests through the IRP's system buffer, which carries both the
// input and the output. One combines the port's SCSI address with the alignment and transfer
// limits; the other fetches a single property of LowerPdo through a temporary work area. Both
// refuse an output buffer smaller than their whole record, collect the status and byte count in
// locals, turn an exception into a status, and store the two values in the IRP at the end without
// completing it.
static const ULONG PROPERTY_DATA_LENGTH = sizeof(RECORDER_PROPERTIES::propertyData);

// The client gets a whole RECORDER_PARAMETERS or no data: the record is filled only once the
// address request has succeeded or was found to be unsupported.
NTSTATUS CdRecorderQueryParameters(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* parameters = static_cast<RECORDER_PARAMETERS*>(Irp->AssociatedIrp.SystemBuffer);
    PFUNCTIONAL_DEVICE_EXTENSION fdoExtension = CdRecorderFdoExtension(DeviceObject);
    const ULONG deviceNumber = fdoExtension->DeviceNumber;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;

    if (outputLength < sizeof(RECORDER_PARAMETERS))
        status = STATUS_INVALID_PARAMETER;

    if (status == STATUS_SUCCESS) {
        try {
            // Sent to this device object: the dispatch hands the foreign code to the class
            // library, which passes it down to the port.
            SCSI_ADDRESS address;
            RtlZeroMemory(&address, sizeof(address));
            IO_STATUS_BLOCK ioStatus;
            // The call returns only when the request has ended, so the address and the status
            // block can live on this stack. The input length is 0 because the address is output
            // only.
            ClassSendDeviceIoControlSynchronous(IOCTL_SCSI_GET_ADDRESS, DeviceObject, &address, 0,
                                                sizeof(address), FALSE, &ioStatus);
            status = ioStatus.Status;
            if (status == STATUS_NOT_SUPPORTED) {
                // A port that cannot tell its address is no error: the address reads 0.0.0.0.
                RtlZeroMemory(&address, sizeof(address));
                // From here the unsupported case takes the same path as a real answer, so the
                // adapter limits still reach the client.
                status = STATUS_SUCCESS;
            }

            if (!NT_SUCCESS(status)) {
                DbgPrint("Kilnar[%d]: CdRecorderQueryParameters - IOCTL_SCSI_GET_ADDRESS failed, "
                         "Status = 0x%08X\n",
                         deviceNumber, (ULONG)status);
            } else {
                const PSTORAGE_ADAPTER_DESCRIPTOR adapter = fdoExtension->AdapterDescriptor;
                parameters->PortNumber = address.PortNumber;
                parameters->PathId = address.PathId;
                parameters->TargetId = address.TargetId;
                parameters->Lun = address.Lun;
                parameters->AlignmentRequirement = DeviceObject->AlignmentRequirement;
                // The class library fetches the descriptor at the first start; a device that
                // never started reports no limits.
                parameters->MaximumTransferLength =
                    adapter != nullptr ? adapter->MaximumTransferLength : 0;
                parameters->MaximumPhysicalPages =
                    adapter != nullptr ? adapter->MaximumPhysicalPages : 0;
                // Information is the number of bytes handed back to the client; it stays 0 on the
                // paths that fail before this point.
                information = sizeof(RECORDER_PARAMETERS);
                status = STATUS_SUCCESS;
            }
        } catch (...) {
            status = GetExceptionCode();
            information = 0;
            DbgPrint("Kilnar[%d]: CdRecorderQueryParameters - Exception! GetExceptionCode() = "
                     "0x%08X\n",
                     deviceNumber, (ULONG)status);
        }
    }

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    return status;
}

// The record names the two device objects by the identities the I/O manager gives them, never
// by their addresses.
NTSTATUS CdRecorderQueryProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Everything taken from the request is copied into locals first, since the reply is later
    // written over the same buffer.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* record = static_cast<RECORDER_PROPERTIES*>(Irp->AssociatedIrp.SystemBuffer);
    PFUNCTIONAL_DEVICE_EXTENSION fdoExtension = CdRecorderFdoExtension(DeviceObject);
    const ULONG deviceNumber = fdoExtension->DeviceNumber;
    const ULONGLONG deviceObjectIdentity = IoGetDeviceObjectIdentity(DeviceObject);
    const ULONGLONG pdoIdentity = IoGetDeviceObjectIdentity(fdoExtension->LowerPdo);

    // A request too short to hold the property number asks for property 0.
    const ULONG recordHead = offsetof(RECORDER_PROPERTIES, property) + sizeof(record->property);
    // recordHead is the offset just past the property field, so an input that ends there is
    // enough; the rest of the record need not be sent.
    const ULONG property = inputLength >= recordHead ? record->property : 0;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    PVOID workArea = nullptr;
    BOOLEAN bPropertyRead = FALSE;
    ULONG resultLength = 0;

    DbgPrint("Kilnar[%d]: CdRecorderQueryProperties - entry, DeviceObject = 0x%08X, PDO = "
             "0x%08X, Type = %d, Length = %d\n",
             deviceNumber, (ULONG)deviceObjectIdentity, (ULONG)pdoIdentity, property, outputLength);

    if (outputLength < sizeof(RECORDER_PROPERTIES))
        status = STATUS_INVALID_PARAMETER;

    if (status == STATUS_SUCCESS) {
        try {
            // Paged pool, so this must run below DISPATCH_LEVEL.
            workArea = ExAllocatePoolWithTag(PagedPool, PROPERTY_DATA_LENGTH, KILNAR_CACHE_TAG);
            if (workArea == nullptr) {
                DbgPrint("Kilnar[%d]: CdRecorderQueryProperties - work area allocation of %d "
                         "bytes failed\n",
                         deviceNumber, PROPERTY_DATA_LENGTH);
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                // The full PROPERTY_DATA_LENGTH is copied to the client however short the property
                // is. Zeroing first means that a property of 10 bytes is followed by zeros and not
                // by old pool contents.
                RtlZeroMemory(workArea, PROPERTY_DATA_LENGTH);
                status = IoGetDeviceProperty(fdoExtension->LowerPdo,
                                             static_cast<DEVICE_REGISTRY_PROPERTY>(property),
                                             PROPERTY_DATA_LENGTH, workArea, &resultLength);
                // Marks that the query returned, not that it succeeded; it only chooses the length
                // shown in the exit trace.
                bPropertyRead = TRUE;
                information = sizeof(RECORDER_PROPERTIES);

                // When the work area is too small for the property, this is the size needed, so it
                // can be larger than PROPERTY_DATA_LENGTH.
                record->propertyLength = resultLength;
                record->deviceObject = deviceObjectIdentity;
                record->pdo = pdoIdentity;
                // After a failed query the work area holds no usable property, so only the length
                // and the identities are stored.
                if (status == STATUS_SUCCESS)
                    RtlCopyMemory(record->propertyData, workArea, PROPERTY_DATA_LENGTH);
            }
        } catch (...) {
            status = GetExceptionCode();
            DbgPrint("Kilnar[%d]: CdRecorderQueryProperties - Exception! GetExceptionCode() = "
                     "0x%08X\n",
                     deviceNumber, (ULONG)status);
        }
    }

    // Placed after the try block so that success, a failed query and an exception all free the
    // work area here. It is still null when the output was too short or the allocation failed.
    if (workArea != nullptr)
        ExFreePool(workArea);
    DbgPrint("Kilnar[%d]: CdRecorderQueryProperties - exit, Length = %d, Status = 0x%08X\n",
             deviceNumber, bPropertyRead ? resultLength : outputLength, (ULONG)status);
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    return status;
}

} // extern "C"
