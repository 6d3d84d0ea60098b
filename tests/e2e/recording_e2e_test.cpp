// Whole recordings through kilnard, each read back from the emulated recorder and compared byte
// for byte with its source: a DVD image, a CD track table whose data type changes between
// tracks, pre-gaps with and without headers, a one-track job at a file offset, a checksum-only
// job over tracks of different block sizes, and three recorders fed from one cache drive.
#include "recording_e2e_fixture.h"

namespace kilnar_test {
namespace {

using namespace e2e;

// MODE SELECT(10) of the write-parameters page as MODE SENSE(10) reports it, with the data
// block type changed (0: raw 2352-byte blocks, 8: mode 1 2048-byte blocks).
void SelectDataBlockType(kilnar::Device& recorder, uint8_t dataBlockType) {
    const uint8_t sense[10] = {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0};
    std::vector<uint8_t> page(255);
    const kilnar::ScsiResult sensed = recorder.scsi(sense, page, false);
    ASSERT_TRUE(sensed.good());
    // The record does not say how much came back; the mode data length does.
    page.resize(2 + (size_t(page[0]) << 8 | page[1]));
    ASSERT_GT(page.size(), 8u + 4u);
    page[0] = page[1] = 0;
    page[8 + 4] = uint8_t((page[8 + 4] & 0xF0) | dataBlockType);
    const uint8_t select[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(page.size()), 0};
    const kilnar::ScsiResult selected = recorder.scsi(select, page, true);
    ASSERT_TRUE(selected.good()) << "sense " << std::hex << int(selected.sense[2]) << "/"
                                 << int(selected.sense[12]) << "/" << int(selected.sense[13]);
}

TEST_F(RecordingE2eTest, DvdImageWithRecordDiscEx2ReadsBackAsItsSource) {
    startHost(Recorder("rec0", "dvd+r"));
    // 24 full packets and one of 40 blocks: 3.1 MiB.
    const uint32_t blocks = 24 * 64 + 40;
    const std::vector<uint8_t> bytes = Pattern(size_t(blocks) * kUserBlock, 1);
    Job job;
    job.objectName = source("image.iso", bytes).objectName;
    job.buffered = 0; // read past the file system cache
    job.tracks = {TrackRecord{1, 2048, 0, 0, blocks}};
    kilnar::Device recorder = startEx2("rec0", job);

    const RECORDING_STATUS end = AwaitEnd(recorder);
    EXPECT_EQ(end.recordingStatus, RECSTAT_COMPLETE);
    EXPECT_TRUE(exportIso("rec0") == EccPadded(bytes))
        << "the exported disc differs from its source";
    // The same blocks through the driver's own pass-through, around the last packet's start.
    const uint32_t tail = 24 * 64 - 8;
    EXPECT_TRUE(ReadBack(recorder, tail, blocks - tail) ==
                Slice(bytes, size_t(tail) * kUserBlock, size_t(blocks - tail) * kUserBlock));
}

// Two tracks of raw 2352-byte blocks whose data type changes (mode 1, then audio), each from
// its own place in the file, with gaps between that must not be recorded.
TEST_F(RecordingE2eTest, CdTrackTableWithADataTypeChangeRecordsEachTrackFromItsOwnOffset) {
    startHost(Recorder("rec0", "cd-r"));
    kilnar::Device recorder = client_->open("rec0");
    ASSERT_NO_FATAL_FAILURE(SelectDataBlockType(recorder, 0));

    const uint32_t blocks1 = 100, blocks2 = 75;
    const std::vector<uint8_t> track1 = Pattern(size_t(blocks1) * 2352, 2);
    const std::vector<uint8_t> track2 = Pattern(size_t(blocks2) * 2352, 3);
    // Track 2 starts 7 sectors after track 1 ends (rounded up to a sector).
    const uint32_t hd2 = uint32_t((track1.size() + 511) / 512) + 7;
    std::vector<uint8_t> file = track1;
    file.resize(size_t(hd2) * 512, 0xEE);
    Append(file, track2);
    Append(file, std::vector<uint8_t>(4096, 0xDD));

    Job job;
    job.objectName = source("tracks.bin", file).objectName;
    job.pregapStartBlock = kCdFirstLba;
    job.pregapBlockSize = 2352;
    job.pregapBlocks = kCdPregapBlocks;
    job.tracks = {TrackRecord{1, 2352, 0, 0, blocks1}, TrackRecord{0, 2352, blocks1, hd2, blocks2}};
    uint32_t held = 0;
    ASSERT_EQ(recorder.allocateCache(16, held), 0u);
    ASSERT_EQ(recorder.recordDiscEx2(Ex2Record(job)), 0u);

    EXPECT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);
    std::vector<uint8_t> expected(size_t(kCdPregapBlocks) * 2352, 0);
    Append(expected, track1);
    Append(expected, track2);
    EXPECT_TRUE(exportBin("rec0") == expected) << "the raw disc differs from pre-gap and tracks";
}

// A size change reaches the drive in the WRITEs of the next track. This recorder takes one
// block size, the write-parameters page's, and the driver does not select a new one: the
// first WRITE of 2352-byte blocks fails and the job with it, after track 1 was recorded whole.
TEST_F(RecordingE2eTest, ABlockSizeChangeTheDriveWasNotToldOfFailsTheFirstWriteOfTheNewTrack) {
    startHost(Recorder("rec0", "cd-r"));
    const uint32_t blocks1 = 130, blocks2 = 40;
    const std::vector<uint8_t> track1 = Pattern(size_t(blocks1) * 2048, 4);
    std::vector<uint8_t> file = track1;
    Append(file, Pattern(size_t(blocks2) * 2352, 5));
    Job job;
    job.objectName = source("mixed.bin", file).objectName;
    job.pregapStartBlock = kCdFirstLba;
    job.pregapBlockSize = 2048;
    job.pregapBlocks = kCdPregapBlocks;
    job.tracks = {TrackRecord{1, 2048, 0, 0, blocks1},
                  TrackRecord{0, 2352, blocks1, blocks1 * 4, blocks2}};
    kilnar::Device recorder = startEx2("rec0", job);

    const RECORDING_STATUS end = AwaitEnd(recorder);
    EXPECT_EQ(end.recordingStatus, RECSTAT_WRITE_ERROR);
    EXPECT_EQ(end.failedCdb[0], kWrite10);
    const uint32_t failedLba = uint32_t(end.failedCdb[2]) << 24 | end.failedCdb[3] << 16 |
                               end.failedCdb[4] << 8 | end.failedCdb[5];
    EXPECT_EQ(failedLba, blocks1);
    EXPECT_EQ(end.senseData[12], 0x21); // the retry found the drive already past the chunk
    // The driver sent 16 blocks of 2352 bytes; the drive took 2048-byte blocks from them.
    EXPECT_TRUE(awaitTrace(tracePrefix("rec0") +
                           "ScsiRequest - DATA_OVERRUN, Len = 0x00009300, Srb->DTLen = 0x00008000"))
        << trace();
    EXPECT_TRUE(Slice(exportIso("rec0"), 0, track1.size()) == track1);
}

struct PregapCase {
    const char* name;
    uint32_t blockSize;
    uint8_t headers;
    uint8_t trackNumber;
};

const PregapCase kPregaps[] = {
    {"Mode1HeadersAtTheBlockStart", 2048, 1, 1},
    {"RawHeadersAfterSyncAndHeader", 2352, 1, 12},
    {"NoHeadersLeavesZeros", 2048, 0, 1},
};

// The pre-gap block as the driver must stamp it: zeros, and with headers "TDI", the pre-gap
// length and the track number in BCD at the block's data start.
std::vector<uint8_t> ExpectedPregapBlock(const PregapCase& c) {
    std::vector<uint8_t> block(c.blockSize, 0);
    if (!c.headers)
        return block;
    const size_t at = c.blockSize == 2352 ? 24 : 0;
    const uint8_t track = uint8_t((c.trackNumber / 10) << 4 | c.trackNumber % 10);
    const uint8_t stamp[13] = {'T',   'D',   'I',  0x01, 0x50, 0x01, track,
                               track, track, 0x80, 0xFF, 0xFF, 0xFF}; // 150 blocks: 01 50
    std::copy(std::begin(stamp), std::end(stamp), block.begin() + long(at));
    if (c.blockSize == 2352)
        block[at + 9] = 0; // a raw block keeps its byte 9
    return block;
}

class PregapE2eTest : public RecordingE2eTest, public ::testing::WithParamInterface<PregapCase> {};

TEST_P(PregapE2eTest, ThePregapPrecedesTheTrackAsStamped) {
    const PregapCase& c = GetParam();
    startHost(Recorder("rec0", "cd-r"));
    kilnar::Device recorder = client_->open("rec0");
    if (c.blockSize == 2352) {
        ASSERT_NO_FATAL_FAILURE(SelectDataBlockType(recorder, 0));
    }
    const uint32_t blocks = 90;
    const std::vector<uint8_t> track = Pattern(size_t(blocks) * c.blockSize, 6);
    Job job;
    job.objectName = source("track.bin", track).objectName;
    job.pregapStartBlock = kCdFirstLba;
    job.pregapBlockSize = c.blockSize;
    job.pregapBlocks = kCdPregapBlocks;
    job.pregapHeaders = c.headers;
    job.pregapTrackNumber = c.trackNumber;
    job.tracks = {TrackRecord{1, c.blockSize, 0, 0, blocks}};
    uint32_t held = 0;
    ASSERT_EQ(recorder.allocateCache(16, held), 0u);
    ASSERT_EQ(recorder.recordDiscEx2(Ex2Record(job)), 0u);
    ASSERT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);

    // Raw sectors of the whole disc: a 2048-byte block is the data after sync and header.
    const std::vector<uint8_t> bin = exportBin("rec0");
    ASSERT_EQ(bin.size(), size_t(kCdPregapBlocks + blocks) * 2352);
    const size_t data = c.blockSize == 2352 ? 0 : 16;
    const std::vector<uint8_t> pregapBlock = ExpectedPregapBlock(c);
    for (uint32_t i = 0; i < kCdPregapBlocks; i++)
        ASSERT_TRUE(Slice(bin, i * 2352 + data, c.blockSize) == pregapBlock)
            << "pre-gap block " << i;
    for (uint32_t i = 0; i < blocks; i++)
        ASSERT_TRUE(Slice(bin, (kCdPregapBlocks + i) * 2352 + data, c.blockSize) ==
                    Slice(track, size_t(i) * c.blockSize, c.blockSize))
            << "track block " << i;
}

INSTANTIATE_TEST_SUITE_P(Pregaps, PregapE2eTest, ::testing::ValuesIn(kPregaps),
                         [](const auto& info) { return std::string(info.param.name); });

// RECORD_DISC_EX reads its one track at the file offset plus the track's sector offset; the
// bytes before and after are not recorded.
TEST_F(RecordingE2eTest, RecordDiscExRecordsFromTheFileOffset) {
    startHost(Recorder("rec0", "dvd-r"));
    const uint32_t blocks = 4 * 64 + 44;
    const std::vector<uint8_t> track = Pattern(size_t(blocks) * kUserBlock, 7);
    std::vector<uint8_t> file(5000, 0xAB); // not a whole sector: the offset is in bytes
    Append(file, track);
    Append(file, std::vector<uint8_t>(3000, 0xCD));
    Job job;
    job.objectName = source("offset.bin", file).objectName;
    job.fileOffsetBase = 5000 - 2 * 512;
    job.tracks = {TrackRecord{1, 2048, 0, 2, blocks}};
    kilnar::Device recorder = client_->open("rec0");
    uint32_t held = 0;
    ASSERT_EQ(recorder.allocateCache(16, held), 0u);
    ASSERT_EQ(recorder.recordDiscEx(ExRecord(job)), 0u);

    EXPECT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);
    EXPECT_TRUE(exportIso("rec0") == EccPadded(track))
        << "the disc differs from the bytes at the offset";
}

// A checksum-only job writes nothing and reports the sum of every byte it would have written
// in the status record's queue capacity. The 2352-byte track counts whole blocks of its size,
// so a block-size change the writer missed would change the sum.
TEST_F(RecordingE2eTest, ChecksumOnlySumsEveryTrackInItsOwnBlockSize) {
    startHost(Recorder("rec0", "dvd+r"));
    struct Placed {
        TrackRecord record;
        std::vector<uint8_t> bytes;
    };
    const uint32_t hd2 = 150 * 4 + 3, hd3 = hd2 + (130 * 2352 + 511) / 512 + 1;
    std::vector<Placed> tracks = {
        {TrackRecord{1, 2048, 0, 0, 150}, Pattern(150 * 2048, 8)},
        {TrackRecord{0, 2352, 150, hd2, 130}, Pattern(130 * 2352, 9)},
        {TrackRecord{1, 2048, 280, hd3, 20}, Pattern(20 * 2048, 10)},
    };
    std::vector<uint8_t> file;
    uint32_t expected = 0;
    Job job;
    for (const Placed& t : tracks) {
        file.resize(size_t(t.record.hdStartBlock) * 512, 0xFF); // gaps of bytes that would count
        Append(file, t.bytes);
        for (uint8_t byte : t.bytes)
            expected += byte;
        job.tracks.push_back(t.record);
    }
    Append(file, std::vector<uint8_t>(2000, 0xFF));
    job.objectName = source("sum.bin", file).objectName;
    job.checksumOnly = 1;
    kilnar::Device recorder = startEx2("rec0", job);

    const RECORDING_STATUS end = AwaitEnd(recorder);
    EXPECT_EQ(end.recordingStatus, RECSTAT_COMPLETE);
    EXPECT_EQ(end.queueCapacity, expected);
    EXPECT_TRUE(exportIso("rec0").empty()) << "a checksum-only job wrote to the disc";
}

// Three recorders record one image at once through RECORD_DISC from a drive letter that lives
// on a cache drive; their readers take the cache drive's lock in turn. While the test holds
// that lock no job gets past its reader's first step.
TEST_F(RecordingE2eTest, ThreeRecordersRecordOneImageFromOneCacheDriveAtOnce) {
    std::string devices = "[[device]]\nname = \"cache0\"\nkind = \"emulated-disk\"\n";
    for (int i = 0; i < 3; i++)
        devices += Recorder("rec" + std::to_string(i), "dvd+r");
    // The writers wait long enough for a reader that waits its turn at the lock.
    startHost(devices, 0.05);
    const uint32_t blocks = 20 * 64 + 17;
    const std::vector<uint8_t> bytes = Pattern(size_t(blocks) * kUserBlock, 11);
    Job job;
    job.objectName = source("shared.iso", bytes).objectName;
    job.tracks = {TrackRecord{1, 2048, 0, 0, blocks}};
    ASSERT_LT(job.objectName.size(), sizeof(RECORD_DISC_REQUEST::fileName));

    // Drive S: is a volume of the cache drive; the record carries the disk's bus address.
    uint16_t driveAddress = 0;
    {
        kilnar::Device cache = client_->open("cache0");
        RECORDER_PARAMETERS address{};
        ASSERT_EQ(cache.queryParameters(address), 0u);
        driveAddress = uint16_t(address.PathId << 8 | address.TargetId);
        ASSERT_EQ(cache.createCacheDrive('S', driveAddress), 0u);
        ASSERT_EQ(cache.initCacheLock('S'), 0u);
        // The lock has no owner: it stays taken after this handle closes, and after this
        // connection ends (forking a client ends it) as an administrator asked.
        std::string kept;
        ASSERT_EQ(client_->keepCacheLocks(kept), 0u) << kept;
        ASSERT_EQ(cache.lockCacheDrive(), 0u);
    }

    std::vector<pid_t> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(forkClient([&, i] {
            auto client = kilnar::Client::connect(socket_);
            kilnar::Device recorder = client->open("rec" + std::to_string(i));
            if (recorder.createCacheDrive('S', driveAddress) != 0 ||
                recorder.initCacheLock('S') != 0)
                return 1;
            uint32_t held = 0;
            if (recorder.allocateCache(16, held) != 0 || recorder.recordDisc(DiscRecord(job)) != 0)
                return 2;
            const RECORDING_STATUS end = AwaitEnd(recorder);
            return end.recordingStatus == RECSTAT_COMPLETE ? 0 : 10 + int(end.recordingStatus);
        }));
    }

    // Every job has started; none of their readers has opened the source.
    std::vector<kilnar::Device> recorders;
    for (int i = 0; i < 3; i++) {
        recorders.push_back(client_->open("rec" + std::to_string(i)));
        const RECORDING_STATUS running = AwaitStatus(recorders.back(), [](const auto& s) {
            return s.recordingStatus == RECSTAT_IN_PROCESS;
        });
        EXPECT_EQ(running.recordingStatus, RECSTAT_IN_PROCESS) << "rec" << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // room for a reader to go on
    for (kilnar::Device& recorder : recorders) {
        RECORDING_STATUS held{};
        EXPECT_EQ(recorder.recordingStatus(held), 0u);
        EXPECT_EQ(held.recordingStatus, RECSTAT_IN_PROCESS);
        EXPECT_EQ(held.bReaderActive, 0) << "a reader went past the held cache-drive lock";
        EXPECT_EQ(held.blocksWritten, 0u);
    }
    // Whatever was seen, the lock is given back: a reader waiting at it would hold up the host.
    kilnar::Device cache = client_->open("cache0");
    EXPECT_EQ(cache.initCacheLock('S'), 0u);
    EXPECT_EQ(cache.unlockCacheDrive(), 0u);

    for (pid_t pid : clients)
        EXPECT_EQ(ExitCode(pid), 0) << "a client's job did not complete";
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(exportIso("rec" + std::to_string(i)) == EccPadded(bytes)) << "rec" << i;
}

} // namespace
} // namespace kilnar_test
