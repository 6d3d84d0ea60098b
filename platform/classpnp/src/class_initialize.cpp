// Class registration: the driver's callbacks are kept in its driver object extension and the
// library takes over the driver's dispatch table, add-device and unload routines.
#include "class_dispatch.h"
#include "class_internal.h"

namespace classpnp {

namespace {

// The key must be the same value when the extension is allocated and when it is looked up, so both
// go through here.
PVOID ClientId() {
    return reinterpret_cast<PVOID>(&ClassInitialize);
}

// One routine serves each registered driver, so the driver's own callback is looked up through its
// driver object. ClassAddDevice is called without a null test because HasRequiredCallbacks refuses
// a registration that lacks it.
NTSTATUS ClassAddDeviceDispatch(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    ClassDriverData* data = DriverDataOf(driver);
    if (!data)
        return STATUS_INVALID_DEVICE_REQUEST;
    return data->init.ClassAddDevice(driver, pdo);
}

void ClassUnloadDispatch(PDRIVER_OBJECT driver) {
    ClassDriverData* data = DriverDataOf(driver);
    // ClassUnload is optional at registration, hence the test.
    if (data && data->init.ClassUnload)
        data->init.ClassUnload(driver);
}

// The callbacks without which the library cannot run a device.
bool HasRequiredCallbacks(const CLASS_INIT_DATA& init) {
    const CLASS_DEV_INFO& fdo = init.FdoData;
    // Either read/write callback is enough: with ClassStartIo alone, ClassDispatchReadWrite skips
    // verification and queues the packet; with verification alone, it forwards the request down
    // the stack.
    return init.ClassAddDevice && fdo.ClassDeviceControl && fdo.ClassStartDevice &&
           (fdo.ClassReadWriteVerification || init.ClassStartIo);
}

} // namespace

// Returns null for a driver that has not registered, so callers test the result.
ClassDriverData* DriverDataOf(PDRIVER_OBJECT driver) {
    return static_cast<ClassDriverData*>(IoGetDriverObjectExtension(driver, ClientId()));
}

} // namespace classpnp

using namespace classpnp;

ULONG ClassInitialize(PVOID Argument1, PVOID Argument2, PCLASS_INIT_DATA InitializationData) {
    UNREFERENCED_PARAMETER(Argument2);
    auto driver = static_cast<PDRIVER_OBJECT>(Argument1);
    if (!driver || !InitializationData)
        return ULONG(STATUS_INVALID_PARAMETER);
    // The size is compared before any callback field is read, since a structure of another size
    // may lay them out differently.
    if (InitializationData->InitializationDataSize != sizeof(CLASS_INIT_DATA))
        return ULONG(STATUS_REVISION_MISMATCH);
    if (!HasRequiredCallbacks(*InitializationData))
        return ULONG(STATUS_REVISION_MISMATCH);

    PVOID extension = nullptr;
    NTSTATUS status =
        IoAllocateDriverObjectExtension(driver, ClientId(), sizeof(ClassDriverData), &extension);
    // A second registration stops here, leaving the first one's callbacks and dispatch table in
    // force.
    if (status == STATUS_OBJECT_NAME_COLLISION)
        return ULONG(status); // registered already
    if (!NT_SUCCESS(status) || !extension)
        return ULONG(STATUS_INSUFFICIENT_RESOURCES);
    // Devices point into this copy through DevInfo, so it must stay in place while they exist; the
    // caller's structure is no longer needed afterwards.
    static_cast<ClassDriverData*>(extension)->init = *InitializationData;

    // The driver object's routines are replaced only once nothing can fail any more.
    driver->MajorFunction[IRP_MJ_CREATE] = ClassDispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = ClassDispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = ClassDispatchCreateClose;
    driver->MajorFunction[IRP_MJ_READ] = ClassDispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = ClassDispatchReadWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ClassDispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ClassDispatchInternalControl;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = ClassDispatchShutdownFlush;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = ClassDispatchShutdownFlush;
    driver->MajorFunction[IRP_MJ_PNP] = ClassDispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = ClassDispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = ClassDispatchSystemControl;
    driver->DriverExtension->AddDevice = ClassAddDeviceDispatch;
    driver->DriverStartIo = InitializationData->ClassStartIo;
    driver->DriverUnload = ClassUnloadDispatch;
    return ULONG(STATUS_SUCCESS);
}
