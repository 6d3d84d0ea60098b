// The registry calls: handles with their access, dispositions, the size protocol of
// RegQueryValueExA, and what a handle to a deleted key gets.
#include <gtest/gtest.h>

#include "win32/winreg.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

// Follows registry handles from creation to closing through the Win32 calls, which return their
// status directly, so nothing here reads GetLastError. A handle carries the access it was opened
// with, and values written through one handle are visible through another to the same key. The
// last test goes behind the API to environment_->registry() to delete a key while a handle to it
// is open.
class RegistryCallsTest : public Win32EnvironmentFixture {
protected:
    void SetUp() override {
        Win32EnvironmentFixture::SetUp();
        createEnvironment();
    }
};

TEST_F(RegistryCallsTest, CreateReportsANewKeyThenTheExistingOneFoundInAnyCase) {
    HKEY first = nullptr, second = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Kilnar", 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &first,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The path differs from the first only in capitals. disposition still holds
    // REG_CREATED_NEW_KEY from the call above, so the new value checked below must come from this
    // call.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\KILNAR", 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &second,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_NE(first, second) << "each open gives its own handle";

    // Written through first as "Buffers" and read through second as "BUFFERS": this shows both
    // that the handles share one key and that value names ignore case.
    const DWORD buffers = 60;
    ASSERT_EQ(RegSetValueExA(first, "Buffers", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&buffers), sizeof buffers),
              ERROR_SUCCESS);
    // size goes in as the capacity of value and comes back as the number of bytes stored, 4 for a
    // DWORD.
    DWORD type = 0, value = 0, size = sizeof value;
    ASSERT_EQ(
        RegQueryValueExA(second, "BUFFERS", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 60u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(second), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryCallsTest, RefusesWhatTheHandleOrTheRequestDoesNotAllow) {
    HKEY key = nullptr;
    // Opening, unlike creating, never makes the key, and a failed open leaves the caller's handle
    // null.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Missing", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Volatile", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(uintptr_t{0x1234}), "X", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

    // The key is created with full access, closed and reopened with KEY_READ, because the right to
    // write belongs to the handle and not to the key.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "ReadOnly", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "ReadOnly", 0, KEY_READ, &key), ERROR_SUCCESS);
    // A well-formed DWORD of 1, low byte first, so the only ground for refusal is the handle's
    // access.
    const BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExA(key, "V", 0, REG_DWORD, one, 4),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    RegCloseKey(key);
}

TEST_F(RegistryCallsTest, QueryTellsTheSizeAndSaysMoreDataWhenTheBufferIsShort) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Sizes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const char text[] = "SCSI CDROM Class";
    ASSERT_EQ(
        RegSetValueExA(key, "Group", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
        ERROR_SUCCESS);
    DWORD size = 0;
    // A null data pointer asks for the size alone. It is 17: the 16 characters of the text and its
    // terminator, which was stored because sizeof text counts it.
    ASSERT_EQ(RegQueryValueExA(key, "Group", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof text);
    char small[4] = {};
    // size must be set again, since the query above left 17 in it and the call would take that as
    // the capacity of a 4-byte buffer. After ERROR_MORE_DATA it holds 17 once more, so a caller
    // can allocate and retry.
    size = sizeof small;
    EXPECT_EQ(
        RegQueryValueExA(key, "Group", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
        static_cast<LSTATUS>(ERROR_MORE_DATA));
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(RegDeleteValueA(key, "group"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "Group", nullptr, nullptr, nullptr, &size),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    RegCloseKey(key);
}

TEST_F(RegistryCallsTest, AHandleToAKeyDeletedMeanwhileGetsKeyDeleted) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Doomed\\Key", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Another program (the host, an administrator) deletes the key.
    auto& reg = environment_->registry();
    registry::KeyId doomed = 0;
    // The parent is deleted with everything beneath it, so the open handle's key goes without
    // being named itself.
    ASSERT_EQ(reg.openPath("HKLM\\Doomed", doomed), registry::Error::Ok);
    ASSERT_EQ(reg.deleteTree(doomed), registry::Error::Ok);
    const BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExA(key, "V", 0, REG_DWORD, one, 4),
              static_cast<LSTATUS>(ERROR_KEY_DELETED));
    // The handle outlives its key: writing through it fails, but it is still a valid handle that
    // has to be closed.
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

} // namespace
} // namespace kilnar_test
