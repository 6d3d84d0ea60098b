// The disc in a store file: a restart finds the same blocks and state; blanking and a new
// medium reset it; a record cut short by a crash is dropped, and a recorder killed in the
// middle of a recording leaves every flushed block and nothing half-written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "recorder_session.h"
#include "stored_disc_fixture.h"

namespace targets_test {
namespace {

using targets::DiscStatus;
using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;

class DiscStoreTest : public StoredDiscFixture {};

TEST_F(DiscStoreTest, ReopeningFindsTheSameDisc) {
    {
        EmulatedRecorder r(config(MediumKind::DvdMinusR));
        TakePowerOnAttention(r);
        ASSERT_TRUE(Out(r, Write10(0, 16), Pattern(0, 16, 2048)).good());
        ASSERT_TRUE(Execute(r, {0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}).good());
        ASSERT_TRUE(Out(r, Write10(16, 3), Pattern(16, 3, 2048)).good());
    }
    // The stored disc wins over the configured medium.
    EmulatedRecorder r(config(MediumKind::CdR));
    TakePowerOnAttention(r);
    const auto state = r.state();
    EXPECT_EQ(state.medium, MediumKind::DvdMinusR);
    EXPECT_EQ(state.discStatus, DiscStatus::Appendable);
    EXPECT_EQ(state.nextWritable, 19);
    EXPECT_EQ(state.trackCount, 2u);
    EXPECT_EQ(In(r, Read10(0, 19), 19 * 2048).data, Pattern(0, 19, 2048));
    ASSERT_TRUE(Out(r, Write10(19, 1), Pattern(19, 1, 2048)).good());
    ASSERT_TRUE(Execute(r, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}).good());

    EmulatedRecorder again(config());
    TakePowerOnAttention(again);
    EXPECT_EQ(again.state().discStatus, DiscStatus::Closed);
    EXPECT_EQ(In(again, Read10(0, 20), 20 * 2048).data, Pattern(0, 20, 2048));
}

TEST_F(DiscStoreTest, RecordCutShortIsDropped) {
    {
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        ASSERT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
        ASSERT_TRUE(Out(r, Write10(-148, 2), Pattern(-148, 2, 2048)).good());
    }
    const auto path = dir_ / "disc.kdisc";
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
    EmulatedRecorder r(config());
    TakePowerOnAttention(r);
    EXPECT_EQ(r.state().nextWritable, -148);
    EXPECT_TRUE(Out(r, Write10(-148, 1), Pattern(-148, 1, 2048)).good());
    EmulatedRecorder again(config());
    TakePowerOnAttention(again);
    EXPECT_EQ(again.state().nextWritable, -147);
}

// A store holds only what its recorder wrote; a record it could not have written (a damaged or
// forged store) ends the disc there, as a record cut short does, instead of becoming blocks
// that contradict the disc or reads outside the blocks.
TEST_F(DiscStoreTest, RecordTheRecorderCouldNotHaveWrittenEndsTheStore) {
    struct Case {
        const char* what;
        int64_t lba;
        uint32_t count;
        uint32_t blockSize;
    };
    const Case cases[] = {
        {"block size no write parameters page sets", -148, 1, 16},
        {"not at the next writable address", -100, 1, 2048},
        {"over blocks already recorded", -150, 1, 2048},
        {"past the end of the medium", -148, 360'000, 2048},
        {"at the end of the address range", INT64_MAX, 1, 2048},
        {"at the start of the address range", INT64_MIN, 1, 2048},
        {"no blocks", -148, 0, 2048},
    };
    const auto path = dir_ / "disc.kdisc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            EmulatedRecorder r(config());
            TakePowerOnAttention(r);
            r.blank();
            ASSERT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
        }
        {
            // A write record (type, address, count, block size in host order) and the blocks.
            std::fstream store(path, std::ios::binary | std::ios::in | std::ios::out);
            store.seekp(0, std::ios::end);
            store.put('W');
            store.write(reinterpret_cast<const char*>(&c.lba), sizeof c.lba);
            store.write(reinterpret_cast<const char*>(&c.count), sizeof c.count);
            store.write(reinterpret_cast<const char*>(&c.blockSize), sizeof c.blockSize);
            // Whole, so that only the record's fields are at fault (sparse where it is long).
            const uint64_t bytes = uint64_t(c.count) * c.blockSize;
            if (bytes) {
                store.seekp(std::streamoff(bytes - 1), std::ios::cur);
                store.put('x');
            }
        }
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        EXPECT_EQ(r.state().nextWritable, -148);
        EXPECT_EQ(r.state().trackCount, 1u);
        EXPECT_EQ(In(r, Read10(-150, 2), 2 * 2048).data, Pattern(-150, 2, 2048));
        EXPECT_TRUE(Out(r, Write10(-148, 1), Pattern(-148, 1, 2048)).good());
        EmulatedRecorder again(config());
        TakePowerOnAttention(again);
        EXPECT_EQ(again.state().nextWritable, -147);
        EXPECT_EQ(In(again, Read10(-150, 3), 3 * 2048).data, Pattern(-150, 3, 2048));
    }
}

TEST_F(DiscStoreTest, BlankAndNewMediumResetTheStore) {
    {
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        ASSERT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
        r.blank();
        EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
    }
    {
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
        ASSERT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
        r.insertMedium(MediumKind::DvdPlusR);
    }
    EmulatedRecorder r(config());
    TakePowerOnAttention(r);
    EXPECT_EQ(r.state().medium, MediumKind::DvdPlusR);
    EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
}

// A child process records 16-block WRITEs and flushes after every eighth, telling the parent
// through a pipe how far each flush reached; the parent kills it with SIGKILL at a random
// moment. The store then opens with every flushed block, and whatever else it holds is whole
// blocks of the recording, in order, without a hole.
TEST_F(DiscStoreTest, AKilledRecorderLeavesEveryFlushedBlockAndNothingHalfWritten) {
    const uint32_t seed = std::random_device{}();
    std::mt19937 rng(seed);
    for (int round = 0; round < 5; round++) {
        std::filesystem::remove(dir_ / "disc.kdisc");
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeEnds[0]);
            EmulatedRecorder r(config(MediumKind::DvdPlusR));
            TakePowerOnAttention(r);
            for (int64_t lba = 0;; lba += 16) {
                if (!Out(r, Write10(lba, 16), Pattern(lba, 16, 2048)).good())
                    ::_exit(2);
                if ((lba / 16) % 8 == 7) {
                    if (!Execute(r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good())
                        ::_exit(3);
                    const int64_t flushedEnd = lba + 16;
                    if (::write(pipeEnds[1], &flushedEnd, sizeof(flushedEnd)) != sizeof(flushedEnd))
                        ::_exit(4);
                }
            }
        }
        ::close(pipeEnds[1]);
        const int flushesBeforeKill = int(1 + rng() % 12);
        int64_t flushedEnd = 0;
        for (int i = 0; i < flushesBeforeKill; i++)
            ASSERT_EQ(::read(pipeEnds[0], &flushedEnd, sizeof(flushedEnd)),
                      ssize_t(sizeof(flushedEnd)));
        // A little more recording, then the kill lands wherever the child is.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(pipeEnds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the recording child ended on its own: " << status;

        EmulatedRecorder reopened(config(MediumKind::DvdPlusR));
        TakePowerOnAttention(reopened);
        const int64_t end = reopened.state().nextWritable;
        ASSERT_GE(end, flushedEnd) << "seed " << seed << ", round " << round;
        for (int64_t lba = 0; lba < end; lba++) {
            const auto block = reopened.recordedBlock(lba);
            ASSERT_TRUE(block) << "no block " << lba << " (seed " << seed << ")";
            ASSERT_TRUE(block->bytes == Pattern(lba, 1, 2048))
                << "block " << lba << " is not what was written (seed " << seed << ")";
        }
        EXPECT_FALSE(reopened.recordedBlock(end));
    }
}

TEST_F(DiscStoreTest, UnusableStoreIsAnError) {
    RecorderConfig c;
    c.storePath = dir_ / "missing" / "disc.kdisc";
    EXPECT_THROW(EmulatedRecorder{c}, std::system_error);
}

TEST_F(DiscStoreTest, NotAJournalStartsBlank) {
    std::ofstream(dir_ / "disc.kdisc") << "something else entirely";
    EmulatedRecorder r(config());
    TakePowerOnAttention(r);
    EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
    EXPECT_TRUE(Out(r, Write10(-150, 1), Pattern(-150, 1, 2048)).good());
}

} // namespace
} // namespace targets_test
