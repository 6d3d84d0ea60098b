// A job's recoveries counted from the commands the port saw the unit run: each sequence of
// commands and outcomes gives its counts. The counts are made of commands alone; no text of
// anybody's trace goes in, so rewording the driver's trace lines cannot change them.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "burn_facts.h"

namespace kilnar_test {
namespace {

using kilnar_host::detail::Recoveries;
using kilnar_host::detail::UnitFacts;

constexpr uint8_t kTur = 0x00;
constexpr uint8_t kWrite = 0x2A;

// One command as the port reports it: opcode, LBA, SRB status and sense (key, ASC, ASCQ; all 0:
// none).
struct Step {
    uint8_t opcode;
    uint32_t lba;
    UCHAR srbStatus;
    std::array<uint8_t, 3> sense;
};

constexpr std::array<uint8_t, 3> kNone{};
constexpr std::array<uint8_t, 3> kLongWrite{0x02, 0x04, 0x08};
constexpr std::array<uint8_t, 3> kReset{0x06, 0x29, 0x00};
constexpr std::array<uint8_t, 3> kMedium{0x03, 0x0C, 0x00};

Step Good(uint8_t opcode, uint32_t lba = 0) {
    return {opcode, lba, SRB_STATUS_SUCCESS, kNone};
}
Step Sensed(uint8_t opcode, uint32_t lba, std::array<uint8_t, 3> sense) {
    return {opcode, lba, SRB_STATUS_ERROR, sense};
}
Step BusReset(uint32_t lba) {
    return {kWrite, lba, SRB_STATUS_BUS_RESET, kNone};
}

void Feed(UnitFacts& facts, PDEVICE_OBJECT unit, const Step& step) {
    std::vector<uint8_t> cdb(step.opcode == kWrite ? 10 : 6, 0);
    cdb[0] = step.opcode;
    if (step.opcode == kWrite) {
        cdb[2] = uint8_t(step.lba >> 24);
        cdb[3] = uint8_t(step.lba >> 16);
        cdb[4] = uint8_t(step.lba >> 8);
        cdb[5] = uint8_t(step.lba);
        cdb[8] = 16;
    }
    std::array<uint8_t, 18> sense{};
    sense[0] = 0x70;
    sense[2] = step.sense[0];
    sense[7] = 10;
    sense[12] = step.sense[1];
    sense[13] = step.sense[2];
    scsiport::CompletedCommand command;
    command.unit = unit;
    command.cdb = cdb;
    command.srbStatus = step.srbStatus;
    command.scsiStatus = step.sense == kNone ? 0 : 2;
    if (step.sense != kNone)
        command.sense = sense;
    facts.completed(command);
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    Recoveries expected; // longWriteInProgress, resets, busResets, chunkResends, unitReadyPolls
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"PlainWrites", {Good(kWrite, 0), Good(kWrite, 16), Good(kTur)}, {0, 0, 0, 0, 0}},
    {"LongWriteWaitedOutAndResent",
     {Good(kWrite, 0), Sensed(kWrite, 16, kLongWrite), Sensed(kTur, 0, kLongWrite),
      Sensed(kTur, 0, kLongWrite), Sensed(kTur, 0, kLongWrite), Good(kTur), Good(kWrite, 16),
      Good(kWrite, 32)},
     {1, 0, 0, 1, 3}},
    {"ResetThenResent", {Sensed(kWrite, 0, kReset), Good(kTur), Good(kWrite, 0)}, {0, 1, 0, 1, 0}},
    {"BusResetThenResent", {BusReset(48), Good(kTur), Good(kWrite, 48)}, {0, 0, 1, 1, 0}},
    // Busy polls outside a recovery (another client's, or the closing's) are not the job's.
    {"BusyPollsWithoutAFailedWrite",
     {Good(kWrite, 0), Sensed(kTur, 0, kLongWrite), Sensed(kTur, 0, kLongWrite)},
     {0, 0, 0, 0, 0}},
    // A medium error is no recovery; the WRITE after it is no resend.
    {"MediumErrorIsNoRecovery",
     {Sensed(kWrite, 0, kMedium), Sensed(kTur, 0, kLongWrite), Good(kWrite, 0)},
     {0, 0, 0, 0, 0}},
    // The unit stays busy past the driver's patience: the polls count, nothing is resent.
    {"RecoveryThatGivesUp",
     {Sensed(kWrite, 0, kLongWrite), Sensed(kTur, 0, kLongWrite), Sensed(kTur, 0, kLongWrite)},
     {1, 0, 0, 0, 2}},
    {"RecoveriesOneAfterAnother",
     {Sensed(kWrite, 0, kLongWrite), Good(kTur), Sensed(kWrite, 0, kReset), Good(kTur), BusReset(0),
      Good(kTur), Good(kWrite, 0)},
     {1, 1, 1, 3, 0}},
};

class RecoveriesTest : public ::testing::TestWithParam<Case> {};

TEST_P(RecoveriesTest, CountedFromTheUnitsCommandsAlone) {
    const Case& c = GetParam();
    UnitFacts facts;
    int unitA = 0, unitB = 0; // two units: each has counts of its own
    const auto a = reinterpret_cast<PDEVICE_OBJECT>(&unitA);
    const auto b = reinterpret_cast<PDEVICE_OBJECT>(&unitB);
    // A recovery before the job: not its own.
    for (const Step& before : {Sensed(kWrite, 5000, kLongWrite), Good(kTur), Good(kWrite, 5000)})
        Feed(facts, a, before);
    const Recoveries start = facts.of(a);
    for (const Step& step : c.steps) {
        Feed(facts, a, step);
        Feed(facts, b, Good(kWrite, 7)); // another unit's commands in between change nothing
    }
    const Recoveries got = facts.of(a).since(start);
    EXPECT_EQ(got.toJson(), c.expected.toJson());
    EXPECT_EQ(facts.of(b).toJson(), Recoveries{}.toJson());
}

INSTANTIATE_TEST_SUITE_P(Sequences, RecoveriesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kilnar_test
