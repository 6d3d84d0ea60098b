// The parameters and properties requests.
#include <gtest/gtest.h>

#include <cstring>

#include "driver_fixture.h"
#include "kilnar.h"

namespace kilnar_test {
namespace {

// Sends the parameters and properties requests to opened recorders and checks the status, the
// returned byte count, the buffer contents and the trace lines. Buffers are filled with 0xEE
// beforehand, so a field the driver did not write can be recognised. The adapter's limits, the
// unit's properties and the faults are set first, then the request goes through control() as a
// user-mode client. Handles are kept in the order they were opened, and that index selects the
// device in later calls.
constexpr ULONG kPropertiesLength = sizeof(RECORDER_PROPERTIES);

class DeviceParametersTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    }
    // Handles are closed and dropped before the base fixture tears down, so none of them outlives
    // the driver environment it was opened in.
    void TearDown() override {
        for (auto& handle : handles_)
            (void)handle->close();
        handles_.clear();
        DriverFixture::TearDown();
    }

    // An adapter of our own choosing, set up before any unit is plugged.
    void useAdapter(const scsiport::AdapterLimits& limits) {
        // The old bus is destroyed before its replacement is built; assigning straight away would
        // leave two of them alive for a moment. Units plugged earlier would be lost with it, so
        // this comes before any plug.
        bus_.reset();
        bus_ = std::make_unique<scsiport::ScsiBus>(0, limits);
    }

    // Plugs a recorder and opens its device object; returns the unit's node.
    pnp::DeviceNode* plugAndOpen(const char* name) {
        // The unit has to be plugged before the open, as its start creates the named device. Names
        // are numbered in plug order, so the caller passes the name that fits the number of units
        // so far.
        pnp::DeviceNode* node = plug(MakeTarget("KILNAR", "TEST RECORDER"));
        std::unique_ptr<nt::DeviceHandle> handle;
        EXPECT_EQ(nt::DeviceHandle::open(name, handle), STATUS_SUCCESS);
        handles_.push_back(std::move(handle));
        return node;
    }

    // One buffer serves as both input and output, so after a refused request it still shows what
    // the client put there. The index is checked by at(), which throws for a device that was not
    // opened.
    nt::DeviceHandle::Result control(ULONG code, void* buffer, ULONG inputLength,
                                     ULONG outputLength, size_t device = 0) {
        nt::ClientScope scope(UserMode, space_.get());
        return handles_.at(device)->control(code, buffer, inputLength, buffer, outputLength);
    }

    // The fill comes before the property number is stored, otherwise it would overwrite it.
    // Callers get a record in which 0xEE bytes mean that nothing was copied back.
    nt::DeviceHandle::Result queryProperty(RECORDER_PROPERTIES& record, ULONG property,
                                           size_t device = 0) {
        std::memset(&record, 0xEE, sizeof(record));
        record.property = property;
        return control(IOCTL_CDRECORDER_QUERY_PROPERTIES, &record, kPropertiesLength,
                       kPropertiesLength, device);
    }

    std::vector<std::unique_ptr<nt::DeviceHandle>> handles_;
    std::unique_ptr<nt::ClientAddressSpace> space_ = nt::MakeSelfAddressSpace();
};

TEST_F(DeviceParametersTest, ParametersComeFromTheAddressAndTheAdapter) {
    scsiport::AdapterLimits limits;
    // Values set here must come back unchanged in the answer, which shows that they are read from
    // the adapter.
    limits.maximumTransferLength = 128 * 1024;
    limits.maximumPhysicalPages = 33;
    limits.alignmentMask = FILE_QUAD_ALIGNMENT;
    useAdapter(limits);
    plugAndOpen("\\Device\\VeVaveru0");
    plugAndOpen("\\Device\\VeVaveru1");

    // Targets are handed out in plug order, so the handle index is also the expected target id.
    for (size_t device : {0u, 1u}) {
        RECORDER_PARAMETERS parameters;
        std::memset(&parameters, 0xEE, sizeof(parameters));
        // The whole record is sent as input here, so this mark reaches the driver and must return
        // untouched.
        parameters.reserved0 = 0x12345678;
        nt::TraceCapture trace;
        auto result = control(IOCTL_CDRECORDER_QUERY_PARAMETERS, &parameters, sizeof(parameters),
                              sizeof(parameters), device);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, sizeof(RECORDER_PARAMETERS));
        EXPECT_EQ(parameters.reserved0, 0x12345678u) << "left as the client sent it";
        EXPECT_EQ(parameters.PortNumber, 0);
        EXPECT_EQ(parameters.PathId, 0);
        EXPECT_EQ(parameters.TargetId, device);
        EXPECT_EQ(parameters.Lun, 0);
        EXPECT_EQ(parameters.AlignmentRequirement, FILE_QUAD_ALIGNMENT);
        EXPECT_EQ(parameters.MaximumTransferLength, 128u * 1024);
        EXPECT_EQ(parameters.MaximumPhysicalPages, 33u);
        // A successful request leaves no trace line of its own.
        EXPECT_FALSE(trace.contains("CdRecorderQueryParameters"));
    }
}

TEST_F(DeviceParametersTest, PortWithoutAddressQueryReadsAsZeroAddress) {
    scsiport::AdapterLimits limits;
    limits.supportsAddressQuery = false;
    useAdapter(limits);
    // A real target id other than 0 is needed; with target 0 the zeroed answer could not be told
    // from a true address.
    nextTarget_ = 3;
    plugAndOpen("\\Device\\VeVaveru0");

    RECORDER_PARAMETERS parameters;
    std::memset(&parameters, 0xEE, sizeof(parameters));
    nt::TraceCapture trace;
    // The input length is 0 because the request needs no input, only room for the answer.
    auto result = control(IOCTL_CDRECORDER_QUERY_PARAMETERS, &parameters, 0, sizeof(parameters));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(RECORDER_PARAMETERS));
    EXPECT_EQ(parameters.PortNumber, 0);
    EXPECT_EQ(parameters.PathId, 0);
    EXPECT_EQ(parameters.TargetId, 0) << "not the unit's real target id 3";
    EXPECT_EQ(parameters.Lun, 0);
    // The limits do not depend on the address query, so they are still the adapter's own.
    EXPECT_EQ(parameters.MaximumTransferLength, limits.maximumTransferLength);
    EXPECT_EQ(parameters.MaximumPhysicalPages, limits.maximumPhysicalPages);
    EXPECT_FALSE(trace.contains("IOCTL_SCSI_GET_ADDRESS failed"));
}

TEST_F(DeviceParametersTest, AddressQueryFailureEndsTheRequestWithItsStatus) {
    plugAndOpen("\\Device\\VeVaveru0");
    RECORDER_PARAMETERS parameters;
    std::memset(&parameters, 0xEE, sizeof(parameters));
    // The client's own packet is had; the address query's is not.
    sys().addFault({nt::kIrpTag, 1, 1});
    nt::TraceCapture trace;
    auto result = control(IOCTL_CDRECORDER_QUERY_PARAMETERS, &parameters, 0, sizeof(parameters));
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(trace.count("Kilnar[0]: CdRecorderQueryParameters - IOCTL_SCSI_GET_ADDRESS failed, "
                          "Status = 0xC000009A\n"),
              1u)
        << trace.text();
    // The fill byte is still in place, so the failed request copied nothing to the client.
    EXPECT_EQ(parameters.PortNumber, 0xEE);
}

TEST_F(DeviceParametersTest, ShortParametersBufferIsRefusedSilently) {
    plugAndOpen("\\Device\\VeVaveru0");
    uint8_t buffer[20];
    std::memset(buffer, 0xEE, sizeof(buffer));
    nt::TraceCapture trace;
    // Offers 19 of the 20 bytes as output, which is already too short for the record.
    auto result = control(IOCTL_CDRECORDER_QUERY_PARAMETERS, buffer, 0, 19);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);
    // No line at all is expected, unlike the properties request, which traces entry and exit even
    // when it refuses.
    EXPECT_EQ(trace.text(), "");
    EXPECT_EQ(buffer[4], 0xEE);
}

// One property read: the value the unit has, if any, and the status and length the driver must
// report for it.
struct PropertyCase {
    const char* name;
    ULONG property;
    std::optional<size_t> valueLength; // nullopt: the unit does not have the property
    NTSTATUS status;
    ULONG propertyLength; // also the exit line's Length
};

// The lengths sit on both sides of the work area's limit: 2048 bytes just fit and 2049 do not. In
// the second case the length reported is still the one the property needs, while a missing
// property gives 0.
const PropertyCase kProperties[] = {
    {"StringOf60Bytes", DevicePropertyFriendlyName, 60, STATUS_SUCCESS, 60},
    {"WholeWorkArea", DevicePropertyLocationInformation, 2048, STATUS_SUCCESS, 2048},
    {"LongerThanTheWorkArea", DevicePropertyHardwareID, 2049, STATUS_BUFFER_TOO_SMALL, 2049},
    {"NotThere", DevicePropertyInstallState, std::nullopt, STATUS_INVALID_PARAMETER_2, 0},
};

class DevicePropertyTest : public DeviceParametersTest,
                           public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(DevicePropertyTest, PropertyIsReadIntoTheRecord) {
    const PropertyCase& c = GetParam();
    pnp::DeviceNode* node = plugAndOpen("\\Device\\VeVaveru0");
    std::vector<uint8_t> value;
    if (c.valueLength) {
        value.resize(*c.valueLength);
        // The letters repeat every 26 bytes, so a copy shifted by a byte or cut short differs from
        // the original.
        for (size_t i = 0; i < value.size(); i++)
            value[i] = uint8_t('A' + i % 26);
        sys().setDeviceProperty(node->pdo, static_cast<DEVICE_REGISTRY_PROPERTY>(c.property),
                                value);
    }

    RECORDER_PROPERTIES record;
    nt::TraceCapture trace;
    auto result = queryProperty(record, c.property);
    EXPECT_EQ(result.status, c.status);
    // The byte count is the full record even for the error cases, where nothing is copied back.
    // The status has to be checked before the record is used.
    EXPECT_EQ(result.information, kPropertiesLength);
    char exitLine[128];
    // The exit line shows the property's length, for example 2049 for the value that does not fit,
    // whereas the entry line shows the record's 2072.
    std::snprintf(exitLine, sizeof(exitLine),
                  "Kilnar[0]: CdRecorderQueryProperties - exit, Length = %u, Status = 0x%08X\n",
                  c.propertyLength, uint32_t(c.status));
    EXPECT_EQ(trace.count(exitLine), 1u) << trace.text();
    EXPECT_EQ(trace.count("Type = " + std::to_string(c.property) + ", Length = 2072\n"), 1u);
    EXPECT_EQ(sys().outstandingBlocks(KILNAR_CACHE_TAG), 0u) << "the work area is freed";

    if (c.status != STATUS_SUCCESS) {
        EXPECT_EQ(record.propertyLength, 0xEEEEEEEEu) << "an error status copies nothing back";
        return;
    }
    EXPECT_EQ(record.propertyLength, c.propertyLength);
    EXPECT_EQ(record.property, c.property);
    std::vector<uint8_t> expected(value);
    // The rest of the data area must be zero: after a 60-byte value, each later byte has changed
    // from 0xEE to 0.
    expected.resize(sizeof(record.propertyData), 0);
    EXPECT_EQ(std::vector<uint8_t>(record.propertyData,
                                   record.propertyData + sizeof(record.propertyData)),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Properties, DevicePropertyTest, ::testing::ValuesIn(kProperties),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceParametersTest, DeviceObjectsAreNamedByStableIdentities) {
    pnp::DeviceNode* first = plugAndOpen("\\Device\\VeVaveru0");
    pnp::DeviceNode* second = plugAndOpen("\\Device\\VeVaveru1");

    RECORDER_PROPERTIES record;
    ASSERT_EQ(queryProperty(record, DevicePropertyFriendlyName).status, STATUS_SUCCESS);
    EXPECT_NE(record.deviceObject, 0u);
    EXPECT_NE(record.pdo, 0u);
    // The record names device objects by identity numbers that the kernel interface also gives
    // out, so a client can compare them.
    EXPECT_EQ(record.deviceObject, IoGetDeviceObjectIdentity(fdoOf(first)));
    EXPECT_EQ(record.pdo, IoGetDeviceObjectIdentity(first->pdo));
    // The address itself must not appear in the record, for the device object here or for the PDO
    // below.
    EXPECT_NE(record.deviceObject, uint64_t(reinterpret_cast<uintptr_t>(fdoOf(first))));
    EXPECT_NE(record.pdo, uint64_t(reinterpret_cast<uintptr_t>(first->pdo)));

    // The second query shows that the identities stay the same. It is also the one that is traced,
    // as the expected entry line can only be built once the identities are known.
    RECORDER_PROPERTIES again;
    nt::TraceCapture trace;
    ASSERT_EQ(queryProperty(again, DevicePropertyFriendlyName).status, STATUS_SUCCESS);
    EXPECT_EQ(again.deviceObject, record.deviceObject);
    EXPECT_EQ(again.pdo, record.pdo);
    char entryLine[160];
    // The identities are 64 bits wide, and the trace line shows their low 32 bits.
    std::snprintf(entryLine, sizeof(entryLine),
                  "Kilnar[0]: CdRecorderQueryProperties - entry, DeviceObject = 0x%08X, PDO = "
                  "0x%08X, Type = 9, Length = 2072\n",
                  uint32_t(record.deviceObject), uint32_t(record.pdo));
    EXPECT_EQ(trace.count(entryLine), 1u) << trace.text();

    RECORDER_PROPERTIES other;
    // Index 1 is the second unit's handle; its identities must differ from the first unit's.
    ASSERT_EQ(queryProperty(other, DevicePropertyFriendlyName, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(other.pdo, IoGetDeviceObjectIdentity(second->pdo));
    EXPECT_NE(other.deviceObject, record.deviceObject);
    EXPECT_NE(other.pdo, record.pdo);
}

// A record that is too short on input, output or both, with the property number the entry line
// must still show.
struct ShortRecordCase {
    const char* name;
    ULONG inputLength;
    ULONG outputLength;
    ULONG typeShown;
};

// An input of 8 bytes just reaches the end of the property number, which lies at offset 4, so 18
// is shown. An output of 2071 is one byte below the full record.
const ShortRecordCase kShortRecords[] = {
    // Too short to hold the property number: property 0 is shown, nothing is read past.
    {"InputAndOutputOf4", 4, 4, 0},
    {"InputOf8OutputOf2071", 8, 2071, 18},
    {"OutputOf2071", kPropertiesLength, 2071, 18},
};

class ShortPropertyRecordTest : public DeviceParametersTest,
                                public ::testing::WithParamInterface<ShortRecordCase> {};

TEST_P(ShortPropertyRecordTest, IsRefusedBetweenEntryAndExitLines) {
    const ShortRecordCase& c = GetParam();
    plugAndOpen("\\Device\\VeVaveru0");
    std::vector<uint8_t> buffer(kPropertiesLength, 0xEE);
    const ULONG property = DevicePropertyInstallState;
    // The number is written into raw bytes at its offset because the request covers only part of a
    // record.
    std::memcpy(buffer.data() + 4, &property, sizeof(property));
    nt::TraceCapture trace;
    auto result =
        control(IOCTL_CDRECORDER_QUERY_PROPERTIES, buffer.data(), c.inputLength, c.outputLength);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);
    const std::string length = std::to_string(c.outputLength);
    EXPECT_EQ(
        trace.count(", Type = " + std::to_string(c.typeShown) + ", Length = " + length + "\n"), 1u)
        << trace.text();
    // No property was read, so the exit line repeats the client's output length where a read would
    // show the value's length.
    EXPECT_EQ(trace.count("Kilnar[0]: CdRecorderQueryProperties - exit, Length = " + length +
                          ", Status = 0xC000000D\n"),
              1u)
        << trace.text();
    // The counts above prove that both lines exist, so comparing their positions is meaningful.
    EXPECT_LT(trace.text().find("- entry,"), trace.text().find("- exit,"));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortPropertyRecordTest, ::testing::ValuesIn(kShortRecords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceParametersTest, WorkAreaThatCannotBeHadEndsWithoutAPropertyRead) {
    pnp::DeviceNode* node = plugAndOpen("\\Device\\VeVaveru0");
    // The property exists and would fit, so the failure can only come from the work area.
    sys().setDeviceProperty(node->pdo, DevicePropertyFriendlyName, std::vector<uint8_t>(60, 'x'));
    // The work area is allocated under this tag, and the first such allocation is made to fail.
    sys().addFault({KILNAR_CACHE_TAG, 0, 1});
    RECORDER_PROPERTIES record;
    nt::TraceCapture trace;
    auto result = queryProperty(record, DevicePropertyFriendlyName);
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    // Unlike a failed property read, which returns the full record length, this failure reports 0
    // bytes.
    EXPECT_EQ(result.information, 0u);
    // The length is the client's 2072 and not the value's 60, which shows that the property was
    // never read.
    EXPECT_EQ(trace.count("Kilnar[0]: CdRecorderQueryProperties - exit, Length = 2072, Status = "
                          "0xC000009A\n"),
              1u)
        << trace.text();
}

} // namespace
} // namespace kilnar_test
