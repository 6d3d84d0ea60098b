// The recorder behind the real SCSI port: a short transfer from the fault script becomes a
// data overrun, an SRB-level failure freezes the unit's queue.
#include <gtest/gtest.h>

#include "../scsiport/port_client.h"
#include "recorder_session.h"
#include "scsiport/bus.h"
#include "targets/emulated_disk.h"

namespace targets_test {
namespace {

using scsiport_test::SendSrb;
using scsiport_test::SrbRequest;
using targets::EmulatedRecorder;
using targets::FaultRule;

class ThroughPortTest : public kilnar_test::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        recorder_ = std::make_shared<EmulatedRecorder>();
        // Sent straight to the recorder, not through the port. Left pending, the attention would
        // be reported to the first SRB of a test in place of the result under test.
        TakePowerOnAttention(*recorder_); // as the class driver's start does
        bus_ = std::make_unique<scsiport::ScsiBus>(3);
        pdo_ = bus_->plug(recorder_);
        ASSERT_NE(pdo_, nullptr);
    }
    void TearDown() override {
        // The bus goes before the base fixture tears down the system it was set up on. From here
        // on pdo_ must not be used.
        bus_.reset();
        SystemFixture::TearDown();
    }
    // A failed SRB leaves the unit's queue frozen, so a test calls this before it sends the next
    // ordinary request, which would otherwise be held back.
    void release() {
        SrbRequest r;
        SendSrb(pdo_, r, SRB_FUNCTION_RELEASE_QUEUE);
        ASSERT_TRUE(r.wait());
    }

    std::shared_ptr<EmulatedRecorder> recorder_;
    std::unique_ptr<scsiport::ScsiBus> bus_;
    // Obtained from bus_->plug and not owned here.
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(ThroughPortTest, ShortTransferIsADataOverrun) {
    // Makes the WRITE(10) below move one block of 2048 bytes, though two are asked for.
    recorder_->addFault(FaultRule::shortTransfer(0x2A, 2048));
    SrbRequest w;
    SendSrb(pdo_, w, SRB_FUNCTION_EXECUTE_SCSI, Write10(-150, 2), SRB_FLAGS_DATA_OUT, 2 * 2048);
    ASSERT_TRUE(w.wait());
    // SRB_STATUS masks off the queue-frozen and autosense flags, which share the byte with the
    // status proper.
    EXPECT_EQ(SRB_STATUS(w.srb.SrbStatus), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(w.srb.DataTransferLength, 2048u);
    // One block went to the disc: the write began at -150, so the next address is -149 and not
    // -148.
    EXPECT_EQ(recorder_->state().nextWritable, -149);
    release();

    SrbRequest ok;
    // Continues from the block after the one that arrived. Its success shows that the fault rule
    // was used up by the first write and that the queue runs again.
    SendSrb(pdo_, ok, SRB_FUNCTION_EXECUTE_SCSI, Write10(-149, 2), SRB_FLAGS_DATA_OUT, 2 * 2048);
    ASSERT_TRUE(ok.wait());
    EXPECT_EQ(ok.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

// What the recorder moved is what the port reports: an INQUIRY asked for 96 bytes moves the
// 36 the recorder has, and a READ it refuses moves none.
TEST_F(ThroughPortTest, TheSrbCarriesTheBytesTheRecorderMoved) {
    SrbRequest inquiry;
    SendSrb(pdo_, inquiry, SRB_FUNCTION_EXECUTE_SCSI, {0x12, 0, 0, 0, 96, 0}, SRB_FLAGS_DATA_IN,
            96);
    ASSERT_TRUE(inquiry.wait());
    EXPECT_EQ(SRB_STATUS(inquiry.srb.SrbStatus), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(inquiry.srb.DataTransferLength, 36u);
    release();

    SrbRequest read;
    // Nothing has been written to the disc yet, so there are no blocks to read.
    SendSrb(pdo_, read, SRB_FUNCTION_EXECUTE_SCSI, Read10(0, 2), SRB_FLAGS_DATA_IN, 2 * 2048);
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(SRB_STATUS(read.srb.SrbStatus), SRB_STATUS_ERROR);
    EXPECT_EQ(read.srb.DataTransferLength, 0u);
}

TEST_F(ThroughPortTest, SrbFailureFreezesTheQueue) {
    // The rule matches opcode 0x00, TEST UNIT READY, and fails it at the transport, so the status
    // comes from the SRB and not from the sense data of a command.
    recorder_->addFault(FaultRule::transport(0x00, scsiport::TransportFailure::BusReset));
    SrbRequest tur;
    SendSrb(pdo_, tur, SRB_FUNCTION_EXECUTE_SCSI, {0x00, 0, 0, 0, 0, 0});
    ASSERT_TRUE(tur.wait());
    EXPECT_EQ(SRB_STATUS(tur.srb.SrbStatus), SRB_STATUS_BUS_RESET);
    EXPECT_TRUE(tur.srb.SrbStatus & SRB_STATUS_QUEUE_FROZEN);
    // The flag in the SRB and the bus's own record must agree; the release below has to clear the
    // latter.
    EXPECT_TRUE(bus_->isQueueFrozen(pdo_));
    release();
    EXPECT_FALSE(bus_->isQueueFrozen(pdo_));
}

TEST_F(ThroughPortTest, CheckConditionCarriesTheRecorderSense) {
    SrbRequest w;
    // The blank disc takes its first write at -150, so address 0 is refused.
    SendSrb(pdo_, w, SRB_FUNCTION_EXECUTE_SCSI, Write10(0, 1), SRB_FLAGS_DATA_OUT, 2048);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(SRB_STATUS(w.srb.SrbStatus), SRB_STATUS_ERROR);
    EXPECT_TRUE(w.srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
    // Fixed-format sense keeps the key in byte 2, the additional code in byte 12 and its qualifier
    // in byte 13. 05/21/02 is an illegal request with an invalid address for write.
    EXPECT_EQ(w.sense[2], 0x05);
    EXPECT_EQ(w.sense[12], 0x21);
    EXPECT_EQ(w.sense[13], 0x02);
    release();
}

TEST_F(ThroughPortTest, DiskPlugsInWithItsInquiryIdentity) {
    auto disk = std::make_shared<targets::EmulatedDisk>();
    PDEVICE_OBJECT diskPdo = bus_->plug(disk);
    ASSERT_NE(diskPdo, nullptr);
    const auto ids = scsiport::ScsiBus::hardwareIds(disk->identity());
    // The first ID joins the device type with the vendor padded to 8 characters, the product
    // padded to 16 and the 4-character revision, with underscores in place of blanks.
    EXPECT_EQ(ids.front(), "SCSI\\DiskDARID___DESKTOP_________1.00");
}

} // namespace
} // namespace targets_test
