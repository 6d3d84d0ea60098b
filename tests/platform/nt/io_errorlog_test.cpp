// The error log: entry sizes, what a written entry records, and the store in the system root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "io_test_driver.h"

namespace kilnar_test {
namespace {

using ErrorLogTest = IoFixture;

// Writes error log entries as a driver would and looks at what the log keeps of them. An entry
// comes zeroed from IoAllocateErrorLogEntry, is filled in by the test and is given up to
// IoWriteErrorLogEntry, after which it appears as a numbered record in sys().eventLog(). The store
// tests then destroy driver_ and system_, call SetUp for a new system and open the same file
// again, so what they find there can have come from the file alone. Store paths contain the
// process id and are removed before use, so that old records do not disturb the numbers.
TEST_F(ErrorLogTest, EntrySizesUpToTheMaximumAreGranted) {
    TestDevice behaviour;
    PDEVICE_OBJECT device = createDevice(behaviour);
    struct Case {
        int size;
        bool granted;
    };
    // The edges of the range: 39 is one byte too short and 153 one too long, while 40 and 152 are
    // granted.
    std::vector<Case> cases = {{0, false}, {39, false}, {40, true}, {153, false}, {156, false}};
    for (int size = 52; size <= 152; size += 4)
        cases.push_back({size, true}); // a packet with (size - 48) / 4 + 1 dump words
    for (const Case& c : cases) {
        PVOID entry = IoAllocateErrorLogEntry(device, UCHAR(c.size));
        EXPECT_EQ(entry != nullptr, c.granted) << "size " << c.size;
        // Writing gives the entry back and also makes the record that is counted below.
        if (entry)
            IoWriteErrorLogEntry(entry);
    }
    EXPECT_EQ(sys().eventLog().records().size(), 27u); // 40 and 52, 56, ..., 152
    // 52 was granted above, so a null here comes from the fault rule and not from the size.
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
    // Counted in bytes, not words: 8 covers two of the three dump words a 56-byte packet has room
    // for, and dumpData() returns just those two.
    entry->DumpDataSize = 8;
    entry->DumpData[0] = 0x11;
    entry->DumpData[1] = 0x22;
    IoWriteErrorLogEntry(entry);
    EXPECT_EQ(sys().outstandingBlocks(nt::kErrorLogTag), 0u) << "writing takes the entry over";

    // Allocated for the driver object instead of a device, which is why its record has an empty
    // device name.
    PVOID byDriver = IoAllocateErrorLogEntry(driver(), 48);
    ASSERT_NE(byDriver, nullptr);
    IoWriteErrorLogEntry(byDriver);

    auto records = sys().eventLog().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "IoTest");
    EXPECT_EQ(records[0].device, "\\Device\\Logger0");
    // The record holds the whole packet at its allocated size, including the dump word that was
    // not used.
    EXPECT_EQ(records[0].data.size(), 56u);
    EXPECT_EQ(records[0].errorCode(), NTSTATUS(0xC0040005));
    EXPECT_EQ(records[0].dumpData(), (std::vector<ULONG>{0x11, 0x22}));
    EXPECT_LT(records[0].sequence, records[1].sequence);
    EXPECT_EQ(records[1].device, "");
    EXPECT_EQ(sys().eventLog().messageText(records[0]), "") << "the driver has no message table";
    IoDeleteDevice(device);
}

// A smaller log in memory drops its oldest records at once and keeps the numbering; a store
// opened after it loads no more than that many; none is kept at zero.
TEST_F(ErrorLogTest, ASmallerLogKeepsTheNewestRecords) {
    nt::EventLog& log = sys().eventLog();
    for (int i = 0; i < 5; i++)
        IoWriteErrorLogEntry(IoAllocateErrorLogEntry(driver(), 40));
    // Records 1 to 5 exist, so 1 and 2 go at once and 3 becomes the oldest.
    log.setCapacity(3);
    auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.front().sequence, 3u);

    // The sixth record pushes out number 3, leaving 4, 5 and 6.
    IoWriteErrorLogEntry(IoAllocateErrorLogEntry(driver(), 40));
    records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.front().sequence, 4u);
    EXPECT_EQ(records.back().sequence, 6u);

    // Even at capacity 0 the newest record, 6, stays readable, and the numbering goes on at 7.
    log.setCapacity(0);
    records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().sequence, 6u);
    EXPECT_EQ(log.nextSequence(), 7u);

    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kilnar-eventlog-small-" + std::to_string(getpid()) + ".log"))
                                 .string();
    std::filesystem::remove(path);
    log.setCapacity(2);
    ASSERT_TRUE(log.openStore(path));
    // One more record than the log holds in memory, so the file has more to offer than the next
    // system may load.
    for (int i = 0; i < 3; i++)
        IoWriteErrorLogEntry(IoAllocateErrorLogEntry(driver(), 40));
    // The driver goes before the system it was made in, and SetUp then builds both anew.
    driver_.reset();
    system_.reset();
    SetUp();
    // The new log has to be given its limit again, before openStore, so that loading is held to
    // it.
    sys().eventLog().setCapacity(2);
    ASSERT_TRUE(sys().eventLog().openStore(path));
    records = sys().eventLog().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.back().sequence, sys().eventLog().nextSequence() - 1);
    std::filesystem::remove(path);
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
    // A copy, taken while the first system still exists, to compare with what the second one
    // loads.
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

TEST_F(ErrorLogTest, TheStoreMovesAsideAtItsLimitAndANewSystemLoadsBothFiles) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kilnar-eventlog-rotate-" + std::to_string(getpid()) + ".log"))
                                 .string();
    const std::string rotated = path + ".1";
    std::filesystem::remove(path);
    std::filesystem::remove(rotated);
    // A stored record of 40 bytes takes about 120 bytes of text: three or four fit in 500.
    ASSERT_TRUE(sys().eventLog().openStore(path, 500));
    // Six records come to about 720 bytes, more than one file of 500 may hold, so the first ones
    // must move to the ".1" file.
    for (int i = 0; i < 6; i++)
        IoWriteErrorLogEntry(IoAllocateErrorLogEntry(driver(), 40));
    EXPECT_TRUE(std::filesystem::exists(rotated));
    EXPECT_LE(std::filesystem::file_size(path), 500u);
    EXPECT_LE(std::filesystem::file_size(rotated), 500u);
    // Readable and writable by the owner alone; the mask leaves set-id and sticky bits out of the
    // comparison.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));

    // The newest records are in the two files, oldest first, numbered on from there.
    driver_.reset();
    system_.reset();
    SetUp();
    ASSERT_TRUE(sys().eventLog().openStore(path, 500));
    const auto loaded = sys().eventLog().records();
    ASSERT_GE(loaded.size(), 2u);
    EXPECT_EQ(loaded.back().sequence, 6u);
    // No gap in the numbers where the older file ends and the newer one begins.
    for (size_t i = 1; i < loaded.size(); i++)
        EXPECT_EQ(loaded[i].sequence, loaded[i - 1].sequence + 1);
    // The first argument is the lowest sequence wanted and the second the most records to return:
    // from 5 there are 5 and 6, and a limit of 1 gives the older. Starting past the newest gives
    // an empty list, not an error.
    EXPECT_EQ(sys().eventLog().records(5, SIZE_MAX).size(), 2u);
    const auto one = sys().eventLog().records(5, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].sequence, 5u);
    EXPECT_EQ(sys().eventLog().records(7, SIZE_MAX).size(), 0u);
    EXPECT_EQ(sys().eventLog().nextSequence(), 7u);
    std::filesystem::remove(path);
    std::filesystem::remove(rotated);
}

TEST_F(ErrorLogTest, AWaiterWakesForANewRecordOrWhenItsStopComes) {
    // A new log numbers from 1, so with no records yet this is the number the next one will get.
    const uint64_t next = sys().eventLog().records().size() + 1;
    EXPECT_FALSE(sys().eventLog().waitFor(next, std::chrono::milliseconds(1)));
    // The record may be written before or after the wait below begins; the wait must succeed
    // either way.
    std::thread writer([this] { IoWriteErrorLogEntry(IoAllocateErrorLogEntry(driver(), 40)); });
    // A guard against a lost wake-up, not a measure of speed.
    EXPECT_TRUE(sys().eventLog().waitFor(next, std::chrono::seconds(60)));
    writer.join();

    std::atomic<bool> stop{false};
    std::thread waker([this, &stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Set before the wake-up, so that a waiter who wakes finds its stop condition already
        // true.
        stop = true;
        sys().eventLog().wakeWaiters();
    });
    const auto started = std::chrono::steady_clock::now();
    // Nobody writes record next + 1, so the stop condition is the one way out before the timeout.
    EXPECT_FALSE(sys().eventLog().waitFor(next + 1, std::chrono::seconds(60),
                                          [&stop] { return stop.load(); }));
    // A timeout would also return false, so the time taken tells the two apart: half the timeout
    // leaves ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
        << "woken, not timed out";
    waker.join();
}

} // namespace
} // namespace kilnar_test
