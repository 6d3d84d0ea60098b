// Every medium as a drive shows it: its profile and current features, blank and once formatted;
// its capacity as READ FORMAT CAPACITIES, READ DISC INFORMATION, READ TRACK INFORMATION and
// READ CAPACITY give it, at the figures of real discs; the write speeds offered for it; and
// whether the write-parameters page's test write may be set with it in the drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "medium_commands.h"

namespace targets_test {
namespace {

using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
using targets::SenseCode;
namespace sense = targets::sense;
using Offer = FormatCapacities::Offer;

// The features every drive has current, whatever the disc.
const std::vector<uint16_t> kAlways = {0x0000, 0x0001, 0x0002, 0x0003, 0x0100, 0x0105};

std::vector<uint16_t> With(std::vector<uint16_t> features) {
    features.insert(features.end(), kAlways.begin(), kAlways.end());
    std::sort(features.begin(), features.end());
    return features;
}

struct MediumCase {
    const char* name;
    MediumKind kind;
    uint16_t profile;
    std::vector<uint16_t> blankFeatures; // current with a blank disc, beyond kAlways
    uint32_t capacity;                   // blocks of the unformatted medium
    std::vector<Offer> formats;          // offered with the blank disc
    std::vector<uint32_t> writeSpeeds;   // kB/s, fastest first
    bool testWrite;
};

// A CD gives its addresses in READ DISC INFORMATION as minutes, seconds and frames.
int64_t MsfToLba(uint32_t msf) {
    return (int64_t(msf >> 16 & 0xFF) * 60 + (msf >> 8 & 0xFF)) * 75 + (msf & 0xFF) - 150;
}

void PrintTo(const MediumCase& c, std::ostream* os) {
    *os << c.name;
}

const MediumCase kMedia[] = {
    {"CdR",
     MediumKind::CdR,
     0x0009,
     {0x001E, 0x0021, 0x002D},
     359'849,
     {},
     {8467, 7056, 5645, 4234, 2822, 1411, 706},
     true},
    {"CdRw",
     MediumKind::CdRw,
     0x000A,
     {0x001E, 0x0021, 0x002D, 0x0037},
     359'849,
     {},
     {4234, 2822, 1764, 706},
     true},
    {"DvdMinusR",
     MediumKind::DvdMinusR,
     0x0011,
     {0x001F, 0x0021, 0x002F, 0x0107},
     2'298'496,
     {},
     {22160, 16620, 11080, 5540, 2770, 1385},
     true},
    {"DvdMinusRw",
     MediumKind::DvdMinusRw,
     0x0014,
     {0x001F, 0x0021, 0x0023, 0x002F, 0x0107},
     2'298'496,
     {{0x00, 2'297'888, 16}, {0x15, 2'297'888, 16}},
     {8310, 5540, 2770, 1385},
     true},
    {"DvdPlusR",
     MediumKind::DvdPlusR,
     0x001B,
     {0x001F, 0x002B, 0x0107},
     2'295'104,
     {},
     {22160, 16620, 11080, 5540, 2770, 1385},
     false},
    {"DvdPlusRw",
     MediumKind::DvdPlusRw,
     0x001A,
     {0x001F, 0x0023, 0x002A, 0x0107},
     2'295'104,
     {{0x26, 2'295'104, 0}},
     {11080, 5540, 3324},
     false},
    {"DvdPlusRDl",
     MediumKind::DvdPlusRDl,
     0x002B,
     {0x001F, 0x003B, 0x0107},
     4'173'824,
     {},
     {11080, 8310, 5540, 3324},
     false},
    {"DvdMinusRDl",
     MediumKind::DvdMinusRDl,
     0x0015,
     {0x001F, 0x0021, 0x002F, 0x0107},
     4'171'712,
     {},
     {11080, 8310, 5540, 3324},
     true},
    // BD: 12,219,392 blocks without spares; the default spare areas (4,096 inner and 8,192
    // outer clusters) leave 11,826,176; the largest 11,564,032, the inner area alone
    // 12,088,320.
    {"BdR",
     MediumKind::BdR,
     0x0041,
     {0x0023, 0x0040, 0x0041, 0x0107},
     12'219'392,
     {{0x00, 11'826'176, 12'288},
      {0x32, 11'826'176, 12'288},
      {0x32, 11'564'032, 20'480},
      {0x32, 12'088'320, 4'096}},
     {53940, 44950, 35960, 26970, 17980, 8990},
     false},
    {"BdRe",
     MediumKind::BdRe,
     0x0043,
     {0x0023, 0x0040, 0x0107},
     12'219'392,
     {{0x00, 11'826'176, 12'288},
      {0x30, 11'826'176, 12'288},
      {0x30, 11'564'032, 20'480},
      {0x30, 12'088'320, 4'096},
      {0x31, 12'219'392, 0}},
     {8990},
     false},
};

class MediumConformanceTest : public ::testing::TestWithParam<MediumCase> {
protected:
    void SetUp() override {
        RecorderConfig config;
        config.medium = GetParam().kind;
        recorder_ = std::make_unique<EmulatedRecorder>(config);
        TakePowerOnAttention(*recorder_);
    }
    EmulatedRecorder& r() { return *recorder_; }
    std::unique_ptr<EmulatedRecorder> recorder_;
};

TEST_P(MediumConformanceTest, ABlankDiscShowsItsProfileAndItsFeatures) {
    const MediumCase& c = GetParam();
    EXPECT_EQ(CurrentProfile(r()), c.profile);
    EXPECT_EQ(CurrentFeatures(r()), With(c.blankFeatures));
    // The drive lists every profile it knows and flags the medium's.
    const Answer a = In(r(), WithAllocation({0x46, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 255), 255);
    ASSERT_TRUE(a.good());
    std::vector<uint16_t> current;
    for (size_t at = 12; at + 4 <= 12u + a.data.at(11); at += 4)
        if (a.data[at + 2] & 1)
            current.push_back(Be16(a.data, at));
    EXPECT_EQ(current, std::vector<uint16_t>{c.profile});
    EXPECT_EQ(a.data[11], 14 * 4) << "fourteen profiles";
}

TEST_P(MediumConformanceTest, CapacityAgreesAcrossTheCommandsThatGiveIt) {
    const MediumCase& c = GetParam();
    const FormatCapacities f = ReadFormatCapacities(r());
    EXPECT_EQ(f.descriptorType, 1) << "unformatted";
    EXPECT_EQ(f.blocks, c.capacity);
    EXPECT_EQ(f.offers, c.formats);
    const DiscInformation d = ReadDiscInformation(r());
    EXPECT_EQ(d.discStatus, 0) << "blank";
    const bool cd = c.kind == MediumKind::CdR || c.kind == MediumKind::CdRw;
    EXPECT_EQ(cd ? MsfToLba(d.lastPossibleLeadOut) : int64_t(d.lastPossibleLeadOut), c.capacity);
    const TrackInformation t = ReadTrackInformation(r());
    // A DVD+RW or BD-RE takes no WRITE before its format: nothing is free yet.
    const bool writable = c.kind != MediumKind::DvdPlusRw && c.kind != MediumKind::BdRe;
    EXPECT_EQ(t.nextWritableValid, writable);
    const int64_t first = cd ? -150 : 0;
    EXPECT_EQ(t.start, first);
    EXPECT_EQ(t.freeBlocks, writable ? uint32_t(c.capacity - first) : 0u);
}

TEST_P(MediumConformanceTest, OffersTheWriteSpeedsOfItsMedium) {
    const MediumCase& c = GetParam();
    const Answer a = In(r(), {0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0x03, 0}, 8 + 32 * 16);
    ASSERT_TRUE(a.good());
    std::vector<uint32_t> speeds;
    for (size_t at = 8; at + 16 <= a.data.size(); at += 16)
        speeds.push_back(Be32(a.data, at + 12));
    EXPECT_EQ(speeds, c.writeSpeeds);
}

TEST_P(MediumConformanceTest, TestWriteIsTakenOnlyWhereTheMediumHasIt) {
    const MediumCase& c = GetParam();
    const Answer selected = SelectTestWrite(r(), true);
    EXPECT_EQ(selected.sense(),
              c.testWrite ? sense::kNoSense : sense::kInvalidFieldInParameterList);
    EXPECT_TRUE(SelectTestWrite(r(), false).good());
}

INSTANTIATE_TEST_SUITE_P(Media, MediumConformanceTest, ::testing::ValuesIn(kMedia),
                         [](const auto& info) { return std::string(info.param.name); });

// What a format makes of each medium that takes one: its profile, its features and its
// capacity.
struct FormattedCase {
    const char* name;
    MediumKind kind;
    uint8_t type;
    uint8_t subtype;
    uint32_t blocks;
    uint16_t profile;
    std::vector<uint16_t> features; // current once formatted, beyond kAlways
    uint32_t capacity;
};

void PrintTo(const FormattedCase& c, std::ostream* os) {
    *os << c.name;
}

const FormattedCase kFormatted[] = {
    {"DvdMinusRwRestrictedOverwrite",
     MediumKind::DvdMinusRw,
     0x00,
     0,
     2'297'888,
     0x0013,
     {0x0010, 0x001F, 0x0023, 0x0026, 0x002C, 0x0107},
     2'297'888},
    {"DvdMinusRwQuick",
     MediumKind::DvdMinusRw,
     0x15,
     0,
     2'297'888,
     0x0013,
     {0x0010, 0x001F, 0x0023, 0x0026, 0x002C, 0x0107},
     2'297'888},
    {"DvdPlusRw",
     MediumKind::DvdPlusRw,
     0x26,
     0,
     0xFFFFFFFF,
     0x001A,
     {0x0010, 0x001F, 0x0020, 0x0023, 0x002A, 0x0107},
     2'295'104},
    {"BdReDefaultSpares",
     MediumKind::BdRe,
     0x00,
     0,
     11'826'176,
     0x0043,
     {0x0010, 0x0020, 0x0023, 0x0024, 0x0040, 0x0041, 0x0107},
     11'826'176},
    // 219,382 blocks asked for as spares: 6,855 whole clusters are taken.
    {"BdReChosenSpares",
     MediumKind::BdRe,
     0x30,
     0b11,
     12'000'010,
     0x0043,
     {0x0010, 0x0020, 0x0023, 0x0024, 0x0040, 0x0041, 0x0107},
     12'000'032},
    {"BdReWithoutSpares",
     MediumKind::BdRe,
     0x31,
     0b01,
     12'219'392,
     0x0043,
     {0x0010, 0x0020, 0x0023, 0x0040, 0x0041, 0x0107},
     12'219'392},
    {"BdRWithPseudoOverwrite",
     MediumKind::BdR,
     0x00,
     0b00,
     11'826'176,
     0x0041,
     {0x0024, 0x0038, 0x0040, 0x0041, 0x0107},
     11'826'176},
    {"BdRSparesWithoutPseudoOverwrite",
     MediumKind::BdR,
     0x32,
     0b01,
     11'564'032,
     0x0041,
     {0x0024, 0x0040, 0x0041, 0x0107},
     11'564'032},
};

class FormattedMediumTest : public ::testing::TestWithParam<FormattedCase> {};

TEST_P(FormattedMediumTest, ShowsItsProfileFeaturesAndCapacity) {
    const FormattedCase& c = GetParam();
    RecorderConfig config;
    config.medium = c.kind;
    config.clock = std::make_shared<targets::VirtualRecorderClock>(); // the format takes no time
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);
    ASSERT_TRUE(FormatUnit(r, c.type, c.subtype, c.blocks, false).good());
    EXPECT_EQ(CurrentProfile(r), c.profile);
    EXPECT_EQ(CurrentFeatures(r), With(c.features));
    const FormatCapacities f = ReadFormatCapacities(r);
    EXPECT_EQ(f.descriptorType, 2) << "formatted";
    EXPECT_EQ(f.blocks, c.capacity);
    const DiscInformation d = ReadDiscInformation(r);
    const TrackInformation t = ReadTrackInformation(r, 1);
    const Answer capacity = In(r, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    ASSERT_TRUE(capacity.good());
    if (c.kind == MediumKind::BdR) {
        // Still recorded in sequence, with less room: the spare areas are taken off it.
        EXPECT_EQ(d.discStatus, 0) << "blank";
        EXPECT_EQ(d.lastPossibleLeadOut, c.capacity);
        EXPECT_EQ(t.freeBlocks, c.capacity);
        EXPECT_TRUE(f.offers.empty()) << "a BD-R takes its spare areas once";
    } else {
        // Overwritable: complete, one track over the formatted area, all of it writable.
        EXPECT_EQ(d.discStatus, 2) << "complete";
        EXPECT_EQ(t.size, c.capacity);
        EXPECT_EQ(t.freeBlocks, c.capacity);
        EXPECT_FALSE(t.nextWritableValid);
        EXPECT_EQ(Be32(capacity.data, 0), c.capacity - 1) << "READ CAPACITY: the last block";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormattedMediumTest, ::testing::ValuesIn(kFormatted),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace targets_test
