// The write thread's side of a job: recovery from the recorder's answers and the failures
// that end a job, the write loop's own ends driven on a queue the test lays out, checksum-only
// jobs, the test hang, and aborts while the reader waits for room and the writer writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "recording_fixture.h"

namespace kilnar_test {
namespace {

bool WriteAt(const scsiport::ScsiCommand& command, uint32_t lba) {
    return command.cdb.size() >= 10 && command.cdb[0] == kWrite10 &&
           uint32_t(command.cdb[2] << 24 | command.cdb[3] << 16 | command.cdb[4] << 8 |
                    command.cdb[5]) == lba;
}

struct RecoveryCase {
    const char* name;
    void (*script)(ScriptedTarget& target);
    ULONG recordingStatus;
    size_t writeCommands;
    std::vector<std::string> lines;
    // For a failed job: the status record's SCSI fields and the CDB it keeps.
    ULONG srbStatus = 0;
    UCHAR asc = 0;
    std::vector<uint8_t> failedCdb = {};
    uint32_t resentLba = 0; // for a job that completes: the chunk sent twice
};

const RecoveryCase kRecoveries[] = {
    {"LongWriteInProgressResendsTheSameCdb",
     [](ScriptedTarget& t) {
         t.on([](const auto& c) { return WriteAt(c, 16); }, Reply::checkCondition(2, 0x04, 0x08));
     },
     RECSTAT_COMPLETE,
     10,
     {"Kilnar[0]: WriteThreadProc - ASC = 04,08 on write command - calling PollTestUnitReady\n"},
     0,
     0,
     {},
     16},
    {"PowerOnResetResendsTheSameCdb",
     [](ScriptedTarget& t) {
         t.on([](const auto& c) { return WriteAt(c, 0); }, Reply::checkCondition(6, 0x29, 0x00));
     },
     RECSTAT_COMPLETE,
     10,
     {"Kilnar[0]: WriteThreadProc - ASC = 29,00 on write command - calling PollTestUnitReady\n"}},
    {"MediumErrorEndsTheJobWithTheFailedCdb",
     [](ScriptedTarget& t) {
         t.on([](const auto& c) { return WriteAt(c, 16); }, Reply::checkCondition(3, 0x0C, 0x00));
     },
     RECSTAT_WRITE_ERROR,
     2,
     {"Kilnar[0]: WriteThreadProc - ScsiRequest failed, SrbStatus = 0x4, ScsiStatus = 0x2, ASC "
      "= 0xC, ASCQ = 0x0, terminating\n",
      "Kilnar[0]: Cdb: 2A 00 00 00 00 10 00 00 10 00\n"},
     SRB_STATUS_ERROR,
     0x0C,
     {0x2A, 0, 0, 0, 0, 0x10, 0, 0, 0x10, 0}},
    {"BusResetWhoseTestUnitReadyFailsReportsTheTestUnitReady",
     [](ScriptedTarget& t) {
         t.on([](const auto& c) { return WriteAt(c, 16); },
              Reply::transport(scsiport::TransportFailure::BusReset));
         t.on(kTestUnitReadyOp, Reply::checkCondition(6, 0x29, 0x00));
     },
     RECSTAT_WRITE_ERROR,
     2,
     {"Kilnar[0]: WriteThreadProc - SrbStatus = 0x0e (Bus Reset) on write command - calling "
      "PollTestUnitReady\n",
      "Kilnar[0]: WriteThreadProc - ScsiRequest failed, SrbStatus = 0x4, ScsiStatus = 0x2, ASC "
      "= 0x29, ASCQ = 0x0, terminating\n"},
     SRB_STATUS_ERROR,
     0x29,
     {0x2A, 0, 0, 0, 0, 0x10, 0, 0, 0x10, 0}},
    {"AChunkThatNeverGetsThroughIsGivenUpAfter1000Resends",
     [](ScriptedTarget& t) {
         t.on([](const auto& c) { return WriteAt(c, 0); }, Reply::checkCondition(2, 0x04, 0x08),
              ScriptedTarget::kForever);
     },
     RECSTAT_WRITE_ERROR,
     1001,
     {"Kilnar[0]: WriteThreadProc - Retried write request for block 0 1000 times\n",
      "Kilnar[0]: Cdb: 2A 00 00 00 00 00 00 00 10 00\n"},
     SRB_STATUS_ERROR,
     0x04,
     {0x2A, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}},
};

class WriteRecoveryTest : public RecordingFixture,
                          public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(WriteRecoveryTest, TheRecordersAnswerDecidesTheEnd) {
    const RecoveryCase& c = GetParam();
    c.script(*target_);
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(130 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 130}};
    nt::TraceCapture trace;
    const RECORDING_STATUS end = record(job);
    EXPECT_EQ(end.recordingStatus, c.recordingStatus);
    EXPECT_EQ(target_->count(kWrite10), c.writeCommands);
    for (const auto& line : c.lines)
        EXPECT_TRUE(trace.contains(line)) << line << "\n--- trace:\n" << trace.text();
    if (!c.failedCdb.empty()) {
        EXPECT_EQ(end.srbStatus, c.srbStatus);
        EXPECT_EQ(end.senseData[12], c.asc);
        EXPECT_EQ(std::vector<uint8_t>(end.failedCdb, end.failedCdb + 10), c.failedCdb);
        EXPECT_GE(target_->count(kSyncCache), 1u); // the cache is flushed after a failure
    } else {
        // A re-send repeats the very CDB that failed, and the disc gets the whole track.
        const auto seen = writes();
        const auto resent = std::count_if(seen.begin(), seen.end(), [&](const SeenWrite& w) {
            return w.lba == c.resentLba && w.blocks == 16;
        });
        EXPECT_EQ(resent, 2);
        EXPECT_EQ(written().size(), size_t(130 + 16) * 2048);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, WriteRecoveryTest, ::testing::ValuesIn(kRecoveries),
                         [](const auto& info) { return std::string(info.param.name); });

// The write loop run by hand on a queue the test lays out, for the ends no reader produces.
struct LoopCase {
    const char* name;
    std::vector<Packet> packets; // buffers are filled in from the pool
    ULONG statusBefore;
    BOOLEAN readerAborted;
    BOOLEAN abortRequested;
    ULONG recordingStatus;
    const char* line; // "" for none
    bool refillSet;
};

const LoopCase kLoops[] = {
    {"InvalidActionEndsTheJob",
     {{2, 0, 16, FALSE, nullptr}},
     RECSTAT_IN_PROCESS,
     FALSE,
     FALSE,
     RECSTAT_INVALID_ACTION,
     "Kilnar[0]: WriteThreadProc - invalid action, terminating\n",
     true},
    {"EmptyQueueEndsTheJobAfterItsWait",
     {},
     RECSTAT_IN_PROCESS,
     FALSE,
     FALSE,
     RECSTAT_QUEUE_EMPTY,
     "Kilnar[0]: WriteThreadProc - CirQue empty, terminating\n",
     true},
    {"ReaderFailureKeepsItsStatus",
     {{0, 0, 16, FALSE, nullptr}},
     RECSTAT_READ_FAILED,
     TRUE,
     FALSE,
     RECSTAT_READ_FAILED,
     "Kilnar[0]: WriteThreadProc - WriteParams.bAbort set, terminating\n",
     false},
    {"ReaderAbortOfAJobInProcessAbortsIt",
     {},
     RECSTAT_IN_PROCESS,
     TRUE,
     FALSE,
     RECSTAT_ABORTED,
     "Kilnar[0]: WriteThreadProc - WriteParams.bAbort set, terminating\n",
     false},
    // The first outcome stands: a client's abort after the read side failed changes nothing.
    {"ClientAbortKeepsTheReadSidesFailure",
     {{0, 0, 16, FALSE, nullptr}},
     RECSTAT_READ_FAILED,
     TRUE,
     TRUE,
     RECSTAT_READ_FAILED,
     "",
     true},
};

class WriteLoopTest : public RecordingFixture, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(WriteLoopTest, TheLoopEndsWithItsOwnStatus) {
    const LoopCase& c = GetParam();
    ASSERT_EQ(allocate(16), STATUS_SUCCESS);
    // The threads are idle; the test stands in for the reader.
    auto insert = symbol<BOOLEAN(struct CirQue*, const Packet*)>("CirQueInsertPacket");
    KIRQL irql = KfAcquireSpinLock(&writer_->cirQueLock);
    for (Packet packet : c.packets) {
        packet.buffer = writer_->cacheBuffers[writer_->CirQue.tail];
        EXPECT_TRUE(insert(&writer_->CirQue, &packet));
    }
    KfReleaseSpinLock(&writer_->cirQueLock, irql);
    irql = KfAcquireSpinLock(&writer_->statusLock);
    writer_->statusRecord.recordingStatus = c.statusBefore;
    writer_->statusRecord.bAbortRequest = c.abortRequested;
    KfReleaseSpinLock(&writer_->statusLock, irql);
    writer_->WriteParams.bAbort = c.readerAborted;
    KeClearEvent(&writer_->CirQueRefillEvent);

    nt::TraceCapture trace;
    symbol<void(PDEVICE_OBJECT)>("WriteThreadProc")(fdo_);
    EXPECT_EQ(status().recordingStatus, c.recordingStatus);
    if (*c.line != '\0') {
        EXPECT_TRUE(trace.contains(c.line)) << trace.text();
    }
    EXPECT_EQ(KeReadStateEvent(&writer_->CirQueRefillEvent), c.refillSet ? 1 : 0);
    EXPECT_EQ(writer_->bWriteThreadProcRunning, FALSE);
    EXPECT_EQ(target_->count(kWrite10), 0u);
    EXPECT_EQ(target_->count(kSyncCache), 1u); // every early end flushes the recorder's cache
    writer_->WriteParams.bAbort = FALSE;
    irql = KfAcquireSpinLock(&writer_->statusLock);
    writer_->statusRecord.recordingStatus = RECSTAT_IDLE;
    KfReleaseSpinLock(&writer_->statusLock, irql);
}

INSTANTIATE_TEST_SUITE_P(Ends, WriteLoopTest, ::testing::ValuesIn(kLoops),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingFixture, ChecksumOnlySendsNothingAndSumsEveryDataByte) {
    const std::vector<uint8_t> bytes = SourceBytes(130 * 2048, 99);
    JobFields job;
    job.fileName = source("image.bin", bytes);
    job.tracks = {TrackRecord{1, 2048, 0, 0, 130}};
    job.bChecksumOnly = 1;
    const RECORDING_STATUS end = record(job);
    EXPECT_EQ(end.recordingStatus, RECSTAT_COMPLETE);
    const uint32_t sum = std::accumulate(bytes.begin(), bytes.end(), uint32_t(0));
    EXPECT_EQ(end.queueCapacity, sum);
    EXPECT_EQ(target_->count(kWrite10), 0u);
    EXPECT_EQ(target_->count(kSyncCache), 0u);
}

TEST_F(RecordingFixture, TestHangHoldsTheWriterUntilTheClientAborts) {
    // 102 packets: the hang comes after the 100th.
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(102 * 64 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 102 * 64}};
    job.bChecksumOnly = 1;
    job.jobOptions = JOB_FLAG_TEST_HANG;
    nt::TraceCapture trace;
    ASSERT_EQ(allocate(16), STATUS_SUCCESS);
    ASSERT_EQ(startJob(job), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] {
        return trace.count("Kilnar[0]: WriteThreadProc - test hang in WriteThread\n") >= 2;
    }));
    // The 100th packet is counted once the hang is over.
    const RECORDING_STATUS held = status();
    EXPECT_EQ(held.recordingStatus, RECSTAT_IN_PROCESS);
    EXPECT_EQ(held.blocksWritten, 99u * 64);
    (void)status(true);
    const RECORDING_STATUS end = awaitEnd();
    EXPECT_EQ(end.recordingStatus, RECSTAT_ABORTED);
    EXPECT_EQ(end.blocksWritten, 100u * 64);
}

TEST_F(RecordingFixture, AbortWhileTheReaderWaitsForRoomAndTheWriterWrites) {
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(40 * 64 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 40 * 64}};
    target_->hold(kWrite10);
    nt::TraceCapture trace;
    ASSERT_EQ(allocate(16), STATUS_SUCCESS);
    ASSERT_EQ(startJob(job), STATUS_SUCCESS);
    // The writer is inside its first WRITE; the reader has filled the queue and waits.
    ASSERT_TRUE(target_->waitHeld(kWrite10));
    auto isFull = symbol<BOOLEAN(const struct CirQue*)>("CirQueIsFull");
    ASSERT_TRUE(WaitFor([&] {
        KIRQL irql = KfAcquireSpinLock(&writer_->cirQueLock);
        const BOOLEAN full = isFull(&writer_->CirQue);
        KfReleaseSpinLock(&writer_->cirQueLock, irql);
        return full;
    }));
    (void)status(true);
    ASSERT_TRUE(WaitFor([&] {
        return trace.contains("Kilnar[0]: ReadTrack - recordingStatus != RECSTAT_IN_PROCESS or "
                              "abort flag set, aborting\n");
    })) << trace.text();
    EXPECT_EQ(status().recordingStatus, RECSTAT_IN_PROCESS); // the writer is still writing
    target_->open(kWrite10);
    const RECORDING_STATUS end = awaitEnd();
    EXPECT_EQ(end.recordingStatus, RECSTAT_ABORTED);
    // The packet in hand is finished; none after it is started.
    EXPECT_EQ(target_->count(kWrite10), 4u);
    EXPECT_TRUE(trace.contains(
        "Kilnar[0]: ReadThread - ReadTrack failed, setting bAbort for WriteThread\n"));
}

// The reader signals a packet after it has inserted it, so its signal can come after the writer
// has already written that packet and begun to wait for the next: a wake that finds the queue
// empty is such a late signal, and the writer waits on.
TEST_F(RecordingFixture, ALateSignalOfAPacketAlreadyWrittenIsNoQueueFailure) {
    // 17 packets in 16 buffers: the first fill pass fills the queue and starts the writer; the
    // read of the 17th waits until the test has sent the late signal.
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(17 * 64 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 17 * 64}};
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    sys().setFileReadHook([&](std::string_view, uint64_t offset, ULONG) {
        if (offset < 16 * 64 * 2048)
            return STATUS_SUCCESS;
        std::unique_lock lock(gate);
        opened.wait(lock, [&] { return open; });
        return STATUS_SUCCESS;
    });
    // The writer's data wait (30 s) lasts 3 s here: far past the test's pauses, on any machine.
    sys().setTimeScale(0.1);
    ASSERT_EQ(allocate(16), STATUS_SUCCESS);
    ASSERT_EQ(startJob(job), STATUS_SUCCESS);
    auto numPackets = symbol<ULONG(const struct CirQue*)>("CirQueNumPackets");
    const bool drained = WaitFor([&] {
        KIRQL irql = KfAcquireSpinLock(&writer_->cirQueLock);
        const ULONG queued = numPackets(&writer_->CirQue);
        KfReleaseSpinLock(&writer_->cirQueLock, irql);
        return target_->count(kWrite10) == 16 * 4 && queued == 0;
    });
    EXPECT_TRUE(drained) << "the writer did not write the queue out";
    // The writer has taken the 16th packet off the queue; it now waits for the 17th.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeSetEvent(&writer_->CirQueDataEvent, IO_NO_INCREMENT, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status().recordingStatus, RECSTAT_IN_PROCESS);
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    const RECORDING_STATUS end = awaitEnd();
    sys().setFileReadHook(nullptr); // it refers to this test's gate
    sys().setTimeScale(kTestTimeScale);
    EXPECT_EQ(end.recordingStatus, RECSTAT_COMPLETE);
    EXPECT_EQ(target_->count(kWrite10), 17u * 4);
}

} // namespace
} // namespace kilnar_test
