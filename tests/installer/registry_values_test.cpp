// What the installer leaves in the registry, byte for byte: the service key, its Parameters
// subkey and the event-log source that names the driver image as its message file.
#include <gtest/gtest.h>

#include "registry/reg_text.h"
#include "registry/services.h"
#include "registry/system_root.h"
#include "sequence_fixture.h"

namespace kilnar_test {
namespace {

// Every byte of a string literal, its own terminating zero included.
template <size_t N>
std::vector<uint8_t> LiteralBytes(const char (&text)[N]) {
    // N comes from the array type and not from a search for the first zero, so zeros inside a
    // literal are kept: "SCSI Miniport\0" gives 13 characters, the written zero and the literal's
    // own, 15 bytes.
    return std::vector<uint8_t>(text, text + N);
}

// One value as it must be stored. The key is relative to the local machine hive, and the type is
// the raw registry number: 1 for a string, 2 for a string with variables to expand, 4 for a 32-bit
// number, 7 for a list of strings.
struct ExpectedValue {
    const char* key;
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
};

// The table is built on the first call and lives until the process ends, so the reference stays
// valid. Numbers are spelled as their four stored bytes, lowest first: 60 is 60, 0, 0, 0.
const std::vector<ExpectedValue>& Expected() {
    static const std::vector<ExpectedValue> values = {
        {"SYSTEM\\CurrentControlSet\\Services\\Kilnar", "Type", 4, {1, 0, 0, 0}},
        {"SYSTEM\\CurrentControlSet\\Services\\Kilnar", "Tag", 4, {1, 0, 0, 0}},
        {"SYSTEM\\CurrentControlSet\\Services\\Kilnar", "Start", 4, {1, 0, 0, 0}},
        {"SYSTEM\\CurrentControlSet\\Services\\Kilnar", "ErrorControl", 4, {0, 0, 0, 0}},
        {"SYSTEM\\CurrentControlSet\\Services\\Kilnar", "Group", 1,
         LiteralBytes("SCSI CDROM Class")},
        {"SYSTEM\\CurrentControlSet\\Services\\Kilnar", "ImagePath", 2,
         LiteralBytes("System32\\DRIVERS\\Kilnar.sys")},
        {"SYSTEM\\CurrentControlSet\\Services\\Kilnar", "DisplayName", 1,
         LiteralBytes("CD-R/DVD-R Recorder Driver")},
        {"SYSTEM\\CurrentControlSet\\Services\\Kilnar", "DependOnGroup", 7,
         LiteralBytes("SCSI Miniport\0")}, // ends in the double zero
        {"SYSTEM\\CurrentControlSet\\Services\\Kilnar\\Parameters", "Buffers", 4, {60, 0, 0, 0}},
        {"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Kilnar", "EventMessageFile", 2,
         LiteralBytes("%SystemRoot%\\System32\\drivers\\Kilnar.sys")},
        {"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Kilnar",
         "TypesSupported",
         4,
         {7, 0, 0, 0}},
    };
    return values;
}

// No Kilnar.inf is written here, so the run finds no hardware ID; the registry values must not
// depend on one.
TEST_F(SequenceFixture, RegistryValuesAreWrittenByteForByte) {
    createEnvironment();
    runToEnd();
    auto& reg = environment_->registry();
    for (const auto& expected : Expected()) {
        registry::KeyId key = 0;
        ASSERT_EQ(reg.openKey(reg.hive(registry::Hive::LocalMachine), expected.key, key),
                  registry::Error::Ok)
            << expected.key;
        registry::Value value;
        ASSERT_EQ(reg.queryValue(key, expected.name, value), registry::Error::Ok) << expected.name;
        EXPECT_EQ(value.name, expected.name);
        EXPECT_EQ(value.type, expected.type) << expected.name;
        EXPECT_EQ(value.data, expected.data) << expected.name;
    }
    // Nothing else is written beside them.
    std::vector<registry::Value> all;
    registry::KeyId service = 0;
    ASSERT_EQ(reg.openPath("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kilnar", service),
              registry::Error::Ok);
    ASSERT_EQ(reg.values(service, all), registry::Error::Ok);
    // Eight is the number of rows the table has for this key, so a value added to the service key
    // changes both. Parameters and the event-log source are not part of this count.
    EXPECT_EQ(all.size(), 8u);
}

TEST_F(SequenceFixture, TheHostSeesASystemStartDriverAndItsMessageFile) {
    createEnvironment();
    runToEnd();
    auto& reg = environment_->registry();
    std::vector<registry::ServiceEntry> services;
    ASSERT_EQ(registry::ReadServices(reg, services), registry::Error::Ok);
    const auto kilnar = std::find_if(services.begin(), services.end(),
                                     [](const auto& s) { return s.name == "Kilnar"; });
    ASSERT_NE(kilnar, services.end());
    // Follows from the Start value of 1, the number for a system-start driver.
    EXPECT_TRUE(kilnar->loadsWithSystem());
    // ImagePath is relative and spells DRIVERS in capitals, while EventMessageFile begins with
    // %SystemRoot%; both must resolve to the one file copied under root_.
    EXPECT_EQ(registry::ResolveRootPath(root_, kilnar->imagePath),
              root_ / "System32" / "drivers" / "Kilnar.sys");
    std::vector<std::filesystem::path> files;
    ASSERT_EQ(registry::EventMessageFiles(reg, root_, "System", "Kilnar", files),
              registry::Error::Ok);
    EXPECT_EQ(files,
              std::vector<std::filesystem::path>{root_ / "System32" / "drivers" / "Kilnar.sys"});
    EXPECT_TRUE(std::filesystem::exists(files.front())) << "the message file is the copied image";
}

} // namespace
} // namespace kilnar_test
