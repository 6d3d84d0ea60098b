// The read thread's side of a job, seen at the recorder and at the source: how tracks become
// packets and reads, the pre-gap and its TDI headers, block-size changes between tracks, and
// each way the read side ends a job.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "recording_fixture.h"

namespace kilnar_test {
namespace {

class ReadThreadTest : public RecordingFixture {
protected:
    void SetUp() override {
        RecordingFixture::SetUp();
        sys().setFileReadHook([this](std::string_view, uint64_t offset, ULONG length) {
            return reads_.note(offset, length);
        });
    }
    ReadLog reads_;
};

struct Extent {
    uint32_t lba;
    uint16_t blocks;
    uint32_t bytes;
    friend bool operator==(const Extent&, const Extent&) = default;
};
std::ostream& operator<<(std::ostream& out, const Extent& e) {
    return out << "{" << int32_t(e.lba) << "," << e.blocks << "," << e.bytes << "}";
}
struct SourceRead {
    uint64_t offset;
    ULONG length;
    friend bool operator==(const SourceRead&, const SourceRead&) = default;
};
std::ostream& operator<<(std::ostream& out, const SourceRead& r) {
    return out << "{" << r.offset << "," << r.length << "}";
}
// The source bytes a track puts on the disc.
struct Piece {
    size_t from;
    size_t length;
};

struct LayoutCase {
    const char* name;
    std::vector<TrackRecord> tracks;
    size_t sourceSize;
    std::vector<SourceRead> reads;
    std::vector<Extent> writes;
    std::vector<Piece> data; // what the disc receives, in order
    uint32_t jobOptions = 0;
    std::vector<uint8_t> controls = {}; // control bytes of the WRITEs, when the case says
};

const LayoutCase kLayouts[] = {
    {"TrackOf130BlocksIsSplit64_64_2",
     {TrackRecord{1, 2048, 0, 4, 130}},
     4 * 512 + 130 * 2048,
     {{2048, 131072}, {2048 + 131072, 131072}, {2048 + 262144, 4096}},
     {{0, 16, 32768},
      {16, 16, 32768},
      {32, 16, 32768},
      {48, 16, 32768},
      {64, 16, 32768},
      {80, 16, 32768},
      {96, 16, 32768},
      {112, 16, 32768},
      {128, 2, 4096}},
     {{2048, 130 * 2048}}},
    {"Packets2352AreReadInWholeSectorsAndTheNextTrackFromItsOwnStart",
     {TrackRecord{1, 2352, 0, 0, 3}, TrackRecord{1, 2352, 3, 20, 2}},
     20 * 512 + 2 * 2352,
     {{0, 7168}, {10240, 5120}},
     {{0, 3, 7056}, {3, 2, 4704}},
     {{0, 7056}, {10240, 4704}}},
    {"DataTypesAABChangeTheBlockSizeOnceBeforeTheThirdTrack",
     {TrackRecord{7, 2048, 0, 0, 4}, TrackRecord{7, 2048, 4, 16, 4},
      TrackRecord{9, 2352, 8, 32, 4}},
     32 * 512 + 4 * 2352,
     {{0, 8192}, {8192, 8192}, {16384, 9728}},
     {{0, 4, 8192}, {4, 4, 8192}, {8, 4, 9408}},
     {{0, 8192}, {8192, 8192}, {16384, 9408}}},
    {"LastPacketOfWriteType1LetsTheRecorderFlush",
     {TrackRecord{1, 2048, 0, 0, 40}},
     40 * 2048,
     {{0, 81920}},
     {{0, 16, 32768}, {16, 16, 32768}, {32, 8, 16384}},
     {{0, 81920}},
     1,
     {0x80, 0x80, 0x00}},
    {"WriteType0NeverSetsTheControlByte",
     {TrackRecord{1, 2048, 0, 0, 40}},
     40 * 2048,
     {{0, 81920}},
     {{0, 16, 32768}, {16, 16, 32768}, {32, 8, 16384}},
     {{0, 81920}},
     0,
     {0x00, 0x00, 0x00}},
};

class TrackLayoutTest : public ReadThreadTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TrackLayoutTest, TracksBecomeReadsAndWritesOfWholeBlocks) {
    const LayoutCase& c = GetParam();
    const std::vector<uint8_t> bytes = SourceBytes(c.sourceSize);
    JobFields job;
    job.fileName = source("image.bin", bytes);
    job.tracks = c.tracks;
    job.numTracks = uint32_t(c.tracks.size());
    job.jobOptions = c.jobOptions;

    const RECORDING_STATUS end = record(job);
    EXPECT_EQ(end.recordingStatus, RECSTAT_COMPLETE);

    std::vector<SourceRead> seenReads;
    for (const auto& r : reads_.reads())
        seenReads.push_back({r.offset, r.length});
    EXPECT_EQ(seenReads, c.reads);

    std::vector<Extent> seenWrites;
    std::vector<uint8_t> controls;
    for (const auto& w : writes()) {
        seenWrites.push_back({w.lba, w.blocks, uint32_t(w.data.size())});
        controls.push_back(w.control);
    }
    EXPECT_EQ(seenWrites, c.writes);
    if (!c.controls.empty()) {
        EXPECT_EQ(controls, c.controls);
    }

    std::vector<uint8_t> expected;
    for (const Piece& p : c.data)
        for (size_t i = p.from; i < p.from + p.length; i++)
            expected.push_back(i < bytes.size() ? bytes[i] : 0);
    EXPECT_TRUE(written() == expected) << "the disc did not receive the source's bytes";
}

INSTANTIATE_TEST_SUITE_P(Layouts, TrackLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

struct PregapCase {
    const char* name;
    uint32_t blocks;
    uint32_t blockSize;
    size_t headerOffset;
    uint8_t lengthHigh, lengthLow; // the stamped length in BCD
    std::vector<uint16_t> packets; // WRITE sizes of the pre-gap
};

const PregapCase kPregaps[] = {
    {"Standard150", 150, 2048, 0, 0x01, 0x50, {16, 16, 16, 16, 16, 16, 16, 16, 16, 6}},
    {"Short145IsStampedAs150", 145, 2048, 0, 0x01, 0x50, {16, 16, 16, 16, 16, 16, 16, 16, 16, 1}},
    {"Long300StampsItsLowByte",
     300,
     2048,
     0,
     0x00,
     0x44,
     {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 12}},
    {"Raw2352PutsTheHeaderAfterTheSync",
     150,
     2352,
     24,
     0x01,
     0x50,
     {16, 16, 16, 16, 16, 16, 16, 16, 16, 6}},
    {"Mode2FormOf2336PutsItAfterTheSubheader",
     150,
     2336,
     8,
     0x01,
     0x50,
     {16, 16, 16, 16, 16, 16, 16, 16, 16, 6}},
};

class PregapTest : public ReadThreadTest, public ::testing::WithParamInterface<PregapCase> {};

TEST_P(PregapTest, PregapBlocksCarryTheTdiHeaderAndZeros) {
    const PregapCase& c = GetParam();
    const std::vector<uint8_t> bytes = SourceBytes(4 * c.blockSize);
    JobFields job;
    job.fileName = source("image.bin", bytes);
    job.tracks = {TrackRecord{1, c.blockSize, 0, 0, 4}};
    job.pregapBlocks = c.blocks;
    job.pregapBlockSize = c.blockSize;
    job.pregapStartBlock = uint32_t(-int32_t(c.blocks));
    job.bPregapHeaders = 1;
    job.pregapTrackNumber = 17;
    EXPECT_EQ(record(job).recordingStatus, RECSTAT_COMPLETE);

    const auto seen = writes();
    ASSERT_EQ(seen.size(), c.packets.size() + 1);
    uint32_t lba = job.pregapStartBlock;
    std::vector<uint8_t> pregap;
    for (size_t i = 0; i < c.packets.size(); i++) {
        EXPECT_EQ(seen[i].lba, lba) << "write " << i;
        EXPECT_EQ(seen[i].blocks, c.packets[i]) << "write " << i;
        lba += seen[i].blocks;
        pregap.insert(pregap.end(), seen[i].data.begin(), seen[i].data.end());
    }
    ASSERT_EQ(pregap.size(), size_t(c.blocks) * c.blockSize);

    std::vector<uint8_t> header = {'T',  'D',  'I',  c.lengthHigh, c.lengthLow, 0x01, 0x17,
                                   0x17, 0x17, 0x80, 0xFF,         0xFF,        0xFF};
    for (uint32_t b = 0; b < c.blocks; b++) {
        std::vector<uint8_t> block(pregap.begin() + ptrdiff_t(b) * c.blockSize,
                                   pregap.begin() + ptrdiff_t(b + 1) * c.blockSize);
        std::vector<uint8_t> expected(c.blockSize, 0);
        std::copy(header.begin(), header.end(), expected.begin() + ptrdiff_t(c.headerOffset));
        if (c.blockSize == 2352)
            expected[c.headerOffset + 9] = 0; // the raw format keeps that byte
        ASSERT_TRUE(block == expected) << "pre-gap block " << b;
    }
    // The track follows the pre-gap at its own address.
    EXPECT_EQ(seen.back().lba, 0u);
    EXPECT_TRUE(seen.back().data == bytes);
}

INSTANTIATE_TEST_SUITE_P(Pregaps, PregapTest, ::testing::ValuesIn(kPregaps),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReadEndCase {
    const char* name;
    std::string fileName; // relative to volume S; empty: the source is created
    std::vector<TrackRecord> tracks;
    size_t sourceSize;
    ULONG recordingStatus;
    const char* line;
    size_t writes; // kAnyWrites: the writer races the reader's failure
};
constexpr size_t kAnyWrites = SIZE_MAX;

const ReadEndCase kReadEnds[] = {
    {"MissingSourceFailsTheOpen",
     "missing.bin",
     {TrackRecord{1, 2048, 0, 0, 10}},
     0,
     RECSTAT_OPEN_FAILED,
     "Kilnar[0]: ReadThread - ZwCreateFile failed, Status = 0xC0000034\n",
     0},
    {"SourceEndingInsideTheFirstPacketFails",
     "",
     {TrackRecord{1, 2048, 0, 0, 100}},
     10 * 2048,
     RECSTAT_READ_FAILED,
     "Kilnar[0]: ReadTrack(\\??\\S:\\image.bin) - source ends inside the track, Offset = "
     "0x00000000, read 0x00005000 of 0x00020000 bytes\n",
     0},
    {"TrackStartingPastTheEndOfATruncatedSourceFails",
     "",
     {TrackRecord{1, 2048, 0, 0, 64}, TrackRecord{1, 2048, 64, 512, 64}},
     64 * 2048,
     RECSTAT_READ_FAILED,
     "Kilnar[0]: ReadThread - ReadTrack failed, setting bAbort for WriteThread\n",
     kAnyWrites},
};

class ReadEndTest : public ReadThreadTest, public ::testing::WithParamInterface<ReadEndCase> {};

TEST_P(ReadEndTest, TheJobEndsWithTheReadSidesStatus) {
    const ReadEndCase& c = GetParam();
    JobFields job;
    job.fileName = c.fileName.empty() ? source("image.bin", SourceBytes(c.sourceSize))
                                      : "\\??\\S:\\" + c.fileName;
    job.tracks = c.tracks;
    job.numTracks = uint32_t(c.tracks.size());
    nt::TraceCapture trace;
    const RECORDING_STATUS end = record(job);
    EXPECT_EQ(end.recordingStatus, c.recordingStatus);
    EXPECT_TRUE(trace.contains(c.line)) << trace.text();
    if (c.writes != kAnyWrites) {
        EXPECT_EQ(writes().size(), c.writes);
    }
    // The client's token went back with the job, whichever way it ended.
    EXPECT_EQ(sys().outstandingBlocks(nt::kTokenTag), 0u);
    EXPECT_EQ(writer_->ReadParams.hFile, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ends, ReadEndTest, ::testing::ValuesIn(kReadEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// A source the client may not read is not read for it, even though the driver could.
TEST_F(ReadThreadTest, AnotherUsersFileIsNotReadForTheClient) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch the file-system identity";
    const std::string name = source("private.bin", SourceBytes(2048 * 4));
    ASSERT_EQ(::chown((volume_ / "private.bin").c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod((volume_ / "private.bin").c_str(), 0600), 0);
    auto client = std::make_shared<nt::AccessToken>();
    client->uid = 4343;
    client->gid = 4343;
    JobFields job;
    job.fileName = name;
    job.tracks = {TrackRecord{1, 2048, 0, 0, 4}};
    ASSERT_EQ(allocate(16), STATUS_SUCCESS);
    nt::TraceCapture trace;
    {
        nt::TokenScope scope(client);
        ASSERT_EQ(startJob(job), STATUS_SUCCESS);
    }
    EXPECT_EQ(awaitEnd().recordingStatus, RECSTAT_OPEN_FAILED);
    EXPECT_TRUE(
        trace.contains("Kilnar[0]: ReadThread - ZwCreateFile failed, Status = 0xC0000022\n"))
        << trace.text();
    EXPECT_TRUE(writes().empty());

    // The owner may.
    auto owner = std::make_shared<nt::AccessToken>();
    owner->uid = 4242;
    owner->gid = 4242;
    {
        nt::TokenScope scope(owner);
        ASSERT_EQ(startJob(job), STATUS_SUCCESS);
    }
    EXPECT_EQ(awaitEnd().recordingStatus, RECSTAT_COMPLETE);
}

// A read the disk fails after the writer has started ends the job with the read failure, and
// the writer stops without writing what was never read.
TEST_F(ReadThreadTest, AFailingReadAbortsTheWriter) {
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(1280 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 1280}};
    // The first fill pass takes 16 packets; the read of the 17th meets a bad sector.
    sys().setFileReadHook([](std::string_view, uint64_t offset, ULONG) {
        return offset >= 16 * 131072 ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS;
    });
    nt::TraceCapture trace;
    const RECORDING_STATUS end = record(job, 16);
    EXPECT_EQ(end.recordingStatus, RECSTAT_READ_FAILED);
    EXPECT_TRUE(trace.contains("Kilnar[0]: more info: packet.numBlocks = 0x00000040, "
                               "curHdReadBlock = 0x00001000, hdBlocksToRead = 0x00000100, "
                               "numCdBlocks = 0x00000500, blocksWritten = 0x00000400\n"))
        << trace.text();
    EXPECT_TRUE(
        trace.contains("Kilnar[0]: WriteThreadProc - WriteParams.bAbort set, terminating\n"));
    EXPECT_FALSE(writes().empty());
    for (const auto& w : writes())
        EXPECT_LT(w.lba, 1024u);
}

// A pre-gap longer than the whole queue cannot be queued: the job fails before anything is
// read or written, and the queue's state at the failure is traced.
TEST_F(ReadThreadTest, APregapLongerThanTheQueueFailsTheJob) {
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(4 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 4}};
    job.pregapBlocks = 16 * MAX_PACKET_BLOCKS + 1;
    job.pregapBlockSize = 2048;
    job.pregapStartBlock = uint32_t(-int32_t(job.pregapBlocks));
    nt::TraceCapture trace;
    const RECORDING_STATUS end = record(job, 16);
    EXPECT_EQ(end.recordingStatus, RECSTAT_QUEUE_FAILED);
    EXPECT_TRUE(trace.contains("Kilnar[0]: ReadThread - CirQueInsertPacket failed, Head = 0, "
                               "Tail = 0, #Elements = 16, !Empty = 1\n"))
        << trace.text();
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(reads_.reads().empty());
}

// A writer stuck in one WRITE for longer than the reader waits for room ends the job with the
// refill time-out once that WRITE returns; nothing queued after it is written.
TEST_F(ReadThreadTest, AWriterStuckLongerThanTheReaderWaitsEndsWithTheRefillTimeout) {
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(40 * 64 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 40 * 64}};
    target_->hold(kWrite10);
    nt::TraceCapture trace;
    ASSERT_EQ(allocate(16), STATUS_SUCCESS);
    ASSERT_EQ(startJob(job), STATUS_SUCCESS);
    ASSERT_TRUE(target_->waitHeld(kWrite10));
    ASSERT_TRUE(WaitFor([&] {
        return trace.contains("Kilnar[0]: ReadTrack - timeout waiting for CirQueRefillEvent\n");
    })) << trace.text();
    // The reader says so before it sets the job's outcome.
    EXPECT_TRUE(WaitFor([&] { return status().recordingStatus == RECSTAT_REFILL_TIMEOUT; }))
        << status().recordingStatus;
    target_->open(kWrite10);
    const RECORDING_STATUS end = awaitEnd();
    EXPECT_EQ(end.recordingStatus, RECSTAT_REFILL_TIMEOUT);
    EXPECT_EQ(target_->count(kWrite10), 4u); // the packet in hand, in WRITEs of 16 blocks
}

// A read that fails while the writer waits on an empty queue ends the job at once: the writer
// is woken to see the reader stop. On a clock where its data wait lasts hours, a writer left
// to wait it out would never end the job within the test.
TEST_F(ReadThreadTest, AReaderThatStopsWakesAWriterWaitingOnAnEmptyQueue) {
    JobFields job;
    job.fileName = source("image.bin", SourceBytes(1280 * 2048));
    job.tracks = {TrackRecord{1, 2048, 0, 0, 1280}};
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    // The first fill pass takes 16 packets; the read of the 17th hangs, then fails.
    sys().setFileReadHook([&](std::string_view, uint64_t offset, ULONG) {
        if (offset < 16 * 131072)
            return STATUS_SUCCESS;
        std::unique_lock lock(gate);
        opened.wait(lock, [&] { return open; });
        return STATUS_DEVICE_DATA_ERROR;
    });
    nt::TraceCapture trace;
    // From the start: a writer that began its data wait before a later change of scale would
    // still wait only 30 ms, which a loaded machine spends before the read fails.
    sys().setTimeScale(1000.0);
    ASSERT_EQ(allocate(16), STATUS_SUCCESS);
    ASSERT_EQ(startJob(job), STATUS_SUCCESS);
    // Every queued packet is written: the writer now waits for data.
    ASSERT_TRUE(WaitFor([&] { return target_->count(kWrite10) == 16 * 4; }));
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    const RECORDING_STATUS end = awaitEnd();
    sys().setTimeScale(kTestTimeScale);
    EXPECT_EQ(end.recordingStatus, RECSTAT_READ_FAILED);
    EXPECT_TRUE(
        trace.contains("Kilnar[0]: WriteThreadProc - WriteParams.bAbort set, terminating\n"))
        << trace.text();
    sys().setFileReadHook(nullptr); // it refers to this test's gate
}

} // namespace
} // namespace kilnar_test
