// The recording status request: the 64-byte record byte by byte, partial copies, and the
// abort it carries.
#include <gtest/gtest.h>

#include "recorder_job_fixture.h"

namespace kilnar_test {
namespace {

// Sends the recording status request through the fixture's open handle and compares the answer
// with the writer extension behind it. Some tests fill the status record directly under its lock,
// others start a job and let the read gate hold it in process while they poll or abort. A job
// started here is ended with finishJob, which needs the reader at the gate or the job already
// over. The parameterized suites vary the input and output lengths to find where copying and the
// abort byte begin and end.
constexpr uint8_t kUntouched = 0xEE;

class RecordingStatusTest : public RecorderJobFixture {
protected:
    // Sends the request with `inputLength` bytes of `input` and an output of `outputLength`
    // into a larger buffer, whose bytes beyond the answer must stay untouched.
    nt::DeviceHandle::Result ask(ULONG outputLength, std::vector<uint8_t>& output,
                                 const std::vector<uint8_t>& input = {}) {
        // 128 bytes exceed the longest output asked for here, 100, so a write past the requested
        // length lands in the fill and shows.
        output.assign(128, kUntouched);
        return control(IOCTL_CDRECORDER_RECORDING_STATUS, input.data(), ULONG(input.size()),
                       output.data(), outputLength);
    }
    static std::vector<uint8_t> AbortInput(ULONG length) {
        std::vector<uint8_t> input(length, 0);
        // The abort flag lies at offset 4, so an input needs at least 5 bytes to carry it; a
        // shorter one is a plain poll.
        if (length > 4)
            input[4] = 1;
        return input;
    }
    LONG refillEventState() { return KeReadStateEvent(&writer_->CirQueRefillEvent); }
};

// Stores the low byte first: 0x11223344 at offset 8 becomes 44 33 22 11. The vector must already
// reach offset + 4.
void PutLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; i++)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

TEST_F(RecordingStatusTest, TheRecordGoesOutAsItLies) {
    // No job runs, so what is stored under the lock is still there when the request reads it. The
    // fields get distinct values so that a swapped or shifted one shows.
    KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
    RECORDING_STATUS& s = writer_->statusRecord;
    s.bAbortRequest = 1;
    s.bReaderActive = 1;
    s.blocksWritten = 0x11223344;
    s.queueLevel = 0x55667788;
    s.queueCapacity = 0x99AABBCC;
    s.recordingStatus = RECSTAT_WRITE_ERROR;
    s.srbStatus = 0x04;
    s.scsiStatus = 0x02;
    for (int i = 0; i < 18; i++)
        s.senseData[i] = uint8_t(0xA0 + i);
    for (int i = 0; i < 10; i++)
        s.failedCdb[i] = uint8_t(0xC0 + i);
    KfReleaseSpinLock(&writer_->statusLock, irql);

    // Bytes not set below must go out as zero: 0 to 3, 6 and 7, and 0x39 to 0x3F after the command
    // bytes.
    std::vector<uint8_t> expected(64, 0);
    expected[0x04] = 1;
    expected[0x05] = 1;
    PutLe32(expected, 0x08, 0x11223344);
    PutLe32(expected, 0x0C, 0x55667788);
    PutLe32(expected, 0x10, 0x99AABBCC);
    // The status is spelled as a number, not as RECSTAT_WRITE_ERROR, so renumbering the constant
    // fails here.
    PutLe32(expected, 0x14, 3);
    PutLe32(expected, 0x18, 4);
    expected[0x1C] = 0x02;
    for (int i = 0; i < 18; i++)
        expected[0x1D + i] = uint8_t(0xA0 + i);
    for (int i = 0; i < 10; i++)
        expected[0x2F + i] = uint8_t(0xC0 + i);

    std::vector<uint8_t> output;
    auto result = ask(64, output);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 64u);
    EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 64), expected);
}

TEST_F(RecordingStatusTest, BeforeAnyJobTheDeviceIsIdle) {
    RECORDING_STATUS record = status();
    EXPECT_EQ(record.recordingStatus, RECSTAT_IDLE);
    EXPECT_EQ(record.queueCapacity, 60u);
    EXPECT_EQ(record.blocksWritten, 0u);
    EXPECT_EQ(record.queueLevel, 0u);
    EXPECT_EQ(record.bAbortRequest, 0);
    EXPECT_EQ(record.bReaderActive, 0);
}

// `information` is the smaller of `outputLength` and the 64 bytes of the record.
struct CopyCase {
    const char* name;
    ULONG outputLength;
    ULONG information;
};

class StatusCopyTest : public RecordingStatusTest,
                       public ::testing::WithParamInterface<CopyCase> {};

TEST_P(StatusCopyTest, AtMostTheRecordAndNeverMoreThanAsked) {
    const CopyCase& c = GetParam();
    std::vector<uint8_t> output;
    auto result = ask(c.outputLength, output);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, c.information);
    for (ULONG i = 0; i < output.size(); i++) {
        if (i >= c.information) {
            EXPECT_EQ(output[i], kUntouched) << "byte " << i;
        }
    }
    // The capacity fills bytes 0x10 to 0x13, so it is whole only from 20 bytes on; with 16, byte
    // 0x10 still holds the fill.
    if (c.information >= 0x14) {
        EXPECT_EQ(output[0x10], 60); // the capacity a fresh device reports
    }
}

INSTANTIATE_TEST_SUITE_P(OutputLengths, StatusCopyTest,
                         ::testing::Values(CopyCase{"Larger", 100, 64}, CopyCase{"Exact", 64, 64},
                                           CopyCase{"UpToQueueLevel", 16, 16},
                                           CopyCase{"UpToCapacity", 20, 20},
                                           CopyCase{"OneByte", 1, 1}, CopyCase{"None", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AbortCase {
    const char* name;
    ULONG inputLength;
    ULONG outputLength;
    bool aborts;
};

class StatusAbortTest : public RecordingStatusTest,
                        public ::testing::WithParamInterface<AbortCase> {};

TEST_P(StatusAbortTest, TheAbortByteIsReadBeforeTheAnswerIsWritten) {
    const AbortCase& c = GetParam();
    ASSERT_EQ(allocate(16).status, STATUS_SUCCESS);
    ASSERT_EQ(startJob(kRecordDiscEx2), STATUS_SUCCESS);
    awaitReaderParked(); // the reader waits inside a read, not for the refill event

    std::vector<uint8_t> output;
    auto result = ask(c.outputLength, output, AbortInput(c.inputLength));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    if (c.outputLength > 4) {
        EXPECT_EQ(output[4], 0); // the answer shows the flag from before the request
    }

    // This second poll sends a zero abort byte, which must not clear a flag set earlier.
    EXPECT_EQ(status().bAbortRequest, c.aborts ? 1 : 0);
    EXPECT_EQ(refillEventState(), c.aborts ? 1 : 0);
    // The fixture stores this final status itself once both sides are done; it is not the driver's
    // own verdict on the abort.
    finishJob(RECSTAT_ABORTED);
}

// Five bytes is the shortest input that reaches the flag, and an abort needs no output buffer.
INSTANTIATE_TEST_SUITE_P(Inputs, StatusAbortTest,
                         ::testing::Values(AbortCase{"WholeRecord", 64, 64, true},
                                           AbortCase{"FiveBytes", 5, 64, true},
                                           AbortCase{"WithoutOutput", 8, 0, true},
                                           AbortCase{"PollOnly", 0, 64, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingStatusTest, AnAbortAfterTheJobEndedLeavesItsOutcome) {
    ASSERT_EQ(allocate(16).status, STATUS_SUCCESS);
    ASSERT_EQ(startJob(kRecordDisc), STATUS_SUCCESS);
    finishJob(RECSTAT_COMPLETE);

    (void)status(true);
    // The answer to the aborting request shows the flag from before it, so a second request is
    // needed to see it set.
    RECORDING_STATUS record = status();
    EXPECT_EQ(record.recordingStatus, RECSTAT_COMPLETE);
    EXPECT_EQ(record.bAbortRequest, 1);

    // The flag belongs to the job it was asked for: the next job starts without it.
    ASSERT_EQ(startJob(kRecordDisc), STATUS_SUCCESS);
    EXPECT_EQ(status().bAbortRequest, 0);
    finishJob();
}

TEST_F(RecordingStatusTest, ACacheDriveReportsZerosAndAbortsNothing) {
    plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));
    PWRITER_EXTENSION cacheWriter =
        CdRecorderWriterExtension(sys().findDevice("\\Device\\VeVaveru1"));
    std::unique_ptr<nt::DeviceHandle> cache;
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru1", cache), STATUS_SUCCESS);
    // The input does ask for an abort, and the output starts as 0xEE, so the zeros expected below
    // must have been written by the request.
    std::vector<uint8_t> input = AbortInput(8);
    std::vector<uint8_t> output(100, kUntouched);
    auto result =
        cache->control(IOCTL_CDRECORDER_RECORDING_STATUS, input.data(), 8, output.data(), 100);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 64u);
    EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 64),
              std::vector<uint8_t>(64, 0));
    // The zeroed answer could hide an abort that was taken, so the extension itself is checked for
    // the flag and the event.
    EXPECT_EQ(cacheWriter->statusRecord.bAbortRequest, 0);
    EXPECT_EQ(cacheWriter->CirQueRefillEvent.State, 0);
    EXPECT_EQ(cache->close(), STATUS_SUCCESS);
}

} // namespace
} // namespace kilnar_test
