// Request packets through device stacks: completion routines, buffered copy-back, packets
// taken back by a completion routine, completion from another thread, allocation faults and
// the verifier's checks on completion and deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "io_test_driver.h"

namespace kilnar_test {
namespace {

// Drives request packets through one or two stacked test devices and checks what the sender, the
// drivers and the completion routines observe. A test typically sets onRequest on a TestDevice,
// builds a packet with BuildRequest and sends it with IoCallDriver. The lowest device completes or
// holds it, and completion walks back up, through RecordCompletion where that is set, to the event
// and status block in SyncRequest. Those objects live on the sender's stack, so a request has to
// end before they go out of scope.
constexpr ULONG kBufferedCode =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Shared between a test and RecordCompletion through the context pointer. The test chooses result
// beforehand and the routine fills in what it saw. The fields are plain, so a test that completes
// on another thread reads them after joining it.
struct CompletionRecord {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = 0;
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS result = STATUS_SUCCESS; // what the routine returns
    KEVENT* signal = nullptr;
};

NTSTATUS RecordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* record = static_cast<CompletionRecord*>(context);
    record->calls++;
    record->device = device;
    record->status = irp->IoStatus.Status;
    record->pendingReturned = irp->PendingReturned;
    // A routine that lets completion go on has to carry the pending mark up to its own stack
    // location, or the level above would not learn of it. With STATUS_MORE_PROCESSING_REQUIRED
    // completion stops here, and the dispatch routine has marked the packet itself.
    if (irp->PendingReturned && record->result != STATUS_MORE_PROCESSING_REQUIRED)
        IoMarkIrpPending(irp);
    if (record->signal)
        KeSetEvent(record->signal, IO_NO_INCREMENT, FALSE);
    return record->result;
}

// Passes every request down with a completion routine that records what it sees.
void PassDownWithRoutine(TestDevice& upper, CompletionRecord& record) {
    // The lambda keeps both references, so the two objects must outlive the requests. upper.lower
    // is read when a request arrives, which lets a test call this before attachDevice has filled
    // it in.
    upper.onRequest = [&upper, &record](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        // Must follow the copy, which clears the control flags of the next location; this call
        // records there when the routine is to run.
        IoSetCompletionRoutine(irp, RecordCompletion, &record, TRUE, TRUE, TRUE);
        return IoCallDriver(upper.lower, irp);
    };
}

// Completion writes to event and iosb through pointers held by the packet, so the object must stay
// in place until the request has ended. After that irp dangles, because the I/O manager frees the
// packet.
struct SyncRequest {
    KEVENT event{};
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;
};

PIRP BuildRequest(SyncRequest& request, PDEVICE_OBJECT target, void* input, ULONG inLength,
                  void* output, ULONG outLength) {
    KeInitializeEvent(&request.event, NotificationEvent, FALSE);
    request.iosb.Status = STATUS_PENDING;
    // The FALSE before the event asks for IRP_MJ_DEVICE_CONTROL, not the internal kind. The result
    // is null when the packet cannot be allocated.
    request.irp = IoBuildDeviceIoControlRequest(kBufferedCode, target, input, inLength, output,
                                                outLength, FALSE, &request.event, &request.iosb);
    return request.irp;
}

using IrpTest = IoFixture;

TEST_F(IrpTest, CompletionRoutineOfTheUpperDeviceRunsWithItsDeviceObject) {
    TestDevice lowerBehaviour, upperBehaviour;
    lowerBehaviour.onRequest = [](PDEVICE_OBJECT, PIRP irp) {
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    };
    CompletionRecord record;
    PassDownWithRoutine(upperBehaviour, record);
    PDEVICE_OBJECT lower = createDevice(lowerBehaviour);
    PDEVICE_OBJECT upper = attachDevice(upperBehaviour, lower);
    EXPECT_EQ(upperBehaviour.lower, lower);
    EXPECT_EQ(upper->StackSize, 2);
    EXPECT_EQ(IoGetAttachedDevice(lower), upper);

    SyncRequest request;
    ASSERT_NE(BuildRequest(request, upper, nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(request.irp->StackCount, 2);
    EXPECT_EQ(IoCallDriver(upper, request.irp), STATUS_SUCCESS);

    EXPECT_EQ(record.calls, 1);
    // The routine was stored in the lower device's stack location, but it is called with the
    // device that set it.
    EXPECT_EQ(record.device, upper);
    EXPECT_EQ(record.status, STATUS_SUCCESS);
    EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&request.event), 1);

    // IoDetachDevice takes the device below, not the one being removed. Detaching first means
    // lower no longer points at upper when upper is deleted.
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
}

TEST_F(IrpTest, CompletionRoutineRunsOnlyForTheOutcomesItAskedFor) {
    struct Case {
        NTSTATUS status;
        BOOLEAN onSuccess, onError;
        int expectedCalls;
    };
    // Both statuses are tried with the matching flag alone and with the opposite flag alone.
    // STATUS_IO_DEVICE_ERROR with just onSuccess set gives no call, yet the sender still gets the
    // error.
    const Case cases[] = {
        {STATUS_SUCCESS, TRUE, FALSE, 1},
        {STATUS_SUCCESS, FALSE, TRUE, 0},
        {STATUS_IO_DEVICE_ERROR, FALSE, TRUE, 1},
        {STATUS_IO_DEVICE_ERROR, TRUE, FALSE, 0},
    };
    for (const Case& c : cases) {
        TestDevice lowerBehaviour, upperBehaviour;
        lowerBehaviour.onRequest = [&c](PDEVICE_OBJECT, PIRP irp) {
            return CompleteIrp(irp, c.status);
        };
        CompletionRecord record;
        upperBehaviour.onRequest = [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, RecordCompletion, &record, c.onSuccess, c.onError, FALSE);
            return IoCallDriver(upperBehaviour.lower, irp);
        };
        PDEVICE_OBJECT lower = createDevice(lowerBehaviour);
        PDEVICE_OBJECT upper = attachDevice(upperBehaviour, lower);
        SyncRequest request;
        ASSERT_NE(BuildRequest(request, upper, nullptr, 0, nullptr, 0), nullptr);
        EXPECT_EQ(IoCallDriver(upper, request.irp), c.status);
        EXPECT_EQ(record.calls, c.expectedCalls) << std::hex << c.status;
        EXPECT_EQ(request.iosb.Status, c.status);
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
    }
}

TEST_F(IrpTest, BufferedRequestCopiesInputInAndOutputBack) {
    struct Case {
        NTSTATUS status;
        ULONG_PTR information;
        ULONG outLength;
        size_t expectedCopied;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 4, 8, 4},          // what the driver says it wrote
        {STATUS_SUCCESS, 64, 8, 8},         // never more than the caller's buffer
        {STATUS_BUFFER_OVERFLOW, 8, 8, 8},  // a warning still returns data
        {STATUS_INVALID_PARAMETER, 8, 8, 0} // an error returns none
    };
    for (const Case& c : cases) {
        TestDevice behaviour;
        std::vector<uint8_t> seenInput;
        behaviour.onRequest = [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
            ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
            // Buffered transfer uses one system buffer for both directions, so the input must be
            // saved before the fill below overwrites it.
            seenInput.assign(buffer, buffer + inLength);
            std::memset(buffer, 0xAB, stack->Parameters.DeviceIoControl.OutputBufferLength);
            return CompleteIrp(irp, c.status, c.information);
        };
        PDEVICE_OBJECT device = createDevice(behaviour);
        uint8_t input[3] = {1, 2, 3};
        // Twice the eight bytes declared as output, and prefilled, so a copy past the declared
        // length would show in bytes 8 to 15.
        std::vector<uint8_t> output(16, 0x11);
        SyncRequest request;
        ASSERT_NE(BuildRequest(request, device, input, sizeof(input), output.data(), c.outLength),
                  nullptr);
        EXPECT_EQ(IoCallDriver(device, request.irp), c.status);
        EXPECT_EQ(seenInput, std::vector<uint8_t>(input, input + 3));
        EXPECT_EQ(request.iosb.Status, c.status);
        EXPECT_EQ(request.iosb.Information, c.information);
        for (size_t i = 0; i < output.size(); ++i)
            EXPECT_EQ(output[i], i < c.expectedCopied ? 0xAB : 0x11) << "byte " << i;
        IoDeleteDevice(device);
    }
}

TEST_F(IrpTest, MoreProcessingRequiredGivesThePacketBackToTheUpperDriver) {
    TestDevice lowerBehaviour, upperBehaviour;
    lowerBehaviour.onRequest = [](PDEVICE_OBJECT, PIRP irp) {
        return CompleteIrp(irp, STATUS_SUCCESS, 5);
    };
    CompletionRecord record;
    record.result = STATUS_MORE_PROCESSING_REQUIRED;
    PIRP heldIrp = nullptr;
    upperBehaviour.onRequest = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, RecordCompletion, &record, TRUE, TRUE, TRUE);
        heldIrp = irp;
        // Marked before the packet goes down, to match the STATUS_PENDING returned below whatever
        // the lower driver answers.
        IoMarkIrpPending(irp); // the upper driver finishes it later
        NTSTATUS status = IoCallDriver(upperBehaviour.lower, irp);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return STATUS_PENDING;
    };
    PDEVICE_OBJECT lower = createDevice(lowerBehaviour);
    PDEVICE_OBJECT upper = attachDevice(upperBehaviour, lower);

    SyncRequest request;
    ASSERT_NE(BuildRequest(request, upper, nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(IoCallDriver(upper, request.irp), STATUS_PENDING);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(KeReadStateEvent(&request.event), 0) << "the packet must stay with its owner";
    EXPECT_EQ(request.iosb.Status, STATUS_PENDING);

    // The owner completes it once more; now it leaves the stack and the caller hears of it.
    heldIrp->IoStatus.Information = 9;
    // Completion resumes above the point where it was halted, so the routine does not run again.
    // The status is still the lower driver's STATUS_SUCCESS, while the length is the 9 set here in
    // place of its 5.
    IoCompleteRequest(heldIrp, IO_NO_INCREMENT);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(KeReadStateEvent(&request.event), 1);
    EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(request.iosb.Information, 9u);

    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
}

TEST_F(IrpTest, PendingRequestCompletedOnAnotherThreadReachesTheWaitingCaller) {
    TestDevice lowerBehaviour, upperBehaviour;
    std::thread completer;
    lowerBehaviour.onRequest = [&](PDEVICE_OBJECT, PIRP irp) {
        // Mark first, then start the thread: it may complete and free the packet before this
        // routine returns, so irp is not touched once the thread exists.
        IoMarkIrpPending(irp);
        completer = std::thread([irp] { CompleteIrp(irp, STATUS_SUCCESS, 3); });
        return STATUS_PENDING;
    };
    CompletionRecord record;
    PassDownWithRoutine(upperBehaviour, record);
    PDEVICE_OBJECT lower = createDevice(lowerBehaviour);
    PDEVICE_OBJECT upper = attachDevice(upperBehaviour, lower);

    SyncRequest request;
    ASSERT_NE(BuildRequest(request, upper, nullptr, 0, nullptr, 0), nullptr);
    NTSTATUS status = IoCallDriver(upper, request.irp);
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(KeWaitForSingleObject(&request.event, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    // The event can be set while the completer is still on its way out of CompleteIrp, so join
    // before reading record and deleting the devices. Destroying a joinable thread would also end
    // the process.
    completer.join();
    EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(request.iosb.Information, 3u);
    EXPECT_EQ(record.calls, 1);
    EXPECT_TRUE(record.pendingReturned);

    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
}

// Requests of several threads through one stack, each completed either inline or on a thread
// of the lower driver's: every request leaves the devices it entered, so that both can be
// deleted after, without a request counted inside, and nothing is left referenced.
TEST_F(IrpTest, RequestsOfManyThreadsLeaveTheDevicesTheyEntered) {
    constexpr int kThreads = 4;
    constexpr int kRequestsEach = 500;
    TestDevice lowerBehaviour, upperBehaviour;
    std::mutex completersLock;
    std::vector<std::thread> completers;
    std::atomic<int> sent = 0;
    lowerBehaviour.onRequest = [&](PDEVICE_OBJECT, PIRP irp) {
        // Arrivals alternate: number 0 completes inline, number 1 on a new thread. With 4 times
        // 500 requests that makes 1000 of each.
        if (sent.fetch_add(1) % 2 == 0)
            return CompleteIrp(irp, STATUS_SUCCESS, 1);
        IoMarkIrpPending(irp);
        std::lock_guard guard(completersLock);
        completers.emplace_back([irp] { CompleteIrp(irp, STATUS_SUCCESS, 1); });
        return STATUS_PENDING;
    };
    // With no completion routine set here, IoCompleteRequest itself carries the pending mark up
    // past this device.
    upperBehaviour.onRequest = [&upperBehaviour](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        return IoCallDriver(upperBehaviour.lower, irp);
    };
    PDEVICE_OBJECT lower = createDevice(lowerBehaviour);
    PDEVICE_OBJECT upper = attachDevice(upperBehaviour, lower);

    std::atomic<int> answered = 0;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++)
        senders.emplace_back([&] {
            for (int i = 0; i < kRequestsEach; i++) {
                SyncRequest request;
                if (BuildRequest(request, upper, nullptr, 0, nullptr, 0) == nullptr)
                    continue;
                // An inline completion has already filled the status block. A pending one must be
                // waited for, since the request object is gone at the end of this pass.
                if (IoCallDriver(upper, request.irp) == STATUS_PENDING)
                    KeWaitForSingleObject(&request.event, Executive, KernelMode, FALSE, nullptr);
                if (request.iosb.Status == STATUS_SUCCESS && request.iosb.Information == 1)
                    answered++;
            }
        });
    // Senders first: their calls are what adds to completers, so once they have ended the vector
    // can be walked without the lock.
    for (auto& sender : senders)
        sender.join();
    for (auto& completer : completers)
        completer.join();
    EXPECT_EQ(answered.load(), kThreads * kRequestsEach);

    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
}

// A driver that keeps requests pending with a cancel routine that completes them cancelled.
void CancelByCompleting(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    // A cancel routine is entered with the cancel spin lock held. Release it, at the IRQL saved in
    // the packet, before completing: completion may run other drivers' routines, and CancelIrql
    // cannot be read once the packet is gone.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteIrp(irp, STATUS_CANCELLED);
}

TEST_F(IrpTest, CancelCallsTheRoutineOnceAndLeavesEndedRequestsAlone) {
    TestDevice behaviour;
    PIRP held = nullptr;
    behaviour.onRequest = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        (void)IoSetCancelRoutine(irp, CancelByCompleting);
        return STATUS_PENDING;
    };
    PDEVICE_OBJECT device = createDevice(behaviour);
    SyncRequest request;
    ASSERT_NE(BuildRequest(request, device, nullptr, 0, nullptr, 0), nullptr);
    ASSERT_EQ(IoCallDriver(device, request.irp), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&request.event), 0);

    // TRUE means a cancel routine was found and called. It completes the packet before this
    // returns, so the wait below does not block.
    EXPECT_TRUE(IoCancelIrp(held));
    EXPECT_EQ(KeWaitForSingleObject(&request.event, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(request.iosb.Status, STATUS_CANCELLED);
    // The packet is gone: a late cancel finds nothing to do.
    EXPECT_FALSE(IoCancelIrp(held));
    IoDeleteDevice(device);
}

TEST_F(IrpTest, CancelWithoutARoutineOnlyMarksTheRequest) {
    TestDevice behaviour;
    bool sawCancel = false;
    behaviour.onRequest = [&](PDEVICE_OBJECT, PIRP irp) {
        // With no routine set IoCancelIrp returns FALSE, but the Cancel flag stays on in the
        // packet.
        EXPECT_FALSE(IoCancelIrp(irp));
        sawCancel = irp->Cancel != FALSE;
        // A routine set now is taken back unused: the request was cancelled before it.
        (void)IoSetCancelRoutine(irp, CancelByCompleting);
        // The exchange returns the previous routine, which shows that no cancel has taken it. It
        // must be cleared here because a packet may not be completed with a cancel routine still
        // set.
        EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), CancelByCompleting);
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    PDEVICE_OBJECT device = createDevice(behaviour);
    SyncRequest request;
    ASSERT_NE(BuildRequest(request, device, nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(IoCallDriver(device, request.irp), STATUS_SUCCESS);
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
    IoDeleteDevice(device);
}

TEST_F(IrpTest, MissingDispatchRoutineCompletesWithInvalidDeviceRequest) {
    TestDevice behaviour;
    PDEVICE_OBJECT device = createDevice(behaviour);
    // BuildRequest produces this major function, so the packet now has no dispatch routine to go
    // to. It must still be completed, with the status both returned and written to iosb.
    driver()->MajorFunction[IRP_MJ_DEVICE_CONTROL] = nullptr;
    SyncRequest request;
    ASSERT_NE(BuildRequest(request, device, nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(IoCallDriver(device, request.irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(request.iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(device);
}

TEST_F(IrpTest, FaultPlanFailsTheChosenPacketAllocation) {
    TestDevice behaviour;
    PDEVICE_OBJECT device = createDevice(behaviour);
    // Let one packet allocation pass, then fail one: first succeeds, the packet inside
    // BuildRequest fails, third succeeds.
    sys().addFault({nt::kIrpTag, 1, 1});
    PIRP first = IoAllocateIrp(2, FALSE);
    ASSERT_NE(first, nullptr);
    // A new packet stands one past its last location: 2 + 1 = 3. The locations follow the packet
    // header in memory, so the current pointer is the header's end plus two.
    EXPECT_EQ(first->CurrentLocation, 3);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(first),
              reinterpret_cast<PIO_STACK_LOCATION>(first + 1) + 2);
    uint8_t buffer[8] = {};
    SyncRequest request;
    EXPECT_EQ(BuildRequest(request, device, buffer, 8, buffer, 8), nullptr);
    PIRP third = IoAllocateIrp(1, FALSE);
    EXPECT_NE(third, nullptr);
    IoFreeIrp(first);
    IoFreeIrp(third);
    EXPECT_EQ(sys().outstandingBlocks(), 0u) << "the failed request left its buffer behind";
    IoDeleteDevice(device);
}

TEST_F(IrpTest, StartPacketQueuesWhileTheDeviceIsBusy) {
    // DriverStartIo is a plain function pointer, so its lambda cannot capture; a static pointer
    // lets it reach the local vector.
    static std::vector<PIRP>* started = nullptr;
    std::vector<PIRP> order;
    started = &order;
    driver()->DriverStartIo = [](PDEVICE_OBJECT, PIRP irp) { started->push_back(irp); };
    TestDevice behaviour;
    PDEVICE_OBJECT device = createDevice(behaviour);
    PIRP a = IoAllocateIrp(1, FALSE);
    PIRP b = IoAllocateIrp(1, FALSE);
    // The idle device starts a at once; b finds it busy and waits in the device queue.
    IoStartPacket(device, a, nullptr, nullptr);
    IoStartPacket(device, b, nullptr, nullptr);
    EXPECT_EQ(order, std::vector<PIRP>{a});
    EXPECT_EQ(device->CurrentIrp, a);
    // Ends the turn of a and starts b. The second call finds the queue empty and leaves CurrentIrp
    // null.
    IoStartNextPacket(device, FALSE);
    EXPECT_EQ(order, (std::vector<PIRP>{a, b}));
    IoStartNextPacket(device, FALSE);
    EXPECT_EQ(device->CurrentIrp, nullptr);
    IoFreeIrp(a);
    IoFreeIrp(b);
    IoDeleteDevice(device);
}

using IrpDeathTest = IoFixture;

TEST_F(IrpDeathTest, RequestCompletedTwiceStopsTheSystem) {
    // The threadsafe style starts the test binary afresh and reruns this test in the child up to
    // EXPECT_DEATH, so the setup before that statement has to work there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestDevice behaviour;
    PDEVICE_OBJECT device = createDevice(behaviour);
    SyncRequest request;
    ASSERT_NE(BuildRequest(request, device, nullptr, 0, nullptr, 0), nullptr);
    PIRP irp = request.irp;
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    // A packet is allocated meanwhile: the freed address must not be handed out again.
    PIRP other = IoAllocateIrp(1, FALSE);
    EXPECT_DEATH(IoCompleteRequest(irp, IO_NO_INCREMENT), "VERIFIER: request completed twice");
    IoFreeIrp(other);
    IoDeleteDevice(device);
}

TEST_F(IrpDeathTest, DeviceDeletedWithARequestInsideStopsTheSystem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestDevice behaviour;
    PIRP held = nullptr;
    behaviour.onRequest = [&held](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    };
    PDEVICE_OBJECT device = createDevice(behaviour);
    SyncRequest request;
    ASSERT_NE(BuildRequest(request, device, nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(IoCallDriver(device, request.irp), STATUS_PENDING);
    // The deletion is tried in a child process. In this one the device still exists and the packet
    // is still held, so it can be completed and the device deleted below.
    EXPECT_DEATH(IoDeleteDevice(device), "VERIFIER: device deleted with requests outstanding");
    CompleteIrp(held, STATUS_CANCELLED);
    EXPECT_EQ(request.iosb.Status, STATUS_CANCELLED);
    IoDeleteDevice(device); // no request inside any more: allowed
}

} // namespace
} // namespace kilnar_test
