// Device interfaces and device properties of a physical device object.
#include <gtest/gtest.h>

#include <cstring>

#include "io_test_driver.h"

namespace kilnar_test {
namespace {

// Checks registering, enabling, listing and removing device interfaces, and reading device
// properties, on a device object that becomes a physical one when a test gives it an instance
// path. The fixture creates the device before a test body runs and deletes it afterwards unless
// the body has done so. Registration yields a link string, which the tests pass back to switch the
// interface on; they then compare the lists from the kernel call with the records kept by sys().
// Link strings and lists are allocated for the caller, so the tests free them.
constexpr GUID kClass = {
    0xB1181E90, 0xB971, 0x11D4, {0xB7, 0x63, 0x00, 0x00, 0xC0, 0xFE, 0x1D, 0x9E}};
constexpr GUID kOtherClass = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const char kInstance[] = "SCSI\\CdRom&Ven_X&Prod_Y\\1&2&0&0";
const char kLink[] = "\\??\\SCSI#CdRom&Ven_X&Prod_Y#1&2&0&0#{B1181E90-B971-11D4-B763-0000C0FE1D9E}";

// Walks a run of terminated strings that ends with an empty one: A, 0, B, 0, 0 gives A and B, and
// a list that opens with a terminator gives an empty vector. The pointer must not be null. Length
// in a UNICODE_STRING counts bytes, hence the doubling.
std::vector<std::string> MultiSz(PWSTR list) {
    std::vector<std::string> out;
    for (PWSTR p = list; *p; p += std::char_traits<char16_t>::length(p) + 1) {
        UNICODE_STRING s{USHORT(std::char_traits<char16_t>::length(p) * 2), 0, p};
        out.push_back(nt::ToUtf8(s));
    }
    return out;
}

class InterfaceTest : public IoFixture {
protected:
    void SetUp() override {
        IoFixture::SetUp();
        pdo_ = createDevice(behaviour_);
    }
    void TearDown() override {
        // Null when the test has deleted the device itself; a second delete would touch a freed
        // object.
        if (pdo_)
            IoDeleteDevice(pdo_);
        IoFixture::TearDown();
    }
    TestDevice behaviour_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(InterfaceTest, RegisterEnableEnumerateAndFree) {
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(pdo_, &kClass, nullptr, &link),
              STATUS_INVALID_DEVICE_REQUEST)
        << "a device without an instance path is no physical device object";
    sys().setInstancePath(pdo_, kInstance);
    ASSERT_EQ(IoRegisterDeviceInterface(pdo_, &kClass, nullptr, &link), STATUS_SUCCESS);
    EXPECT_EQ(nt::ToUtf8(link), kLink);

    UNICODE_STRING again{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo_, &kClass, nullptr, &again), STATUS_SUCCESS);
    // Registering the same class again succeeds with a fresh string buffer, so both strings need
    // freeing, yet the record count below stays at one.
    EXPECT_NE(again.Buffer, link.Buffer);
    EXPECT_EQ(nt::ToUtf8(again), kLink);
    RtlFreeUnicodeString(&again);
    ASSERT_EQ(sys().interfaces(&kClass).size(), 1u);
    EXPECT_FALSE(sys().interfaces(&kClass)[0].enabled);

    PWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&kClass, nullptr, 0, &list), STATUS_SUCCESS);
    EXPECT_TRUE(MultiSz(list).empty()) << "disabled interfaces are listed only on request";
    ExFreePool(list);
    ASSERT_EQ(IoGetDeviceInterfaces(&kClass, nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list),
              STATUS_SUCCESS);
    EXPECT_EQ(MultiSz(list), std::vector<std::string>{kLink});
    ExFreePool(list);

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(IoGetDeviceInterfaces(&kClass, nullptr, 0, &list), STATUS_SUCCESS);
    EXPECT_EQ(MultiSz(list), std::vector<std::string>{kLink});
    ExFreePool(list);
    ASSERT_EQ(IoGetDeviceInterfaces(&kOtherClass, nullptr, 0, &list), STATUS_SUCCESS);
    EXPECT_TRUE(MultiSz(list).empty());
    ExFreePool(list);
    EXPECT_TRUE(sys().interfaces(&kClass)[0].enabled);
    EXPECT_TRUE(sys().interfaces(&kOtherClass).empty());
    RtlFreeUnicodeString(&link);

    IoDeleteDevice(pdo_);
    pdo_ = nullptr;
    EXPECT_TRUE(sys().interfaces().empty()) << "a deleted device's interfaces go with it";
}

TEST_F(InterfaceTest, FaultsAndUnknownLinks) {
    sys().setInstancePath(pdo_, kInstance);
    UNICODE_STRING link{};
    // Skip no matching call, then fail one: the first registration fails and the next succeeds.
    sys().addFault({nt::kInterfaceRegisterTag, 0, 1});
    EXPECT_EQ(IoRegisterDeviceInterface(pdo_, &kClass, nullptr, &link),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(link.Buffer, nullptr);
    ASSERT_EQ(IoRegisterDeviceInterface(pdo_, &kClass, nullptr, &link), STATUS_SUCCESS);
    sys().addFault({nt::kInterfaceStateTag, 0, 1});
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(sys().interfaces()[0].enabled);

    std::u16string unknown = u"\\??\\NoSuch#{B1181E90-B971-11D4-B763-0000C0FE1D9E}";
    UNICODE_STRING unknownLink{USHORT(unknown.size() * 2), USHORT(unknown.size() * 2),
                               unknown.data()};
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknownLink, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}

TEST_F(InterfaceTest, ReferenceStringEndsTheLink) {
    sys().setInstancePath(pdo_, kInstance);
    std::u16string reference = u"Ref";
    UNICODE_STRING referenceString{6, 6, reference.data()};
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo_, &kClass, &referenceString, &link), STATUS_SUCCESS);
    EXPECT_EQ(nt::ToUtf8(link), std::string(kLink) + "\\Ref");
    RtlFreeUnicodeString(&link);
}

TEST_F(InterfaceTest, DevicePropertyLengthsAndMissingProperties) {
    ULONG length = 0;
    uint8_t buffer[16] = {};
    EXPECT_EQ(
        IoGetDeviceProperty(pdo_, DevicePropertyFriendlyName, sizeof(buffer), buffer, &length),
        STATUS_INVALID_DEVICE_REQUEST);
    sys().setInstancePath(pdo_, kInstance);
    // The text AB in little-endian UTF-16 with its terminator: six bytes, so five are refused and
    // six is the smallest buffer that fits.
    std::vector<uint8_t> value = {'A', 0, 'B', 0, 0, 0};
    sys().setDeviceProperty(pdo_, DevicePropertyFriendlyName, value);

    struct Case {
        ULONG bufferLength;
        NTSTATUS expected;
    };
    for (const Case& c : {Case{0, STATUS_BUFFER_TOO_SMALL}, Case{5, STATUS_BUFFER_TOO_SMALL},
                          Case{6, STATUS_SUCCESS}, Case{16, STATUS_SUCCESS}}) {
        // Reset before each call, or a 6 left in length by the previous case would hide a call
        // that reported nothing, and old bytes would pass for new ones.
        std::memset(buffer, 0xEE, sizeof(buffer));
        length = 0;
        EXPECT_EQ(
            IoGetDeviceProperty(pdo_, DevicePropertyFriendlyName, c.bufferLength, buffer, &length),
            c.expected)
            << c.bufferLength;
        EXPECT_EQ(length, 6u);
        if (c.expected == STATUS_SUCCESS)
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), value);
        else
            EXPECT_EQ(buffer[0], 0xEE);
    }
    // The device has an instance path by now, so this status is about the unset property, not the
    // device.
    EXPECT_EQ(
        IoGetDeviceProperty(pdo_, DevicePropertyManufacturer, sizeof(buffer), buffer, &length),
        STATUS_INVALID_PARAMETER_2);
}

} // namespace
} // namespace kilnar_test
