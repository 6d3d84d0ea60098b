// Initialisation at the first start, the device interfaces, open and close.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "kilnar.h"
#include "kilnar_messages.h"

namespace kilnar_test {
namespace {

GUID ToGuid(const KilnarInterfaceGuid& g) {
    GUID guid;
    guid.Data1 = g.data1;
    guid.Data2 = g.data2;
    guid.Data3 = g.data3;
    std::copy(std::begin(g.data4), std::end(g.data4), guid.Data4);
    return guid;
}

class DeviceInitTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    }
    std::vector<nt::EventRecord> eventsWithCode(ULONG code) {
        std::vector<nt::EventRecord> found;
        for (const auto& record : sys().eventLog().records())
            if (static_cast<ULONG>(record.errorCode()) == code)
                found.push_back(record);
        return found;
    }
};

TEST_F(DeviceInitTest, RecorderGetsItsInterfaceAndIdleState) {
    pnp::DeviceNode* node = plugRecorder();
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(fdoOf(node));

    const GUID recorderGuid = ToGuid(GUID_KILNAR_RECORDER_INTERFACE);
    auto interfaces = sys().interfaces(&recorderGuid);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_TRUE(interfaces[0].enabled);
    EXPECT_EQ(interfaces[0].pdo, node->pdo);
    EXPECT_EQ(nt::ToUtf8(writer->interfaceName), interfaces[0].link);

    EXPECT_EQ(writer->reinitCheckValue, REINIT_CHECK_VALUE);
    EXPECT_EQ(writer->numCacheBuffers, 0u);
    EXPECT_EQ(writer->CirQue.numElements, DEFAULT_QUEUE_ELEMENTS);
    EXPECT_EQ(writer->refillThreshold, DEFAULT_REFILL_THRESHOLD);
    EXPECT_EQ(writer->statusRecord.queueCapacity, DEFAULT_QUEUE_ELEMENTS);
    EXPECT_EQ(writer->statusRecord.recordingStatus, RECSTAT_IDLE);
    EXPECT_EQ(writer->WriteParams.blockSize, 2048u);
    EXPECT_EQ(writer->ReadParams.uFileName.MaximumLength, 520u);
}

TEST_F(DeviceInitTest, CacheDriveGetsItsOwnInterfaceAndNoRecorderState) {
    pnp::DeviceNode* node = plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(fdoOf(node));

    const GUID cacheGuid = ToGuid(GUID_KILNAR_CACHE_DRIVE_INTERFACE);
    const GUID recorderGuid = ToGuid(GUID_KILNAR_RECORDER_INTERFACE);
    EXPECT_EQ(sys().interfaces(&cacheGuid).size(), 1u);
    EXPECT_TRUE(sys().interfaces(&recorderGuid).empty());
    EXPECT_EQ(writer->reinitCheckValue, REINIT_CHECK_VALUE);
    EXPECT_EQ(writer->CirQue.numElements, 0u);
    EXPECT_EQ(writer->ReadStartEvent.Type, 0);
    EXPECT_EQ(writer->statusRecord.queueCapacity, 0u);
}

TEST_F(DeviceInitTest, SuccessfulInitialisationLogsOnlyTheDeviceNumber) {
    plugRecorder();
    plugRecorder();
    auto events = eventsWithCode(MSG_DEVICE_INITIALIZED);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].dumpData(), std::vector<ULONG>{0});
    EXPECT_EQ(events[1].dumpData(), std::vector<ULONG>{1});
    EXPECT_EQ(sys().eventLog().messageText(events[0]), "Device initialized successfully");
}

TEST_F(DeviceInitTest, FailedRegistrationStillInitialises) {
    sys().addFault({nt::kInterfaceRegisterTag, 0, 1});
    nt::TraceCapture trace;
    pnp::DeviceNode* node = plugRecorder();
    ASSERT_TRUE(node->started);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(fdoOf(node));
    EXPECT_EQ(writer->interfaceName.Buffer, nullptr);
    EXPECT_TRUE(sys().interfaces().empty());
    EXPECT_EQ(writer->reinitCheckValue, REINIT_CHECK_VALUE);
    EXPECT_FALSE(trace.contains("IoSetDeviceInterfaceState failed"));
}

TEST_F(DeviceInitTest, FailedEnablingIsTracedAndStillInitialises) {
    sys().addFault({nt::kInterfaceStateTag, 0, 1});
    nt::TraceCapture trace;
    pnp::DeviceNode* node = plugRecorder();
    ASSERT_TRUE(node->started);
    EXPECT_TRUE(trace.contains("Kilnar[0]: IoSetDeviceInterfaceState failed (0xC000009A)\n"));
    EXPECT_EQ(CdRecorderWriterExtension(fdoOf(node))->reinitCheckValue, REINIT_CHECK_VALUE);
}

TEST_F(DeviceInitTest, StartAndStopOnlyTrace) {
    nt::TraceCapture trace;
    pnp::DeviceNode* node = plugRecorder();
    EXPECT_TRUE(trace.contains("Kilnar: CdRecorderStartDevice\n"));
    for (pnp::StopStep step :
         {pnp::StopStep::QueryStop, pnp::StopStep::CancelStop, pnp::StopStep::QueryStop}) {
        EXPECT_EQ(pnp_->stop(*node, step), STATUS_SUCCESS);
    }
    EXPECT_EQ(trace.count("Kilnar: CdRecorderStopDevice\n"), 3u);
}

TEST_F(DeviceInitTest, OpenIsAMarkNotACount) {
    pnp::DeviceNode* node = plugRecorder();
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(fdoOf(node));
    nt::TraceCapture trace;

    std::unique_ptr<nt::DeviceHandle> first, second;
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", first), STATUS_SUCCESS);
    ASSERT_EQ(nt::DeviceHandle::open(nt::ToUtf8(writer->interfaceName), second), STATUS_SUCCESS);
    EXPECT_TRUE(writer->bDeviceOpen);
    EXPECT_EQ(trace.count("Kilnar[0]: Create\n"), 2u);

    EXPECT_EQ(first->close(), STATUS_SUCCESS);
    EXPECT_FALSE(writer->bDeviceOpen);
    EXPECT_TRUE(trace.contains("Kilnar[0]: Close\n"));
    EXPECT_EQ(second->close(), STATUS_SUCCESS);
}

} // namespace
} // namespace kilnar_test
