// What a recorder says about itself: its serial number and identifiers, the features every
// drive has, the events it reports when polled, and the mode pages it offers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "recorder_session.h"

namespace targets_test {
namespace {

using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
namespace sense = targets::sense;

// For tests that are not about the power-on attention: it is taken here, so the first command of
// the test gets its own answer.
std::unique_ptr<EmulatedRecorder> PoweredOn(RecorderConfig config = {}) {
    auto r = std::make_unique<EmulatedRecorder>(std::move(config));
    TakePowerOnAttention(*r);
    return r;
}

// Byte 1 of the INQUIRY is the bit that asks for a vital product data page instead of the standard
// data. The page comes back whole, with its 4-byte header.
std::vector<uint8_t> VpdPage(EmulatedRecorder& r, uint8_t page) {
    const Answer a = In(r, {0x12, 1, page, 0, 255, 0}, 255);
    EXPECT_TRUE(a.good());
    return a.data;
}

// The serial is the text after the 4-byte page header.
std::string Serial(EmulatedRecorder& r) {
    const auto page = VpdPage(r, 0x80);
    return std::string(page.begin() + 4, page.end());
}

struct Designator {
    uint8_t codeSet;
    uint8_t type;
    std::vector<uint8_t> value;
};

// Splits page 83h into its designators. They follow the 4-byte page header back to back, each a
// 4-byte header and then the value, so the walk moves on by 4 plus the value's length.
std::vector<Designator> Designators(const std::vector<uint8_t>& page) {
    std::vector<Designator> out;
    size_t at = 4;
    // The page length counts what follows the header, so it is 4 less than the bytes returned.
    EXPECT_EQ(Be16(page, 2), page.size() - 4);
    while (at + 4 <= page.size()) {
        const size_t length = page[at + 3];
        EXPECT_LE(at + 4 + length, page.size());
        EXPECT_EQ(page[at + 1] & 0x30, 0) << "the logical unit's";
        out.push_back({uint8_t(page[at] & 0x0F), uint8_t(page[at + 1] & 0x0F),
                       std::vector<uint8_t>(page.begin() + long(at) + 4,
                                            page.begin() + long(at + 4 + length))});
        at += 4 + length;
    }
    return out;
}

TEST(UnitIdentityTest, EachRecorderHasItsOwnSerialAndIdentifiers) {
    auto first = PoweredOn();
    auto second = PoweredOn();
    const std::string serial = Serial(*first);
    EXPECT_FALSE(serial.empty());
    EXPECT_NE(serial, Serial(*second));

    const auto supported = VpdPage(*first, 0x00);
    // The supported pages must be listed in ascending order, and the list includes page 00h
    // itself.
    EXPECT_EQ(std::vector<uint8_t>(supported.begin() + 4, supported.end()),
              (std::vector<uint8_t>{0x00, 0x80, 0x83}));

    const auto ids = Designators(VpdPage(*first, 0x83));
    const auto otherIds = Designators(VpdPage(*second, 0x83));
    // The entries are indexed below, so a wrong count has to stop the test here.
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_EQ(otherIds.size(), 2u);
    // T10 vendor ID: vendor (8), product (16), then the serial, in ASCII.
    EXPECT_EQ(ids[0].type, 1);
    EXPECT_EQ(ids[0].codeSet, 2);
    const std::string t10(ids[0].value.begin(), ids[0].value.end());
    // The vendor is padded to 8 characters and the product cut at 16, which drops the final R. The
    // serial follows with no separator.
    EXPECT_EQ(t10, "KILNAR  EMULATED RECORDE" + serial);
    // NAA locally assigned, 8 binary bytes, one per unit.
    EXPECT_EQ(ids[1].type, 3);
    EXPECT_EQ(ids[1].codeSet, 1);
    ASSERT_EQ(ids[1].value.size(), 8u);
    // The top four bits of the first byte give the kind of NAA identifier; 3 is the locally
    // assigned one.
    EXPECT_EQ(ids[1].value[0] >> 4, 3);
    EXPECT_NE(ids[1].value, otherIds[1].value);
}

TEST(UnitIdentityTest, AConfiguredOrStoredUnitKeepsItsSerial) {
    RecorderConfig named;
    named.serial = "SN-0042";
    EXPECT_EQ(Serial(*PoweredOn(named)), "SN-0042");
    // The same name must give the same serial on each call, and the two different names different
    // ones.
    EXPECT_EQ(targets::DerivedSerial("drive0"), targets::DerivedSerial("drive0"));
    EXPECT_NE(targets::DerivedSerial("drive0"), targets::DerivedSerial("drive1"));
    EXPECT_EQ(targets::DerivedSerial("drive0").size(), 15u);

    RecorderConfig stored;
    // The process ID in the name keeps test runs at the same time from sharing a store.
    stored.storePath = std::filesystem::temp_directory_path() /
                       ("kilnar-serial-" + std::to_string(::getpid()) + ".disc");
    // The recorder is a temporary and is destroyed at the end of this statement, so the next one
    // opens a store that nobody holds.
    const std::string before = Serial(*PoweredOn(stored));
    EXPECT_EQ(Serial(*PoweredOn(stored)), before) << "the same drive after a restart";
    std::filesystem::remove(stored.storePath);
}

// The features of the unit, with their current bit, by code.
std::map<uint16_t, bool> Features(EmulatedRecorder& r) {
    const Answer a = In(r, WithAllocation({0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1024), 1024);
    EXPECT_TRUE(a.good());
    std::map<uint16_t, bool> features;
    // Starts after the 8-byte header and steps over each descriptor by its 4 bytes plus its
    // additional length. The low bit of the third byte says whether the feature is current.
    for (size_t at = 8; at + 4 <= a.data.size(); at += 4 + a.data[at + 3])
        features[Be16(a.data, at)] = (a.data[at + 2] & 0x01) != 0;
    return features;
}

TEST(UnitIdentityTest, MorphingPowerManagementAndTimeoutAreAlwaysCurrent) {
    for (const MediumKind kind :
         {MediumKind::None, MediumKind::CdR, MediumKind::DvdMinusR, MediumKind::DvdPlusR}) {
        SCOPED_TRACE(int(kind));
        RecorderConfig config;
        config.medium = kind;
        auto r = PoweredOn(config);
        const auto features = Features(*r);
        for (const uint16_t code : {0x0002, 0x0100, 0x0105}) {
            // Stops before at(), which would throw for a feature the unit does not list.
            ASSERT_TRUE(features.contains(code)) << code;
            EXPECT_TRUE(features.at(code)) << code;
        }
        // Without a DVD the feature may be missing or listed as not current; both count as false.
        EXPECT_EQ(features.contains(0x001F) && features.at(0x001F),
                  kind == MediumKind::DvdMinusR || kind == MediumKind::DvdPlusR)
            << "DVD Read, current with a DVD";
    }
}

struct Event {
    uint8_t notificationClass; // with the no-event-available bit
    std::vector<uint8_t> data;
};

// Polls once for the classes in the mask and returns the class byte and the event data, which may
// be empty. A poll uses up the event it reports, so the order of calls in a test matters.
Event Poll(EmulatedRecorder& r, uint8_t classes) {
    const Answer a = In(r, WithAllocation({0x4A, 1, 0, 0, classes, 0, 0, 0, 0, 0}, 8), 8);
    EXPECT_TRUE(a.good());
    EXPECT_GE(a.data.size(), 4u);
    // 0x12 is 0x10 | 0x02: the unit names the classes it supports whatever was asked for.
    EXPECT_EQ(a.data.at(3), 0x12) << "operational change and media classes";
    // The length leaves out its own two bytes: 6 for an answer with a 4-byte event, 2 for a bare
    // header.
    EXPECT_EQ(Be16(a.data, 0), a.data.size() - 2);
    return {a.data.at(2), std::vector<uint8_t>(a.data.begin() + 4, a.data.end())};
}

// Request masks with one bit per class: bit 1 is class 1, bit 4 is class 4 and bit 2 is class 2.
// Answers carry the class number, not the mask.
constexpr uint8_t kOperational = 0x02, kMedia = 0x10, kPowerManagement = 0x04;

TEST(EventStatusTest, EachEventIsReportedOnceToThePollingHost) {
    RecorderConfig config;
    config.medium = MediumKind::DvdPlusR;
    // Made directly and not by PoweredOn, as the unit attention must still be pending when the
    // polls begin.
    EmulatedRecorder r(config);
    // The unit attention is the host's to take; the poll neither reports nor clears it.
    const Event reset = Poll(r, kOperational | kMedia);
    EXPECT_EQ(reset.notificationClass, 1) << "the lowest class asked for";
    EXPECT_EQ(reset.data, (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x03})) << "a reset";
    EXPECT_EQ(Poll(r, kOperational).data, (std::vector<uint8_t>{0, 0, 0, 0}));
    TakePowerOnAttention(r);

    EXPECT_EQ(Poll(r, kMedia).data, (std::vector<uint8_t>{0x00, 0x02, 0, 0})) << "present";
    // A removal queues two events, one in the media class and one in the operational class, and
    // each has to be polled for separately.
    r.removeMedium();
    EXPECT_EQ(Poll(r, kMedia).data, (std::vector<uint8_t>{0x03, 0x00, 0, 0})) << "removed";
    EXPECT_EQ(Poll(r, kOperational).data, (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x01}))
        << "the features changed";
    r.insertMedium(MediumKind::CdR);
    // Takes the operational event first, so that the media class is the only one with news in the
    // combined poll below.
    EXPECT_EQ(Poll(r, kOperational).data, (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x01}));
    const Event inserted = Poll(r, kOperational | kMedia);
    EXPECT_EQ(inserted.notificationClass, 4) << "the class with an event pending";
    EXPECT_EQ(inserted.data, (std::vector<uint8_t>{0x02, 0x02, 0, 0})) << "new media";
    EXPECT_EQ(Poll(r, kMedia).data, (std::vector<uint8_t>{0x00, 0x02, 0, 0}));
    // The polls have used up the media event, but the unit attention for the same change is kept
    // apart and is still there to take.
    EXPECT_EQ(Execute(r, {0x00, 0, 0, 0, 0, 0}).sense(), sense::kMediumMayHaveChanged);
    // START STOP UNIT with the load/eject bit set and the start bit clear.
    EXPECT_TRUE(Execute(r, {0x1B, 0, 0, 0, 0x02, 0}).good()); // eject
    EXPECT_EQ(Poll(r, kMedia).data, (std::vector<uint8_t>{0x03, 0x01, 0, 0})) << "tray open";

    const Event none = Poll(r, kPowerManagement);
    // The top bit says that no event is available, and the answer ends after the header.
    EXPECT_EQ(none.notificationClass, 0x80) << "no event available of a class not offered";
    EXPECT_TRUE(none.data.empty());
}

// The pages MODE SENSE reports, in order, with their lengths.
std::vector<std::pair<uint8_t, size_t>> Pages(EmulatedRecorder& r, uint8_t code) {
    // The allocation length is 4 * 256 = 1024, the size of the buffer. The code may carry the page
    // control in its top two bits, as 0x40 | 0x3F does.
    const Answer a = In(r, {0x5A, 0, code, 0, 0, 0, 0, 4, 0, 0}, 1024);
    EXPECT_TRUE(a.good());
    std::vector<std::pair<uint8_t, size_t>> pages;
    EXPECT_EQ(Be16(a.data, 0), a.data.size() - 2);
    // Starts right after the 8-byte header, as the recorder sends no block descriptors. The length
    // returned includes the page's own two header bytes.
    for (size_t at = 8; at + 2 <= a.data.size(); at += 2 + a.data[at + 1])
        pages.emplace_back(a.data[at] & 0x3F, 2 + a.data[at + 1]);
    return pages;
}

TEST(ModePagesTest, AllPagesListsErrorRecoveryAndPowerConditionInOrder) {
    auto r = PoweredOn();
    using P = std::vector<std::pair<uint8_t, size_t>>;
    // Page 2Ah: 32 bytes and a write speed descriptor of 4 for each of the 7 speeds offered.
    EXPECT_EQ(Pages(*r, 0x3F), (P{{0x01, 12}, {0x05, 52}, {0x1A, 12}, {0x2A, 60}}));
    EXPECT_EQ(Pages(*r, 0x01), (P{{0x01, 12}}));
    EXPECT_EQ(Pages(*r, 0x1A), (P{{0x1A, 12}}));
    // 0x40 sets the page control to changeable values; the list and the lengths must be the same
    // as for the current values.
    EXPECT_EQ(Pages(*r, 0x40 | 0x3F), (P{{0x01, 12}, {0x05, 52}, {0x1A, 12}, {0x2A, 60}}))
        << "changeable values";
}

// Both pages can be sent back just as they were read, but a change to a value in them is refused.
TEST(ModePagesTest, ErrorRecoveryAndPowerConditionAreTakenOnlyAsTheyAre) {
    auto r = PoweredOn();
    for (const uint8_t code : {0x01, 0x1A}) {
        SCOPED_TRACE(int(code));
        const Answer sensed = In(*r, {0x5A, 0, code, 0, 0, 0, 0, 0, 255, 0}, 255);
        ASSERT_TRUE(sensed.good());
        std::vector<uint8_t> list = sensed.data;
        // Clears the mode data length, which is not part of what MODE SELECT accepts.
        list[0] = list[1] = 0;
        const auto select = [&](const std::vector<uint8_t>& l) {
            return Out(*r, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(l.size()), 0}, l);
        };
        EXPECT_TRUE(select(list).good());
        // Flips one bit in byte 3 of the page, after the 8-byte header, and leaves the rest as the
        // unit reported it, so the refusal can come from that bit alone.
        list[8 + 3] ^= 0x01;
        EXPECT_EQ(select(list).sense(), sense::kInvalidFieldInParameterList);
    }
}

} // namespace
} // namespace targets_test
