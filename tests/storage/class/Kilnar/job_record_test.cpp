// What an accepted job request leaves for the threads: the job record field by field, the
// refill threshold, the cache drive of the source, and the client's security context.
#include <gtest/gtest.h>

#include <sstream>

#include "recorder_job_fixture.h"

namespace kilnar_test {
namespace {

std::shared_ptr<const nt::AccessToken> Client(uint32_t uid) {
    auto token = std::make_shared<nt::AccessToken>();
    token->uid = uid;
    token->gid = 100;
    return token;
}

// A job that differs from the defaults in every field.
JobFields RichJob() {
    JobFields job;
    job.fileName = "\\??\\E:\\images\\disc.bin";
    job.bBuffered = 1;
    job.bChecksumOnly = 1;
    job.fileOffsetBase = 0x1234;
    job.reserved = 0xABCD;
    job.pregapStartBlock = 0xFFFFFF6A;
    job.pregapBlockSize = 2352;
    job.pregapBlocks = 150;
    job.numTracks = 3;
    job.blocksWritten = 77;
    job.jobOptions = 0x01000012;
    job.tracks = {TrackRecord{8, 2352, 0, 0, 1000}, TrackRecord{8, 2352, 1000, 4594, 500},
                  TrackRecord{1, 2048, 1500, 6891, 200}};
    job.refillPercent = 40;
    job.bPregapHeaders = 1;
    job.pregapTrackNumber = 7;
    return job;
}

class JobRecordTest : public RecorderJobFixture {
protected:
    void SetUp() override {
        RecorderJobFixture::SetUp();
        ASSERT_EQ(allocate(60).status, STATUS_SUCCESS);
    }

    // Starts a job as client 1001 and checks what every request stores alike.
    void startAsClient(const JobKind& kind, const JobFields& job) {
        nt::TokenScope client(Client(1001));
        ASSERT_EQ(startJob(kind, job), STATUS_SUCCESS);
    }
    void expectCommonRecord(const JobFields& job) {
        // The read thread has taken the job and opened its source.
        awaitReaderParked();
        const ReadParams& read = writer_->ReadParams;
        EXPECT_STREQ(read.fileName, job.fileName.c_str());
        EXPECT_EQ(nt::ToUtf8(read.uFileName), job.fileName);
        EXPECT_EQ(read.uFileName.Buffer, read.uFileNameBuffer);
        EXPECT_NE(read.hFile, nullptr);
        EXPECT_EQ(read.pregapStartBlock, job.pregapStartBlock);
        EXPECT_EQ(read.pregapBlockSize, job.pregapBlockSize);
        EXPECT_EQ(read.pregapBlocks, job.pregapBlocks);
        EXPECT_EQ(read.bPregapHeaders, job.bPregapHeaders);
        EXPECT_EQ(read.pregapTrackNumber, job.pregapTrackNumber);
        EXPECT_EQ(read.numTracks, job.numTracks);

        const WriteParams& write = writer_->WriteParams;
        EXPECT_EQ(write.writeType, 2u);
        EXPECT_EQ(writer_->jobFlags, 0x01000010u);
        EXPECT_EQ(write.reserved, 0u);
        EXPECT_EQ(write.bAbort, FALSE);
        // The writer begins with the pre-gap, in blocks of its own size.
        EXPECT_EQ(write.blockSize,
                  job.pregapBlocks != 0 ? job.pregapBlockSize : job.tracks[0].blockSize);
        EXPECT_EQ(writer_->refillThreshold, 24u); // 40 % of 60 buffers

        RECORDING_STATUS record = status();
        EXPECT_EQ(record.recordingStatus, RECSTAT_IN_PROCESS);
        EXPECT_EQ(record.blocksWritten, job.blocksWritten);
        EXPECT_EQ(record.queueCapacity, 60u);
        EXPECT_EQ(record.queueLevel, 0u);
        EXPECT_EQ(KeReadStateEvent(&writer_->ReadStartEvent), 0);

        // The context captured is the client's: impersonating it acts for client 1001.
        ASSERT_NE(read.clientContext.ClientToken, nullptr);
        EXPECT_EQ(read.clientContext.SecurityQos.ImpersonationLevel, SecurityImpersonation);
        SECURITY_CLIENT_CONTEXT context = read.clientContext;
        SeImpersonateClient(&context, nullptr);
        auto actingFor = nt::CurrentToken();
        PsRevertToSelf();
        ASSERT_NE(actingFor, nullptr);
        EXPECT_EQ(actingFor->uid, 1001u);
    }
    void expectTracks(const std::vector<TrackRecord>& tracks) {
        for (size_t i = 0; i < tracks.size(); i++) {
            const TrackRecord& stored = writer_->ReadParams.tracks[i];
            EXPECT_EQ(std::memcmp(&stored, &tracks[i], sizeof(TrackRecord)), 0) << "track " << i;
        }
    }
};

TEST_F(JobRecordTest, RecordDiscReadsThroughItsCacheDrive) {
    CACHE_DRIVE_REQUEST create{0, 'e', 0, 0x0102};
    ASSERT_EQ(control(IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, &create, sizeof(create)).status,
              STATUS_SUCCESS);
    JobFields job = RichJob();
    nt::TraceCapture trace;
    startAsClient(kRecordDisc, job);
    EXPECT_EQ(trace.text(), ""); // this request prints nothing when it succeeds
    expectCommonRecord(job);
    EXPECT_EQ(writer_->ReadParams.bImpersonate, FALSE);
    EXPECT_EQ(writer_->ReadParams.bBuffered, TRUE);
    EXPECT_EQ(writer_->WriteParams.bChecksumOnly, TRUE);
    EXPECT_EQ(writer_->ReadParams.fileOffsetBase, 0u);
    EXPECT_EQ(writer_->ReadParams.reserved, 0u);
    ASSERT_NE(writer_->jobCacheDrive, nullptr);
    EXPECT_EQ(writer_->jobCacheDrive->address, 0x0102);
    expectTracks(job.tracks);
    finishJob();
}

TEST_F(JobRecordTest, RecordDiscExReadsOneTrackAtAnOffset) {
    // An earlier job leaves its tracks; the one-track request replaces only the first.
    JobFields earlier = RichJob();
    ASSERT_EQ(startJob(kRecordDiscEx2, earlier), STATUS_SUCCESS);
    finishJob();

    JobFields job = RichJob();
    job.numTracks = 1;
    job.tracks = {TrackRecord{4, 2048, 0x100, 0x20, 0x12C}};
    nt::TraceCapture trace;
    startAsClient(kRecordDiscEx, job);
    EXPECT_EQ(trace.text(), "Kilnar[0]: CdRecorderRecordDiscEx (\\??\\E:\\images\\disc.bin) - 1st "
                            "track start block = 0x00000100, nBlocks = 0x0000012C\n");
    expectCommonRecord(job);
    EXPECT_EQ(writer_->ReadParams.bImpersonate, TRUE);
    EXPECT_EQ(writer_->ReadParams.bBuffered, TRUE);
    EXPECT_EQ(writer_->WriteParams.bChecksumOnly, FALSE);
    EXPECT_EQ(writer_->ReadParams.fileOffsetBase, 0x1234u);
    EXPECT_EQ(writer_->ReadParams.reserved, 0xABCDu);
    expectTracks({job.tracks[0], earlier.tracks[1], earlier.tracks[2]});
    finishJob();
}

TEST_F(JobRecordTest, RecordDiscEx2ReadsALongNameWithoutACacheDrive) {
    CACHE_DRIVE_REQUEST create{0, 'E', 0, 0x0102};
    ASSERT_EQ(control(IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, &create, sizeof(create)).status,
              STATUS_SUCCESS);
    JobFields job = RichJob();
    job.fileName = "\\??\\E:\\" + std::string(240, 'n') + ".bin";
    job.bBuffered = 0;
    std::ofstream(volumes_ / "E" / (std::string(240, 'n') + ".bin")) << "long";
    nt::TraceCapture trace;
    startAsClient(kRecordDiscEx2, job);
    EXPECT_EQ(trace.text(), "Kilnar[0]: CdRecorderRecordDiscEx2 (" + job.fileName +
                                ") - 1st track start block = 0x00000000, nBlocks = 0x000003E8, "
                                "hdStartBlock = 0x00000000\n");
    expectCommonRecord(job);
    EXPECT_EQ(writer_->ReadParams.bImpersonate, FALSE);
    EXPECT_EQ(writer_->ReadParams.bBuffered, FALSE);
    EXPECT_EQ(writer_->WriteParams.bChecksumOnly, TRUE);
    EXPECT_EQ(writer_->jobCacheDrive, nullptr);
    expectTracks(job.tracks);
    finishJob();
}

TEST_F(JobRecordTest, UnusedTracksAreNotChecked) {
    JobFields job;
    job.tracks = {TrackRecord{1, 2048, 0, 0, 10}, TrackRecord{0, 0, 0, 0, 0},
                  TrackRecord{0, 99999, 0, 0, 0}};
    EXPECT_EQ(startJob(kRecordDisc, job), STATUS_SUCCESS);
    finishJob();
}

struct RefillCase {
    const char* name;
    ULONG buffers;
    ULONG percent;
    ULONG threshold;
};

const RefillCase kRefills[] = {
    {"ZeroKeepsTheLast", 60, 0, 30},
    {"NineKeepsTheLast", 60, 9, 30},
    {"HundredKeepsTheLast", 60, 100, 30},
    {"HalfOfSixty", 60, 50, 30},
    {"TenthOfSixteen", 16, 10, 1},
    {"MostOfTheLargestPool", 96, 99, 95},
    {"RoundsDown", 17, 50, 8},
};

class RefillThresholdTest : public RecorderJobFixture,
                            public ::testing::WithParamInterface<RefillCase> {};

TEST_P(RefillThresholdTest, PercentOfThePoolBetweenTenAndNinetyNine) {
    const RefillCase& c = GetParam();
    ASSERT_EQ(allocate(c.buffers).status, STATUS_SUCCESS);
    // The threshold a previous job left is what a percent outside 10 to 99 keeps.
    writer_->refillThreshold = 30;
    JobFields job;
    job.refillPercent = c.percent;
    ASSERT_EQ(startJob(kRecordDiscEx2, job), STATUS_SUCCESS);
    EXPECT_EQ(writer_->refillThreshold, c.threshold);
    finishJob();
}

INSTANTIATE_TEST_SUITE_P(Percents, RefillThresholdTest, ::testing::ValuesIn(kRefills),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobRecordTest, AThresholdStaysFromJobToJob) {
    JobFields job;
    job.refillPercent = 25;
    ASSERT_EQ(startJob(kRecordDisc, job), STATUS_SUCCESS);
    finishJob();
    EXPECT_EQ(writer_->refillThreshold, 15u);
    job.refillPercent = 0;
    ASSERT_EQ(startJob(kRecordDisc, job), STATUS_SUCCESS);
    EXPECT_EQ(writer_->refillThreshold, 15u);
    finishJob();
}

struct LookupCase {
    const char* name;
    const char* letters; // one create request per letter, all at address 0x0102
    const char* fileName;
    bool found;
    const char* line; // "" for none
};

const LookupCase kLookups[] = {
    {"NoRecordsAtAll", "", "\\??\\D:\\image.bin", false, ""},
    {"SameCase", "D", "\\??\\D:\\image.bin", true, ""},
    {"OtherCase", "d", "\\??\\D:\\image.bin", true, ""},
    {"LetterNobodyServes", "ef", "\\??\\D:\\image.bin", false,
     "Kilnar[0]: CdRecorderRecordDisc - QuorinCacheDriveLocate failed for drive 'D', Status = "
     "0xC0000034\n"},
    {"NotALetter", "e", "\\??\\1:\\image.bin", false,
     "Kilnar[0]: CdRecorderRecordDisc - QuorinCacheDriveLocate failed for drive '1', Status = "
     "0xC0000034\n"},
};

class JobCacheDriveTest : public RecorderJobFixture,
                          public ::testing::WithParamInterface<LookupCase> {};

TEST_P(JobCacheDriveTest, TheFifthCharacterOfTheNameChoosesTheCacheDrive) {
    const LookupCase& c = GetParam();
    ASSERT_EQ(allocate(16).status, STATUS_SUCCESS);
    for (const char* letter = c.letters; *letter != '\0'; letter++) {
        CACHE_DRIVE_REQUEST create{0, *letter, 0, 0x0102};
        ASSERT_EQ(control(IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, &create, sizeof(create)).status,
                  STATUS_SUCCESS);
    }
    // A stale pointer from before must not survive a failed look-up.
    writer_->jobCacheDrive = reinterpret_cast<PCACHE_DRIVE_RECORD>(0x1);
    JobFields job;
    job.fileName = c.fileName;
    nt::TraceCapture trace;
    EXPECT_EQ(startJob(kRecordDisc, job), STATUS_SUCCESS);
    // The request's own lines; a source that cannot be opened adds the read thread's.
    std::string requestLines;
    std::istringstream text(trace.text());
    for (std::string line; std::getline(text, line);)
        if (line.find("CdRecorderRecordDisc") != std::string::npos)
            requestLines += line + "\n";
    EXPECT_EQ(requestLines, c.line);
    if (c.found) {
        ASSERT_NE(writer_->jobCacheDrive, nullptr);
        EXPECT_EQ(writer_->jobCacheDrive->address, 0x0102);
    } else {
        EXPECT_EQ(writer_->jobCacheDrive, nullptr);
    }
    finishJob();
}

INSTANTIATE_TEST_SUITE_P(Letters, JobCacheDriveTest, ::testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.name); });

struct CaptureFailureCase {
    const char* name;
    const JobKind* kind;
    const char* line;
};

const CaptureFailureCase kCaptureFailures[] = {
    {"RecordDisc", &kRecordDisc,
     "Kilnar[0]: CdRecorderRecordDisc - SeCreateClientSecurity failed, Status = 0xC000009A\n"},
    {"RecordDiscEx", &kRecordDiscEx,
     "Kilnar[0]: CdRecorderRecordDiscEx - SeCreateClientSecurity failed, Status = 0xC000009A\n"},
    {"RecordDiscEx2", &kRecordDiscEx2,
     "Kilnar[0]: CdRecorderRecordDiscEx2 - SeCreateClientSecurity failed, Status = 0xC000009A\n"},
};

class CaptureFailureTest : public RecorderJobFixture,
                           public ::testing::WithParamInterface<CaptureFailureCase> {};

TEST_P(CaptureFailureTest, TheJobEndsUnopenedAndTheDeviceIsFree) {
    const CaptureFailureCase& c = GetParam();
    ASSERT_EQ(allocate(16).status, STATUS_SUCCESS);
    sys().addFault({nt::kTokenTag, 0, 1});
    JobFields job;
    job.fileName = "\\??\\D:\\refused.bin";
    nt::TraceCapture trace;
    EXPECT_EQ(startJob(*c.kind, job), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(trace.text(), c.line);
    EXPECT_EQ(status().recordingStatus, RECSTAT_OPEN_FAILED);
    EXPECT_STREQ(writer_->ReadParams.fileName, "\\??\\D:\\refused.bin"); // the record was written
    EXPECT_EQ(KeReadStateEvent(&writer_->ReadStartEvent), 0);
    EXPECT_EQ(capturedTokens(), 0u);
    EXPECT_FALSE(symbol<BOOLEAN(PWRITER_EXTENSION)>("JobRunning")(writer_));

    ASSERT_EQ(startJob(*c.kind, job), STATUS_SUCCESS);
    EXPECT_EQ(status().recordingStatus, RECSTAT_IN_PROCESS);
    finishJob();
}

INSTANTIATE_TEST_SUITE_P(Requests, CaptureFailureTest, ::testing::ValuesIn(kCaptureFailures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kilnar_test
