// What a unit's PDO is and what it answers besides commands: claims, its address and the
// storage property queries.
#include <gtest/gtest.h>

#include <cstring>

#include "port_fixture.h"

namespace scsiport_test {
namespace {

TEST_F(PortTest, PdoIsANamedMassStorageDeviceReadyForRequests) {
    EXPECT_EQ(sys().findDevice("\\Device\\Scsi\\Port2Unit0"), pdo_);
    EXPECT_EQ(pdo_->DeviceType, FILE_DEVICE_MASS_STORAGE);
    EXPECT_EQ(pdo_->StackSize, 1);
    EXPECT_EQ(pdo_->AlignmentRequirement, FILE_QUAD_ALIGNMENT);
    // IoCreateDevice sets this flag, and other drivers cannot attach to the device until it is
    // cleared.
    EXPECT_EQ(pdo_->Flags & DO_DEVICE_INITIALIZING, 0u);

    // The same address again moves to the next free target id; names count on.
    PDEVICE_OBJECT second =
        bus_->plug(std::make_shared<kilnar_test::ScriptedTarget>(), {0, 1, 3, 0});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(sys().findDevice("\\Device\\Scsi\\Port2Unit1"), second);
    const auto units = bus_->units();
    ASSERT_EQ(units.size(), 2u);
    // The address given to plug began with 0; the bus reports its own number, 2, there instead.
    EXPECT_EQ(units[1].address.port, 2);
    EXPECT_EQ(units[1].address.target, 4);
    EXPECT_EQ(units[0].identity.product, "EMULATED RECORDE"); // the 16 characters of INQUIRY
}

TEST_F(PortTest, SecondClaimFailsUntilReleased) {
    // SendSrb does not wait, yet the results are read straight after it: claims and releases are
    // answered within the dispatch and do not go through the command queue.
    SrbRequest claim;
    SendSrb(pdo_, claim, SRB_FUNCTION_CLAIM_DEVICE);
    EXPECT_EQ(claim.ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(claim.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // SendSrb leaves DataBuffer null when the length is 0, so this pointer can only have been
    // filled in by the port.
    EXPECT_EQ(claim.srb.DataBuffer, pdo_);
    EXPECT_TRUE(bus_->isClaimed(pdo_));

    // The refusal must show both in the IRP's status and in the SRB's own, since a class driver
    // may look at either.
    SrbRequest again;
    SendSrb(pdo_, again, SRB_FUNCTION_CLAIM_DEVICE);
    EXPECT_EQ(again.ioStatus.Status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(again.srb.SrbStatus, SRB_STATUS_BUSY);

    SrbRequest release;
    SendSrb(pdo_, release, SRB_FUNCTION_RELEASE_DEVICE);
    EXPECT_EQ(release.ioStatus.Status, STATUS_SUCCESS);
    EXPECT_FALSE(bus_->isClaimed(pdo_));
    SrbRequest third;
    SendSrb(pdo_, third, SRB_FUNCTION_CLAIM_DEVICE);
    EXPECT_EQ(third.ioStatus.Status, STATUS_SUCCESS);
}

TEST_F(PortTest, AddressQueryAnswersTheUnitsAddress) {
    SCSI_ADDRESS address{};
    auto result = Control(pdo_, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(SCSI_ADDRESS));
    EXPECT_EQ(address.Length, sizeof(SCSI_ADDRESS));
    EXPECT_EQ(address.PortNumber, 2);
    EXPECT_EQ(address.PathId, 1);
    EXPECT_EQ(address.TargetId, 3);
    EXPECT_EQ(address.Lun, 0);

    // SCSI_ADDRESS takes 8 bytes, so 4 cannot hold it; the request fails and does not return part
    // of an address.
    UCHAR tooShort[4]{};
    result = Control(pdo_, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, tooShort, sizeof tooShort);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
}

class NoAddressPortTest : public PortTest {
protected:
    // Starts from default limits, not from PortTest::limits(), so the transfer limits of the base
    // fixture do not apply in these tests.
    scsiport::AdapterLimits limits() const override {
        scsiport::AdapterLimits l;
        l.supportsAddressQuery = false;
        return l;
    }
};

TEST_F(NoAddressPortTest, AddressQueryIsNotSupported) {
    SCSI_ADDRESS address{};
    const auto result = Control(pdo_, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address);
    EXPECT_EQ(result.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(result.information, 0u);
}

// Wraps the property id and query type in the input structure and returns what the port answered;
// without a type it asks for the descriptor itself.
ControlResult Query(PDEVICE_OBJECT pdo, STORAGE_PROPERTY_ID id, void* out, ULONG outLength,
                    STORAGE_QUERY_TYPE type = PropertyStandardQuery) {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = id;
    query.QueryType = type;
    return Control(pdo, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, outLength);
}

TEST_F(PortTest, DeviceDescriptorCarriesTheInquiryIdentity) {
    // The fill byte makes an overrun visible: the byte just after the descriptor must still be
    // 0xCC at the end.
    std::vector<uint8_t> out(256, 0xCC);
    const auto result = Query(pdo_, StorageDeviceProperty, out.data(), ULONG(out.size()));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    STORAGE_DEVICE_DESCRIPTOR d;
    std::memcpy(&d, out.data(), sizeof d);
    EXPECT_EQ(result.information, d.Size);
    EXPECT_EQ(d.DeviceType, 5);
    EXPECT_EQ(d.RemovableMedia, TRUE);
    EXPECT_EQ(d.BusType, BusTypeScsi);
    // Offset 0 is how the descriptor says that there is no serial number.
    EXPECT_EQ(d.SerialNumberOffset, 0u);
    // Offsets count from the start of the descriptor, and reading stops at the first zero byte, so
    // each string must be terminated in the buffer.
    auto text = [&](ULONG offset) { return std::string(reinterpret_cast<char*>(&out[offset])); };
    EXPECT_EQ(text(d.VendorIdOffset), "KILNAR  ");
    // The product is cut to its 16-character inquiry field.
    EXPECT_EQ(text(d.ProductIdOffset), "EMULATED RECORDE");
    EXPECT_EQ(text(d.ProductRevisionOffset), "1.00");
    // The revision comes last: four characters of "1.00" and the terminator make 5 bytes, and the
    // descriptor ends there.
    EXPECT_EQ(d.Size, d.ProductRevisionOffset + 5);
    EXPECT_EQ(out[d.Size], 0xCC) << "wrote past the descriptor";
}

TEST_F(PortTest, ShortOutputGetsTheHeaderWithTheFullSize) {
    // A caller can ask with only the 8-byte header, read Size from it, allocate that much and ask
    // again. Size therefore counts the whole descriptor with its strings, not the bytes returned.
    STORAGE_DESCRIPTOR_HEADER header{};
    auto result = Query(pdo_, StorageDeviceProperty, &header, sizeof header);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof header);
    EXPECT_GT(header.Size, sizeof(STORAGE_DEVICE_DESCRIPTOR));

    // Four bytes cannot hold even the header, so nothing is written that the caller could use and
    // the query fails.
    UCHAR tiny[4]{};
    result = Query(pdo_, StorageDeviceProperty, tiny, sizeof tiny);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.information, 0u);
}

TEST_F(PortTest, AdapterDescriptorCarriesTheBusLimits) {
    STORAGE_ADAPTER_DESCRIPTOR d{};
    const auto result = Query(pdo_, StorageAdapterProperty, &d, sizeof d);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof d);
    EXPECT_EQ(d.Size, sizeof d);
    // This limit and the two below it are the values that PortTest::limits() gave the bus.
    EXPECT_EQ(d.MaximumTransferLength, 0x20000u);
    EXPECT_EQ(d.MaximumPhysicalPages, 33u);
    EXPECT_EQ(d.AlignmentMask, FILE_QUAD_ALIGNMENT);
    EXPECT_EQ(d.BusType, BusTypeScsi);
}

// A unit that takes less in one command than the adapter does narrows its own descriptor only;
// one that takes more keeps the adapter's limit.
TEST_F(PortTest, AUnitsOwnTransferLimitNarrowsItsAdapterDescriptor) {
    class LimitedTarget final : public kilnar_test::ScriptedTarget {
    public:
        explicit LimitedTarget(uint32_t limit) : limit_(limit) {}
        uint32_t maximumTransferLength() const override { return limit_; }

    private:
        const uint32_t limit_;
    };
    PDEVICE_OBJECT narrow = bus_->plug(std::make_shared<LimitedTarget>(0x8000), {0, 1, 5, 0});
    PDEVICE_OBJECT wide = bus_->plug(std::make_shared<LimitedTarget>(0x100000), {0, 1, 6, 0});
    ASSERT_NE(narrow, nullptr);
    ASSERT_NE(wide, nullptr);
    // The smaller limit wins: 0x8000 against the adapter's 0x20000 gives 0x8000, while 0x100000
    // gives 0x20000. The fixture's own unit is checked last to show that plugging the others left
    // the adapter's limit alone. The page count stays 33 even for the narrowed unit.
    for (const auto& [pdo, expected] :
         {std::pair{narrow, 0x8000u}, std::pair{wide, 0x20000u}, std::pair{pdo_, 0x20000u}}) {
        STORAGE_ADAPTER_DESCRIPTOR d{};
        ASSERT_EQ(Query(pdo, StorageAdapterProperty, &d, sizeof d).status, STATUS_SUCCESS);
        EXPECT_EQ(d.MaximumTransferLength, expected);
        EXPECT_EQ(d.MaximumPhysicalPages, 33u);
    }
}

TEST_F(PortTest, OtherQueriesAndCodesAreRefused) {
    UCHAR out[64]{};
    EXPECT_EQ(Query(pdo_, StorageDeviceIdProperty, out, sizeof out).status, STATUS_NOT_SUPPORTED);
    // An exists query only asks whether the property is supported, so success is the whole answer
    // and the output is not examined.
    EXPECT_EQ(Query(pdo_, StorageAdapterProperty, out, sizeof out, PropertyExistsQuery).status,
              STATUS_SUCCESS);
    // An unhandled control code gets a different status from an unsupported property of a handled
    // one, so callers can tell the two apart.
    EXPECT_EQ(Control(pdo_, IOCTL_SCSI_PASS_THROUGH, out, sizeof out, out, sizeof out).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace
} // namespace scsiport_test
