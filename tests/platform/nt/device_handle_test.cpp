// Device handles: opening by name or interface link, device control with buffered transfer
// through the client's memory, closing, and requests on a deleted device.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "io_test_driver.h"

namespace kilnar_test {
namespace {

constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr GUID kClass = {
    0x11112222, 0x3333, 0x4444, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};

// Records the major functions it sees; answers kEcho by reversing the input into the output.
struct EchoDevice : TestDevice {
    std::vector<UCHAR> majors;
    std::vector<KPROCESSOR_MODE> modes;
    // The handler captures this, so the device must stay at one address and outlive the requests
    // sent to it.
    EchoDevice() {
        onRequest = [this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            majors.push_back(stack->MajorFunction);
            modes.push_back(irp->RequestorMode);
            if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
                return CompleteIrp(irp, STATUS_SUCCESS);
            EXPECT_NE(stack->FileObject, nullptr);
            auto& p = stack->Parameters.DeviceIoControl;
            auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
            // With METHOD_BUFFERED, input and output share the system buffer. The input is copied
            // first, or the reversed bytes would overwrite input not yet read.
            std::vector<uint8_t> input(buffer, buffer + p.InputBufferLength);
            // Bounded by both lengths: four bytes in and room for three give 4, 3, 2. The count
            // goes back as the request's information.
            size_t n = std::min<size_t>(input.size(), p.OutputBufferLength);
            for (size_t i = 0; i < n; ++i)
                buffer[i] = input[input.size() - 1 - i];
            return CompleteIrp(irp, STATUS_SUCCESS, n);
        };
    }
};

using DeviceHandleTest = IoFixture;

TEST_F(DeviceHandleTest, OpenControlAndCloseSendTheRequestsInOrder) {
    EchoDevice echo;
    PDEVICE_OBJECT device = createDevice(echo, u"\\Device\\Echo0");
    std::unique_ptr<nt::DeviceHandle> handle;
    EXPECT_EQ(nt::DeviceHandle::open("\\Device\\NoSuch", handle), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\Echo0", handle), STATUS_SUCCESS);
    EXPECT_EQ(handle->device(), device);

    uint8_t input[4] = {1, 2, 3, 4};
    uint8_t output[8] = {};
    // Only 3 of the 8 output bytes are offered, so the fourth must keep its zero; that shows the
    // copy back respects the stated length and not the array's size.
    auto result = handle->control(kEcho, input, sizeof(input), output, 3);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 3u);
    EXPECT_EQ(std::vector<uint8_t>(output, output + 4), (std::vector<uint8_t>{4, 3, 2, 0}));

    EXPECT_EQ(handle->close(), STATUS_SUCCESS);
    // The second close fails without reaching the driver: the list below holds a single cleanup
    // and a single close.
    EXPECT_EQ(handle->close(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(echo.majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP,
                                               IRP_MJ_CLOSE}));
    EXPECT_EQ(echo.modes[1], KernelMode) << "no client scope: a kernel-mode request";
    // The handle holds a reference on the device, so it goes before the device is deleted.
    handle.reset();
    IoDeleteDevice(device);
}

TEST_F(DeviceHandleTest, ClientBuffersGoThroughTheClientAddressSpace) {
    EchoDevice echo;
    PDEVICE_OBJECT device = createDevice(echo, u"\\Device\\Echo1");
    std::unique_ptr<nt::DeviceHandle> handle;
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\Echo1", handle), STATUS_SUCCESS);
    auto space = nt::MakeSelfAddressSpace();
    {
        // Within this scope requests count as user mode and their buffers are reached through the
        // given address space, here the process's own.
        nt::ClientScope scope(UserMode, space.get());
        uint8_t input[2] = {7, 8};
        uint8_t output[2] = {};
        auto result = handle->control(kEcho, input, 2, output, 2);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(output[0], 8);
        EXPECT_EQ(echo.modes.back(), UserMode);

        size_t sent = echo.majors.size();
        // A small non-null address that is not mapped, so reading the input through the client's
        // address space has to fail.
        auto* bad = reinterpret_cast<const void*>(uintptr_t(8));
        result = handle->control(kEcho, bad, 4, output, 2);
        // The failure comes before dispatch, which the unchanged number of recorded majors proves.
        EXPECT_EQ(result.status, STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(echo.majors.size(), sent) << "a request with a bad input is not sent";
        // Now the input is good and the output address is bad. Just the status is checked, not
        // whether the driver saw the request.
        result = handle->control(kEcho, input, 2, reinterpret_cast<void*>(uintptr_t(8)), 2);
        EXPECT_EQ(result.status, STATUS_ACCESS_VIOLATION);
    }
    handle.reset();
    IoDeleteDevice(device);
}

TEST_F(DeviceHandleTest, InterfaceLinkOpensTheTopOfThePhysicalDeviceStack) {
    EchoDevice pdoBehaviour, fdoBehaviour;
    PDEVICE_OBJECT pdo = createDevice(pdoBehaviour);
    PDEVICE_OBJECT fdo = attachDevice(fdoBehaviour, pdo);
    sys().setInstancePath(pdo, "ROOT\\ECHO\\0000");
    UNICODE_STRING link{};
    // The interface is registered on the PDO, yet opening its link must reach the FDO attached
    // above it. The link's string is allocated by this call and freed at the end of the test.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kClass, nullptr, &link), STATUS_SUCCESS);
    std::string name = nt::ToUtf8(link);
    std::unique_ptr<nt::DeviceHandle> handle;
    // Registering alone does not enable the interface, so the same name fails here and opens after
    // IoSetDeviceInterfaceState.
    EXPECT_EQ(nt::DeviceHandle::open(name, handle), STATUS_OBJECT_NAME_NOT_FOUND)
        << "a disabled interface cannot be opened";
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(nt::DeviceHandle::open(name, handle), STATUS_SUCCESS);
    EXPECT_EQ(handle->device(), fdo);
    EXPECT_EQ(fdoBehaviour.majors, std::vector<UCHAR>{IRP_MJ_CREATE});
    EXPECT_TRUE(pdoBehaviour.majors.empty());
    handle.reset();
    RtlFreeUnicodeString(&link);
    // IoDetachDevice takes the lower device, so this unhooks the FDO from the PDO before either is
    // deleted.
    IoDetachDevice(pdo);
    IoDeleteDevice(fdo);
    IoDeleteDevice(pdo);
}

TEST_F(DeviceHandleTest, RequestsOnADeletedDeviceAreNotDispatched) {
    EchoDevice echo;
    PDEVICE_OBJECT device = createDevice(echo, u"\\Device\\Gone");
    std::unique_ptr<nt::DeviceHandle> handle;
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\Gone", handle), STATUS_SUCCESS);
    IoDeleteDevice(device); // the handle's reference keeps the object itself
    uint8_t output[4];
    EXPECT_EQ(handle->control(kEcho, nullptr, 0, output, 4).status, STATUS_NO_SUCH_DEVICE);
    // Closing still succeeds on the deleted device, but neither cleanup nor close is sent: the
    // create remains the one request the driver saw.
    EXPECT_EQ(handle->close(), STATUS_SUCCESS);
    EXPECT_EQ(echo.majors, std::vector<UCHAR>{IRP_MJ_CREATE});
}

TEST_F(DeviceHandleTest, FailedCreateOpensNothing) {
    TestDevice refusing;
    refusing.onRequest = [](PDEVICE_OBJECT, PIRP irp) {
        return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    };
    PDEVICE_OBJECT device = createDevice(refusing, u"\\Device\\Refusing");
    std::unique_ptr<nt::DeviceHandle> handle;
    // The driver's own status comes back from open unchanged, and the handle pointer stays null.
    EXPECT_EQ(nt::DeviceHandle::open("\\Device\\Refusing", handle), STATUS_ACCESS_DENIED);
    EXPECT_EQ(handle, nullptr);
    IoDeleteDevice(device); // no reference left behind: the verifier sees no device
}

} // namespace
} // namespace kilnar_test
