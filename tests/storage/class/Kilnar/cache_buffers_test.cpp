// The cache buffer pool: growth, shrink, a pool that memory cuts short, refusals, and the
// queue that follows the pool.
#include <gtest/gtest.h>

#include "kilnar.h"
#include "recorder_job_fixture.h"

namespace kilnar_test {
namespace {

class CacheBuffersTest : public RecorderJobFixture {
protected:
    size_t poolBlocks() { return sys().outstandingBlocks(KILNAR_CACHE_TAG); }

    // Every entry below the count is a buffer, every entry from it up is NULL.
    void expectPool(ULONG count) {
        EXPECT_EQ(writer_->numCacheBuffers, count);
        for (ULONG i = 0; i < MAX_CACHE_BUFFERS; i++)
            EXPECT_EQ(writer_->cacheBuffers[i] != nullptr, i < count) << "entry " << i;
        EXPECT_EQ(poolBlocks(), count);
        EXPECT_EQ(writer_->CirQue.numElements, count);
    }
};

struct SizeCase {
    const char* name;
    ULONG before; // pool held first (0: none)
    ULONG requested;
    ULONG held;
    const char* line;
};

const SizeCase kSizes[] = {
    {"ZeroGivesTheSmallestPool", 0, 0, 16,
     "Kilnar[0]: CdRecorderAllocateCache - 16 buffers requested, 16 allocated\n"},
    {"TooManyGivesTheLargestPool", 0, 1000, 96,
     "Kilnar[0]: CdRecorderAllocateCache - 96 buffers requested, 96 allocated\n"},
    {"GrowsFromWhatItHolds", 20, 40, 40,
     "Kilnar[0]: CdRecorderAllocateCache - 40 buffers requested, 40 allocated\n"},
    {"ShrinksToTheCount", 40, 20, 20,
     "Kilnar[0]: CdRecorderAllocateCache - 20 buffers already allocated\n"},
    {"SameCountAllocatesNothing", 30, 30, 30,
     "Kilnar[0]: CdRecorderAllocateCache - 30 buffers already allocated\n"},
    {"ShrinksToTheSmallestPool", 40, 3, 16,
     "Kilnar[0]: CdRecorderAllocateCache - 16 buffers already allocated\n"},
};

class CacheBufferSizeTest : public CacheBuffersTest,
                            public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CacheBufferSizeTest, PoolAndQueueTakeTheClampedCount) {
    const SizeCase& c = GetParam();
    if (c.before != 0) {
        ASSERT_EQ(allocate(c.before).status, STATUS_SUCCESS);
    }
    PVOID kept = writer_->cacheBuffers[0];
    // A packet left in the queue from before is gone afterwards.
    writer_->CirQue.bNotEmpty = TRUE;
    writer_->CirQue.tail = 1;

    nt::TraceCapture trace;
    ULONG held = 0;
    auto result = allocate(c.requested, &held);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(ULONG));
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(trace.count(c.line), 1u) << trace.text();
    expectPool(c.held);
    EXPECT_FALSE(writer_->CirQue.bNotEmpty);
    EXPECT_EQ(writer_->CirQue.tail, 0u);
    if (c.before != 0) {
        EXPECT_EQ(writer_->cacheBuffers[0], kept); // the buffers held are kept, not renewed
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, CacheBufferSizeTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheBuffersTest, MemoryRunningOutKeepsWhatWasObtained) {
    sys().addFault({KILNAR_CACHE_TAG, 25, 1});
    nt::TraceCapture trace;
    ULONG held = 0;
    auto result = allocate(60, &held);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(held, 25u);
    EXPECT_TRUE(trace.contains(
        "Kilnar[0]: CdRecorderAllocateCache - 60 buffers requested, 25 allocated\n"));
    expectPool(25);

    // The next request grows the pool from there.
    ASSERT_EQ(allocate(60, &held).status, STATUS_SUCCESS);
    EXPECT_EQ(held, 60u);
    expectPool(60);
}

struct LengthCase {
    const char* name;
    ULONG inputLength;
    ULONG outputLength;
};

class CacheBufferLengthTest : public CacheBuffersTest,
                              public ::testing::WithParamInterface<LengthCase> {};

TEST_P(CacheBufferLengthTest, ShortRecordsChangeNothing) {
    ASSERT_EQ(allocate(20).status, STATUS_SUCCESS);
    ULONG buffer[2] = {40, 0};
    nt::TraceCapture trace;
    auto result = control(IOCTL_CDRECORDER_ALLOCATE_CACHE, buffer, GetParam().inputLength, buffer,
                          GetParam().outputLength);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(trace.text(), "");
    expectPool(20);
}

INSTANTIATE_TEST_SUITE_P(Records, CacheBufferLengthTest,
                         ::testing::Values(LengthCase{"InputOf3", 3, 4},
                                           LengthCase{"OutputOf3", 4, 3},
                                           LengthCase{"NoRecord", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheBuffersTest, ReleaseFreesEverythingEveryTime) {
    ASSERT_EQ(allocate(30).status, STATUS_SUCCESS);
    nt::TraceCapture trace;
    EXPECT_EQ(control(IOCTL_CDRECORDER_DEALLOCATE_CACHE, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(control(IOCTL_CDRECORDER_DEALLOCATE_CACHE, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(trace.text(),
              std::string("Kilnar[0]: CdRecorderDeallocateCache - 30 buffers deallocated\n") +
                  "Kilnar[0]: CdRecorderDeallocateCache - 0 buffers deallocated\n");
    EXPECT_EQ(writer_->numCacheBuffers, 0u);
    EXPECT_EQ(writer_->cacheBuffers[0], nullptr);
    EXPECT_EQ(poolBlocks(), 0u);
}

TEST_F(CacheBuffersTest, ACacheDriveHasNoPool) {
    plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));
    std::unique_ptr<nt::DeviceHandle> cache;
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru1", cache), STATUS_SUCCESS);
    ULONG count = 20;
    nt::TraceCapture trace;
    EXPECT_EQ(cache->control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &count, 4, &count, 4).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cache->control(IOCTL_CDRECORDER_DEALLOCATE_CACHE, nullptr, 0, nullptr, 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(trace.text(), "Kilnar[1]: CdRecorderDeallocateCache - 0 buffers deallocated\n");
    EXPECT_EQ(poolBlocks(), 0u);
    EXPECT_EQ(cache->close(), STATUS_SUCCESS);
}

// A job runs from its claim until both its threads are done with it; the pool stays as it is
// for all that time.
struct RunningJobCase {
    const char* name;
    ULONG recordingStatus;  // what the status record shows
    bool writerStarted;     // the reader has started the write side
    ULONG sidesEndedBefore; // sides that have ended when the pool requests come
};

const RunningJobCase kRunningJobs[] = {
    {"InProcess", RECSTAT_IN_PROCESS, false, 0},
    {"ReaderStillClosing", RECSTAT_COMPLETE, false, 0},
    {"WriterStillLeaving", RECSTAT_ABORTED, true, 1},
};

class CacheBufferRunningJobTest : public CacheBuffersTest,
                                  public ::testing::WithParamInterface<RunningJobCase> {};

TEST_P(CacheBufferRunningJobTest, PoolRequestsAreRefused) {
    const RunningJobCase& c = GetParam();
    ASSERT_EQ(allocate(20).status, STATUS_SUCCESS);
    ASSERT_EQ(startJob(kRecordDiscEx2), STATUS_SUCCESS);
    awaitReaderParked();
    auto sideStarted = symbol<void(PWRITER_EXTENSION)>("JobSideStarted");
    auto sideEnded = symbol<void(PWRITER_EXTENSION)>("JobSideEnded");
    auto takeWriteJob = symbol<BOOLEAN(PWRITER_EXTENSION)>("JobTakeWritePosted");
    if (c.writerStarted) {
        // A write side counted in, as the reader does before it starts the writer; the
        // writer thread itself is never woken for it.
        sideStarted(writer_);
        ASSERT_TRUE(takeWriteJob(writer_));
    }
    if (c.sidesEndedBefore != 0) {
        gate_.release(); // the reader's read fails and it ends its side
        ASSERT_TRUE(WaitUntil([&] { return jobSides() == 1; }));
    }
    setRecordingStatus(c.recordingStatus);

    nt::TraceCapture trace;
    ULONG held = 0;
    EXPECT_EQ(allocate(40, &held).status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(control(IOCTL_CDRECORDER_DEALLOCATE_CACHE, nullptr, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(
        trace.text(),
        std::string(
            "Kilnar[0]: CdRecorderAllocateCache not allocating - recording job still running!\n") +
            "Kilnar[0]: CdRecorderDeallocateCache not deallocating - WriteThreadProc still "
            "running!\n");
    expectPool(20);

    // Once the job is over, both are served again.
    if (c.writerStarted)
        sideEnded(writer_);
    finishJob(RECSTAT_COMPLETE);
    EXPECT_EQ(allocate(40, &held).status, STATUS_SUCCESS);
    EXPECT_EQ(held, 40u);
    EXPECT_EQ(control(IOCTL_CDRECORDER_DEALLOCATE_CACHE, nullptr, 0).status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Jobs, CacheBufferRunningJobTest, ::testing::ValuesIn(kRunningJobs),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kilnar_test
