// The error log: entry sizes, what a written entry records, and the store in the system root.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "io_test_driver.h"

namespace kilnar_test {
namespace {

using ErrorLogTest = IoFixture;

TEST_F(ErrorLogTest, EntrySizesUpToTheMaximumAreGranted) {
    TestDevice behaviour;
    PDEVICE_OBJECT device = createDevice(behaviour);
    struct Case {
        int size;
        bool granted;
    };
    std::vector<Case> cases = {{0, false}, {39, false}, {40, true}, {153, false}, {156, false}};
    for (int size = 52; size <= 152; size += 4)
        cases.push_back({size, true}); // a packet with (size - 48) / 4 + 1 dump words
    for (const Case& c : cases) {
        PVOID entry = IoAllocateErrorLogEntry(device, UCHAR(c.size));
        EXPECT_EQ(entry != nullptr, c.granted) << "size " << c.size;
        if (entry)
            IoWriteErrorLogEntry(entry);
    }
    EXPECT_EQ(sys().eventLog().records().size(), 27u); // 40 and 52, 56, ..., 152
    sys().addFault({nt::kErrorLogTag, 0, 1});
    EXPECT_EQ(IoAllocateErrorLogEntry(device, 52), nullptr);
    IoDeleteDevice(device);
}

TEST_F(ErrorLogTest, WrittenEntryRecordsSourceDeviceAndPacket) {
    TestDevice behaviour;
    PDEVICE_OBJECT device = createDevice(behaviour, u"\\Device\\Logger0");
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device, 56));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->ErrorCode, 0) << "entries start zeroed";
    entry->ErrorCode = NTSTATUS(0xC0040005);
    entry->DumpDataSize = 8;
    entry->DumpData[0] = 0x11;
    entry->DumpData[1] = 0x22;
    IoWriteErrorLogEntry(entry);
    EXPECT_EQ(sys().outstandingBlocks(nt::kErrorLogTag), 0u) << "writing takes the entry over";

    PVOID byDriver = IoAllocateErrorLogEntry(driver(), 48);
    ASSERT_NE(byDriver, nullptr);
    IoWriteErrorLogEntry(byDriver);

    auto records = sys().eventLog().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "IoTest");
    EXPECT_EQ(records[0].device, "\\Device\\Logger0");
    EXPECT_EQ(records[0].data.size(), 56u);
    EXPECT_EQ(records[0].errorCode(), NTSTATUS(0xC0040005));
    EXPECT_EQ(records[0].dumpData(), (std::vector<ULONG>{0x11, 0x22}));
    EXPECT_LT(records[0].sequence, records[1].sequence);
    EXPECT_EQ(records[1].device, "");
    EXPECT_EQ(sys().eventLog().messageText(records[0]), "") << "the driver has no message table";
    IoDeleteDevice(device);
}

TEST_F(ErrorLogTest, StoreKeepsRecordsAcrossSystems) {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("kilnar-eventlog-" + std::to_string(getpid()) + ".log"))
                           .string();
    std::filesystem::remove(path);
    ASSERT_TRUE(sys().eventLog().openStore(path));
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver(), 52));
    ASSERT_NE(entry, nullptr);
    entry->ErrorCode = NTSTATUS(0x80040002);
    entry->DumpDataSize = 4;
    entry->DumpData[0] = 7;
    IoWriteErrorLogEntry(entry);
    auto written = sys().eventLog().records();

    // A new system on the same store sees the record as written.
    driver_.reset();
    system_.reset();
    SetUp();
    ASSERT_TRUE(sys().eventLog().openStore(path));
    auto loaded = sys().eventLog().records();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].sequence, written[0].sequence);
    EXPECT_EQ(loaded[0].source, "IoTest");
    EXPECT_EQ(loaded[0].data, written[0].data);
    EXPECT_EQ(loaded[0].time, written[0].time);
    std::filesystem::remove(path);
}

} // namespace
} // namespace kilnar_test
