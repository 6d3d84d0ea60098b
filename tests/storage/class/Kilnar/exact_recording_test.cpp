// Jobs that once wrote other bytes than their source and still reported complete, stalled, or
// waited on a drive they do not read: each case here records through both threads and looks
// at what the recorder received.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "recording_fixture.h"

namespace kilnar_test {
namespace {

class ExactRecordingTest : public RecordingFixture {
protected:
    void SetUp() override {
        RecordingFixture::SetUp();
        // These jobs must end complete: waits long enough that a loaded machine does not run
        // the writer into its data wait (30 s of device time, 600 ms here).
        sys().setTimeScale(0.02);
    }
    // A job whose data fill every cache buffer with bytes other than zeros, so that a later
    // job that sends more than it filled would show them.
    void dirtyEveryBuffer(ULONG buffers) {
        JobFields dirty;
        dirty.fileName = source("dirty.bin", std::vector<uint8_t>(buffers * 64 * 2448, 0xA5));
        dirty.tracks = {TrackRecord{1, 2448, 0, 0, buffers * 64}};
        ASSERT_EQ(record(dirty, buffers).recordingStatus, RECSTAT_COMPLETE);
        firstCommand_ = target_->commands().size();
    }
    // The WRITEs since the buffers were dirtied.
    std::vector<SeenWrite> laterWrites() const {
        std::vector<SeenWrite> seen = writes();
        size_t earlier = 0;
        const auto commands = target_->commands();
        for (size_t i = 0; i < firstCommand_ && i < commands.size(); i++)
            earlier += commands[i].opcode() == kWrite10 ? 1 : 0;
        seen.erase(seen.begin(), seen.begin() + long(earlier));
        return seen;
    }
    size_t firstCommand_ = 0;
};

// The pre-gap is written in blocks of its own size, filled with zeros: none of the bytes a
// previous job left in the buffers reaches the disc.
TEST_F(ExactRecordingTest, APregapOfAnotherSizeThanTheFirstTrackIsWrittenAsZerosOfItsOwnSize) {
    ASSERT_NO_FATAL_FAILURE(dirtyEveryBuffer(16));
    const std::vector<uint8_t> track = SourceBytes(10 * 2352);
    JobFields job;
    job.fileName = source("image.bin", track);
    job.pregapStartBlock = uint32_t(-150);
    job.pregapBlocks = 150;
    job.pregapBlockSize = 2048;
    job.tracks = {TrackRecord{1, 2352, 0, 0, 10}};
    ASSERT_EQ(record(job).recordingStatus, RECSTAT_COMPLETE);

    std::vector<uint8_t> pregap;
    std::vector<uint8_t> data;
    for (const SeenWrite& w : laterWrites()) {
        const bool inPregap = int32_t(w.lba) < 0;
        ASSERT_EQ(w.data.size(), size_t(w.blocks) * (inPregap ? 2048 : 2352))
            << "at " << int32_t(w.lba);
        (inPregap ? pregap : data)
            .insert((inPregap ? pregap : data).end(), w.data.begin(), w.data.end());
    }
    EXPECT_EQ(pregap, std::vector<uint8_t>(150 * 2048, 0));
    EXPECT_EQ(data, track);
}

// Tracks of one data type and two block sizes: the second track's WRITEs carry whole blocks of
// its own size.
TEST_F(ExactRecordingTest, ABlockSizeChangeWithinOneDataTypeReachesTheWriter) {
    const std::vector<uint8_t> first = SourceBytes(70 * 2048, 3);
    const std::vector<uint8_t> second = SourceBytes(70 * 2352, 4);
    std::vector<uint8_t> file = first;
    file.insert(file.end(), second.begin(), second.end());
    JobFields job;
    job.fileName = source("image.bin", file);
    job.numTracks = 2;
    job.tracks = {TrackRecord{1, 2048, 0, 0, 70},
                  TrackRecord{1, 2352, 70, uint32_t(first.size() / 512), 70}};
    ASSERT_EQ(record(job).recordingStatus, RECSTAT_COMPLETE);
    for (const SeenWrite& w : writes())
        EXPECT_EQ(w.data.size(), size_t(w.blocks) * (w.lba < 70 ? 2048 : 2352)) << "at " << w.lba;
    EXPECT_EQ(written(), file);
}

struct RefillCase {
    const char* name;
    ULONG buffers;
    uint32_t refillPercent;
    uint32_t blocks;
};

void PrintTo(const RefillCase& c, std::ostream* os) {
    *os << c.name;
}

// Every low-water mark the request takes completes a job longer than the queue, and a job that
// fills the queue exactly ends complete at once, its status never replaced by the reader's wait
// for room it no longer needs.
const RefillCase kRefills[] = {
    {"TenPercentOfSixteenIsOneBuffer", 16, 10, 160 * 64},
    {"TwelvePercentOfSixteen", 16, 12, 160 * 64},
    {"TenPercentOfNineteen", 19, 10, 100 * 64},
    {"NinetyNinePercentOfNinetySix", 96, 99, 200 * 64},
    {"AJobThatFillsTheQueueExactly", 16, 50, 16 * 64},
    {"AJobThatFillsTheQueueExactlyWithAShortLastPacket", 16, 50, 15 * 64 + 1},
};

class LowWaterMarkTest : public ExactRecordingTest,
                         public ::testing::WithParamInterface<RefillCase> {};

TEST_P(LowWaterMarkTest, TheJobCompletesAndStaysComplete) {
    const RefillCase& c = GetParam();
    const std::vector<uint8_t> bytes = SourceBytes(size_t(c.blocks) * 2048);
    JobFields job;
    job.fileName = source("image.bin", bytes);
    job.tracks = {TrackRecord{1, 2048, 0, 0, c.blocks}};
    job.refillPercent = c.refillPercent;
    nt::TraceCapture trace;
    EXPECT_EQ(record(job, c.buffers).recordingStatus, RECSTAT_COMPLETE);
    EXPECT_EQ(written(), bytes);
    EXPECT_FALSE(trace.contains("timeout waiting for CirQueRefillEvent")) << trace.text();
}

INSTANTIATE_TEST_SUITE_P(Marks, LowWaterMarkTest, ::testing::ValuesIn(kRefills),
                         [](const auto& info) { return std::string(info.param.name); });

// A pre-gap that takes every slot of the queue, followed by a track of another block size:
// the writer must start before the size change can be queued.
TEST_F(ExactRecordingTest, APregapThatFillsTheQueueStillLetsASizeChangeThrough) {
    const std::vector<uint8_t> track = SourceBytes(100 * 2352, 6);
    JobFields job;
    job.fileName = source("image.bin", track);
    job.pregapStartBlock = uint32_t(-1024);
    job.pregapBlocks = 16 * 64;
    job.pregapBlockSize = 2048;
    job.tracks = {TrackRecord{1, 2352, 0, 0, 100}};
    ASSERT_EQ(record(job, 16).recordingStatus, RECSTAT_COMPLETE);
    const std::vector<uint8_t> all = written();
    ASSERT_EQ(all.size(), 1024 * 2048 + track.size());
    EXPECT_TRUE(std::equal(track.begin(), track.end(), all.begin() + 1024 * 2048));
}

struct ShortSourceCase {
    const char* name;
    size_t sourceBytes; // of a track of 200 blocks of 2048 bytes
};

void PrintTo(const ShortSourceCase& c, std::ostream* os) {
    *os << c.name;
}

// A source that ends inside its track has no bytes for the rest: the job fails, whether the
// end falls inside a packet's read or before one, and the disc holds at most whole packets of
// the source from before it.
const ShortSourceCase kShortSources[] = {
    {"EndsInsideAPacket", 100 * 2048 + 5},
    {"EndsAtAPacketsStart", 128 * 2048},
    {"EndsInsideTheLastBlock", 200 * 2048 - 1},
};

class ShortSourceTest : public ExactRecordingTest,
                        public ::testing::WithParamInterface<ShortSourceCase> {};

TEST_P(ShortSourceTest, TheJobFailsInsteadOfRecordingZeros) {
    const ShortSourceCase& c = GetParam();
    const std::vector<uint8_t> bytes = SourceBytes(c.sourceBytes);
    JobFields job;
    job.fileName = source("image.bin", bytes);
    job.tracks = {TrackRecord{1, 2048, 0, 0, 200}};
    nt::TraceCapture trace;
    EXPECT_EQ(record(job).recordingStatus, RECSTAT_READ_FAILED);
    const std::vector<uint8_t> all = written();
    EXPECT_EQ(all.size() % (64 * 2048), 0u);
    ASSERT_LT(all.size(), bytes.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), bytes.begin()));
    EXPECT_TRUE(trace.contains("source ends inside the track") ||
                trace.contains("ZwReadFile failed"))
        << trace.text();
}

INSTANTIATE_TEST_SUITE_P(Sources, ShortSourceTest, ::testing::ValuesIn(kShortSources),
                         [](const auto& info) { return std::string(info.param.name); });

// A job ends with its data flushed to the disc: the recorder's cache flush comes after the last
// WRITE, and a flush that fails fails the job.
TEST_F(ExactRecordingTest, AJobThatWroteFlushesTheRecorderAndFailsWhenTheFlushDoes) {
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(100 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 100}};
    ASSERT_EQ(record(job).recordingStatus, RECSTAT_COMPLETE);
    const auto commands = target_->commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().opcode(), kSyncCache);

    target_->on(kSyncCache, Reply::checkCondition(0x03, 0x0C, 0x00));
    const RECORDING_STATUS failed = record(job);
    EXPECT_EQ(failed.recordingStatus, RECSTAT_WRITE_ERROR);
    EXPECT_EQ(failed.failedCdb[0], kSyncCache);
    EXPECT_EQ(failed.senseData[12], 0x0C);
}

// A medium error on a WRITE is the job's failure, reported with the WRITE's own sense, however
// the pass-through commands of another client end meanwhile (here: every one with a bus reset,
// which the writer would otherwise take for its own and retry).
TEST_F(ExactRecordingTest, AFailedWriteIsJudgedByItsOwnOutcomeWhilePassThroughsRun) {
    constexpr uint8_t kInquiry = 0x12;
    target_->on(kInquiry, Reply::transport(scsiport::TransportFailure::BusReset),
                ScriptedTarget::kForever);
    std::atomic<bool> stop{false};
    std::thread passThrough([&] {
        while (!stop) {
            SCSI_OPERATION_REQUEST request{};
            request.cdbLength = 6;
            request.cdb[0] = kInquiry;
            (void)control(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, &request, sizeof(request), &request,
                          sizeof(request));
        }
    });
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(40 * 64 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 40 * 64}};
    for (int round = 0; round < 10 && !HasFailure(); round++) {
        // The WRITE after a few that went through, in every round at another place.
        std::atomic<int> writesSeen{0};
        const int failing = 5 + round;
        target_->on(
            [&, failing](const scsiport::ScsiCommand& c) {
                return !c.cdb.empty() && c.cdb[0] == kWrite10 && ++writesSeen == failing;
            },
            Reply::checkCondition(0x03, 0x0C, 0x00));
        const RECORDING_STATUS end = record(job);
        EXPECT_EQ(end.recordingStatus, RECSTAT_WRITE_ERROR) << "round " << round;
        EXPECT_EQ(end.failedCdb[0], kWrite10) << "round " << round;
    }
    stop = true;
    passThrough.join();
}

} // namespace
} // namespace kilnar_test
