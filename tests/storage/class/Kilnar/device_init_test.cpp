// Initialisation at the first start, the device interfaces, open and close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver_fixture.h"
#include "kilnar.h"
#include "kilnar_messages.h"

namespace kilnar_test {
namespace {

// Checks what the driver sets up when a recorder or cache drive starts, how it behaves when a step
// of that start fails, and what open, close, stop and a repeated initialisation do. Most tests
// plug a unit, then read the writer extension, the registered interfaces, the event log and the
// captured trace. Faults and trace captures have to be in place before the unit is plugged,
// because plugging runs the whole start. ToGuid converts the driver's own GUID layout field by
// field, so that interfaces can be looked up by class.
GUID ToGuid(const KilnarInterfaceGuid& g) {
    GUID guid;
    guid.Data1 = g.data1;
    guid.Data2 = g.data2;
    guid.Data3 = g.data3;
    std::copy(std::begin(g.data4), std::end(g.data4), guid.Data4);
    return guid;
}

// Waits (bounded) until a thread waits on the event.
bool WaitUntilWaiting(KEVENT& event) {
    // The 20 seconds are only an upper bound; the loop ends as soon as a waiter is seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Another thread changes Waiters while this one polls, so the value is loaded atomically.
    while (std::atomic_ref<LONG>(event.Waiters).load() == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class DeviceInitTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    }
    // Records come back in log order, which the device number test relies on when it expects 0 and
    // then 1.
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
    // The driver keeps the link name as a wide string, so it is converted before the comparison.
    EXPECT_EQ(nt::ToUtf8(writer->interfaceName), interfaces[0].link);

    EXPECT_EQ(writer->reinitCheckValue, REINIT_CHECK_VALUE);
    EXPECT_EQ(writer->numCacheBuffers, 0u);
    EXPECT_EQ(writer->CirQue.numElements, DEFAULT_QUEUE_ELEMENTS);
    EXPECT_EQ(writer->refillThreshold, DEFAULT_REFILL_THRESHOLD);
    EXPECT_EQ(writer->statusRecord.queueCapacity, DEFAULT_QUEUE_ELEMENTS);
    EXPECT_EQ(writer->statusRecord.recordingStatus, RECSTAT_IDLE);
    EXPECT_EQ(writer->WriteParams.blockSize, 2048u);
    // MaximumLength counts bytes, so 520 leaves room for 260 two-byte characters.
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
    // A ring of zero slots shows that the recorder's queue was not set up for this drive.
    EXPECT_EQ(writer->CirQue.numElements, 0u);
    EXPECT_FALSE(writer->bReadyForJobs); // its pool and job requests are refused
    EXPECT_EQ(writer->statusRecord.queueCapacity, 0u);
}

TEST_F(DeviceInitTest, SuccessfulInitialisationLogsOnlyTheDeviceNumber) {
    plugRecorder();
    plugRecorder();
    auto events = eventsWithCode(MSG_DEVICE_INITIALIZED);
    ASSERT_EQ(events.size(), 2u);
    // Comparing whole vectors also rejects any extra dump word beside the device number.
    EXPECT_EQ(events[0].dumpData(), std::vector<ULONG>{0});
    EXPECT_EQ(events[1].dumpData(), std::vector<ULONG>{1});
    EXPECT_EQ(sys().eventLog().messageText(events[0]), "Device initialized successfully");
}

TEST_F(DeviceInitTest, FailedRegistrationStillInitialises) {
    // The middle value is how many requests succeed before the failure; with 0 the first
    // registration fails.
    sys().addFault({nt::kInterfaceRegisterTag, 0, 1});
    nt::TraceCapture trace;
    pnp::DeviceNode* node = plugRecorder();
    ASSERT_TRUE(node->started);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(fdoOf(node));
    EXPECT_EQ(writer->interfaceName.Buffer, nullptr);
    EXPECT_TRUE(sys().interfaces().empty());
    EXPECT_EQ(writer->reinitCheckValue, REINIT_CHECK_VALUE);
    // With no link name there is nothing to enable, and the start must not report that as a failed
    // enabling.
    EXPECT_FALSE(trace.contains("IoSetDeviceInterfaceState failed"));
}

TEST_F(DeviceInitTest, FailedEnablingIsTracedAndStillInitialises) {
    sys().addFault({nt::kInterfaceStateTag, 0, 1});
    // The capture begins before the plug, since the expected line is written during the start.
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
    // Cancelling a stop goes through the same trace as asking for one, so these three steps must
    // give three lines.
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
    // This open uses the interface link and the first used the device name. Both must reach the
    // same device, hence two Create lines for Kilnar[0].
    ASSERT_EQ(nt::DeviceHandle::open(nt::ToUtf8(writer->interfaceName), second), STATUS_SUCCESS);
    EXPECT_TRUE(writer->bDeviceOpen);
    EXPECT_EQ(trace.count("Kilnar[0]: Create\n"), 2u);

    EXPECT_EQ(first->close(), STATUS_SUCCESS);
    // One close clears the mark although the second handle is still open. Code that reads
    // bDeviceOpen cannot take FALSE to mean that no handle is left.
    EXPECT_FALSE(writer->bDeviceOpen);
    EXPECT_TRUE(trace.contains("Kilnar[0]: Close\n"));
    EXPECT_EQ(second->close(), STATUS_SUCCESS);
}

// One thread creation made to fail, with the exact trace line the driver must write for it.
struct ThreadFailureCase {
    const char* name;
    uint32_t threadsBefore; // thread creations that succeed before the one that fails
    const char* line;
};

class ThreadFailureTest : public DeviceInitTest,
                          public ::testing::WithParamInterface<ThreadFailureCase> {};

TEST_P(ThreadFailureTest, TheStartFailsAndNoThreadIsLeft) {
    const ThreadFailureCase& c = GetParam();
    sys().addFault({nt::kThreadTag, c.threadsBefore, 1});
    nt::TraceCapture trace;
    pnp::DeviceNode* node = plugRecorder();
    // plugRecorder hands back the node even when the start fails, so the result is read from
    // lastAddStatus_.
    EXPECT_EQ(lastAddStatus_, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(trace.contains(c.line)) << trace.text();
    EXPECT_EQ(eventsWithCode(MSG_DEVICE_INIT_FAILED).size(), 1u);
    // A device whose start failed is taken away again.
    EXPECT_EQ(fdoOf(node), nullptr);
    // A failed start may leave an interface registered; what matters is that none stays enabled.
    for (const auto& info : sys().interfaces())
        EXPECT_FALSE(info.enabled);
    // The reader created before the writer failed has ended before the start returned.
    for (const auto& problem : sys().checkClean())
        EXPECT_EQ(problem.find("system thread"), std::string::npos) << problem;
}

// With threadsBefore 0 the reader's creation fails and no thread exists yet. With 1 the reader is
// already created when the writer's creation fails, so the driver has to end it before the start
// returns.
INSTANTIATE_TEST_SUITE_P(
    Threads, ThreadFailureTest,
    ::testing::Values(ThreadFailureCase{"ReadThread", 0,
                                        "Kilnar[0]: Failed to create ReadThread (0xC000009A)\n"},
                      ThreadFailureCase{"WriteThread", 1,
                                        "Kilnar[0]: Failed to create WriteThread (0xC000009A)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceInitTest, ARepeatedInitialisationKeepsItsThreadsAndTheirEvents) {
    pnp::DeviceNode* node = plugRecorder();
    PDEVICE_OBJECT fdo = fdoOf(node);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(fdo);
    PKTHREAD reader = writer->readThread;
    PKTHREAD writerThread = writer->writeThread;
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writerThread, nullptr);
    // Both threads wait on their start events.
    ASSERT_TRUE(WaitUntilWaiting(writer->ReadStartEvent));
    // Both threads must have reached their events before the second initialisation, or the waiter
    // counts checked below would depend on timing.
    ASSERT_TRUE(WaitUntilWaiting(writer->WriteStartEvent));

    // Calls the driver's initialisation routine directly on a device that is already running.
    EXPECT_EQ(symbol<NTSTATUS(PDEVICE_OBJECT)>("CdRecorderInitDevice")(fdo), STATUS_SUCCESS);
    EXPECT_EQ(writer->readThread, reader);
    EXPECT_EQ(writer->writeThread, writerThread);
    // Exactly one waiter is right: 0 would mean the event had lost its thread, and 2 that another
    // thread was waiting on it too.
    EXPECT_EQ(std::atomic_ref<LONG>(writer->ReadStartEvent.Waiters).load(), 1);
    EXPECT_EQ(std::atomic_ref<LONG>(writer->WriteStartEvent.Waiters).load(), 1);
    EXPECT_EQ(writer->reinitCheckValue, REINIT_CHECK_VALUE);
}

} // namespace
} // namespace kilnar_test
