/*
 * Supplies a class driver whose callbacks log their calls, some answering with a status the test
 * chose, and a fixture that runs it on a scripted SCSI bus with one unit. TestDriverEntry hands
 * the callbacks to ClassInitialize; binding a node then runs AddDevice, which claims the unit and
 * stacks an FDO over it. The callbacks get no test context, so they reach the test's state through
 * one global pointer, which must be set before the driver loads and stay set until its stacks are
 * gone. Two private control codes park a request inside the driver between the events entered and
 * proceed.
 */
#include "test_class_driver.h"

#include <algorithm>
#include <cstdio>

namespace classpnp_test {

namespace {

TestClassDriver* gDriver = nullptr;

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    TestClassDriver& d = CurrentDriver();
    d.record("add");
    if (!d.createDevices)
        return STATUS_SUCCESS;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    d.claimStatus = ClassClaimDevice(top, FALSE);
    // Failures are left in claimStatus or createStatus while the add itself reports success, so a
    // test has to read those fields to learn why no FDO exists.
    if (!NT_SUCCESS(d.claimStatus)) {
        ObDereferenceObject(top);
        return STATUS_SUCCESS;
    }
    char name[64];
    // Nothing here takes entries out of fdos, so numbers are not reused: the first FDO is
    // TestClass0, and a node bound again after its removal gets TestClass1.
    std::snprintf(name, sizeof name, "\\Device\\TestClass%zu", d.fdos.size());
    PDEVICE_OBJECT fdo = nullptr;
    d.createStatus = ClassCreateDeviceObject(driver, name, pdo, TRUE, &fdo);
    // Undone in reverse: the device goes if one was made, then the claim, and last the reference
    // that keeps top valid for the unclaim.
    if (!NT_SUCCESS(d.createStatus)) {
        if (fdo)
            IoDeleteDevice(fdo);
        (void)ClassClaimDevice(top, TRUE);
        ObDereferenceObject(top);
        return STATUS_SUCCESS;
    }
    auto* ext = static_cast<PFUNCTIONAL_DEVICE_EXTENSION>(fdo->DeviceExtension);
    ext->LowerDeviceObject = IoAttachDeviceToDeviceStack(fdo, pdo);
    STORAGE_PROPERTY_ID property = StorageDeviceProperty;
    d.descriptorStatus = ClassGetDescriptor(
        top, &property, reinterpret_cast<PSTORAGE_DESCRIPTOR_HEADER*>(&ext->DeviceDescriptor));
    ObDereferenceObject(top);
    d.fdos.push_back(fdo);
    // Cleared last, once the attachment and the extension's fields are in place.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS InitDevice(PDEVICE_OBJECT) {
    CurrentDriver().record("init");
    return CurrentDriver().initStatus;
}

NTSTATUS StartDevice(PDEVICE_OBJECT) {
    CurrentDriver().record("start");
    return STATUS_SUCCESS;
}

NTSTATUS StopDevice(PDEVICE_OBJECT, UCHAR type) {
    CurrentDriver().record("stop:" + std::to_string(type));
    return STATUS_SUCCESS;
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT, UCHAR type) {
    // The minor code is logged in decimal, so a surprise removal (0x17) reads "remove:23".
    CurrentDriver().record("remove:" + std::to_string(type));
    return type == IRP_MN_QUERY_REMOVE_DEVICE ? CurrentDriver().queryRemoveStatus : STATUS_SUCCESS;
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code != kBlockingCode && code != kLateCompletionCode)
        return ClassDeviceControl(device, irp);
    TestClassDriver& d = CurrentDriver();
    d.record("ioctl-begin");
    // Each private code releases the lock exactly once, either here before the wait or after it,
    // so a removal can be tested against a held lock and against a bare uncompleted request.
    if (code == kLateCompletionCode)
        ClassReleaseRemoveLock(device, irp);
    // Set after "ioctl-begin" is logged, so a test woken by entered already finds that event.
    KeSetEvent(&d.entered, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&d.proceed, Executive, KernelMode, FALSE, nullptr);
    d.record("ioctl-end");
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (code == kBlockingCode)
        ClassReleaseRemoveLock(device, irp);
    ClassCompleteRequest(device, irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CreateClose(PDEVICE_OBJECT device, PIRP irp) {
    CurrentDriver().record("create-close");
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The IRP is the lock's tag, so it is released while the IRP still belongs to the driver,
    // before completion gives it up.
    ClassReleaseRemoveLock(device, irp);
    ClassCompleteRequest(device, irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void StartIo(PDEVICE_OBJECT, PIRP) {
    CurrentDriver().record("startio");
}

void Unload(PDRIVER_OBJECT) {
    CurrentDriver().record("unload");
}

} // namespace

TestClassDriver& CurrentDriver() {
    return *gDriver;
}
void SetCurrentDriver(TestClassDriver* driver) {
    gDriver = driver;
}

size_t TestClassDriver::count(const std::string& event) const {
    std::lock_guard lock(mutex);
    return size_t(std::count(events_.begin(), events_.end(), event));
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    TestClassDriver& d = CurrentDriver();
    CLASS_INIT_DATA init{};
    init.InitializationDataSize = d.initializationDataSize;
    init.FdoData.DeviceExtensionSize = sizeof(FUNCTIONAL_DEVICE_EXTENSION) + 64;
    init.FdoData.DeviceType = FILE_DEVICE_UNKNOWN;
    init.FdoData.ClassDeviceControl = DeviceControl;
    init.FdoData.ClassCreateClose = CreateClose;
    init.FdoData.ClassInitDevice = InitDevice;
    init.FdoData.ClassStartDevice = d.registerStartDevice ? StartDevice : nullptr;
    init.FdoData.ClassPowerDevice = ClassStopUnitPowerHandler;
    init.FdoData.ClassStopDevice = StopDevice;
    init.FdoData.ClassRemoveDevice = RemoveDevice;
    init.ClassAddDevice = AddDevice;
    init.ClassStartIo = StartIo;
    init.ClassUnload = Unload;
    d.initializeStatus = NTSTATUS(ClassInitialize(driver, registryPath, &init));
    return d.initializeStatus;
}

bool WaitReal(KEVENT& event, std::chrono::milliseconds real) {
    LARGE_INTEGER timeout;
    // A negative timeout is relative, in 100 ns units, 10000 to the millisecond. Dividing by the
    // time scale turns real time into platform time: at a scale of 0.1, 10 s real would become 100
    // s.
    timeout.QuadPart = -LONGLONG(double(real.count()) * 10000.0 / kilnar_test::kTestTimeScale);
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

void ClassTest::SetUp() {
    SystemFixture::SetUp();
    SetCurrentDriver(&driver_);
    KeInitializeEvent(&driver_.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&driver_.proceed, NotificationEvent, FALSE);
    target_ = std::make_shared<kilnar_test::ScriptedTarget>();
    scsiport::AdapterLimits limits;
    limits.maximumTransferLength = 0x10000;
    bus_ = std::make_unique<scsiport::ScsiBus>(1, limits);
    pdo_ = bus_->plug(target_, {0, 0, 2, 0});
    pnp_ = std::make_unique<pnp::PnpManager>();
}

// Removing the stacks calls back into the driver, so the current driver is cleared only after the
// manager, bus and driver are gone.
void ClassTest::TearDown() {
    pnp_.reset(); // removes every stack still built
    bus_.reset();
    classDriver_.reset();
    SetCurrentDriver(nullptr);
    SystemFixture::TearDown();
}

void ClassTest::loadDriver() {
    classDriver_ = std::make_unique<nt::BuiltinDriver>("TestClass", TestDriverEntry);
}

NTSTATUS ClassTest::addAndStart() {
    if (!classDriver_)
        loadDriver();
    const auto found = pnp_->enumerate(*bus_);
    EXPECT_EQ(found.size(), 1u);
    // EXPECT_EQ does not stop the function, so this check keeps found[0] from being read on an
    // empty list.
    if (found.empty())
        return STATUS_NO_SUCH_DEVICE;
    node_ = found[0];
    return pnp_->addAndStart(*node_, classDriver_->driverObject());
}

} // namespace classpnp_test
