// Every wait of the emulated drives inside a command ends when the port aborts the command at
// its time-out: behind the real port, on the drive's clock at the platform's time scale, a
// drive made very slow (10 bytes a second) gets a command whose own wait would last hours of
// its time, and the port's time-out of a few seconds of its time ends it.
#include <gtest/gtest.h>

#include "../scsiport/port_client.h"
#include "recorder_session.h"
#include "scsiport/bus.h"
#include "targets/emulated_disk.h"

namespace targets_test {
namespace {

using namespace std::chrono_literals;
using scsiport_test::SendSrb;
using scsiport_test::SrbRequest;
using targets::EmulatedRecorder;
using targets::FaultRule;

constexpr uint64_t kSlowSpeed = 10; // bytes per second
constexpr uint32_t kBuffer = 256 * 1024;
constexpr uint16_t kBlocksPerWrite = 32; // 64 KiB: six and a half thousand seconds to burn
constexpr ULONG kTimeOut = 5;            // seconds
// Well past the time-out's few milliseconds, far short of any of the waits the time-out cuts.
constexpr auto kBound = 2s;

class CommandAbortTest : public kilnar_test::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        bus_ = std::make_unique<scsiport::ScsiBus>(3);
    }
    void TearDown() override {
        bus_.reset();
        SystemFixture::TearDown();
    }

    // A recorder that burns `kSlowSpeed` bytes a second on the platform's time scale.
    void plugRecorder(std::vector<FaultRule> faults = {},
                      targets::MediumKind medium = targets::MediumKind::CdR) {
        targets::RecorderConfig config;
        config.medium = medium;
        config.speedBytesPerSecond = kSlowSpeed;
        config.bufferBytes = kBuffer;
        config.faults = std::move(faults);
        config.clock = std::make_shared<targets::SteadyRecorderClock>(kilnar_test::kTestTimeScale);
        recorder_ = std::make_shared<EmulatedRecorder>(config);
        TakePowerOnAttention(*recorder_);
        pdo_ = bus_->plug(recorder_);
        ASSERT_NE(pdo_, nullptr);
    }

    // Sends a command and waits for it (bounded); its SRB status, the flag bits removed.
    UCHAR run(const std::vector<uint8_t>& cdb, ULONG flags = 0, ULONG length = 0,
              ULONG timeOut = 60) {
        SrbRequest r;
        SendSrb(pdo_, r, SRB_FUNCTION_EXECUTE_SCSI, cdb, flags, length, true, timeOut);
        if (!r.wait(kBound)) {
            ADD_FAILURE() << "the command outlived its time-out";
            (void)r.wait(std::chrono::hours(1)); // its buffer lives here
        }
        const UCHAR status = SRB_STATUS(r.srb.SrbStatus);
        if (r.srb.SrbStatus & SRB_STATUS_QUEUE_FROZEN) {
            SrbRequest release;
            SendSrb(pdo_, release, SRB_FUNCTION_RELEASE_QUEUE);
        }
        return status;
    }
    UCHAR write(ULONG timeOut = 60) {
        const int64_t lba = recorder_->state().nextWritable;
        return run(Write10(lba, kBlocksPerWrite), SRB_FLAGS_DATA_OUT, kBlocksPerWrite * 2048u,
                   timeOut);
    }
    // After the port's reset the unit says so to the next command.
    void expectTheUnitWasReset() {
        SrbRequest tur;
        SendSrb(pdo_, tur, SRB_FUNCTION_EXECUTE_SCSI, {0x00, 0, 0, 0, 0, 0});
        ASSERT_TRUE(tur.wait());
        EXPECT_EQ(SRB_STATUS(tur.srb.SrbStatus), SRB_STATUS_ERROR);
        EXPECT_EQ((targets::SenseCode{uint8_t(tur.sense[2] & 0x0F), tur.sense[12], tur.sense[13]}),
                  targets::sense::kPowerOnReset);
        SrbRequest release;
        SendSrb(pdo_, release, SRB_FUNCTION_RELEASE_QUEUE);
    }

    std::unique_ptr<scsiport::ScsiBus> bus_;
    std::shared_ptr<EmulatedRecorder> recorder_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(CommandAbortTest, AWriteWaitingForRoomInTheBufferEndsAtItsTimeOut) {
    plugRecorder();
    for (uint32_t i = 0; i < kBuffer / (kBlocksPerWrite * 2048u); ++i)
        ASSERT_EQ(write(), SRB_STATUS_SUCCESS);
    const int64_t next = recorder_->state().nextWritable;
    EXPECT_EQ(write(kTimeOut), SRB_STATUS_TIMEOUT);
    EXPECT_EQ(recorder_->state().nextWritable, next) << "the aborted WRITE recorded blocks";
    expectTheUnitWasReset();
}

TEST_F(CommandAbortTest, EveryDrainOfTheBufferEndsAtItsTimeOut) {
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
    };
    const Case cases[] = {
        {"SYNCHRONIZE CACHE", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"CLOSE TRACK/SESSION", {0x5B, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}},
        {"START STOP UNIT (eject)", {0x1B, 0, 0, 0, 0x02, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plugRecorder();
        ASSERT_EQ(write(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(run(c.cdb, 0, 0, kTimeOut), SRB_STATUS_TIMEOUT);
        const auto state = recorder_->state();
        EXPECT_FALSE(state.trayOpen);
        EXPECT_NE(state.discStatus, targets::DiscStatus::Closed);
        EXPECT_GT(state.bufferFill, 0u) << "what the buffer held drains on";
        expectTheUnitWasReset();
        bus_.reset(); // a fresh drive for the next case
        bus_ = std::make_unique<scsiport::ScsiBus>(3);
    }
}

// A BLANK without its immediate bit waits out the drive's work, at the write speed over the
// whole disc; aborted, the command ends and the drive goes on blanking.
TEST_F(CommandAbortTest, ABlankWaitingForTheDriveEndsAtItsTimeOut) {
    plugRecorder({}, targets::MediumKind::CdRw);
    EXPECT_EQ(run({0xA1, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, kTimeOut), SRB_STATUS_TIMEOUT);
    expectTheUnitWasReset();
    SrbRequest busy;
    SendSrb(pdo_, busy, SRB_FUNCTION_EXECUTE_SCSI, {0x00, 0, 0, 0, 0, 0});
    ASSERT_TRUE(busy.wait());
    EXPECT_EQ((targets::SenseCode{uint8_t(busy.sense[2] & 0x0F), busy.sense[12], busy.sense[13]}),
              (targets::SenseCode{0x02, 0x04, 0x07}))
        << "the blank goes on in the drive";
}

TEST_F(CommandAbortTest, AScriptedDelayEndsAtTheCommandsTimeOut) {
    plugRecorder({FaultRule::delayed(0x12, std::chrono::hours(10))});
    EXPECT_EQ(run({0x12, 0, 0, 0, 36, 0}, SRB_FLAGS_DATA_IN, 36, kTimeOut), SRB_STATUS_TIMEOUT);
    expectTheUnitWasReset();
}

TEST_F(CommandAbortTest, ASlowReadOfTheEmulatedDiskEndsAtItsTimeOut) {
    targets::DiskConfig config;
    config.readBytesPerSecond = kSlowSpeed;
    config.clock = std::make_shared<targets::SteadyRecorderClock>(kilnar_test::kTestTimeScale);
    auto disk = std::make_shared<targets::EmulatedDisk>(config);
    pdo_ = bus_->plug(disk);
    ASSERT_NE(pdo_, nullptr);
    EXPECT_EQ(run(Read10(0, 128), SRB_FLAGS_DATA_IN, 128 * 512, kTimeOut), SRB_STATUS_TIMEOUT);
}

} // namespace
} // namespace targets_test
