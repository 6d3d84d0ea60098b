/*
 * Checks the list of Plug and Play hardware ids that the bus derives from a unit's inquiry
 * identity. Each table row pairs an identity with the exact ids in order, from the full vendor,
 * product and revision down to the generic device class, and runs as its own test named after the
 * row.
 */
#include <gtest/gtest.h>

#include "scsiport/bus.h"

namespace {

struct IdCase {
    const char* name;
    scsiport::InquiryIdentity identity;
    std::vector<std::string> ids;
};

void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.name;
}

scsiport::InquiryIdentity Identity(uint8_t type, std::string vendor, std::string product,
                                   std::string revision) {
    scsiport::InquiryIdentity i;
    i.peripheralType = type;
    i.vendor = std::move(vendor);
    i.product = std::move(product);
    i.revision = std::move(revision);
    return i;
}

// Vendor, product and revision fill 8, 16 and 4 characters, padded with underscores, which also
// replace blanks and commas. "A B,C" becomes "A_B_C___", and the 17 characters of "EMULATED
// RECORDER" lose their last. The fourth and fifth ids keep only the revision's first character:
// "1.00" gives "1".
const IdCase kCases[] = {
    {"Recorder",
     Identity(5, "KILNAR", "EMULATED RECORDER", "1.00"),
     {"SCSI\\CdRomKILNAR__EMULATED_RECORDE1.00", "SCSI\\CdRomKILNAR__EMULATED_RECORDE",
      "SCSI\\CdRomKILNAR__", "SCSI\\KILNAR__EMULATED_RECORDE1", "KILNAR__EMULATED_RECORDE1",
      "GenCdRom"}},
    {"DiskWithShortFields",
     Identity(0, "DARID", "DESKTOP", "1"),
     {"SCSI\\DiskDARID___DESKTOP_________1___", "SCSI\\DiskDARID___DESKTOP_________",
      "SCSI\\DiskDARID___", "SCSI\\DARID___DESKTOP_________1", "DARID___DESKTOP_________1",
      "GenDisk"}},
    {"BlanksAndCommas",
     Identity(5, "A B,C", "X Y", "2 0"),
     {"SCSI\\CdRomA_B_C___X_Y_____________2_0_", "SCSI\\CdRomA_B_C___X_Y_____________",
      "SCSI\\CdRomA_B_C___", "SCSI\\A_B_C___X_Y_____________2", "A_B_C___X_Y_____________2",
      "GenCdRom"}},
};

class HardwareIdsTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(HardwareIdsTest, MostSpecificFirst) {
    EXPECT_EQ(scsiport::ScsiBus::hardwareIds(GetParam().identity), GetParam().ids);
}

INSTANTIATE_TEST_SUITE_P(Identities, HardwareIdsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
