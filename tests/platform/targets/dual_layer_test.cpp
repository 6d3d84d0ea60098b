// Dual-layer DVD±R: both layers' physical format information, the layer boundary READ DVD
// STRUCTURE gives and SEND DVD STRUCTURE sets while the disc is blank, and what the boundary
// makes of the disc's capacity; a DVD-R DL's shifted middle area and jump interval.
#include <gtest/gtest.h>

#include "medium_commands.h"
#include "stored_disc_fixture.h"

namespace targets_test {
namespace {

using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
using targets::SenseCode;
namespace sense = targets::sense;

// The layer number goes in byte 6, the format code in byte 7 and the allocation length, high byte
// first, in bytes 8 and 9. The default 2052 is a 4-byte header plus 2048 bytes of structure.
// Callers pass the same length to In, so the CDB and the transfer agree.
std::vector<uint8_t> ReadDvdStructure(uint8_t format, uint8_t layer = 0, uint16_t length = 2052) {
    return {0xAD, 0, 0, 0, 0, 0, layer, format, uint8_t(length >> 8), uint8_t(length), 0, 0};
}

Answer SendLayerBoundary(EmulatedRecorder& r, uint32_t layer0Blocks) {
    std::vector<uint8_t> list(12, 0);
    // The length field doesn't count its own two bytes: 12 - 2 = 10.
    list[1] = 10;
    // Big-endian, so 1'000'001 (0x000F4241) is sent as 00 0F 42 41.
    list[8] = uint8_t(layer0Blocks >> 24);
    list[9] = uint8_t(layer0Blocks >> 16);
    list[10] = uint8_t(layer0Blocks >> 8);
    list[11] = uint8_t(layer0Blocks);
    return Out(r, {0xBF, 0, 0, 0, 0, 0, 0, 0x20, 0, 12, 0, 0}, list);
}

struct Boundary {
    bool set;
    uint32_t layer0Blocks;
};

// Reads back what SendLayerBoundary sets. `set` is the top bit of byte 4, and tells a boundary the
// host sent from the medium's own.
Boundary LayerBoundary(EmulatedRecorder& r) {
    const Answer a = In(r, ReadDvdStructure(0x20, 0, 12), 12);
    EXPECT_TRUE(a.good());
    // EXPECT_TRUE doesn't stop the test, so a short answer returns {false, 0} here rather than
    // being indexed past its end.
    if (a.data.size() < 12)
        return {};
    return {(a.data[4] & 0x80) != 0, Be32(a.data, 8)};
}

// Formats of the list, with their readable and sendable bits.
std::map<uint8_t, uint8_t> FormatList(EmulatedRecorder& r) {
    const Answer a = In(r, ReadDvdStructure(0xFF, 0, 256), 256);
    EXPECT_TRUE(a.good());
    std::map<uint8_t, uint8_t> formats;
    // Entries of 4 bytes follow a 4-byte header, and a partial last entry is skipped. Of the bits
    // kept, 0x80 is sendable and 0x40 readable.
    for (size_t at = 4; at + 4 <= a.data.size(); at += 4)
        formats[a.data[at]] = a.data[at + 1] & 0xC0;
    return formats;
}

struct DualLayerCase {
    const char* name;
    MediumKind kind;
    uint32_t blocks;
    uint32_t layer0Blocks;
};

void PrintTo(const DualLayerCase& c, std::ostream* os) {
    *os << c.name;
}

// On both media the capacity is twice layer 0, and layer 0 is a whole number of 16-block ECC
// blocks.
const DualLayerCase kDualLayers[] = {
    {"DvdPlusRDl", MediumKind::DvdPlusRDl, 4'173'824, 2'086'912},
    {"DvdMinusRDl", MediumKind::DvdMinusRDl, 4'171'712, 2'085'856},
};

class DualLayerTest : public StoredDiscFixture,
                      public ::testing::WithParamInterface<DualLayerCase> {
protected:
    std::unique_ptr<EmulatedRecorder> open() {
        // Opening again within one test finds the disc the previous recorder stored, so that
        // recorder has to be destroyed first.
        auto r = std::make_unique<EmulatedRecorder>(config(GetParam().kind));
        TakePowerOnAttention(*r);
        return r;
    }
};

TEST_P(DualLayerTest, BothLayersHaveTheirPhysicalFormatAndTheBoundaryIsTheMediums) {
    const DualLayerCase& c = GetParam();
    auto r = open();
    for (const uint8_t layer : {0, 1}) {
        SCOPED_TRACE(int(layer));
        const Answer a = In(*r, ReadDvdStructure(0x00, layer), 2052);
        ASSERT_TRUE(a.good());
        // The field holds the number of layers less one. The structure starts after the 4-byte
        // header, so its byte 2 is at index 6.
        EXPECT_EQ(a.data[6] >> 5 & 0x03, 1) << "two layers";
        EXPECT_EQ(a.data[6] & 0x10, 0x10) << "opposite track path";
        EXPECT_EQ(Be32(a.data, 8), 0x030000u) << "first data sector";
        // Inverting the 24 bits of 0x030000 gives 0xFCFFFF.
        EXPECT_EQ(Be32(a.data, 12), 0xFCFFFFu) << "layer 1 ends at the complement of the start";
        // For the DVD+R DL, 0x030000 + 2'086'912 - 1 is 0x22D7FF.
        EXPECT_EQ(Be32(a.data, 16), 0x030000u + c.layer0Blocks - 1) << "layer 0's last sector";
    }
    EXPECT_EQ(In(*r, ReadDvdStructure(0x00, 2), 2052).sense(), sense::kInvalidFieldInCdb);
    const Boundary boundary = LayerBoundary(*r);
    EXPECT_FALSE(boundary.set);
    EXPECT_EQ(boundary.layer0Blocks, c.layer0Blocks);
    EXPECT_EQ(ReadDiscInformation(*r).lastPossibleLeadOut, c.blocks);
    const auto formats = FormatList(*r);
    EXPECT_EQ(formats.at(0x20), 0xC0) << "readable and, while blank, sendable";
    EXPECT_EQ(formats.contains(0x21), c.kind == MediumKind::DvdMinusRDl);
    if (c.kind == MediumKind::DvdMinusRDl) {
        const Answer jump = In(*r, ReadDvdStructure(0x22, 0, 12), 12);
        ASSERT_TRUE(jump.good());
        EXPECT_EQ(Be32(jump.data, 8), 0u) << "no layer jump recording";
    } else {
        EXPECT_EQ(In(*r, ReadDvdStructure(0x21, 0, 12), 12).sense(), sense::kInvalidFieldInCdb);
    }
}

TEST_P(DualLayerTest, ALayerBoundarySetWhileBlankMakesTheCapacityAndStays) {
    const DualLayerCase& c = GetParam();
    {
        auto r = open();
        EXPECT_EQ(SendLayerBoundary(*r, 0).sense(), sense::kInvalidFieldInParameterList);
        // Still a multiple of 16, so only the size can be the reason for the refusal.
        EXPECT_EQ(SendLayerBoundary(*r, c.layer0Blocks + 16).sense(),
                  sense::kInvalidFieldInParameterList)
            << "layer 0 holds no more than the medium's";
        ASSERT_TRUE(SendLayerBoundary(*r, 1'000'001).good());
        // 1'000'001 rounds up to 62'501 ECC blocks of 16. Layer 1 gets as many blocks as layer 0,
        // hence the capacity of 2 x 1'000'016 = 2'000'032 below.
        EXPECT_EQ(LayerBoundary(*r).layer0Blocks, 1'000'016u) << "whole ECC blocks";
        EXPECT_TRUE(LayerBoundary(*r).set);
        EXPECT_EQ(ReadDiscInformation(*r).lastPossibleLeadOut, 2'000'032u);
        EXPECT_EQ(ReadTrackInformation(*r).freeBlocks, 2'000'032u);
        const Answer physical = In(*r, ReadDvdStructure(0x00), 2052);
        EXPECT_EQ(Be32(physical.data, 16), 0x030000u + 1'000'016 - 1);
        EXPECT_EQ(Out(*r, Write10(2'000'032 - 1, 2), Pattern(0, 2, 2048)).sense(),
                  sense::kInvalidAddressForWrite);
        ASSERT_TRUE(Out(*r, Write10(0, 16), Pattern(0, 16, 2048)).good());
        // Once recorded the layers are laid out.
        EXPECT_EQ(SendLayerBoundary(*r, 1'500'000).sense(), sense::kCommandSequenceError);
        EXPECT_EQ(FormatList(*r).at(0x20), 0x40) << "readable only";
    }
    auto r = open();
    EXPECT_EQ(LayerBoundary(*r).layer0Blocks, 1'000'016u) << "the store keeps it";
    // Counted from the capacity the boundary made, not from the medium's full size.
    EXPECT_EQ(ReadTrackInformation(*r).freeBlocks, 2'000'032u - 16);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Media, DualLayerTest, ::testing::ValuesIn(kDualLayers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SingleLayerTest, HasNoLayerBoundaryToSet) {
    for (const MediumKind kind : {MediumKind::DvdPlusR, MediumKind::BdR, MediumKind::CdR}) {
        RecorderConfig config;
        config.medium = kind;
        EmulatedRecorder r(config);
        TakePowerOnAttention(r);
        // The format itself is refused here, so the sense names the CDB; a dual-layer disc accepts
        // the format and faults the parameter list for a bad value.
        EXPECT_EQ(SendLayerBoundary(r, 1'000'000).sense(), sense::kInvalidFieldInCdb);
        EXPECT_EQ(In(r, ReadDvdStructure(0x20, 0, 12), 12).sense(), sense::kInvalidFieldInCdb);
    }
}

} // namespace
} // namespace targets_test
