// A kernel-mode wait without a timeout that outlasts the system's wait bound is reported once,
// naming the waiter and the object (and the device whose extension holds it), and then goes
// on; a client's (user-mode) wait, an idle worker's wait for work and a wait with a timeout of
// its own are never reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nt/io.h"
#include "nt/ke.h"
#include "nt/system.h"
#include "system_fixture.h"

namespace kilnar_test {
namespace {

// The bound is a day of platform time: 86 ms at this scale.
constexpr double kTimeScale = 1e-6;
constexpr LONGLONG kDay = 24LL * 3600 * 10'000'000;

class WaitReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        nt::SystemOptions options;
        options.timeScale = kTimeScale;
        options.onViolation = [this](const std::string& message) {
            std::lock_guard lock(mutex_);
            reports_.push_back(message);
            // The report ends the wait: the test goes on without a hang.
            if (waitedOn_ != nullptr)
                KeSetEvent(waitedOn_, IO_NO_INCREMENT, FALSE);
        };
        system_.emplace(options);
    }
    void TearDown() override {
        for (const auto& problem : system_->checkClean())
            ADD_FAILURE() << "verifier: " << problem;
    }

    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    std::mutex mutex_; // guards reports_
    std::vector<std::string> reports_;
    PKEVENT waitedOn_ = nullptr; // set before the wait starts
    std::optional<nt::System> system_;
};

struct WaitCase {
    const char* name;
    bool multiple; // KeWaitForMultipleObjects
    KWAIT_REASON reason;
    KPROCESSOR_MODE mode;
    LONGLONG timeout;   // relative, in 100 ns; 0: none
    const char* report; // what the report says; null: none
};

const WaitCase kWaits[] = {
    {"KernelModeSingle", false, Executive, KernelMode, 0,
     "KeWaitForSingleObject by .* has waited 24 hours of platform time, without a timeout, for "
     "synchronization event 0x[0-9a-f]+$"},
    {"KernelModeMultiple", true, Executive, KernelMode, 0,
     "KeWaitForMultipleObjects by .* has waited 24 hours of platform time, without a timeout, "
     "for synchronization event 0x[0-9a-f]+, notification event 0x[0-9a-f]+$"},
    {"ClientsUserModeWait", false, Executive, UserMode, 0, nullptr},
    {"TimeoutLongerThanTheBound", false, Executive, KernelMode, 3 * kDay, nullptr},
    {"IdleWorkerWaitingForWork", false, WrQueue, KernelMode, 0, nullptr},
    {"IdleWorkerWaitingForWorkOrAStop", true, WrQueue, KernelMode, 0, nullptr},
};

class WaitReportCaseTest : public WaitReportTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitReportCaseTest, OnlyAKernelModeWaitWithoutATimeoutIsReported) {
    const WaitCase& c = GetParam();
    KEVENT event, other;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    waitedOn_ = &event;
    // Where nothing is reported, the event comes after three bounds, or never for the timeout.
    std::thread late;
    if (c.report == nullptr && c.timeout == 0)
        late = std::thread([&event] {
            LARGE_INTEGER three;
            three.QuadPart = -3 * kDay;
            (void)KeDelayExecutionThread(KernelMode, FALSE, &three);
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        });
    LARGE_INTEGER timeout;
    timeout.QuadPart = -c.timeout;
    PLARGE_INTEGER given = c.timeout != 0 ? &timeout : nullptr;
    NTSTATUS status;
    if (c.multiple) {
        PVOID both[2] = {&event, &other};
        status =
            KeWaitForMultipleObjects(2, both, WaitAny, c.reason, c.mode, FALSE, given, nullptr);
    } else {
        status = KeWaitForSingleObject(&event, c.reason, c.mode, FALSE, given);
    }
    if (late.joinable())
        late.join();
    EXPECT_EQ(status, c.timeout != 0 ? STATUS_TIMEOUT : STATUS_SUCCESS);
    const auto seen = reports();
    if (c.report == nullptr) {
        EXPECT_TRUE(seen.empty()) << seen.front();
        return;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0], ::testing::MatchesRegex(std::string(".*") + c.report));
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitReportCaseTest, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

struct WaiterExtension {
    KEVENT idle;
};

NTSTATUS WaitTestInit(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}

// An event in a device's extension is named by the device and its driver.
TEST_F(WaitReportTest, TheReportNamesTheDeviceWhoseExtensionHoldsTheObject) {
    std::optional<nt::BuiltinDriver> driver;
    driver.emplace("WaitTest", WaitTestInit);
    std::u16string name = u"\\Device\\WaitTest0";
    UNICODE_STRING unicode{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver->driverObject(), sizeof(WaiterExtension), &unicode,
                             FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    auto* extension = static_cast<WaiterExtension*>(device->DeviceExtension);
    KeInitializeEvent(&extension->idle, NotificationEvent, FALSE);
    waitedOn_ = &extension->idle;
    EXPECT_EQ(KeWaitForSingleObject(&extension->idle, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    const auto seen = reports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("notification event 0x"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find(" in the extension of \\Device\\WaitTest0 of \\Driver\\WaitTest"),
              std::string::npos)
        << seen[0];
    IoDeleteDevice(device);
    driver.reset();
}

} // namespace
} // namespace kilnar_test
