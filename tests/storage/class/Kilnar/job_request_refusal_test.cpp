// Job requests that are refused: each refusal with its status and its one trace line, and a
// device that is busy with a job, or with the end of one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recorder_job_fixture.h"

namespace kilnar_test {
namespace {

struct RefusalCase {
    const char* name;
    const JobKind* kind;
    void (*change)(JobFields&); // what is wrong with the request
    ULONG inputLength;          // 0: the whole record
    ULONG poolSize;             // 0: no pool
    NTSTATUS status;
    const char* line;
};

void Nothing(JobFields&) {}
void NoTracks(JobFields& job) {
    job.numTracks = 0;
}
void TwoTracks(JobFields& job) {
    job.numTracks = 2;
    job.tracks.push_back(TrackRecord{1, 2048, 300, 600, 300});
}
void TooManyTracks(JobFields& job) {
    job.numTracks = 101;
}
void HugeBlocks(JobFields& job) {
    job.tracks[0].blockSize = 2449;
}
void SecondTrackWithoutBlockSize(JobFields& job) {
    TwoTracks(job);
    job.tracks[1].blockSize = 0;
}
void HugePregapBlocks(JobFields& job) {
    job.pregapBlocks = 150;
    job.pregapBlockSize = 2449;
}
void PregapWithoutBlockSize(JobFields& job) {
    job.pregapBlocks = 150;
}
void LastTrackWithoutBlocks(JobFields& job) {
    TwoTracks(job);
    job.tracks[1].nBlocks = 0;
}
void EmptyName(JobFields& job) {
    job.fileName = "";
}
void UnterminatedName(JobFields& job) {
    job.terminated = false;
}

const RefusalCase kRefusals[] = {
    {"RecordDiscShort", &kRecordDisc, Nothing, 2075, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDisc - InputBufferLength too short, is 2075, should be 2076 "
     "bytes\n"},
    {"RecordDiscExShort", &kRecordDiscEx, Nothing, 323, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx - InputBufferLength too short, is 323, should be 324 "
     "bytes\n"},
    {"RecordDiscEx2Short", &kRecordDiscEx2, Nothing, 2335, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx2 - InputBufferLength too short, is 2335, should be 2336 "
     "bytes\n"},
    {"RecordDiscNoPool", &kRecordDisc, Nothing, 0, 0, STATUS_MEMORY_NOT_ALLOCATED,
     "Kilnar[0]: CdRecorderRecordDisc - Not enough cache buffers allocated - 0 allocated\n"},
    {"RecordDiscExNoPool", &kRecordDiscEx, Nothing, 0, 0, STATUS_MEMORY_NOT_ALLOCATED,
     "Kilnar[0]: CdRecorderRecordDiscEx - Not enough cache buffers allocated - 0 allocated\n"},
    {"RecordDiscEx2SmallPool", &kRecordDiscEx2, Nothing, 0, 15, STATUS_MEMORY_NOT_ALLOCATED,
     "Kilnar[0]: CdRecorderRecordDiscEx2 - Not enough cache buffers allocated - 15 allocated\n"},
    // Length comes before the pool.
    {"ShortWithoutPool", &kRecordDiscEx, Nothing, 4, 0, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx - InputBufferLength too short, is 4, should be 324 "
     "bytes\n"},
    {"NoTracks", &kRecordDisc, NoTracks, 0, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDisc - numTracks = 0, must be 1 to 100\n"},
    {"TooManyTracks", &kRecordDiscEx2, TooManyTracks, 0, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx2 - numTracks = 101, must be 1 to 100\n"},
    {"OneTrackRequestWithTwo", &kRecordDiscEx, TwoTracks, 0, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx - numTracks = 2, must be 1\n"},
    {"BlocksBeyondABuffer", &kRecordDisc, HugeBlocks, 0, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDisc - tracks[0].blockSize = 2449, must be 1 to 2448\n"},
    {"UsedTrackWithoutBlockSize", &kRecordDiscEx2, SecondTrackWithoutBlockSize, 0, 16,
     STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx2 - tracks[1].blockSize = 0, must be 1 to 2448\n"},
    {"PregapBlocksBeyondABuffer", &kRecordDiscEx, HugePregapBlocks, 0, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx - pregapBlockSize = 2449, must be at most 2448\n"},
    {"PregapWithoutBlockSize", &kRecordDisc, PregapWithoutBlockSize, 0, 16,
     STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDisc - pregapBlockSize = 0 with pregapBlocks = 150\n"},
    // Nothing would ever be the job's last packet.
    {"LastTrackWithoutBlocks", &kRecordDiscEx2, LastTrackWithoutBlocks, 0, 16,
     STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx2 - tracks[1].nBlocks = 0, the last track must hold "
     "blocks\n"},
    {"EmptyName", &kRecordDiscEx2, EmptyName, 0, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx2 - fileName is empty\n"},
    {"ShortNameUnterminated", &kRecordDisc, UnterminatedName, 0, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDisc - fileName is not terminated within 32 bytes\n"},
    {"LongNameUnterminated", &kRecordDiscEx, UnterminatedName, 0, 16, STATUS_INVALID_PARAMETER,
     "Kilnar[0]: CdRecorderRecordDiscEx - fileName is not terminated within 260 bytes\n"},
};

class JobRefusalTest : public RecorderJobFixture,
                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(JobRefusalTest, NothingIsStoredAndOneLineTellsWhy) {
    const RefusalCase& c = GetParam();
    if (c.poolSize == 15) {
        // The pool cannot be asked for fewer than 16: memory runs out at the sixteenth.
        sys().addFault({KILNAR_CACHE_TAG, 15, 1});
        ASSERT_EQ(allocate(16).status, STATUS_SUCCESS);
        ASSERT_EQ(writer_->numCacheBuffers, 15u);
    } else if (c.poolSize != 0) {
        ASSERT_EQ(allocate(c.poolSize).status, STATUS_SUCCESS);
    }
    JobFields job;
    c.change(job);

    nt::TraceCapture trace;
    EXPECT_EQ(startJob(*c.kind, job, c.inputLength), c.status);
    EXPECT_EQ(trace.text(), std::string(c.line));
    EXPECT_EQ(writer_->statusRecord.recordingStatus, RECSTAT_IDLE);
    EXPECT_EQ(writer_->ReadParams.fileName[0], '\0');
    EXPECT_EQ(writer_->ReadParams.numTracks, 0u);
    EXPECT_EQ(KeReadStateEvent(&writer_->ReadStartEvent), 0);
    EXPECT_EQ(capturedTokens(), 0u);
    EXPECT_FALSE(symbol<BOOLEAN(PWRITER_EXTENSION)>("JobRunning")(writer_));
}

INSTANTIATE_TEST_SUITE_P(Requests, JobRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

class JobBusyTest : public RecorderJobFixture {
protected:
    void SetUp() override {
        RecorderJobFixture::SetUp();
        ASSERT_EQ(allocate(16).status, STATUS_SUCCESS);
        first_.fileName = "\\??\\D:\\first.bin";
        ASSERT_EQ(startJob(kRecordDiscEx2, first_), STATUS_SUCCESS);
        awaitReaderParked(); // the reader holds the job inside its first read
    }
    // The first job's record, untouched.
    void expectFirstJob() {
        EXPECT_STREQ(writer_->ReadParams.fileName, "\\??\\D:\\first.bin");
        EXPECT_EQ(writer_->ReadParams.tracks[0].nBlocks, 300u);
        EXPECT_EQ(capturedTokens(), 1u);
    }
    JobFields first_;
};

TEST_F(JobBusyTest, ASecondJobWhileOneIsInProcessIsBusyAndSilent) {
    JobFields second;
    second.fileName = "\\??\\D:\\second.bin";
    second.tracks[0].nBlocks = 5;
    JobFields invalid = second;
    invalid.numTracks = 0; // busy is told before what is wrong with the request

    nt::TraceCapture trace;
    for (const JobKind* kind : {&kRecordDisc, &kRecordDiscEx, &kRecordDiscEx2}) {
        EXPECT_EQ(startJob(*kind, second), STATUS_DEVICE_BUSY) << kind->handler;
        EXPECT_EQ(startJob(*kind, invalid), STATUS_DEVICE_BUSY) << kind->handler;
    }
    EXPECT_EQ(trace.text(), "");
    expectFirstJob();
    EXPECT_EQ(writer_->statusRecord.recordingStatus, RECSTAT_IN_PROCESS);
    finishJob();
}

TEST_F(JobBusyTest, AJobWhoseThreadsDoNotFinishInTimeIsBusy) {
    // The job has its final status, but its reader never goes idle.
    setRecordingStatus(RECSTAT_COMPLETE);
    JobFields second;
    second.fileName = "\\??\\D:\\second.bin";
    nt::TraceCapture trace;
    EXPECT_EQ(startJob(kRecordDiscEx, second), STATUS_DEVICE_BUSY);
    EXPECT_EQ(trace.text(),
              std::string("Kilnar[0]: CdRecorderRecordDiscEx - previous job's threads "
                          "still running\n"));
    expectFirstJob();
    finishJob();
}

TEST_F(JobBusyTest, TheDeviceStaysUntilTheJobsThreadsAreDone) {
    setRecordingStatus(RECSTAT_COMPLETE);
    nt::TraceCapture trace;
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::QueryRemove), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice response: busy recording\n"));
    finishJob();
}

TEST_F(JobBusyTest, ANewJobWaitsForTheThreadsOfTheLastToFinish) {
    setRecordingStatus(RECSTAT_COMPLETE);
    // Slow the platform clock far down: the request's wait can only end by the reader's end.
    sys().setTimeScale(1000.0);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread second([&] {
        JobFields job;
        job.fileName = "\\??\\D:\\second.bin";
        result = startJob(kRecordDiscEx2, job);
    });
    // The request is inside its wait for the job's sides.
    ASSERT_TRUE(WaitUntil([&] {
        return std::atomic_ref<LONG>(writer_->JobIdleEvent.Waiters).load() == 1;
    })) << "the request never waited";
    EXPECT_EQ(result.load(), STATUS_PENDING);
    expectFirstJob();

    // The reader of the first job ends it, releases its client and goes idle.
    awaitReaderParked();
    gate_.release();
    second.join();
    sys().setTimeScale(kTestTimeScale);

    EXPECT_EQ(result.load(), STATUS_SUCCESS);
    EXPECT_STREQ(writer_->ReadParams.fileName, "\\??\\D:\\second.bin");
    EXPECT_EQ(writer_->statusRecord.recordingStatus, RECSTAT_IN_PROCESS);
    finishJob();
}

TEST_F(JobBusyTest, AfterAnyFinalStatusTheNextJobIsAccepted) {
    for (ULONG finalStatus : {RECSTAT_COMPLETE, RECSTAT_WRITE_ERROR, RECSTAT_OPEN_FAILED,
                              RECSTAT_READ_FAILED, RECSTAT_QUEUE_EMPTY, RECSTAT_REFILL_TIMEOUT,
                              RECSTAT_INVALID_ACTION, RECSTAT_QUEUE_FAILED, RECSTAT_ABORTED}) {
        // The job leaves its marks in the status record.
        (void)status(true);
        KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
        writer_->statusRecord.bReaderActive = TRUE;
        writer_->statusRecord.queueLevel = 7;
        KfReleaseSpinLock(&writer_->statusLock, irql);
        finishJob(finalStatus);

        JobFields next;
        next.blocksWritten = finalStatus;
        ASSERT_EQ(startJob(kRecordDisc, next), STATUS_SUCCESS) << "after " << finalStatus;
        RECORDING_STATUS record = status();
        EXPECT_EQ(record.recordingStatus, RECSTAT_IN_PROCESS);
        EXPECT_EQ(record.bAbortRequest, 0);
        EXPECT_EQ(record.queueLevel, 0u);
        EXPECT_EQ(record.blocksWritten, finalStatus);
    }
    finishJob();
}

TEST_F(RecorderJobFixture, ACacheDriveRunsNoJobs) {
    plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));
    std::unique_ptr<nt::DeviceHandle> cache;
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru1", cache), STATUS_SUCCESS);
    auto bytes = BuildJob(kRecordDiscEx2, {});
    nt::TraceCapture trace;
    auto result = cache->control(IOCTL_CDRECORDER_RECORD_DISC_EX2, bytes.data(),
                                 ULONG(bytes.size()), nullptr, 0);
    EXPECT_EQ(result.status, STATUS_MEMORY_NOT_ALLOCATED);
    EXPECT_EQ(trace.text(),
              "Kilnar[1]: CdRecorderRecordDiscEx2 - Not enough cache buffers allocated - 0 "
              "allocated\n");
    EXPECT_EQ(cache->close(), STATUS_SUCCESS);
}

} // namespace
} // namespace kilnar_test
