// Fault rules as a command line writes them, and the [[device]] tables a plug request carries:
// the same checks as the configuration file, with the bad key named.
#include <gtest/gtest.h>

#include "kilnar_host/host_config.h"

namespace kilnar_test {
namespace {

using kilnar_host::ConfigError;
using kilnar_host::ParseFaultRule;
using targets::FaultRule;

// Each text is parsed into the same variable, which replaces the former rule whole. A field that a
// text leaves out therefore shows the parser's default and not a leftover of the text before.
TEST(FaultRuleTextTest, EachActionAndMatchField) {
    // The three bytes after sense= are hexadecimal and become sense key, ASC and ASCQ in that
    // order. No key names the action itself: the presence of sense= is what makes the rule a
    // CheckCondition.
    FaultRule rule = ParseFaultRule("op=WRITE10,lba=100-200,nth=3,times=2,sense=03/0C/00");
    EXPECT_EQ(rule.opcode, 0x2A);
    EXPECT_EQ(rule.firstLba, 100);
    EXPECT_EQ(rule.lastLba, 200);
    EXPECT_EQ(rule.nth, 3u);
    EXPECT_EQ(rule.times, 2u);
    EXPECT_EQ(rule.action, FaultRule::Action::CheckCondition);
    EXPECT_EQ(rule.sense, (targets::SenseCode{0x03, 0x0C, 0x00}));

    // Without op the opcode stays empty rather than 0, since 0x00 is itself a command, TEST UNIT
    // READY. Left out, times is 1.
    rule = ParseFaultRule("srb=bus-reset");
    EXPECT_FALSE(rule.opcode.has_value()) << "every command";
    EXPECT_EQ(rule.action, FaultRule::Action::Transport);
    EXPECT_EQ(rule.failure, scsiport::TransportFailure::BusReset);
    EXPECT_EQ(rule.times, 1u);

    // Both srb= and lost= carry the name of a failure, and the key decides the action: Transport
    // above, StatusLost here.
    rule = ParseFaultRule("op=WRITE10,lost=command-timeout");
    EXPECT_EQ(rule.action, FaultRule::Action::StatusLost) << "the command runs, its status is lost";
    EXPECT_EQ(rule.failure, scsiport::TransportFailure::CommandTimeout);
    for (const auto& [name, failure] :
         {std::pair{"busy", scsiport::TransportFailure::Busy},
          std::pair{"parity-error", scsiport::TransportFailure::ParityError},
          std::pair{"adapter-error", scsiport::TransportFailure::AdapterError}})
        EXPECT_EQ(ParseFaultRule(std::string("srb=") + name).failure, failure) << name;

    // An opcode may be given in hex as well as by name: 0x28 is READ(10).
    rule = ParseFaultRule("op=0x28,short=1024");
    EXPECT_EQ(rule.opcode, 0x28);
    EXPECT_EQ(rule.action, FaultRule::Action::ShortTransfer);
    EXPECT_EQ(rule.bytes, 1024u);

    // The leading minus is a sign and not the dash of FIRST-LAST, so -150 is one block and not a
    // range with an empty start. A single LBA fills both ends of the range.
    rule = ParseFaultRule("delay-ms=500,lba=-150");
    EXPECT_EQ(rule.action, FaultRule::Action::Delay);
    EXPECT_EQ(rule.delay, std::chrono::milliseconds(500));
    EXPECT_EQ(rule.firstLba, -150) << "a CD's pre-gap block";
    EXPECT_EQ(rule.lastLba, -150);

    // tur-busy is a shorthand that fills in opcode and sense by itself. Both are compared with the
    // rule the factory makes, so the test holds no second copy of those bytes. The 5 becomes
    // times, and nth may stand beside it, while op may not, as the mistakes below show.
    rule = ParseFaultRule("tur-busy=5,nth=2");
    const FaultRule busy = FaultRule::longWriteInProgress(5);
    EXPECT_EQ(rule.opcode, busy.opcode);
    EXPECT_EQ(rule.sense, busy.sense);
    EXPECT_EQ(rule.times, 5u);
    EXPECT_EQ(rule.nth, 2u);
}

TEST(FaultRuleTextTest, MistakesNameTheKey) {
    // Each pair holds a rule and a piece its message must contain. The rows keep kinds of mistake
    // apart: times=x is no number at all, while nth=0 and short=-1 are numbers out of range.
    // delay_ms is unknown here because the command line spells its keys with hyphens.
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty"},
        {"op=WRITE10", "needs exactly one of sense, srb, lost, short, delay-ms or tur-busy"},
        {"srb=bus-reset,lost=bus-reset", "needs exactly one"},
        {"lost=meteor", "lost: unknown failure \"meteor\""},
        {"op=WRITE10,sense=03/0C/00,short=5", "needs exactly one"},
        {"op=BURN,sense=03/0C/00", "op: unknown command \"BURN\""},
        {"lba=200-100,sense=03/0C/00", "lba: expected FIRST-LAST, got \"200-100\""},
        {"nth=0,sense=03/0C/00", "nth: out of range: 0"},
        {"times=x,sense=03/0C/00", "times: expected a whole number, got \"x\""},
        {"sense=3/C", "sense: expected KK/AA/QQ"},
        {"srb=meteor", "srb: unknown failure \"meteor\""},
        {"short=-1", "short: out of range: -1"},
        {"delay-ms=99999999999", "delay-ms: out of range"},
        {"tur-busy=0", "tur-busy: out of range: 0"},
        {"tur-busy=2,op=WRITE10", "tur-busy: stands alone"},
        {"colour=red", "colour: unknown key"},
        {"delay_ms=5", "delay_ms: unknown key"},
        {"op", "expected KEY=VALUE, got \"op\""},
        {"op=WRITE10,op=READ10,sense=03/0C/00", "op: given twice"},
    };
    for (const auto& [text, expected] : cases) {
        try {
            (void)ParseFaultRule(text);
            // Reached when the parser returned instead of throwing. The failure is recorded and
            // the loop goes on, so one accepted rule does not hide the rows after it.
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const ConfigError& error) {
            const std::string message = error.what();
            // A backward search from position 0 can match at the very start alone, so this is a
            // starts-with check: the message must open with the offending rule in quotes, even
            // when that rule is empty.
            EXPECT_EQ(message.rfind("fault rule \"" + std::string(text) + "\": ", 0), 0u)
                << message;
            EXPECT_NE(message.find(expected), std::string::npos) << message;
        }
    }
}

TEST(FaultRuleTextTest, TheConfigurationTakesTheSameRulesWithUnderscores) {
    const auto config = kilnar_host::HostConfig::parse(
        "[host]\nroot = \"/r\"\n[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\n"
        "faults = [ { srb = \"selection-timeout\", op = \"TUR\" }, { tur_busy = 3 },\n"
        "           { op = \"WRITE10\", lost = \"bus-reset\" } ]\n",
        "faults.toml");
    // A wrong count stops the test here, since the lines below would index past the end of the
    // vector. The rules keep the order of the list: srb, tur_busy, lost.
    ASSERT_EQ(config.devices[0].faults.size(), 3u);
    EXPECT_EQ(config.devices[0].faults[2].action, FaultRule::Action::StatusLost);
    EXPECT_EQ(config.devices[0].faults[0].failure, scsiport::TransportFailure::SelectionTimeout);
    EXPECT_EQ(config.devices[0].faults[1].times, 3u);
    try {
        (void)kilnar_host::HostConfig::parse(
            "[host]\nroot = \"/r\"\n[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\n"
            "faults = [ { op = \"WRITE10\", sense = \"02/04/08\", srb = \"aborted\" } ]\n",
            "faults.toml");
        ADD_FAILURE() << "two actions accepted";
    } catch (const ConfigError& error) {
        // Devices and faults are counted from 0 in the path, and the actions are listed in the
        // underscore spelling that this format takes.
        EXPECT_NE(std::string(error.what())
                      .find("device[0].faults[0]: needs exactly one of sense, srb, lost, "
                            "short, delay_ms or tur_busy"),
                  std::string::npos)
            << error.what();
    }
}

TEST(DeviceTablesTest, APlugFragmentHoldsOnlyDeviceTablesWithNewNames) {
    // The last argument holds the names already taken. A new name must differ from those and from
    // the others in the same text.
    const auto devices = kilnar_host::ParseDeviceTables(
        "[[device]]\nname = \"rec1\"\nkind = \"emulated-recorder\"\nmedium = \"cd-r\"\n"
        "[[device]]\nname = \"cache2\"\nkind = \"emulated-disk\"\n",
        "plug", {"rec0"});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "rec1");
    EXPECT_EQ(devices[0].medium, targets::MediumKind::CdR);
    EXPECT_EQ(devices[1].kind, kilnar_host::DeviceKind::EmulatedDisk);

    const std::pair<std::string, const char*> cases[] = {
        {"[[device]]\nname = \"rec0\"\nkind = \"emulated-disk\"\n",
         "plug:2: device[0].name: duplicate device name \"rec0\""},
        {"[[device]]\nname = \"a\"\nkind = \"emulated-disk\"\n[[device]]\nname = \"a\"\nkind = "
         "\"emulated-disk\"\n",
         "device[1].name: duplicate device name \"a\""},
        {"[host]\nroot = \"/\"\n", "host: unknown key"},
        {"[[volume]]\nletter = \"D\"\npath = \"/x\"\n", "volume: unknown key"},
        {"", "device: missing"},
        {"[[device]]\nname = \"x\"\nkind = \"emulated-disk\"\nstore = \"d.disc\"\n",
         "device[0].store: only an emulated-recorder"},
    };
    for (const auto& [text, expected] : cases) {
        try {
            (void)kilnar_host::ParseDeviceTables(text, "plug", {"rec0"});
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace kilnar_test
