// Every way a recording job ends, through kilnard: a WRITE the recorder fails, a source that
// is missing, one the client may not read, one shorter than its track table, an abort while
// the reader waits for room and one while only the writer is left, a query-remove refused
// during a job, and a surprise removal followed by the final remove. Each job's end is seen in
// the status record and the trace or event log, and the host still stops cleanly after it.
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "recording_e2e_fixture.h"

namespace kilnar_test {
namespace {

using namespace e2e;

constexpr double kTimeScale = 0.01;
constexpr uint32_t kStatusDeviceBusy = 0x80000011;
constexpr uint32_t kMsgUnexpectedRemoval = 0x802A0002;

// A DVD recorder whose drive burns `realBytesPerSecond` of wall-clock time, with a buffer of
// two WRITEs: a job on it lasts long enough to be caught in the middle.
std::string SlowRecorder(uint64_t realBytesPerSecond) {
    return Recorder("rec0", "dvd+r",
                    "speed = " + std::to_string(uint64_t(double(realBytesPerSecond) * kTimeScale)) +
                        "\nbuffer = 65536\nunderrun_protection = true\n");
}

struct FailedJobCase {
    const char* name;
    std::vector<std::string> faults;
    size_t sourceBlocks; // 0: no source file at all
    uint32_t trackBlocks;
    uint32_t recordingStatus;
    const char* traceLine; // after "Kilnar[N]: "
    bool writerRan;        // whole packets were on the disc before the job ended
};

const FailedJobCase kFailedJobs[] = {
    {"RecorderFailsAWrite",
     {"op=WRITE10,nth=5,sense=03/0C/00"},
     6 * 64,
     6 * 64,
     RECSTAT_WRITE_ERROR,
     "WriteThreadProc - ScsiRequest failed, SrbStatus = 0x4, ScsiStatus = 0x2, ASC = 0xC, "
     "ASCQ = 0x0, terminating",
     true},
    {"SourceIsMissing",
     {},
     0,
     64,
     RECSTAT_OPEN_FAILED,
     "ReadThread - ZwCreateFile failed, Status = 0xC0000034",
     false},
    // The writer is recording when the reader reaches the file's end; the read failure stays
    // the job's status.
    {"SourceIsShorterThanItsTrackTable",
     {},
     30 * 64 + 10,
     40 * 64,
     RECSTAT_READ_FAILED,
     "ReadTrack(\\??\\S:\\image.iso) - source ends inside the track",
     true},
};

class FailedJobE2eTest : public RecordingE2eTest,
                         public ::testing::WithParamInterface<FailedJobCase> {};

TEST_P(FailedJobE2eTest, EndsWithItsStatusAndTraceLine) {
    const FailedJobCase& c = GetParam();
    startHost(Recorder("rec0", "dvd+r"), kTimeScale);
    if (!c.faults.empty()) {
        std::string message;
        ASSERT_EQ(client_->setFaults("rec0", c.faults, message), 0u) << message;
    }
    Job job;
    job.objectName = "\\??\\S:\\image.iso";
    if (c.sourceBlocks != 0)
        (void)source("image.iso", Pattern(c.sourceBlocks * kUserBlock, 12));
    job.tracks = {TrackRecord{1, 2048, 0, 0, c.trackBlocks}};
    kilnar::Device recorder = startEx2("rec0", job);

    const RECORDING_STATUS end = AwaitEnd(recorder);
    EXPECT_EQ(end.recordingStatus, c.recordingStatus);
    EXPECT_TRUE(awaitTrace(tracePrefix("rec0") + c.traceLine)) << trace();
    EXPECT_EQ(end.blocksWritten > 0, c.writerRan) << end.blocksWritten;
    if (c.recordingStatus == RECSTAT_WRITE_ERROR) {
        EXPECT_EQ(end.senseData[2] & 0x0F, 0x03);
        EXPECT_EQ(end.senseData[12], 0x0C);
        EXPECT_EQ(end.failedCdb[0], kWrite10);
    }
    // The device takes the next job once this one's threads are done. A writer left waiting
    // for a packet notices the reader's stop only when its wait for data runs out: until then
    // the device answers that it is busy.
    Job next;
    next.objectName = source("next.iso", Pattern(64 * kUserBlock, 13)).objectName;
    next.tracks = {TrackRecord{1, 2048, 0, 0, 64}};
    std::string message;
    ASSERT_EQ(client_->clearFaults("rec0", message), 0u);
    ASSERT_EQ(client_->disc("rec0", "blank", message), 0u) << message;
    uint32_t started = kStatusDeviceBusy;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((started = recorder.recordDiscEx2(Ex2Record(next))) == kStatusDeviceBusy &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(started, 0u);
    EXPECT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);
}

INSTANTIATE_TEST_SUITE_P(Endings, FailedJobE2eTest, ::testing::ValuesIn(kFailedJobs),
                         [](const auto& info) { return std::string(info.param.name); });

struct IdentityCase {
    const char* name;
    unsigned mode;
    uint32_t recordingStatus;
};

const IdentityCase kIdentities[] = {
    {"ASourceOthersMayReadIsRecorded", 0644, RECSTAT_COMPLETE},
    {"ASourceOnlyItsOwnerMayReadFailsToOpen", 0600, RECSTAT_OPEN_FAILED},
};

class ClientIdentityE2eTest : public RecordingE2eTest,
                              public ::testing::WithParamInterface<IdentityCase> {};

// The driver opens a job's source as the client that sent the job: a client running as
// nobody gets no further than nobody may, although the host runs as root.
TEST_P(ClientIdentityE2eTest, TheSourceIsOpenedAsTheClient) {
    const IdentityCase& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // The device is open to everyone, as the socket is.
    startHost(Recorder("rec0", "dvd+r", "mode = \"0666\"\n"), kTimeScale, "0666");
    const std::vector<uint8_t> bytes = Pattern(3 * 64 * kUserBlock, 14);
    Job job;
    job.objectName = source("private.iso", bytes, fs::perms(c.mode)).objectName;
    job.tracks = {TrackRecord{1, 2048, 0, 0, 3 * 64}};

    const pid_t pid = forkClient([&] {
        constexpr uid_t kNobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return 100;
        auto client = kilnar::Client::connect(socket_);
        kilnar::Device recorder = client->open("rec0");
        uint32_t held = 0;
        if (recorder.allocateCache(16, held) != 0 || recorder.recordDiscEx2(Ex2Record(job)) != 0)
            return 101;
        return int(AwaitEnd(recorder).recordingStatus);
    });
    EXPECT_EQ(ExitCode(pid), int(c.recordingStatus));
    if (c.recordingStatus == RECSTAT_OPEN_FAILED) {
        EXPECT_TRUE(awaitTrace(tracePrefix("rec0") +
                               "ReadThread - ZwCreateFile failed, Status = 0xC0000022"))
            << trace();
        EXPECT_TRUE(exportIso("rec0").empty());
    } else {
        EXPECT_TRUE(exportIso("rec0") == bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Identities, ClientIdentityE2eTest, ::testing::ValuesIn(kIdentities),
                         [](const auto& info) { return std::string(info.param.name); });

class JobInterruptionE2eTest : public RecordingE2eTest {
protected:
    // Starts a job of `packets` full packets on a slow recorder and waits until its writer has
    // finished a packet, with the job still in process.
    kilnar::Device startSlowJob(uint32_t packets, uint64_t realBytesPerSecond) {
        startHost(SlowRecorder(realBytesPerSecond), kTimeScale);
        total_ = packets * 64;
        bytes_ = Pattern(size_t(total_) * kUserBlock, 15);
        Job job;
        job.objectName = source("slow.iso", bytes_).objectName;
        job.tracks = {TrackRecord{1, 2048, 0, 0, total_}};
        kilnar::Device recorder = startEx2("rec0", job);
        const RECORDING_STATUS writing = AwaitStatus(recorder, [](const RECORDING_STATUS& s) {
            return s.blocksWritten > 0 || s.recordingStatus != RECSTAT_IN_PROCESS;
        });
        EXPECT_EQ(writing.recordingStatus, RECSTAT_IN_PROCESS) << "the job ended too soon";
        return recorder;
    }

    // The disc holds whole packets of the source from its start, and not all of them.
    void expectWholePacketsOfTheSource() {
        const std::vector<uint8_t> disc = exportIso("rec0");
        EXPECT_GT(disc.size(), 0u);
        EXPECT_LT(disc.size(), bytes_.size());
        EXPECT_EQ(disc.size() % (64 * kUserBlock), 0u);
        EXPECT_TRUE(disc.size() <= bytes_.size() && Slice(bytes_, 0, disc.size()) == disc);
    }

    // The recorder's next writable address, from the host's view of the disc.
    int64_t nextWritable() {
        std::string info;
        EXPECT_EQ(client_->disc("rec0", "info", info), 0u) << info;
        const std::string key = "\"nextWritable\":";
        const size_t at = info.find(key);
        if (at == std::string::npos) {
            ADD_FAILURE() << info;
            return -1;
        }
        return std::stoll(info.substr(at + key.size()));
    }

    uint32_t total_ = 0;
    std::vector<uint8_t> bytes_;
};

// The queue is full and the reader waits for room: the abort wakes it and it stops there.
TEST_F(JobInterruptionE2eTest, AbortWhileTheReaderWaitsForRoom) {
    kilnar::Device recorder = startSlowJob(64, 400'000);
    RECORDING_STATUS before{};
    ASSERT_EQ(recorder.recordingStatus(before), 0u);
    ASSERT_EQ(before.bReaderActive, 1) << "the reader should still have most of the source";

    RECORDING_STATUS ignored{};
    ASSERT_EQ(recorder.recordingStatus(ignored, true), 0u);
    const RECORDING_STATUS end = AwaitEnd(recorder);
    EXPECT_EQ(end.recordingStatus, RECSTAT_ABORTED);
    EXPECT_EQ(end.bAbortRequest, 1);
    EXPECT_LT(end.blocksWritten, total_);
    EXPECT_TRUE(awaitTrace(tracePrefix("rec0") +
                           "ReadTrack - recordingStatus != RECSTAT_IN_PROCESS or abort flag set, "
                           "aborting"))
        << trace();
    expectWholePacketsOfTheSource();
}

// The reader has queued the whole source and ended; the writer is alone when the abort comes
// and stops after the packet in hand.
TEST_F(JobInterruptionE2eTest, AbortWhileOnlyTheWriterIsLeft) {
    kilnar::Device recorder = startSlowJob(10, 400'000); // fits the 16 buffers
    const RECORDING_STATUS alone = AwaitStatus(recorder, [](const RECORDING_STATUS& s) {
        return s.bReaderActive == 0 || s.recordingStatus != RECSTAT_IN_PROCESS;
    });
    ASSERT_EQ(alone.recordingStatus, RECSTAT_IN_PROCESS) << "the job ended too soon";

    RECORDING_STATUS ignored{};
    ASSERT_EQ(recorder.recordingStatus(ignored, true), 0u);
    const RECORDING_STATUS end = AwaitEnd(recorder);
    EXPECT_EQ(end.recordingStatus, RECSTAT_ABORTED);
    EXPECT_LT(end.blocksWritten, total_);
    // The reader had nothing left to stop.
    EXPECT_EQ(trace().find(tracePrefix("rec0") + "ReadTrack - recordingStatus"), std::string::npos);
    expectWholePacketsOfTheSource();
}

// A query-remove during a job is refused and changes nothing: the job records to its end.
TEST_F(JobInterruptionE2eTest, QueryRemoveIsRefusedWhileAJobRecords) {
    kilnar::Device recorder = startSlowJob(12, 700'000);
    std::string message;
    EXPECT_EQ(client_->pnp("rec0", "query-remove", message), kStatusDeviceBusy) << message;
    RECORDING_STATUS after{};
    ASSERT_EQ(recorder.recordingStatus(after), 0u);
    ASSERT_EQ(after.recordingStatus, RECSTAT_IN_PROCESS) << "the query came after the job";
    EXPECT_TRUE(awaitTrace(tracePrefix("rec0") + "CdRecorderRemoveDevice response: busy recording"))
        << trace();
    // Plug and play took the refusal back with a cancel.
    EXPECT_TRUE(awaitTrace(tracePrefix("rec0") + "CdRecorderRemoveDevice - Cancel")) << trace();

    EXPECT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);
    EXPECT_TRUE(exportIso("rec0") == bytes_);
}

// A surprise removal only logs that it happened and the job goes on; the final remove aborts
// the job and waits for both threads, and the host still stops with nothing left over.
TEST_F(JobInterruptionE2eTest, SurpriseRemovalThenTheFinalRemoveEndTheJobAndItsThreads) {
    kilnar::Device recorder = startSlowJob(64, 400'000);
    const std::string prefix = tracePrefix("rec0");
    uint32_t number = 0;
    for (const kilnar::DeviceInfo& info : client_->devices())
        if (info.target == "rec0" && info.number)
            number = *info.number;
    std::string message;
    ASSERT_EQ(client_->pnp("rec0", "surprise-remove", message), 0u) << message;
    bool logged = false;
    for (const kilnar::EventEntry& event : client_->events()) {
        if (event.code == kMsgUnexpectedRemoval) {
            logged = true;
            // The device number, then: the writer was running, the device open.
            EXPECT_EQ(event.dump, (std::vector<uint32_t>{number, 1, 1}));
        }
    }
    EXPECT_TRUE(logged) << "no unexpected-removal event";
    // Requests no longer reach the device, but the recorder goes on taking the job's WRITEs.
    RECORDING_STATUS refused{};
    EXPECT_NE(recorder.recordingStatus(refused), 0u);
    const int64_t removedAt = nextWritable();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (nextWritable() == removedAt && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(nextWritable(), removedAt) << "the surprise removal stopped the job";

    EXPECT_EQ(client_->pnp("rec0", "remove", message), 0u) << message;
    const std::string text = trace();
    EXPECT_NE(text.find(prefix + "CdRecorderRemoveDevice - Remove"), std::string::npos) << text;
    EXPECT_NE(text.find(prefix + "ReadThread - ReadStartEvent signaled to shutdown"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(prefix + "WriteThread - WriteStartEvent signaled to shutdown"),
              std::string::npos)
        << text;
    // Both threads are gone: nothing writes any more, and what was written is whole packets.
    const int64_t stoppedAt = nextWritable();
    expectWholePacketsOfTheSource();
    EXPECT_EQ(nextWritable(), stoppedAt);
    // The client's handle outlived the device; closing it is harmless.
    (void)recorder.close();
}

// A client that dies waiting for a cache drive's lock does not take it when it comes free;
// SIGTERM then stops the host in bounded time with a live client stuck in the same wait and a
// job recording: every device removed, the verifier clean.
TEST_F(JobInterruptionE2eTest, SigtermEndsCacheDriveWaitsAndARecordingInBoundedTime) {
    // Each client binds the cache drive on a device of its own: a binding releases what its
    // device had bound, whoever held it.
    startHost(SlowRecorder(400'000) + Recorder("rec1", "cd-r") + Recorder("rec2", "cd-r"),
              kTimeScale);
    // The dying client, forked before this process has threads of its own: told to go, it
    // binds the cache drive, says it is about to wait, and is killed while it waits.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    const std::string socket = socket_;
    const pid_t dying = forkClient([&] {
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1)
            return 1;
        auto client = kilnar::Client::connect(socket);
        kilnar::Device device = client->open("rec1");
        if (device.initCacheLock('q') != 0)
            return 1;
        (void)!::write(ready[1], "w", 1);
        (void)device.lockCacheDrive();
        return 2;
    });

    total_ = 64 * 64;
    bytes_ = Pattern(size_t(total_) * kUserBlock, 15);
    Job job;
    job.objectName = source("slow.iso", bytes_).objectName;
    job.tracks = {TrackRecord{1, 2048, 0, 0, total_}};
    kilnar::Device recorder = startEx2("rec0", job);
    kilnar::Device holder = client_->open("rec0");
    ASSERT_EQ(holder.createCacheDrive('q', 0x0001), 0u);
    ASSERT_EQ(holder.initCacheLock('q'), 0u);
    ASSERT_EQ(holder.lockCacheDrive(), 0u);

    (void)!::write(go[1], "g", 1);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    for (int fd : {go[0], go[1], ready[0], ready[1]})
        ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the driver's wait
    ::kill(dying, SIGKILL);
    (void)ExitCode(dying);

    // A live client waits as well; the unlock must reach it, not the dead one.
    std::atomic<int> stage{0};
    std::atomic<uint32_t> secondLock{0};
    std::thread waiter([&] {
        try {
            auto client = kilnar::Client::connect(socket);
            kilnar::Device device = client->open("rec2");
            if (device.initCacheLock('q') != 0)
                return;
            stage = 1;
            if (device.lockCacheDrive() != 0)
                return;
            stage = 2;
            // The lock is not recursive: this waits until the host stops.
            try {
                secondLock = device.lockCacheDrive();
            } catch (const std::exception&) {
                secondLock = 0xFFFFFFFF; // the connection ended
            }
            stage = 3;
        } catch (const std::exception&) {
            // The stage it reached tells the test what happened.
        }
    });
    const auto waitFor = [&](int value) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stage.load() < value && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return stage.load() >= value;
    };
    // No ASSERT from here until the join: the waiter thread must be joined on every path.
    EXPECT_TRUE(waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(holder.unlockCacheDrive(), 0u);
    EXPECT_TRUE(waitFor(2)) << "the unlock did not reach the live waiter";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RECORDING_STATUS during{};
    EXPECT_EQ(recorder.recordingStatus(during), 0u);
    EXPECT_EQ(during.recordingStatus, RECSTAT_IN_PROCESS) << "the job should still record";

    client_.reset();
    const auto signalled = std::chrono::steady_clock::now();
    daemon_->signal(SIGTERM);
    bool ended = false;
    while (!(ended = daemon_->hasEnded()) &&
           std::chrono::steady_clock::now() - signalled < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended)
        daemon_->signal(SIGKILL);
    EXPECT_TRUE(ended) << "kilnard did not stop within 10 s";
    const int code = daemon_->wait();
    if (ended) {
        EXPECT_EQ(code, 0) << ReadFile(dir_ / "kilnard.err");
    }
    daemon_.reset();
    waiter.join(); // the host's end ends every call the waiter still has
    EXPECT_EQ(stage.load(), 3);
    EXPECT_NE(secondLock.load(), 0u) << "the second lock was granted instead of ended";
    const std::string log = ReadFile(dir_ / "root" / "log" / "trace.log");
    EXPECT_NE(log.find("CdRecorderRemoveDevice - Remove"), std::string::npos) << log;
    EXPECT_NE(log.find("LockCacheDrive - cancelled while waiting"), std::string::npos) << log;
}

} // namespace
} // namespace kilnar_test
