// Verifier checks that report and let the test go on: each case commits one fault and the
// report must name it. The system here collects the reports instead of stopping the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io_test_driver.h"
#include "nt/ex.h"
#include "nt/ke.h"

namespace kilnar_test {
namespace {

class VerifierChecksTest : public IoFixture {
protected:
    void SetUp() override {
        nt::SystemOptions options;
        options.timeScale = kTestTimeScale;
        options.onViolation = [this](const std::string& message) {
            std::lock_guard lock(mutex_);
            reports_.push_back(message);
        };
        system_ = std::make_unique<nt::System>(options);
        driver_.emplace("IoTest", TestDriverInit);
    }
    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::string allReports() {
        std::string all;
        for (const auto& report : reports())
            all += report + "\n";
        return all;
    }
    bool reported(const std::string& needle) {
        return allReports().find(needle) != std::string::npos;
    }

    // Sends a device control request to `device` and frees the packet after.
    NTSTATUS send(PDEVICE_OBJECT device, CCHAR stackSize = 0) {
        PIRP irp = IoAllocateIrp(stackSize != 0 ? stackSize : device->StackSize, FALSE);
        if (irp == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        const NTSTATUS status = IoCallDriver(device, irp);
        sent_.push_back(irp);
        return status;
    }
    void TearDown() override {
        for (PIRP irp : sent_)
            IoFreeIrp(irp);
        IoFixture::TearDown();
    }

    std::mutex mutex_;
    std::vector<std::string> reports_;
    std::vector<PIRP> sent_;
};

struct ContractCase {
    const char* name;
    std::function<NTSTATUS(PIRP)> dispatch;
    const char* report; // nullptr: nothing is reported
};

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

const ContractCase kContracts[] = {
    {"PendingWithoutMark",
     [](PIRP irp) {
         (void)CompleteWith(irp, STATUS_SUCCESS);
         return STATUS_PENDING;
     },
     "returned STATUS_PENDING without IoMarkIrpPending"},
    {"MarkedButNotPending",
     [](PIRP irp) {
         IoMarkIrpPending(irp);
         return CompleteWith(irp, STATUS_SUCCESS);
     },
     "marked the request pending but returned 0x00000000"},
    {"ReturnedAnotherStatus",
     [](PIRP irp) {
         (void)CompleteWith(irp, STATUS_SUCCESS);
         return STATUS_UNSUCCESSFUL;
     },
     "returned 0xC0000001 but completed the request with 0x00000000"},
    {"MarkedAndPending",
     [](PIRP irp) {
         IoMarkIrpPending(irp);
         (void)CompleteWith(irp, STATUS_SUCCESS);
         return STATUS_PENDING;
     },
     nullptr},
    {"CompletedWithItsStatus", [](PIRP irp) { return CompleteWith(irp, STATUS_NOT_SUPPORTED); },
     nullptr},
};

class IrpContractTest : public VerifierChecksTest,
                        public ::testing::WithParamInterface<ContractCase> {};

TEST_P(IrpContractTest, TheReturnMatchesHowTheRequestWasLeft) {
    TestDevice behaviour{[](PDEVICE_OBJECT, PIRP irp) { return GetParam().dispatch(irp); }};
    PDEVICE_OBJECT device = createDevice(behaviour);
    (void)send(device);
    if (GetParam().report == nullptr)
        EXPECT_EQ(allReports(), "");
    else
        EXPECT_TRUE(reported(GetParam().report)) << allReports();
    IoDeleteDevice(device);
}

INSTANTIATE_TEST_SUITE_P(Cases, IrpContractTest, ::testing::ValuesIn(kContracts),
                         [](const auto& info) { return std::string(info.param.name); });

// A request that completes later, on another thread, is checked when its completion leaves the
// routine's stack location.
TEST_F(VerifierChecksTest, APendingRequestIsCheckedWhenItCompletesLater) {
    PIRP held = nullptr;
    TestDevice behaviour{[&](PDEVICE_OBJECT, PIRP irp) {
        held = irp;
        return STATUS_PENDING; // not marked
    }};
    PDEVICE_OBJECT device = createDevice(behaviour);
    EXPECT_EQ(send(device), STATUS_PENDING);
    EXPECT_EQ(allReports(), "");
    (void)CompleteWith(held, STATUS_SUCCESS);
    EXPECT_TRUE(reported("returned STATUS_PENDING without IoMarkIrpPending")) << allReports();
    IoDeleteDevice(device);
}

// A device deleted with a request inside is reported, stays while the request holds it, and
// goes when the request's completion leaves it.
TEST_F(VerifierChecksTest, ADeviceDeletedWithARequestInsideGoesWhenTheRequestLeaves) {
    PIRP held = nullptr;
    TestDevice behaviour{[&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    }};
    PDEVICE_OBJECT device = createDevice(behaviour);
    EXPECT_EQ(send(device), STATUS_PENDING);
    IoDeleteDevice(device);
    EXPECT_TRUE(reported("device deleted with requests outstanding")) << allReports();
    std::string problems;
    for (const auto& problem : sys().checkClean())
        problems += problem + "\n";
    EXPECT_NE(problems.find("deleted but still referenced (1)"), std::string::npos) << problems;

    (void)CompleteWith(held, STATUS_SUCCESS);
    for (const auto& problem : sys().checkClean()) // the packet itself is freed at the end
        EXPECT_EQ(problem.find("device object"), std::string::npos) << problem;
}

TEST_F(VerifierChecksTest, ARoutineReturnsAtTheIrqlAndWithTheLocksItWasCalledWith) {
    KSPIN_LOCK lock = 0;
    KIRQL lockIrql = PASSIVE_LEVEL;
    TestDevice raises{[](PDEVICE_OBJECT, PIRP irp) {
        (void)KfRaiseIrql(DISPATCH_LEVEL);
        return CompleteWith(irp, STATUS_SUCCESS);
    }};
    TestDevice locks{[&](PDEVICE_OBJECT, PIRP irp) {
        lockIrql = KfAcquireSpinLock(&lock);
        return CompleteWith(irp, STATUS_SUCCESS);
    }};
    PDEVICE_OBJECT first = createDevice(raises);
    (void)send(first);
    EXPECT_TRUE(reported("returned at IRQL 2, called at IRQL 0")) << allReports();
    KfLowerIrql(PASSIVE_LEVEL);
    PDEVICE_OBJECT second = createDevice(locks);
    (void)send(second);
    EXPECT_TRUE(reported("returned holding 1 spin lock(s)")) << allReports();
    KfReleaseSpinLock(&lock, lockIrql);
    IoDeleteDevice(first);
    IoDeleteDevice(second);
}

// The copy to the next location of the last one would overwrite the packet's own header: it
// is refused before it writes anything.
TEST_F(VerifierChecksTest, PassingOnWithNoStackLocationLeftIsCaughtBeforeTheCopy) {
    TestDevice behaviour{[](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, nullptr, nullptr, TRUE, TRUE, TRUE);
        return CompleteWith(irp, STATUS_SUCCESS);
    }};
    PDEVICE_OBJECT device = createDevice(behaviour);
    (void)send(device, 1);
    EXPECT_TRUE(reported("stack location copied to the next on a request with no stack location "
                         "left"))
        << allReports();
    EXPECT_TRUE(reported("completion routine set on a request with no stack location left"));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0]->Type, IO_TYPE_IRP) << "the header was overwritten";
    EXPECT_EQ(sent_[0]->StackCount, 1);
    IoDeleteDevice(device);
}

TEST_F(VerifierChecksTest, LoweringIrqlBelowDispatchWithASpinLockHeldIsReported) {
    KSPIN_LOCK outer = 0;
    KSPIN_LOCK inner = 0;
    const KIRQL outerIrql = KfAcquireSpinLock(&outer);
    (void)KfAcquireSpinLock(&inner);
    KfReleaseSpinLock(&outer, outerIrql); // the inner one is still held
    EXPECT_TRUE(reported("IRQL lowered to 0 while 1 spin lock(s) are held")) << allReports();
    const size_t before = reports().size();
    KfReleaseSpinLock(&inner, PASSIVE_LEVEL);
    EXPECT_EQ(reports().size(), before) << allReports();
}

// A lock word that names a thread which does not exist (memory never initialised as a lock,
// or a holder long gone) cannot be waited for in the kernel: the wait says so, and takes the
// lock once the word is free.
TEST_F(VerifierChecksTest, ALockWordThatNamesNoLiveThreadIsReported) {
    KSPIN_LOCK lock = 0x3FFFFFF0; // beyond any thread id the kernel hands out
    std::thread freer([&] {
        while (!reported("spin lock cannot be waited for"))
            std::this_thread::yield();
        std::atomic_ref<KSPIN_LOCK>(lock).store(0);
    });
    const KIRQL old = KfAcquireSpinLock(&lock);
    freer.join();
    EXPECT_TRUE(reported("its word names no live thread")) << allReports();
    KfReleaseSpinLock(&lock, old);
    EXPECT_EQ(lock, 0u);
}

TEST_F(VerifierChecksTest, PagedPoolAtDispatchLevelIsReported) {
    const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    PVOID block = ExAllocatePoolWithTag(PagedPool, 16, PoolTag("VfPg"));
    KfLowerIrql(old);
    EXPECT_TRUE(reported("PagedPool allocation (tag 'VfPg') at IRQL 2")) << allReports();
    PVOID fine = ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("VfPg"));
    EXPECT_EQ(reports().size(), 1u);
    ExFreePool(block);
    ExFreePool(fine);
}

#if defined(__SANITIZE_ADDRESS__)
#define KILNAR_SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer reports the access itself"
#else
#define KILNAR_SKIP_UNDER_ASAN() (void)0
#endif

TEST_F(VerifierChecksTest, AWritePastABlocksEndIsReportedAtItsFree) {
    KILNAR_SKIP_UNDER_ASAN();
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 10, PoolTag("VfTl")));
    ASSERT_NE(block, nullptr);
    block[10] = 0; // one past the end
    ExFreePool(block);
    EXPECT_TRUE(reported("(tag 'VfTl', 10 bytes): written past its end (at offset 10)"))
        << allReports();
}

TEST_F(VerifierChecksTest, AWriteIntoAFreedBlockIsReportedByTheNextCheckAtItsFirstOffset) {
    KILNAR_SKIP_UNDER_ASAN();
    // The check compares a page's stretch at a time: offsets at a stretch's first byte, inside
    // one, at its last, at the next one's first, and a block's last byte.
    struct Case {
        size_t size;
        size_t offset;
    };
    const Case cases[] = {{32, 0},      {32, 5},      {32, 8},      {32, 31},
                          {9000, 4095}, {9000, 4096}, {9000, 4097}, {9000, 8999}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, offset " + std::to_string(c.offset));
        auto* block =
            static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, c.size, PoolTag("VfUf")));
        ASSERT_NE(block, nullptr);
        ExFreePool(block);
        // The freed block stays poisoned in the quarantine; these writes are what the check
        // finds, the first of them named.
        block[c.offset] = 1;
        if (c.offset + 2 < c.size)
            block[c.offset + 2] = 1;
        std::string problems;
        for (const auto& problem : sys().checkClean())
            problems += problem + "\n";
        EXPECT_NE(problems.find("(tag 'VfUf', " + std::to_string(c.size) +
                                " bytes) was written after it was freed (at offset " +
                                std::to_string(c.offset) + ")"),
                  std::string::npos)
            << problems;
        // As the poison was, so that the next check finds it clean.
        block[c.offset] = 0xDD;
        if (c.offset + 2 < c.size)
            block[c.offset + 2] = 0xDD;
    }
}

} // namespace
} // namespace kilnar_test
