// Systematic low resources: the Nth failable call of one module fails, counted for the module
// that makes it, from when the plan is set, and the environment can set the plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <errno.h>

#include "nt/ntddk.h"
#include "nt/system.h"
#include "system_fixture.h"

namespace kilnar_test {
namespace {

struct PlanText {
    const char* text;
    bool valid;
    const char* module;
    nt::FailableCall kind;
    uint64_t failAt;
    bool everyLaterToo;
};

const PlanText kPlanTexts[] = {
    {"Kilnar:any:7", true, "Kilnar", nt::FailableCall::Any, 7, false},
    {"classpnp:irp:2+", true, "classpnp", nt::FailableCall::Irp, 2, true},
    {"scsiport:device:1", true, "scsiport", nt::FailableCall::Device, 1, false},
    {"Kilnar:errorlog:3", true, "Kilnar", nt::FailableCall::ErrorLogEntry, 3, false},
    {"Kilnar:pool:0", false, "", nt::FailableCall::Any, 0, false},
    {"Kilnar:pool:", false, "", nt::FailableCall::Any, 0, false},
    {"Kilnar:pool:x", false, "", nt::FailableCall::Any, 0, false},
    {"Kilnar:pool:3x", false, "", nt::FailableCall::Any, 0, false},
    {"Kilnar:memory:3", false, "", nt::FailableCall::Any, 0, false},
    {":pool:3", false, "", nt::FailableCall::Any, 0, false},
    {"Kilnar:3", false, "", nt::FailableCall::Any, 0, false},
};

TEST(LowResourcePlanTextTest, NamesAModuleAKindAndACallNumber) {
    for (const PlanText& c : kPlanTexts) {
        std::string error;
        auto plans = nt::ParseLowResourcePlans(c.text, error);
        ASSERT_EQ(plans.has_value(), c.valid) << c.text << ": " << error;
        if (!c.valid) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(plans->size(), 1u);
        const nt::LowResourcePlan& plan = plans->front();
        EXPECT_EQ(plan.module, c.module) << c.text;
        EXPECT_EQ(plan.kind, c.kind) << c.text;
        EXPECT_EQ(plan.failAt, c.failAt) << c.text;
        EXPECT_EQ(plan.everyLaterToo, c.everyLaterToo) << c.text;
    }
    std::string error;
    auto two = nt::ParseLowResourcePlans("Kilnar:pool:1,classpnp:any:4", error);
    ASSERT_TRUE(two.has_value()) << error;
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].module, "classpnp");
    EXPECT_FALSE(nt::ParseLowResourcePlans("Kilnar:pool:1,", error).has_value());
}

// This test program's own calls count under its name, as a driver's count under the image's.
std::string ThisModule() {
    return program_invocation_short_name;
}

class LowResourcesTest : public SystemFixture {};

TEST_F(LowResourcesTest, OnlyTheNthCallOfThePlansKindFails) {
    sys().setLowResourcePlans({{ThisModule(), nt::FailableCall::Pool, 2, false}});
    nt::TraceCapture trace;
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("LrT1"));
    PIRP irp = IoAllocateIrp(1, FALSE); // another kind: not counted
    PVOID second = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("LrT1"));
    PVOID third = ExAllocatePool(NonPagedPool, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(irp, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    ASSERT_EQ(sys().lowResourceCounts().size(), 1u);
    EXPECT_EQ(sys().lowResourceCounts()[0].counted, 3u);
    EXPECT_EQ(sys().lowResourceCounts()[0].failed, 1u);
    EXPECT_TRUE(trace.contains("Verifier: low resources: failing " + ThisModule() +
                               "'s failable call 2 (pool, tag 'LrT1')"))
        << trace.text();
    ExFreePool(first);
    ExFreePool(third);
    IoFreeIrp(irp);
}

// A call the platform makes to serve one of the module's is not counted apart: a built request
// is one call, its packet and buffer included; an error-log entry is one call, its pool block
// included.
TEST_F(LowResourcesTest, CallsThePlatformMakesForTheModuleCountAsOne) {
    nt::BuiltinDriver builtin("LowResources",
                              [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; });
    PDRIVER_OBJECT driver = builtin.driverObject();
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    sys().setLowResourcePlans({{ThisModule(), nt::FailableCall::Any, 1, true}});
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    ULONG buffer = 0;
    EXPECT_EQ(IoBuildDeviceIoControlRequest(
                  CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), device,
                  &buffer, sizeof(buffer), &buffer, sizeof(buffer), FALSE, &event, &status),
              nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(device, 64), nullptr);
    PDEVICE_OBJECT second = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 64, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(sys().lowResourceCounts()[0].counted, 3u);
    EXPECT_EQ(sys().lowResourceCounts()[0].failed, 3u);
    sys().setLowResourcePlans({});
    IoDeleteDevice(device);
}

TEST_F(LowResourcesTest, AnotherModulesPlanLeavesTheseCallsAlone) {
    sys().setLowResourcePlans({{"Kilnar", nt::FailableCall::Any, 1, true}});
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("LrT2"));
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(sys().lowResourceCounts()[0].counted, 0u);
    ExFreePool(block);
}

// The count starts when the plan is set: calls before it are not counted.
TEST_F(LowResourcesTest, CountingStartsWhenThePlanIsSet) {
    PVOID before = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("LrT3"));
    sys().setLowResourcePlans({{ThisModule(), nt::FailableCall::Pool, 1, false}});
    PVOID after = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("LrT3"));
    EXPECT_NE(before, nullptr);
    EXPECT_EQ(after, nullptr);
    ExFreePool(before);
}

// Sets an environment variable for a scope.
class EnvironmentScope {
public:
    EnvironmentScope(const char* name, const char* value) : name_(name) {
        ::setenv(name, value, 1);
    }
    ~EnvironmentScope() { ::unsetenv(name_); }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    const char* name_;
};

// A driver image's calls count under its name: the plan from the environment fails the
// device its DriverEntry creates in one image and not in another image of the same file.
TEST(LowResourceEnvironmentTest, APlanFromTheEnvironmentFailsTheNamedImagesCall) {
#ifdef KILNAR_TEST_DRIVER_IMAGE
    EnvironmentScope plan(nt::kLowResourceEnvironment, "ImageA:device:1");
    nt::SystemOptions options;
    options.timeScale = kTestTimeScale;
    nt::System system(options);
    std::unique_ptr<nt::DriverImage> image;
    EXPECT_EQ(nt::DriverImage::load(KILNAR_TEST_DRIVER_IMAGE, "ImageA", image),
              STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(nt::DriverImage::load(KILNAR_TEST_DRIVER_IMAGE, "ImageB", image), STATUS_SUCCESS);
    image->unload();
    EXPECT_EQ(system.lowResourceCounts().at(0).counted, 1u);
    EXPECT_EQ(system.lowResourceCounts().at(0).failed, 1u);
#else
    GTEST_SKIP() << "the test driver image is not built";
#endif
}

TEST(LowResourceEnvironmentTest, AMalformedPlanStopsTheSystemFromStarting) {
    {
        EnvironmentScope plan(nt::kLowResourceEnvironment, "Kilnar:pool");
        EXPECT_THROW(nt::System system, std::invalid_argument);
    }
    EXPECT_FALSE(nt::System::exists());
    nt::System next; // the failed one left nothing behind
    EXPECT_TRUE(next.lowResourceCounts().empty());
}

} // namespace
} // namespace kilnar_test
