// The kernel's view: service keys as the host reads them at boot, the message files of an
// event-log source, and Windows paths beneath the root found in any capitalisation.
#include <gtest/gtest.h>

#include <fstream>

#include "registry/services.h"
#include "registry/system_root.h"
#include "registry_fixture.h"

namespace kilnar_test {
namespace {

using registry::Error;
using registry::ServiceEntry;

TEST_F(RegistryFixture, AFreshRegistryHasNoServices) {
    // The vector starts with a blank entry, so the empty() check shows that ReadServices replaces
    // what the caller passed in and does not append to it.
    std::vector<ServiceEntry> services{ServiceEntry{}};
    ASSERT_EQ(registry::ReadServices(reg(), services), Error::Ok);
    EXPECT_TRUE(services.empty());
}

TEST_F(RegistryFixture, ReadsEachServiceKeyAndIgnoresValuesOfTheWrongType) {
    const auto kilnar = create("SYSTEM\\CurrentControlSet\\Services\\Kilnar");
    // The third argument is the Windows registry type number: 1 is REG_SZ, 2 REG_EXPAND_SZ, 4
    // REG_DWORD and 7 REG_MULTI_SZ. This name is in lower case while its neighbours are
    // capitalised, and its value must still reach the entry's type.
    ASSERT_EQ(reg().setValue(kilnar, "type", 4, registry::DwordData(1)), Error::Ok);
    ASSERT_EQ(reg().setValue(kilnar, "Start", 4, registry::DwordData(1)), Error::Ok);
    // A value of the wrong type costs only its own field: the service is still listed and its
    // other fields are still filled in.
    ASSERT_EQ(reg().setValue(kilnar, "ErrorControl", 1, registry::StringData("0")), Error::Ok);
    ASSERT_EQ(reg().setValue(kilnar, "ImagePath", 2,
                             registry::StringData("System32\\DRIVERS\\Kilnar.sys")),
              Error::Ok);
    ASSERT_EQ(
        reg().setValue(kilnar, "DependOnGroup", 7, registry::MultiStringData({"SCSI Miniport"})),
        Error::Ok);
    // Created second and left without values, yet expected first below: entries come in name
    // order, not creation order, and a bare key still yields an entry with its optional fields
    // unset.
    create("SYSTEM\\CurrentControlSet\\Services\\Another");

    std::vector<ServiceEntry> services;
    ASSERT_EQ(registry::ReadServices(reg(), services), Error::Ok);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].name, "Another");
    EXPECT_FALSE(services[0].type.has_value());
    const ServiceEntry& service = services[1];
    EXPECT_EQ(service.name, "Kilnar");
    EXPECT_EQ(service.type, 1u);
    EXPECT_EQ(service.start, 1u);
    EXPECT_FALSE(service.errorControl.has_value()) << "a string is no REG_DWORD";
    EXPECT_EQ(service.imagePath, "System32\\DRIVERS\\Kilnar.sys");
    EXPECT_EQ(service.dependOnGroup, std::vector<std::string>{"SCSI Miniport"});
}

TEST(ServiceEntryTest, KernelDriversOfBootSystemOrAutoStartLoadWithTheSystem) {
    struct Case {
        std::optional<uint32_t> type, start;
        bool loads;
    };
    // Start 0 is boot, 1 system, 2 automatic, 3 on demand and 4 disabled, so a kernel driver (type
    // 1) loads for 0 to 2 only. Type 2 is refused even with start 1, and an unset type or start
    // gives false.
    const Case cases[] = {
        {1, 0, true},  {1, 1, true},  {1, 2, true},   {1, 3, false},
        {1, 4, false}, {2, 1, false}, {1, {}, false}, {{}, 1, false},
    };
    for (const auto& c : cases) {
        ServiceEntry entry;
        entry.type = c.type;
        entry.start = c.start;
        // 99 occurs nowhere in the table, so in a failure message it marks an unset value.
        EXPECT_EQ(entry.loadsWithSystem(), c.loads)
            << "type " << c.type.value_or(99) << " start " << c.start.value_or(99);
    }
}

TEST_F(RegistryFixture, EventMessageFilesAreFoundBeneathTheRoot) {
    const auto root = dir_ / "root";
    std::filesystem::create_directories(root / "System32" / "drivers");
    // The directory on disk is "drivers" while the value says "DRIVERS": the result must carry the
    // spelling on disk. Other.dll is never created, and its path is still returned, beneath the
    // root and as the value spells it.
    std::ofstream(root / "System32" / "drivers" / "Kilnar.sys") << "image";
    const auto source = create("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Kilnar");
    ASSERT_EQ(reg().setValue(source, "EventMessageFile", 2,
                             registry::StringData("%SystemRoot%\\System32\\DRIVERS\\Kilnar.sys;"
                                                  "%SystemRoot%\\System32\\Other.dll")),
              Error::Ok);
    std::vector<std::filesystem::path> files;
    ASSERT_EQ(registry::EventMessageFiles(reg(), root, "System", "kilnar", files), Error::Ok);
    EXPECT_EQ(files,
              (std::vector<std::filesystem::path>{root / "System32" / "drivers" / "Kilnar.sys",
                                                  root / "System32" / "Other.dll"}));
    EXPECT_EQ(registry::EventMessageFiles(reg(), root, "System", "Unknown", files),
              Error::NotFound);
}

TEST(SystemRootTest, WindowsPathsFindTheirFilesInAnyCapitalisationAndStayBeneathTheRoot) {
    // The process id keeps test runs going on at the same time out of each other's directories.
    const auto root = std::filesystem::temp_directory_path() /
                      ("kilnar-root-path-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "System32" / "drivers");
    const auto image = root / "System32" / "drivers" / "Kilnar.sys";
    std::ofstream(image) << "image";
    struct Case {
        const char* path;
        std::optional<std::filesystem::path> expected;
    };
    // New.sys does not exist and still resolves, so a caller can name a file not yet there. In the
    // passwd case the first ".." returns to the root and the second would leave it, so there is no
    // path. An empty string or the bare root names no file and gives none either.
    const Case cases[] = {
        {"System32\\DRIVERS\\Kilnar.sys", image},
        {"system32\\drivers\\KILNAR.SYS", image},
        {"%SystemRoot%\\System32\\drivers\\Kilnar.sys", image},
        {"%systemroot%\\System32\\drivers\\Kilnar.sys", image},
        {"\\SystemRoot\\System32\\drivers\\Kilnar.sys", image},
        {"System32/drivers/Kilnar.sys", image},
        {"System32\\drivers\\New.sys", root / "System32" / "drivers" / "New.sys"},
        {"System32\\..\\..\\etc\\passwd", std::nullopt},
        {"", std::nullopt},
        {"%SystemRoot%", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registry::ResolveRootPath(root, c.path), c.expected) << c.path;
    EXPECT_EQ(registry::RegistryFileOf(root), root / "System32" / "config" / "registry.db");
    // A failed EXPECT does not end the test, so the tree is removed even after a mismatch.
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace kilnar_test
