// Generated jobs recorded through the driver onto the emulated recorder, each disc compared
// block by block with what the model says the job must leave there. The rule: the job ends
// RECSTAT_COMPLETE with exactly the model's disc, or it ends with a failure status (allowed
// only where the job's faults or block sizes call for one) and what it did record is a
// beginning of the model's disc. A failure prints the job's seed and record.
//
// The suite runs a few fixed seeds. A long run, for soak:
//   KILNAR_MODEL_SEED=7 KILNAR_MODEL_COUNT=5000 kilnar_tests --gtest_filter='DiscModel*Long*'
//   KILNAR_MODEL_SECONDS=600 (instead of a count) runs for that long;
//   KILNAR_MODEL_JOB=<seed> replays the one job a failure names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "disc_judge.h"
#include "disc_model.h"
#include "driver_fixture.h"
#include "generated_job.h"
#include "kilnar.h"
#include "targets/emulated_recorder.h"

namespace kilnar_test {
namespace {

using targets::EmulatedRecorder;
using targets::MediumKind;

constexpr uint8_t kTrackAtOnce = 1;
constexpr uint8_t kSessionAtOnce = 2;

// Runs one CDB on the recorder directly, as the test's own hands on the drive.
struct DriveAnswer {
    scsiport::ScsiOutcome outcome;
    std::vector<uint8_t> data;
    bool good() const {
        return outcome.status == 0 && outcome.failure == scsiport::TransportFailure::None;
    }
};

DriveAnswer Drive(EmulatedRecorder& r, std::vector<uint8_t> cdb, scsiport::DataDirection direction,
                  std::vector<uint8_t> data = {}) {
    DriveAnswer answer;
    answer.data = std::move(data);
    scsiport::ScsiCommand command;
    command.cdb = cdb;
    command.direction = direction;
    command.data = answer.data;
    answer.outcome = r.execute(command);
    return answer;
}

uint8_t DataBlockTypeOf(uint32_t blockSize) {
    switch (blockSize) {
    case 2352:
        return 0;
    case 2448:
        return 2;
    case 2336:
        return 9;
    case 2056:
        return 11;
    default:
        return 8;
    }
}

// The cue sheet's data form and control of a block size: mode 1, mode 2, audio, raw with
// sub-channel.
struct SheetForm {
    uint8_t control;
    uint8_t form;
};
SheetForm SheetFormOf(uint32_t blockSize) {
    switch (blockSize) {
    case 2336:
        return {0x41, 0x12};
    case 2352:
        return {0x01, 0x00};
    case 2448:
        return {0x41, 0x51};
    default:
        return {0x41, 0x10};
    }
}

void PutEntry(std::vector<uint8_t>& sheet, SheetForm form, uint8_t track, uint8_t index,
              int64_t lba) {
    const int64_t frames = lba + 150;
    const uint8_t entry[] = {form.control,
                             track,
                             index,
                             form.form,
                             0,
                             uint8_t(frames / 4500),
                             uint8_t(frames / 75 % 60),
                             uint8_t(frames % 75)};
    sheet.insert(sheet.end(), std::begin(entry), std::end(entry));
}

// The session of a session-at-once job: its pre-gap as index 0 of track 1, index 1 of every
// track, and the lead-out after the last block.
std::vector<uint8_t> CueSheetOf(const GeneratedJob& job) {
    const JobFields& f = job.fields;
    std::vector<uint8_t> sheet;
    const SheetForm first = SheetFormOf(f.tracks[0].blockSize);
    PutEntry(sheet, first, 0, 0, -150);
    if (f.pregapBlocks != 0)
        PutEntry(sheet, first, 1, 0, int32_t(f.pregapStartBlock));
    for (uint32_t i = 0; i < f.numTracks; i++)
        PutEntry(sheet, SheetFormOf(f.tracks[i].blockSize), uint8_t(i + 1), 1,
                 int32_t(f.tracks[i].startBlock));
    const TrackRecord& last = f.tracks[f.numTracks - 1];
    PutEntry(sheet, SheetFormOf(last.blockSize), 0xAA, 1, int32_t(last.startBlock + last.nBlocks));
    return sheet;
}

class DiscModelTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("kilnar-model-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "model");
        ASSERT_TRUE(sys().setVolume('S', dir_));
        // Long enough waits that a loaded machine never runs into the writer's data wait or
        // the reader's refill wait; short enough recovery polls.
        sys().setTimeScale(0.02);
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        recorder_ = std::make_shared<EmulatedRecorder>();
        PDEVICE_OBJECT pdo = bus_->plug(recorder_, nextAddress());
        ASSERT_NE(pdo, nullptr);
        (void)pnp_->enumerate(*bus_);
        pnp::DeviceNode* node = pnp_->findByPdo(pdo);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(pnp_->addAndStart(*node, image_->driverObject()), STATUS_SUCCESS);
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (handle_)
            (void)handle_->close();
        handle_.reset();
        DriverFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A blank disc of the job's kind, the write-parameters page and cue sheet it needs.
    void prepareDrive(const GeneratedJob& job) {
        recorder_->clearFaults();
        recorder_->insertMedium(job.medium);
        // The new disc's unit attention goes to the test, not to the job.
        (void)Drive(*recorder_, {0, 0, 0, 0, 0, 0}, scsiport::DataDirection::None);
        DriveAnswer page = Drive(*recorder_, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0},
                                 scsiport::DataDirection::In, std::vector<uint8_t>(255));
        ASSERT_TRUE(page.good());
        std::vector<uint8_t> list(page.data.begin(), page.data.begin() + page.outcome.bytesMoved);
        list[0] = list[1] = 0;
        list[8 + 2] =
            uint8_t((list[8 + 2] & 0xF0) | (job.sessionAtOnce ? kSessionAtOnce : kTrackAtOnce));
        list[8 + 4] = uint8_t((list[8 + 4] & 0xF0) |
                              DataBlockTypeOf(job.sessionAtOnce ? 2048 : job.driveBlockSize));
        ASSERT_TRUE(Drive(*recorder_, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0},
                          scsiport::DataDirection::Out, list)
                        .good());
        if (job.sessionAtOnce) {
            std::vector<uint8_t> sheet = CueSheetOf(job);
            const auto length = uint32_t(sheet.size());
            ASSERT_TRUE(Drive(*recorder_,
                              {0x5D, 0, 0, 0, 0, 0, uint8_t(length >> 16), uint8_t(length >> 8),
                               uint8_t(length), 0},
                              scsiport::DataDirection::Out, sheet)
                            .good())
                << "the drive refused the job's cue sheet";
        }
    }

    bool jobRunning() {
        PWRITER_EXTENSION writer = CdRecorderWriterExtension(handle_->device());
        KIRQL irql = KfAcquireSpinLock(&writer->statusLock);
        const bool running =
            writer->jobSides != 0 || writer->statusRecord.recordingStatus == RECSTAT_IN_PROCESS;
        KfReleaseSpinLock(&writer->statusLock, irql);
        return running;
    }

    RECORDING_STATUS status(bool abort = false) {
        uint8_t input[8] = {};
        input[4] = abort ? 1 : 0;
        RECORDING_STATUS record{};
        EXPECT_EQ(handle_
                      ->control(IOCTL_CDRECORDER_RECORDING_STATUS, input, sizeof(input), &record,
                                sizeof(record))
                      .status,
                  STATUS_SUCCESS);
        return record;
    }

    // Records the job and checks the outcome rule; the text of the first fault found, or
    // empty.
    std::string run(const GeneratedJob& job) {
        prepareDrive(job);
        if (::testing::Test::HasFatalFailure())
            return "the drive could not be prepared";
        std::string relative = job.fields.fileName.substr(7); // after "\\??\\S:\\"
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const auto path = dir_ / relative;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(job.source.data()),
                   std::streamsize(job.source.size()));

        ULONG held = job.buffers;
        if (handle_->control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &held, sizeof(held), &held,
                             sizeof(held))
                    .status != STATUS_SUCCESS ||
            held != job.buffers)
            return "the pool was not allocated";
        recorder_->setFaults(job.faults);
        const std::vector<uint8_t> request = BuildJob(job.kind, job.fields);
        const NTSTATUS started =
            handle_->control(job.kind.code, request.data(), ULONG(request.size()), nullptr, 0)
                .status;
        if (started != STATUS_SUCCESS)
            return "the job request failed with " + std::to_string(started);

        std::mt19937 rng(uint32_t(job.seed));
        uint32_t pollsBeforeAbort = job.abortMidway ? rng() % 20 : UINT32_MAX;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        RECORDING_STATUS end{};
        for (;;) {
            end = status(pollsBeforeAbort-- == 0);
            if (!jobRunning())
                break;
            if (std::chrono::steady_clock::now() > deadline)
                return "the job never ended";
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        end = status();
        recorder_->clearFaults();
        return judge(job, end);
    }

    std::string judge(const GeneratedJob& job, const RECORDING_STATUS& end) {
        const DiscModel model = ModelDisc(job);
        const bool complete = end.recordingStatus == RECSTAT_COMPLETE;
        const bool failureAllowed =
            job.mayFail || job.sizeMismatch || job.sourceShort || job.abortMidway;
        if (!complete && !failureAllowed)
            return "ended with status " + std::to_string(end.recordingStatus) + " (sense " +
                   std::to_string(end.senseData[2] & 0x0F) + "/" +
                   std::to_string(end.senseData[12]) + "/" + std::to_string(end.senseData[13]) +
                   ")";
        // A checksum-only job sends nothing the drive could refuse.
        if (complete && job.sizeMismatch && !job.fields.bChecksumOnly)
            return "completed although a block size differs from the drive's";
        if (complete && job.sourceShort)
            return "completed although the source ends inside a track";
        if (complete && end.blocksWritten != model.blocksWrittenAtEnd)
            return "blocksWritten is " + std::to_string(end.blocksWritten) + ", the model says " +
                   std::to_string(model.blocksWrittenAtEnd);

        if (job.fields.bChecksumOnly) {
            if (recorder_->state().trackCount != 0)
                return "a checksum-only job wrote to the disc";
            if (complete && end.queueCapacity != model.checksum)
                return "checksum " + std::to_string(end.queueCapacity) + ", the model says " +
                       std::to_string(model.checksum);
            return {};
        }

        DiscRules rules;
        rules.complete = complete;
        rules.dvd = job.medium != targets::MediumKind::CdR;
        // A failed job that moved part of a WRITE, or blocks of a size the drive does not
        // take, may have left those behind.
        if (!complete && (job.garblesOnFailure || job.sizeMismatch))
            rules.garbledFrom = model.blocks.begin()->first;
        return JudgeDisc(model, rules,
                         [this](int64_t lba) { return recorder_->recordedBlock(lba); });
    }

    std::filesystem::path dir_;
    std::shared_ptr<EmulatedRecorder> recorder_;
    std::unique_ptr<nt::DeviceHandle> handle_;
};

uint64_t JobSeed(uint64_t base, uint64_t index) {
    // splitmix64: neighbouring indices give unrelated jobs.
    uint64_t z = base * 0x9E3779B97F4A7C15ULL + index + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

class DiscModelSeedTest : public DiscModelTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(DiscModelSeedTest, EveryJobLeavesTheModelsDiscOrFails) {
    for (uint64_t i = 0; i < 12; i++) {
        const GeneratedJob job = GenerateJob(JobSeed(GetParam(), i));
        const std::string fault = run(job);
        ASSERT_TRUE(fault.empty()) << fault << "\n" << job.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, DiscModelSeedTest, ::testing::Values(1, 2, 3, 4, 5));

uint64_t EnvNumber(const char* name, uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtoull(value, nullptr, 10) : otherwise;
}

TEST_F(DiscModelTest, LongRun) {
    if (const char* one = std::getenv("KILNAR_MODEL_JOB")) {
        const GeneratedJob job = GenerateJob(std::strtoull(one, nullptr, 10));
        const std::string fault = run(job);
        ASSERT_TRUE(fault.empty()) << fault << "\n" << job.describe();
        return;
    }
    const uint64_t count = EnvNumber("KILNAR_MODEL_COUNT", 0);
    const uint64_t seconds = EnvNumber("KILNAR_MODEL_SECONDS", 0);
    if (count == 0 && seconds == 0)
        GTEST_SKIP() << "set KILNAR_MODEL_COUNT or KILNAR_MODEL_SECONDS (and KILNAR_MODEL_SEED)";
    const uint64_t base = EnvNumber("KILNAR_MODEL_SEED", uint64_t(::time(nullptr)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t ran = 0;
    for (uint64_t i = 0; seconds != 0 ? std::chrono::steady_clock::now() < until : i < count; i++) {
        const GeneratedJob job = GenerateJob(JobSeed(base, i));
        const std::string fault = run(job);
        ASSERT_TRUE(fault.empty())
            << fault << "\n"
            << job.describe() << "\n(base seed " << base << ", job " << i << ")";
        ++ran;
    }
    std::cout << "disc model: " << ran << " jobs from base seed " << base << " recorded exactly\n";
}

} // namespace
} // namespace kilnar_test
