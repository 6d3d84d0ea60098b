// Driver entry, device creation, numbering and classification.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "kilnar.h"

namespace kilnar_test {
namespace {

// Loads the driver, plugs emulated targets and checks the device objects, names, counters and
// trace lines that result. A device's number is the sum of the recorder and cache drive counters
// at the time it is added, so tests depend on plug order and on which failures leave the counters
// alone. The counters are read straight from the driver image through its symbols. Later tests
// cover a repeated entry call, a failing class initialization and unload.
class DriverEntryTest : public DriverFixture {
protected:
    ULONG recorders() { return *symbol<ULONG>("recorderCount"); }
    ULONG cacheDrives() { return *symbol<ULONG>("cacheDriveCount"); }
    static PWRITER_EXTENSION writerOf(pnp::DeviceNode* node) {
        return CdRecorderWriterExtension(fdoOf(node));
    }
};

TEST_F(DriverEntryTest, FirstDeviceIsNumberZeroWhateverItsKind) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    pnp::DeviceNode* node = plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));
    ASSERT_NE(sys().findDevice("\\Device\\VeVaveru0"), nullptr);
    EXPECT_EQ(fdoOf(node), sys().findDevice("\\Device\\VeVaveru0"));
    EXPECT_EQ(CdRecorderDeviceNumber(fdoOf(node)), 0u);
    // Being number 0 does not make a device a recorder: the kind comes from its identity, the
    // number from the counters.
    EXPECT_TRUE(writerOf(node)->bCacheDrive);
}

TEST_F(DriverEntryTest, RecordersAndCacheDrivesShareOneNumbering) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    pnp::DeviceNode* first = plugRecorder();
    pnp::DeviceNode* second = plugRecorder();
    pnp::DeviceNode* cache = plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));

    EXPECT_EQ(fdoOf(first), sys().findDevice("\\Device\\VeVaveru0"));
    EXPECT_EQ(fdoOf(second), sys().findDevice("\\Device\\VeVaveru1"));
    EXPECT_EQ(fdoOf(cache), sys().findDevice("\\Device\\VeVaveru2"));
    // Two recorders and no cache drive exist when this one is added, so its number is 2 + 0 = 2,
    // although it is the first of its kind.
    EXPECT_EQ(CdRecorderDeviceNumber(fdoOf(cache)), 2u);
    EXPECT_EQ(recorders(), 2u);
    EXPECT_EQ(cacheDrives(), 1u);
}

struct ClassificationCase {
    const char* name;
    const char* vendor;
    const char* product;
    bool cacheDrive;
};

class ClassificationTest : public DriverEntryTest,
                           public ::testing::WithParamInterface<ClassificationCase> {};

TEST_P(ClassificationTest, OnlyTheInquiryPrefixesDecide) {
    const ClassificationCase& c = GetParam();
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    // The last argument is 5 for all cases here, while the other cache drive tests pass 0; the
    // outcome follows the vendor and product alone.
    pnp::DeviceNode* node = plug(MakeTarget(c.vendor, c.product, "1.00", 5));
    // writerOf reads through this device object, so a failed add has to stop the test here.
    ASSERT_NE(fdoOf(node), nullptr);
    EXPECT_EQ(writerOf(node)->bCacheDrive != 0, c.cacheDrive);
    EXPECT_EQ(recorders(), c.cacheDrive ? 0u : 1u);
    EXPECT_EQ(cacheDrives(), c.cacheDrive ? 1u : 0u);
}

// The product matches as a prefix, so text after DESKTOP is accepted and DESKTO is one letter
// short. The vendor has to end after DARID, as DARIDX is refused, and case counts.
INSTANTIATE_TEST_SUITE_P(
    InquiryIdentities, ClassificationTest,
    ::testing::Values(ClassificationCase{"CacheDrive", "DARID", "DESKTOP", true},
                      ClassificationCase{"LongerProduct", "DARID", "DESKTOP SERIES 9", true},
                      ClassificationCase{"OtherVendor", "ZIDUDA", "DESKTOP", false},
                      ClassificationCase{"ShortProduct", "DARID", "DESKTO", false},
                      ClassificationCase{"LongerVendor", "DARIDX", "DESKTOP", false},
                      ClassificationCase{"LowerCaseVendor", "darid", "DESKTOP", false},
                      ClassificationCase{"Recorder", "KILNAR", "EMULATED RECORDER", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverEntryTest, FailedDescriptorQueryGivesARecorder) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    // Makes the allocation under this tag fail, and with it the descriptor query that
    // classification needs. The device is still created, but an identity that would otherwise mean
    // a cache drive now counts as a recorder.
    sys().addFault({PoolTag("ClDs"), 0, 1});
    nt::TraceCapture trace;
    pnp::DeviceNode* node = plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));
    ASSERT_NE(fdoOf(node), nullptr);
    EXPECT_TRUE(trace.contains("Kilnar: ClassGetDescriptor failed"));
    EXPECT_FALSE(writerOf(node)->bCacheDrive);
    EXPECT_EQ(recorders(), 1u);
}

TEST_F(DriverEntryTest, FailedClaimLeavesBothCountersAndTheNextNumber) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    plug(MakeTarget("DARID", "DESKTOP", "1.00", 0)); // number 0, a cache drive

    // Left unbound so that the test can mark the device as claimed first and then call the add
    // routine itself and see its status.
    pnp::DeviceNode* claimed = plug(MakeTarget("KILNAR", "TEST RECORDER", "1.00", 5),
                                    /*bind=*/false);
    bus_->setClaimed(claimed->pdo, true);
    nt::TraceCapture trace;
    auto addDevice = symbol<NTSTATUS(PDRIVER_OBJECT, PDEVICE_OBJECT)>("CdRecorderAddDevice");
    // A device that is already claimed is no error for the add routine: it returns success and
    // attaches nothing. The failure, 80000011H or STATUS_DEVICE_BUSY, shows up in the trace alone.
    EXPECT_EQ(addDevice(image_->driverObject(), claimed->pdo), STATUS_SUCCESS);

    // The message names the recorder count, not the sum of both counters.
    EXPECT_TRUE(trace.contains("Kilnar: ClassClaimDevice 0 failed! 80000011H\n"));
    EXPECT_EQ(recorders(), 0u);
    EXPECT_EQ(cacheDrives(), 1u);
    EXPECT_EQ(sys().findDevice("\\Device\\VeVaveru1"), nullptr);
    EXPECT_EQ(IoGetAttachedDevice(claimed->pdo), claimed->pdo);
    bus_->setClaimed(claimed->pdo, false);

    pnp::DeviceNode* next = plugRecorder();
    // The counters still add up to 0 + 1, so the number that the failed add would have used goes
    // to this device.
    EXPECT_EQ(fdoOf(next), sys().findDevice("\\Device\\VeVaveru1"));
}

TEST_F(DriverEntryTest, FailedCreationReleasesTheClaimAndKeepsTheNumber) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    // Another object already holds the name the next device would get.
    nt::BuiltinDriver squatter("Squatter", [](PDRIVER_OBJECT, PUNICODE_STRING) {
        return STATUS_SUCCESS;
    });
    UNICODE_STRING name;
    // RtlInitUnicodeString stores a pointer to these characters and copies nothing, so the string
    // has to outlive the create call.
    std::u16string taken = u"\\Device\\VeVaveru0";
    RtlInitUnicodeString(&name, taken.c_str());
    PDEVICE_OBJECT holder = nullptr;
    ASSERT_EQ(IoCreateDevice(squatter.driverObject(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &holder),
              STATUS_SUCCESS);

    nt::TraceCapture trace;
    pnp::DeviceNode* node = plugRecorder();
    EXPECT_TRUE(trace.contains("ClassCreateDeviceObjects failed for '\\Device\\VeVaveru0'\n"));
    EXPECT_EQ(IoGetAttachedDevice(node->pdo), node->pdo);
    // The claim was taken before creation failed. Left in place, it would keep the device from
    // being claimed again.
    EXPECT_FALSE(bus_->isClaimed(node->pdo));
    EXPECT_EQ(recorders(), 0u);
    // Frees the name. The retry gets number 0 again, because the failed creation counted nothing,
    // and would otherwise collide once more.
    IoDeleteDevice(holder);

    pnp::DeviceNode* retry = plugRecorder();
    EXPECT_EQ(fdoOf(retry), sys().findDevice("\\Device\\VeVaveru0"));
}

TEST_F(DriverEntryTest, RemovedDeviceComesBackWithANewNumber) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    pnp::DeviceNode* node = plugRecorder();
    ASSERT_EQ(fdoOf(node), sys().findDevice("\\Device\\VeVaveru0"));
    EXPECT_EQ(pnp_->unplug(*node), STATUS_SUCCESS);
    EXPECT_EQ(sys().findDevice("\\Device\\VeVaveru0"), nullptr);

    pnp::DeviceNode* again = plugRecorder();
    EXPECT_EQ(fdoOf(again), sys().findDevice("\\Device\\VeVaveru1"));
    // Removal does not lower the counter, so it reads 2 with one device present, and the returning
    // device becomes number 1 instead of reusing 0.
    EXPECT_EQ(recorders(), 2u);
}

TEST_F(DriverEntryTest, EntryCalledAgainRegistersNothing) {
    nt::TraceCapture trace;
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    EXPECT_TRUE(trace.contains("Kilnar: DriverEntry - build 3.2.5.0, May 4, 2005 3:10 PM\n"));

    auto entry = symbol<NTSTATUS(PDRIVER_OBJECT, PUNICODE_STRING)>("DriverEntry");
    // Before any device exists the counters do not tell a second call from the first.
    plugRecorder();
    // Saved to show that the second entry call leaves the dispatch table as it was.
    PDRIVER_DISPATCH dispatch = image_->driverObject()->MajorFunction[IRP_MJ_DEVICE_CONTROL];
    EXPECT_EQ(entry(image_->driverObject(), nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(trace.contains("Kilnar: DriverEntry re-called, returning\n"));
    // The capture began before the first load, so a count of 1 means the second call did not get
    // as far as the build line.
    EXPECT_EQ(trace.count("DriverEntry - build"), 1u);
    EXPECT_EQ(image_->driverObject()->MajorFunction[IRP_MJ_DEVICE_CONTROL], dispatch);
}

TEST_F(DriverEntryTest, ClassInitializeFailureIsTheEntryStatus) {
    // Fails the allocation of the driver extension inside ClassInitialize. DriverEntry hands that
    // status on unchanged: C000009AH in the trace is STATUS_INSUFFICIENT_RESOURCES.
    sys().addFault({nt::kDriverExtensionTag, 0, 1});
    nt::TraceCapture trace;
    EXPECT_EQ(loadDriver(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(trace.contains("Kilnar: DriverEntry: ClassInitialize failed, status = C000009AH\n"));
}

TEST_F(DriverEntryTest, UnloadTracesTheDriverObject) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    nt::TraceCapture trace;
    image_->unload();
    image_.reset();
    // The address between the two pieces of text differs from run to run, so they are matched
    // separately.
    EXPECT_TRUE(trace.contains("Kilnar.sys DriverObject 0x"));
    EXPECT_TRUE(trace.contains(" unloading\n"));
}

} // namespace
} // namespace kilnar_test
