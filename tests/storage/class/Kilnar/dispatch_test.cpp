// Device-control routing.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "kilnar.h"

namespace kilnar_test {
namespace {

// Sends device-control codes to the driver through opened device handles and checks the status and
// byte count that come back. The first suite runs a table of codes against a recorder and a cache
// drive and expects the same answer from both. The others plug one recorder with a known identity
// and check that port requests bring back port data and that a handler's own status and length
// reach the caller. Fixtures load the driver before plugging, and the device names they open
// follow plug order.
struct RouteCase {
    const char* name;
    // CTL_CODE keeps the function number in bits 2 to 13, which is where the UndefinedPrivate
    // names come from: 0x00CD21E4 gives 0x21E4 >> 2 = 0x879.
    ULONG code;
    NTSTATUS status;
};

// Codes the driver answers itself or leaves to the class library, which knows none of these.
const RouteCase kRoutes[] = {
    {"CdromFindNewDevices", IOCTL_CDROM_FIND_NEW_DEVICES, STATUS_SUCCESS},
    {"DiskFindNewDevices", IOCTL_DISK_FIND_NEW_DEVICES, STATUS_SUCCESS},
    {"StorageFindNewDevices", IOCTL_STORAGE_FIND_NEW_DEVICES, STATUS_SUCCESS},
    {"CdromGetDriveGeometry", IOCTL_CDROM_GET_DRIVE_GEOMETRY, STATUS_NOT_IMPLEMENTED},
    {"CdromReadToc", IOCTL_CDROM_READ_TOC, STATUS_NOT_IMPLEMENTED},
    {"AnyCdromCode", CTL_CODE(FILE_DEVICE_CD_ROM, 0x7FF, METHOD_NEITHER, FILE_ANY_ACCESS),
     STATUS_NOT_IMPLEMENTED},
    {"UndefinedPrivate879", 0x00CD21E4, STATUS_INVALID_DEVICE_REQUEST},
    {"UndefinedPrivate87A", 0x00CD21E8, STATUS_INVALID_DEVICE_REQUEST},
    {"UndefinedPrivate87B", 0x00CD21EC, STATUS_INVALID_DEVICE_REQUEST},
    {"DiskGeometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, STATUS_INVALID_DEVICE_REQUEST},
    {"MountManager", IOCTL_MOUNTMGR_QUERY_POINTS, STATUS_INVALID_DEVICE_REQUEST},
};

class DispatchTest : public DriverFixture, public ::testing::WithParamInterface<RouteCase> {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        plugRecorder();
        // Plugged second, so the cache drive becomes VeVaveru1 and the recorder keeps VeVaveru0;
        // the test opens both names.
        plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));
    }
};

TEST_P(DispatchTest, RoutesOnRecordersAndCacheDrivesAlike) {
    for (const char* device : {"\\Device\\VeVaveru0", "\\Device\\VeVaveru1"}) {
        std::unique_ptr<nt::DeviceHandle> handle;
        ASSERT_EQ(nt::DeviceHandle::open(device, handle), STATUS_SUCCESS);
        uint8_t output[64] = {};
        auto result = handle->control(GetParam().code, nullptr, 0, output, sizeof(output));
        EXPECT_EQ(result.status, GetParam().status) << device;
        // None of these routes returns data, so the count stays 0 even where the status is success
        // and 64 bytes of room were offered.
        EXPECT_EQ(result.information, 0u) << device;
        EXPECT_EQ(handle->close(), STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, DispatchTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

class ForeignRequestTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        plugRecorder("KILNAR", "PORT QUERY");
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS);
    }
    // handle_ is still null when SetUp stopped early, hence the check. The handle is closed and
    // dropped before the base fixture tears down the rest.
    void TearDown() override {
        if (handle_)
            handle_->close();
        handle_.reset();
        DriverFixture::TearDown();
    }
    std::unique_ptr<nt::DeviceHandle> handle_;
};

TEST_F(ForeignRequestTest, StoragePropertyQueryReachesThePort) {
    STORAGE_PROPERTY_QUERY query = {StorageDeviceProperty, PropertyStandardQuery, {0}};
    uint8_t output[512] = {};
    auto result = handle_->control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), output,
                                   sizeof(output));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    auto* descriptor = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(output);
    ASSERT_GT(descriptor->ProductIdOffset, 0u);
    // Ten characters are compared, the length of "PORT QUERY", so padding or a terminator after
    // the product does not matter.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output + descriptor->ProductIdOffset), 10),
              "PORT QUERY");
}

TEST_F(ForeignRequestTest, AddressQueryReachesThePort) {
    SCSI_ADDRESS address = {};
    auto result =
        handle_->control(IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof(address));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(SCSI_ADDRESS));
    EXPECT_EQ(address.PortNumber, 0);
    EXPECT_EQ(address.TargetId, 0);
}

struct HandlerOutcomeCase {
    const char* name;
    ULONG outputLength;
    NTSTATUS status;
    ULONG_PTR information;
};

class HandlerOutcomeTest : public ForeignRequestTest,
                           public ::testing::WithParamInterface<HandlerOutcomeCase> {};

TEST_P(HandlerOutcomeTest, StatusAndInformationGoBackAsTheHandlerLeftThem) {
    // Holds the longest case; the length the driver sees comes from the case, not from the array.
    uint8_t output[32] = {};
    auto result = handle_->control(IOCTL_CDRECORDER_QUERY_PARAMETERS, nullptr, 0, output,
                                   GetParam().outputLength);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.information, GetParam().information);
}

// The boundary is the 20-byte reply: 19 is refused with nothing returned, 20 just fits, and with
// 32 the count is still 20, the bytes written rather than the room offered.
INSTANTIATE_TEST_SUITE_P(
    ParametersRequest, HandlerOutcomeTest,
    ::testing::Values(HandlerOutcomeCase{"OutputOf19", 19, STATUS_INVALID_PARAMETER, 0},
                      HandlerOutcomeCase{"OutputOf20", 20, STATUS_SUCCESS, 20},
                      HandlerOutcomeCase{"OutputOf32", 32, STATUS_SUCCESS, 20}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kilnar_test
