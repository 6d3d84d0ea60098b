// Creating a class device object and filling the library's part of its extension.
#include <cstring>

#include "class_internal.h"
#include "nt/remove_lock_holders.h"

using namespace classpnp;

NTSTATUS ClassCreateDeviceObject(PDRIVER_OBJECT DriverObject, PCCHAR ObjectNameBuffer,
                                 PDEVICE_OBJECT LowerDeviceObject, BOOLEAN IsFdo,
                                 PDEVICE_OBJECT* DeviceObject) {
    *DeviceObject = nullptr;
    ClassDriverData* data = DriverDataOf(DriverObject);
    if (!data)
        return STATUS_INVALID_DEVICE_REQUEST; // ClassInitialize was not called
    PCLASS_DEV_INFO info = IsFdo ? &data->init.FdoData : &data->init.PdoData;
    const ULONG minimum =
        IsFdo ? sizeof(FUNCTIONAL_DEVICE_EXTENSION) : sizeof(COMMON_DEVICE_EXTENSION);
    if (info->DeviceExtensionSize < minimum)
        return STATUS_INVALID_PARAMETER;

    UNICODE_STRING name{};
    if (ObjectNameBuffer) {
        ANSI_STRING ansi;
        RtlInitAnsiString(&ansi, ObjectNameBuffer);
        const NTSTATUS status = RtlAnsiStringToUnicodeString(&name, &ansi, TRUE);
        if (!NT_SUCCESS(status))
            return status;
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, info->DeviceExtensionSize, ObjectNameBuffer ? &name : nullptr,
                       info->DeviceType, info->DeviceCharacteristics, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        if (ObjectNameBuffer)
            RtlFreeUnicodeString(&name);
        return status;
    }

    auto* common = static_cast<PCOMMON_DEVICE_EXTENSION>(device->DeviceExtension);
    std::memset(common, 0, info->DeviceExtensionSize);
    common->Version = CLASS_DEVICE_EXTENSION_VERSION;
    common->DeviceObject = device;
    common->IsFdo = IsFdo;
    common->DevInfo = info;
    common->DriverExtension = data;
    common->RemoveLock.IoCount = 1; // the device's own, released by the final removal
    nt::RemoveLockAcquired(device, nullptr, __FILE__, __LINE__, false);
    KeInitializeEvent(&common->RemoveLock.RemoveEvent, NotificationEvent, FALSE);
    common->DriverData = reinterpret_cast<PUCHAR>(common) + sizeof(FUNCTIONAL_DEVICE_EXTENSION);
    common->CurrentState = IRP_MN_STOP_DEVICE;
    common->PreviousState = IRP_MN_STOP_DEVICE;
    if (IsFdo) {
        auto* fdo = static_cast<PFUNCTIONAL_DEVICE_EXTENSION>(common);
        fdo->PartitionZeroExtension = fdo;
        fdo->LowerPdo = LowerDeviceObject;
        // A class driver claims its unit before it creates the FDO; the FDO owns the claim
        // from here and the library gives it back when the device is removed.
        fdo->DeviceClaimed = TRUE;
    }
    // The name lives with the device object in the namespace; the extension keeps no copy, so
    // a driver that deletes a fresh FDO on its own failure path leaves nothing behind.
    if (ObjectNameBuffer)
        RtlFreeUnicodeString(&name);

    *DeviceObject = device;
    return STATUS_SUCCESS;
}
