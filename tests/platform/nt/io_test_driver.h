// A small driver for the I/O manager tests: every major function goes to a per-device
// behaviour the test sets, and the fixture owns the driver object.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "nt/ntddk.h"
#include "system_fixture.h"

namespace kilnar_test {

// What a test device does with a request; without one it completes with success.
struct TestDevice {
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> onRequest;
    PDEVICE_OBJECT lower = nullptr; // the device it is attached to, if any
};

struct TestExtension {
    TestDevice* device;
};

inline NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS TestDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<TestExtension*>(device->DeviceExtension);
    if (extension->device && extension->device->onRequest)
        return extension->device->onRequest(device, irp);
    return CompleteIrp(irp, STATUS_SUCCESS);
}

inline NTSTATUS TestDriverInit(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& routine : driver->MajorFunction)
        routine = TestDispatch;
    return STATUS_SUCCESS;
}

class IoFixture : public SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        driver_.emplace("IoTest", TestDriverInit);
    }
    void TearDown() override {
        driver_.reset();
        SystemFixture::TearDown();
    }
    PDRIVER_OBJECT driver() { return driver_->driverObject(); }

    // A device of the test driver served by `behaviour`; named when `name` is not empty.
    PDEVICE_OBJECT createDevice(TestDevice& behaviour, const std::u16string& name = u"") {
        std::u16string copy = name;
        UNICODE_STRING unicode{USHORT(copy.size() * 2), USHORT(copy.size() * 2), copy.data()};
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status =
            IoCreateDevice(driver(), sizeof(TestExtension), name.empty() ? nullptr : &unicode,
                           FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (device)
            static_cast<TestExtension*>(device->DeviceExtension)->device = &behaviour;
        return device;
    }
    // Creates `upper` attached on top of `lower`.
    PDEVICE_OBJECT attachDevice(TestDevice& behaviour, PDEVICE_OBJECT lower) {
        PDEVICE_OBJECT device = createDevice(behaviour);
        behaviour.lower = IoAttachDeviceToDeviceStack(device, lower);
        EXPECT_NE(behaviour.lower, nullptr);
        return device;
    }

    std::optional<nt::BuiltinDriver> driver_;
};

} // namespace kilnar_test
