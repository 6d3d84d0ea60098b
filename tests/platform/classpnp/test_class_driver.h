// A small class driver for the class library's tests: it registers with ClassInitialize,
// creates one FDO per unit the way a storage class driver does, and records every callback.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "classpnp/classpnp.h"
#include "classpnp/pnp.h"
#include "nt/system.h"
#include "scripted_target.h"
#include "scsiport/bus.h"
#include "system_fixture.h"

namespace classpnp_test {

// Held inside the driver's device-control callback until the test lets it go.
inline constexpr ULONG kBlockingCode = CTL_CODE(0xCD, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Lets go of its remove lock at once, then is held before its completion in the same way.
inline constexpr ULONG kLateCompletionCode =
    CTL_CODE(0xCD, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct TestClassDriver {
    // What the callbacks answer.
    NTSTATUS initStatus = STATUS_SUCCESS;
    NTSTATUS queryRemoveStatus = STATUS_SUCCESS;
    bool createDevices = true;
    ULONG initializationDataSize = sizeof(CLASS_INIT_DATA);
    bool registerStartDevice = true;

    // What happened.
    NTSTATUS initializeStatus = STATUS_PENDING; // ClassInitialize's result
    NTSTATUS claimStatus = STATUS_PENDING;
    NTSTATUS createStatus = STATUS_PENDING;
    NTSTATUS descriptorStatus = STATUS_PENDING;
    std::vector<PDEVICE_OBJECT> fdos;

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex);
        return events_;
    }
    size_t count(const std::string& event) const;
    void record(std::string event) {
        std::lock_guard lock(mutex);
        events_.push_back(std::move(event));
    }

    KEVENT entered{}; // set when the blocking request is inside the driver
    KEVENT proceed{}; // set by the test to let it finish

    mutable std::mutex mutex; // guards events_
    std::vector<std::string> events_;
};

// The driver the callbacks report to; set by the fixture for the length of a test.
TestClassDriver& CurrentDriver();
void SetCurrentDriver(TestClassDriver* driver);

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// A bus with one scripted recorder, plug and play, and the test class driver.
class ClassTest : public kilnar_test::SystemFixture {
protected:
    void SetUp() override;
    void TearDown() override;
    // Loads the driver (ClassInitialize runs) after the test has set its answers.
    void loadDriver();
    // Enumerates the bus and binds the unit's node to the driver.
    NTSTATUS addAndStart();
    PDEVICE_OBJECT fdo() const { return pnp::PnpManager::topOf(*node_); }
    PFUNCTIONAL_DEVICE_EXTENSION fdoExtension() const {
        return static_cast<PFUNCTIONAL_DEVICE_EXTENSION>(fdo()->DeviceExtension);
    }

    TestClassDriver driver_;
    std::shared_ptr<kilnar_test::ScriptedTarget> target_;
    std::unique_ptr<scsiport::ScsiBus> bus_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<nt::BuiltinDriver> classDriver_;
    PDEVICE_OBJECT pdo_ = nullptr;
    pnp::DeviceNode* node_ = nullptr;
};

// Waits on an event for at most `real` wall-clock time.
bool WaitReal(KEVENT& event, std::chrono::milliseconds real);

} // namespace classpnp_test
