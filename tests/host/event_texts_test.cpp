// Event texts found through the registry: the message files registered for a record's source,
// before the table of the image that wrote it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>

#include "build_locations.h"
#include "event_texts.h"
#include "registry/registry.h"
#include "registry/services.h"
#include "registry/system_root.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

constexpr NTSTATUS kDeviceInitialized = 0x402A0001; // the driver's "Device initialized ..."

// The log's own answer, so a test sees when the registry was not used.
class TableOnlyLog final : public nt::EventLog {
public:
    std::vector<nt::EventRecord> records() const override { return {}; }
    std::vector<nt::EventRecord> records(uint64_t, size_t) const override { return {}; }
    uint64_t nextSequence() const override { return 1; }
    bool waitFor(uint64_t, std::chrono::milliseconds, const std::function<bool()>&) const override {
        return false;
    }
    void wakeWaiters() const override {}
    std::string messageText(const nt::EventRecord& record) const override {
        return "from the writer's table: " + record.source;
    }
    bool openStore(const std::string&, uint64_t) override { return false; }
    bool reopenStore() override { return false; }
    void setCapacity(size_t) override {}
};

nt::EventRecord Record(const std::string& source, NTSTATUS code) {
    nt::EventRecord record;
    record.source = source;
    record.device = "\\Device\\VeVaveru3";
    record.data.resize(sizeof(IO_ERROR_LOG_PACKET));
    std::memcpy(record.data.data() + offsetof(IO_ERROR_LOG_PACKET, ErrorCode), &code, sizeof code);
    return record;
}

class EventTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kilnar-event-texts-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "System32/drivers");
        fs::copy_file(kilnar_build::kDriverImage, root_ / "System32/drivers/Kilnar.sys");
    }
    void TearDown() override { fs::remove_all(root_); }

    void registerSource(const std::string& source, const std::string& files) {
        fs::create_directories(registry::RegistryFileOf(root_).parent_path());
        std::unique_ptr<registry::Registry> registry;
        ASSERT_EQ(registry::Registry::open(registry::RegistryFileOf(root_), registry),
                  registry::Error::Ok);
        registry::KeyId key = 0;
        bool created = false;
        ASSERT_EQ(registry->createKey(registry->hive(registry::Hive::LocalMachine),
                                      std::string(registry::kEventLogPath) + "\\System\\" + source,
                                      key, created),
                  registry::Error::Ok);
        std::vector<uint8_t> bytes(files.begin(), files.end());
        bytes.push_back(0);
        ASSERT_EQ(registry->setValue(key, "EventMessageFile", 2, bytes), registry::Error::Ok);
    }

    fs::path root_;
    TableOnlyLog log_;
};

TEST_F(EventTextsTest, ARegisteredMessageFileGivesTheText) {
    // "Other" never loaded an image: only the registry can know its texts.
    registerSource("Other", "%SystemRoot%\\System32\\drivers\\missing.dll;"
                            "%SystemRoot%\\System32\\drivers\\Kilnar.sys");
    kilnar_host::EventTexts texts(root_);
    EXPECT_EQ(texts.text(log_, Record("Other", kDeviceInitialized)),
              "Device initialized successfully");
    // A message no registered file has, and a source with none, fall back to the writer's.
    EXPECT_EQ(texts.text(log_, Record("Other", 0x402A00FF)), "from the writer's table: Other");
    EXPECT_EQ(texts.text(log_, Record("Kilnar", kDeviceInitialized)),
              "from the writer's table: Kilnar");
}

TEST_F(EventTextsTest, ARootWithoutARegistryKeepsWithoutOne) {
    kilnar_host::EventTexts texts(root_);
    EXPECT_EQ(texts.text(log_, Record("Kilnar", kDeviceInitialized)),
              "from the writer's table: Kilnar");
    EXPECT_FALSE(fs::exists(registry::RegistryFileOf(root_)));
    // A registry that appears later (an installation) is found.
    registerSource("Kilnar", "%SystemRoot%\\System32\\drivers\\Kilnar.sys");
    EXPECT_EQ(texts.text(log_, Record("Kilnar", kDeviceInitialized)),
              "Device initialized successfully");
}

} // namespace
} // namespace kilnar_test
