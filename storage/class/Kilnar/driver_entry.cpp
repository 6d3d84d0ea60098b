// Driver entry, device creation and classification, unload.
#include <cstdio>

#include "kilnar.h"

extern "C" {

// Both counters start at zero and go up by one for a device that CdRecorderCreateDeviceObject has
// set up completely. Their sum serves three purposes: DriverEntry takes a non-zero sum as the sign
// of an earlier initialisation, and device creation uses it for the device name and for
// DeviceNumber.
ULONG recorderCount = 0;
ULONG cacheDriveCount = 0;

// Inquiry prefixes of the devices that hold the image files rather than record them.
static const char CacheDriveVendor[] = "DARID   ";
// Seven characters, matched as a prefix, so a longer product string that begins with them also
// qualifies.
static const char CacheDriveProduct[] = "DESKTOP";

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = STATUS_SUCCESS;

    try {
        // With devices present, a second pass would register with the class library again and
        // empty cacheDriveList under its users.
        if (recorderCount + cacheDriveCount != 0) {
            DbgPrint("Kilnar: DriverEntry re-called, returning\n");
            return STATUS_SUCCESS;
        }

        DbgPrint("Kilnar: DriverEntry - build 3.2.5.0, May 4, 2005 3:10 PM\n");

        CLASS_INIT_DATA initData;
        // Fields not set below, such as the PDO data, reach the class library as zero.
        RtlZeroMemory(&initData, sizeof(initData));
        initData.InitializationDataSize = sizeof(CLASS_INIT_DATA);
        // The class library allocates one extension per FDO, so the size has to cover its own part
        // and the writer state together.
        initData.FdoData.DeviceExtensionSize =
            sizeof(FUNCTIONAL_DEVICE_EXTENSION) + sizeof(WriterExtension);
        initData.FdoData.DeviceType = FILE_DEVICE_UNKNOWN;
        initData.FdoData.DeviceCharacteristics = 0;
        initData.FdoData.ClassDeviceControl = CdRecorderDeviceControl;
        initData.FdoData.ClassCreateClose = CdRecorderCreateClose;
        initData.FdoData.ClassInitDevice = CdRecorderInitDevice;
        initData.FdoData.ClassStartDevice = CdRecorderStartDevice;
        initData.FdoData.ClassPowerDevice = ClassStopUnitPowerHandler;
        initData.FdoData.ClassStopDevice = CdRecorderStopDevice;
        initData.FdoData.ClassRemoveDevice = CdRecorderRemoveDevice;
        initData.ClassAddDevice = CdRecorderAddDevice;
        initData.ClassStartIo = CdRecorderStartIo;
        initData.ClassUnload = CdRecorderUnload;

        status = (NTSTATUS)ClassInitialize(DriverObject, RegistryPath, &initData);
        // A failure does not end the function here; the list and its lock are still set up, and
        // the status goes back at the end.
        if (status != STATUS_SUCCESS) {
            DbgPrint("Kilnar: DriverEntry: ClassInitialize failed, status = %XH\n", (ULONG)status);
        }

        InitializeListHead(&cacheDriveList);
        KeInitializeSpinLock(&cacheDriveListLock);
    } catch (...) {
        status = GetExceptionCode();
        DbgPrint("Kilnar: DriverEntry - Exception! GetExceptionCode() = 0x%08X\n", (ULONG)status);
    }
    return status;
}

NTSTATUS CdRecorderAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    // A device that could not be created is left without our FDO; the trace tells why.
    (void)CdRecorderCreateDeviceObject(DriverObject, PhysicalDeviceObject);
    return STATUS_SUCCESS;
}

// Decides from the inquiry strings whether a device is a cache drive. An offset of zero means that
// the device reported no such string, which rules it out.
static BOOLEAN IsCacheDrive(const STORAGE_DEVICE_DESCRIPTOR* descriptor) {
    if (descriptor->VendorIdOffset == 0 || descriptor->ProductIdOffset == 0)
        return FALSE;
    const UCHAR* base = reinterpret_cast<const UCHAR*>(descriptor);
    // The terminating null is left out of the comparison. With 8 vendor bytes at offset 40, the
    // descriptor must be at least 48 bytes long.
    const SIZE_T vendorLength = sizeof(CacheDriveVendor) - 1;
    const SIZE_T productLength = sizeof(CacheDriveProduct) - 1;
    // Only the prefixes count; never read past the descriptor the port returned.
    if (descriptor->VendorIdOffset + vendorLength > descriptor->Size ||
        descriptor->ProductIdOffset + productLength > descriptor->Size)
        return FALSE;
    // RtlCompareMemory returns the number of leading bytes that match, so equality means getting
    // the full length back.
    return RtlCompareMemory(base + descriptor->VendorIdOffset, CacheDriveVendor, vendorLength) ==
               vendorLength &&
           RtlCompareMemory(base + descriptor->ProductIdOffset, CacheDriveProduct, productLength) ==
               productLength;
}

// Claims the device, creates the FDO, attaches it and then classifies it. The counters go up last,
// so a failed attempt uses up no number.
NTSTATUS CdRecorderCreateDeviceObject(PDRIVER_OBJECT DriverObject,
                                      PDEVICE_OBJECT PhysicalDeviceObject) {
    // This takes a reference on the top device, which has to be dropped on each way out of the
    // function.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    PDEVICE_OBJECT fdo = nullptr;
    CHAR name[64];

    NTSTATUS status = ClassClaimDevice(top, FALSE);
    // Nothing has been claimed yet, so this exit drops the reference itself instead of going
    // through the failure label, which would release a claim.
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(top);
        DbgPrint("Kilnar: ClassClaimDevice %d failed! %XH\n", recorderCount, (ULONG)status);
        return status;
    }

    // With two recorders and one cache drive present, the next device becomes \Device\VeVaveru3.
    // DeviceNumber below gets the same 3, because the counters have not moved in between.
    snprintf(name, sizeof(name), "\\Device\\VeVaveru%d", recorderCount + cacheDriveCount);

    status = ClassCreateDeviceObject(DriverObject, name, PhysicalDeviceObject, TRUE, &fdo);
    if (!NT_SUCCESS(status)) {
        DbgPrint("ClassCreateDeviceObjects failed for '%s'\n", name);
        // The braces below close off the initialised locals; C++ would not let this jump pass over
        // them in the same scope.
        goto failure;
    }

    {
        fdo->Flags |= DO_DIRECT_IO;

        PFUNCTIONAL_DEVICE_EXTENSION fdoExtension = CdRecorderFdoExtension(fdo);
        fdoExtension->DeviceObject = fdo;
        fdoExtension->PartitionZeroExtension = fdoExtension;
        fdoExtension->LockCount = 0;
        fdoExtension->DeviceNumber = recorderCount + cacheDriveCount;

        // Alignment requirements are masks, so the larger value is the stricter one: 7 (8-byte)
        // replaces 3 (4-byte).
        if (top->AlignmentRequirement > fdo->AlignmentRequirement)
            fdo->AlignmentRequirement = top->AlignmentRequirement;

        fdoExtension->AdapterDescriptor = nullptr;
        fdoExtension->DeviceDescriptor = nullptr;
        fdoExtension->SrbFlags = SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
        fdoExtension->LowerPdo = PhysicalDeviceObject;

        // The device returned here is the one CdRecorderStartIo forwards requests to.
        fdoExtension->LowerDeviceObject = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
        if (fdoExtension->LowerDeviceObject == nullptr) {
            status = STATUS_UNSUCCESSFUL;
            DbgPrint("Kilnar: IoAttachDeviceToDeviceStack failed");
            goto failure;
        }

        // One stack location more than the attachment gave: the FDO keeps one for itself.
        fdo->StackSize = CCHAR(fdo->StackSize + 1);

        PWRITER_EXTENSION writer = CdRecorderWriterExtension(fdo);
        CdRecorderInitializeJobObjects(writer);
        STORAGE_PROPERTY_ID propertyId = StorageDeviceProperty;
        // The query goes to the device that was on top before the attachment, so it does not pass
        // through the new FDO.
        status = ClassGetDescriptor(
            top, &propertyId,
            reinterpret_cast<PSTORAGE_DESCRIPTOR_HEADER*>(&fdoExtension->DeviceDescriptor));
        // A missing descriptor is not fatal: the device stays and counts as a recorder.
        if (!NT_SUCCESS(status)) {
            DbgPrint("Kilnar: ClassGetDescriptor failed");
            writer->bCacheDrive = FALSE;
        } else {
            writer->bCacheDrive = IsCacheDrive(fdoExtension->DeviceDescriptor);
        }

        if (writer->bCacheDrive)
            cacheDriveCount++;
        else
            recorderCount++;

        ObfDereferenceObject(top);
        // An FDO made in AddDevice must clear this flag itself, and the I/O manager refuses opens
        // until it does. It comes last, when the job objects and the classification are in place.
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }

// Undoes the claim while the reference still holds the device, then deletes the FDO if one was
// created; fdo is still null when creation itself failed.
failure:
    ClassClaimDevice(top, TRUE);
    ObfDereferenceObject(top);
    if (fdo != nullptr)
        IoDeleteDevice(fdo);
    return status;
}

void CdRecorderUnload(PDRIVER_OBJECT DriverObject) {
    DbgPrint("Kilnar.sys DriverObject 0x%08X unloading\n", (ULONG)(ULONG_PTR)DriverObject);
    // Every device is gone: no request or thread can hold a record any more.
    QuorinCacheDriveFreeAll();
}

} // extern "C"
