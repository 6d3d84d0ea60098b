// Reading the host's configuration: what a good file gives, and that each mistake is reported
// with the key (and line) that holds it.
#include <gtest/gtest.h>

#include <string>

#include "kilnar_host/host_config.h"

namespace kilnar_test {
namespace {

using kilnar_host::ConfigError;
using kilnar_host::DeviceKind;
using kilnar_host::HostConfig;
using targets::MediumKind;

// Where the defaults are checked further down, the values here differ from them (mode 0640 against
// 0660, time scale 0.5 against 1.0), so a key that the parser dropped would show up as a wrong
// field. Keep that difference when changing a value or a default.
const char* const kFull = R"(
[host]
root = "/var/lib/kilnar"
socket = "/run/kilnar/kilnard.sock"
socket_mode = "0640"
socket_group = "cdrom"
time_scale = 0.5
real_time_priorities = false
driver = "/opt/Kilnar.sys"

[[volume]]
letter = "d"
path = "/srv/kilnar/cache1"

[[device]]
name = "rec0"
kind = "emulated-recorder"
vendor = "ACME"
product = "BURNER"
revision = "2.00"
medium = "dvd-r"
speed = "16x"
buffer = 4194304
underrun_protection = false
store = "discs/rec0.disc"
faults = [ { op = "WRITE10", nth = 5, times = 2, sense = "02/04/08" },
           { op = "0x28", lba = "100-200", short = 1024 } ]

[[device]]
name = "cache"
kind = "emulated-disk"
read_rate = 2000000
)";

TEST(HostConfigTest, AFullFileGivesEveryField) {
    // parse takes the text itself; the second argument is the name that messages put before the
    // line number, so no such file has to exist.
    const HostConfig config = HostConfig::parse(kFull, "full.toml");
    EXPECT_EQ(config.root, "/var/lib/kilnar");
    EXPECT_EQ(config.socket, "/run/kilnar/kilnard.sock");
    // The mode is a string in the file and is read as octal: "0640" gives 0640, which is 416 in
    // decimal and not 640.
    EXPECT_EQ(config.socketMode, 0640u);
    EXPECT_EQ(config.socketGroup, "cdrom");
    EXPECT_DOUBLE_EQ(config.timeScale, 0.5);
    // The field is an optional, and an empty one does not equal false. The check therefore fails
    // if the key was ignored, not just if it was read as true.
    EXPECT_EQ(config.realTimePriorities, false);
    EXPECT_EQ(config.driver, "/opt/Kilnar.sys");
    ASSERT_EQ(config.volumes.size(), 1u);
    // The file says "d": letters are folded to upper case, which is also what lets a "d" clash
    // with an earlier "D" among the mistakes below.
    EXPECT_EQ(config.volumes[0].letter, 'D');
    EXPECT_EQ(config.volumes[0].path, "/srv/kilnar/cache1");

    ASSERT_EQ(config.devices.size(), 2u);
    const auto& rec = config.devices[0];
    EXPECT_EQ(rec.name, "rec0");
    EXPECT_EQ(rec.kind, DeviceKind::EmulatedRecorder);
    EXPECT_EQ(rec.vendor, "ACME");
    EXPECT_EQ(rec.product, "BURNER");
    EXPECT_EQ(rec.revision, "2.00");
    EXPECT_EQ(rec.medium, MediumKind::DvdMinusR);
    // A speed in "x" depends on the medium of the same device: 16x on a DVD-R is 16 times
    // 1,385,000, or 22,160,000 bytes per second. On a CD-R the same text would give 2,822,400.
    EXPECT_EQ(rec.speedBytesPerSecond, 16u * 1'385'000u);
    EXPECT_EQ(rec.bufferBytes, 4194304u);
    EXPECT_FALSE(rec.underrunProtection);
    // The path is kept as written, relative, and is not joined to the root at this stage.
    EXPECT_EQ(rec.store, "discs/rec0.disc");
    // Both rules use the forms the command line takes: a command by name or by hex opcode, and an
    // LBA range as FIRST-LAST. The numbers are TOML integers here, while sense and lba stay
    // strings.
    ASSERT_EQ(rec.faults.size(), 2u);
    EXPECT_EQ(rec.faults[0].opcode, 0x2A);
    EXPECT_EQ(rec.faults[0].nth, 5u);
    EXPECT_EQ(rec.faults[0].times, 2u);
    EXPECT_EQ(rec.faults[0].action, targets::FaultRule::Action::CheckCondition);
    EXPECT_EQ(rec.faults[0].sense, (targets::SenseCode{0x02, 0x04, 0x08}));
    EXPECT_EQ(rec.faults[1].opcode, 0x28);
    EXPECT_EQ(rec.faults[1].firstLba, 100);
    EXPECT_EQ(rec.faults[1].lastLba, 200);
    EXPECT_EQ(rec.faults[1].action, targets::FaultRule::Action::ShortTransfer);
    EXPECT_EQ(rec.faults[1].bytes, 1024u);

    const auto& disk = config.devices[1];
    EXPECT_EQ(disk.kind, DeviceKind::EmulatedDisk);
    EXPECT_FALSE(disk.vendor.has_value()) << "left to the target's default";
    EXPECT_EQ(disk.readBytesPerSecond, 2'000'000u);
    EXPECT_EQ(rec.readBytesPerSecond, 0u) << "no limit unless one is given";
}

// Three devices: an iscsi one with its optional keys set, an sg one that needs just its node, and
// an iscsi one with nothing but a URL, which shows the defaults.
TEST(HostConfigTest, RealUnitsNameTheirTransport) {
    const HostConfig config = HostConfig::parse(
        "[host]\nroot = \"/r\"\n"
        "[[device]]\nname = \"lab\"\nkind = \"iscsi\"\n"
        "url = \"iscsi://192.0.2.7:3261/iqn.2026-12.org.example:burner/1\"\n"
        "initiator = \"iqn.2026-12.org.example:kilnard\"\nchap_file = \"/etc/kilnar/lab.chap\"\n"
        "timeout = 120\n"
        "[[device]]\nname = \"desk\"\nkind = \"sg\"\npath = \"/dev/sg3\"\n"
        "[[device]]\nname = \"plain\"\nkind = \"iscsi\"\nurl = \"iscsi://h/iqn.x/0\"\n",
        "units.toml");
    ASSERT_EQ(config.devices.size(), 3u);
    const kilnar_host::DeviceConfig& lab = config.devices[0];
    EXPECT_EQ(lab.kind, DeviceKind::Iscsi);
    EXPECT_EQ(lab.url, "iscsi://192.0.2.7:3261/iqn.2026-12.org.example:burner/1");
    EXPECT_EQ(lab.initiatorName, "iqn.2026-12.org.example:kilnard");
    EXPECT_EQ(lab.chapFile, "/etc/kilnar/lab.chap");
    EXPECT_EQ(lab.timeoutSeconds, 120u);
    EXPECT_EQ(config.devices[1].kind, DeviceKind::Sg);
    EXPECT_EQ(config.devices[1].path, "/dev/sg3");
    // The third device gives no timeout, so it gets 30 seconds, and its empty chapFile means that
    // none was named.
    EXPECT_EQ(config.devices[2].timeoutSeconds, 30u);
    EXPECT_TRUE(config.devices[2].chapFile.empty());
    // KindName gives back the same word that the kind key takes in the file.
    EXPECT_EQ(kilnar_host::KindName(DeviceKind::Iscsi), "iscsi");
    EXPECT_EQ(kilnar_host::KindName(DeviceKind::Sg), "sg");
}

// One key has two meanings. In these rows a bare word such as Other_2 names a service and leaves
// the driver empty, while a value with a dot or a slash is an image path, kept as written, with
// the service left at Kilnar.
TEST(HostConfigTest, DriverNamesAServiceOrAnImage) {
    const struct {
        const char* value;
        std::string service;
        std::string driver;
    } cases[] = {
        {"Kilnar", "Kilnar", ""},
        {"Other_2", "Other_2", ""},
        {"Kilnar.sys", "Kilnar", "Kilnar.sys"},
        {"images/Other.sys", "Kilnar", "images/Other.sys"},
        {"/opt/Kilnar.sys", "Kilnar", "/opt/Kilnar.sys"},
        {"..", "Kilnar", ".."}, // a path, which no image is: the boot says so
    };
    for (const auto& c : cases) {
        // The checks below are shared by all rows, so the trace adds the row's value to a failure
        // that would otherwise not say which one it was.
        SCOPED_TRACE(c.value);
        const HostConfig config = HostConfig::parse(
            std::string("[host]\nroot = \"/r\"\ndriver = \"") + c.value + "\"\n", "d.toml");
        EXPECT_EQ(config.service, c.service);
        EXPECT_EQ(config.driver, c.driver);
    }
}

TEST(HostConfigTest, LeftOutFieldsTakeTheirDefaults) {
    // The root is the one key given, because it has no default: leaving it out is an error, as the
    // first row of the mistakes below shows.
    const HostConfig config = HostConfig::parse("[host]\nroot = \"/r\"\n", "min.toml");
    EXPECT_EQ(config.socketMode, 0660u);
    EXPECT_DOUBLE_EQ(config.timeScale, 1.0);
    EXPECT_FALSE(config.realTimePriorities.has_value()) << "the host decides when it boots";
    EXPECT_TRUE(config.driver.empty());
    EXPECT_EQ(config.service, "Kilnar");
    EXPECT_FALSE(config.registryBinding) << "the image binds unless the registry is asked for";
    EXPECT_TRUE(config.devices.empty());
}

// An empty bytesPerSecond means that the text must be refused, which is not the same as 0, the
// value for unlimited.
struct SpeedCase {
    const char* text;
    MediumKind medium;
    std::optional<uint64_t> bytesPerSecond;
};

TEST(HostConfigTest, SpeedsInTimesTheMediumsOneXOrBytes) {
    // One x is 176,400 bytes per second for a CD and 1,385,000 for a DVD, so 4x on a DVD+R is
    // 5,540,000. A plain number is taken as bytes per second with no factor. "0x" must be refused:
    // multiplied out it would be 0, and so turn into unlimited.
    const SpeedCase cases[] = {
        {"unlimited", MediumKind::CdR, 0},
        {"1x", MediumKind::CdR, 176'400},
        {"16x", MediumKind::CdR, 16 * 176'400},
        {"4x", MediumKind::DvdPlusR, 4 * 1'385'000},
        {"8X", MediumKind::DvdMinusR, 8 * 1'385'000},
        {"1000000", MediumKind::CdR, 1'000'000},
        {"0x", MediumKind::CdR, std::nullopt},
        {"fast", MediumKind::CdR, std::nullopt},
        {"16xx", MediumKind::CdR, std::nullopt},
        {"-5", MediumKind::CdR, std::nullopt},
        {"", MediumKind::CdR, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kilnar_host::ParseSpeed(c.text, c.medium), c.bytesPerSecond) << c.text;
}

TEST(HostConfigTest, SenseCodesAreThreeHexBytes) {
    EXPECT_EQ(kilnar_host::ParseSense("03/0C/09"), (targets::SenseCode{0x03, 0x0C, 0x09}));
    // A byte may have one digit or two, so 5/24/0 reads as 05/24/00.
    EXPECT_EQ(kilnar_host::ParseSense("5/24/0"), (targets::SenseCode{0x05, 0x24, 0x00}));
    // Besides a wrong number of parts and a digit that is not hex, this covers a key above 0x0F
    // (the sense key is a four-bit field), an empty part, and a part of three digits, refused
    // although 003 would fit in a byte.
    for (const char* bad :
         {"", "03/0C", "03/0C/09/01", "3G/00/00", "10/00/00", "03//00", "003/0/0"})
        EXPECT_FALSE(kilnar_host::ParseSense(bad).has_value()) << bad;
}

// The name appears only in failure messages, to tell which row went wrong.
struct BadCase {
    const char* name;
    std::string text;
    const char* expected; // in the message: the key, and the line where it says so
};

std::string Host(const std::string& rest = "") {
    return "[host]\nroot = \"/r\"\n" + rest;
}
std::string Device(const std::string& fields) {
    return Host("[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\n" + fields);
}
// Gives no url, so a row that is to fail on some other key has to pass a valid one itself.
std::string Iscsi(const std::string& fields) {
    return Host("[[device]]\nname = \"burner\"\nkind = \"iscsi\"\n" + fields);
}

TEST(HostConfigTest, MistakesNameTheKeyAndLine) {
    const BadCase cases[] = {
        {"missing root", "[host]\nsocket = \"/s\"\n", "bad.toml:1: host.root: missing"},
        {"no host table", "[[device]]\nname = \"a\"\nkind = \"emulated-disk\"\n", "host: missing"},
        {"unknown kind", Host("[[device]]\nname = \"x\"\nkind = \"tape\"\n"),
         "bad.toml:5: device[0].kind: unknown kind \"tape\""},
        {"missing kind", Host("[[device]]\nname = \"x\"\n"), "device[0].kind: missing"},
        {"bad medium", Device("medium = \"bluray\"\n"),
         "bad.toml:6: device[0].medium: unknown medium \"bluray\""},
        {"bad speed", Device("speed = \"fast\"\n"), "bad.toml:6: device[0].speed"},
        {"negative speed", Device("speed = -1\n"), "device[0].speed"},
        {"duplicate name", Device("[[device]]\nname = \"rec0\"\nkind = \"emulated-disk\"\n"),
         "bad.toml:7: device[1].name: duplicate device name \"rec0\""},
        {"store outside the root", Device("store = \"../etc/passwd\"\n"), "device[0].store"},
        {"absolute store", Device("store = \"/tmp/x.disc\"\n"), "device[0].store"},
        {"store that is a folder", Device("store = \"discs/\"\n"), "device[0].store"},
        {"empty store", Device("store = \"\"\n"), "device[0].store"},
        {"bad sense", Device("faults = [ { op = \"WRITE10\", sense = \"2-4-8\" } ]\n"),
         "device[0].faults[0].sense"},
        {"unknown op", Device("faults = [ { op = \"BURN\", sense = \"02/04/08\" } ]\n"),
         "device[0].faults[0].op: unknown command \"BURN\""},
        {"fault without action", Device("faults = [ { op = \"WRITE10\" } ]\n"),
         "device[0].faults[0]: needs exactly one"},
        {"nth of zero",
         Device("faults = [ { op = \"WRITE10\", nth = 0, sense = \"02/04/08\" } ]\n"),
         "device[0].faults[0].nth: out of range"},
        {"disk with a medium",
         Host("[[device]]\nname = \"c\"\nkind = \"emulated-disk\"\nmedium = \"cd-r\"\n"),
         "device[0].medium: only an emulated-recorder"},
        {"recorder with a read rate", Device("read_rate = 1000\n"),
         "device[0].read_rate: only an emulated-disk has it"},
        {"disk with a read rate of zero",
         Host("[[device]]\nname = \"c\"\nkind = \"emulated-disk\"\nread_rate = 0\n"),
         "device[0].read_rate: out of range"},
        {"misspelt key", Device("vendr = \"X\"\n"), "bad.toml:6: device[0].vendr: unknown key"},
        {"wrong type", Device("buffer = \"big\"\n"), "device[0].buffer: expected an integer"},
        {"bad socket mode", Host("socket_mode = \"0999\"\n"), "host.socket_mode"},
        {"zero time scale", Host("time_scale = 0\n"), "host.time_scale"},
        {"real-time priorities as a word", Host("real_time_priorities = \"yes\"\n"),
         "host.real_time_priorities: expected true or false"},
        {"unknown binding", Host("binding = \"inf\"\n"), "bad.toml:3: host.binding"},
        {"registry binding with an image", Host("driver = \"/k.sys\"\nbinding = \"registry\"\n"),
         "host.binding: \"registry\" binds by the registry"},
        {"registry binding with a service", Host("driver = \"Kilnar\"\nbinding = \"registry\"\n"),
         "host.binding: \"registry\" binds by the registry"},
        {"volume letter twice",
         Host("[[volume]]\nletter = \"D\"\npath = \"/a\"\n[[volume]]\nletter = \"d\"\npath = "
              "\"/b\"\n"),
         "volume[1].letter: drive letter D given twice"},
        {"not TOML", "[host\nroot = 1\n", "bad.toml:1:"},
        {"iscsi without a url", Iscsi(""), "device[0].url: expected iscsi://"},
        {"iscsi with another scheme", Iscsi("url = \"http://h/iqn.x/1\"\n"), "device[0].url"},
        {"iscsi url with credentials", Iscsi("url = \"iscsi://u%p@h/iqn.x/1\"\n"),
         "device[0].url: credentials do not belong in the URL"},
        {"iscsi with a zero time-out", Iscsi("url = \"iscsi://h/iqn.x/1\"\ntimeout = 0\n"),
         "device[0].timeout"},
        {"iscsi with a medium", Iscsi("url = \"iscsi://h/iqn.x/1\"\nmedium = \"cd-r\"\n"),
         "device[0].medium: a real unit answers for itself"},
        {"sg without a node", Host("[[device]]\nname = \"s\"\nkind = \"sg\"\n"),
         "device[0].path: expected the device node"},
        {"sg with a relative node",
         Host("[[device]]\nname = \"s\"\nkind = \"sg\"\npath = \"sg1\"\n"), "device[0].path"},
        {"emulated recorder with a url", Device("url = \"iscsi://h/iqn.x/1\"\n"),
         "device[0].url: only an iscsi device has it"},
        {"emulated recorder with a node", Device("path = \"/dev/sg1\"\n"),
         "device[0].path: only an sg device has it"},
    };
    for (const auto& c : cases) {
        try {
            (void)HostConfig::parse(c.text, "bad.toml");
            // Reached when parse returned without throwing; the loop then goes on to the remaining
            // rows.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ConfigError& error) {
            // The expected piece may stand anywhere in the message, so rows without a line number
            // still check the key and the reason.
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

} // namespace
} // namespace kilnar_test
