// The kilnar CLI run as a child process, as a person or a script runs it: exit codes, what it
// prints, and JSON that parses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_locations.h"
#include "cli_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// Runs the CLI mostly with --embedded, where the command brings up its own host from host.toml and
// shuts it down before it exits. Bindings, pools and jobs therefore do not carry over from one
// command to the next. SetUp writes that configuration and embedded() puts the option before the
// command; tests of the demo, the choice of socket or usage mistakes call run() directly. The exit
// code is the main contract: 0 for success, 1 for a request that failed or a host that cannot be
// reached, 2 for a command line or configuration that is not accepted.
class CliTest : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        // No socket is configured, since the host lives inside the CLI process. The base's SetUp
        // has to come first because it creates dir_.
        std::ofstream(dir_ / "host.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\ntime_scale = 0.001\n"
            << kTestDevices;
    }

    Outcome embedded(std::vector<std::string> args) {
        args.insert(args.begin(), {"--embedded", (dir_ / "host.toml").string()});
        return run(std::move(args));
    }
};

// The demo needs no configuration from the test: it brings its own devices and image, whose names
// differ from those in host.toml.
TEST_F(CliTest, DemoShowsTheRecorderWorkingAndExitsZero) {
    const Outcome r = run({"demo"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The texts are looked for one by one, so their order is not checked. The one with a line
    // break in it does require the block count directly after the completed status.
    for (const char* shown :
         {"\\Device\\VeVaveru0", "\\Device\\VeVaveru1", "recorder", "cache-drive",
          "INQUIRY: peripheral type 5, \"KILNAR\" \"DVD RECORDER\" \"1.00\"",
          "current profile 0x001B (DVD+R)", "(\\??\\S:\\sample.iso)",
          "recordingStatus RECSTAT_COMPLETE\nRecorded 16384 blocks", "verified 16384 blocks",
          "the disc holds the image", "the verifier found nothing outstanding",
          "Demo finished: everything worked."})
        EXPECT_NE(r.out.find(shown), std::string::npos) << "missing: " << shown << "\n" << r.out;
    // Catches a step that reports failure even though the closing line and the exit code are those
    // of success.
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

TEST_F(CliTest, DevicesAsJsonListEveryUnit) {
    const Outcome r = embedded({"devices", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    const auto& devices = json.at("devices");
    // An ASSERT, because indexing a const JSON array past its end is undefined behaviour.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].at("name"), "\\Device\\VeVaveru0");
    EXPECT_EQ(devices[0].at("number"), 0);
    EXPECT_EQ(devices[0].at("kind"), "recorder");
    EXPECT_EQ(devices[0].at("state"), "started");
    EXPECT_EQ(devices[0].at("vendor"), "ACME");
    EXPECT_EQ(devices[0].at("target"), "rec0");
    // The ID is made of fixed-width fields: the vendor filled up to 8 characters with underscores,
    // the product to 16, then the revision. A space in the product also becomes an underscore.
    EXPECT_EQ(devices[0].at("hardware_ids").at(0), "SCSI\\CdRomACME____BURNER_9000_____1.00");
    // Checks just the start of the interface GUID within the link, not the whole path.
    EXPECT_NE(devices[0].at("link").get<std::string>().find("{B1181E90-"), std::string::npos);
    EXPECT_EQ(devices[1].at("name"), "\\Device\\VeVaveru1");
    EXPECT_EQ(devices[1].at("kind"), "cache-drive");
    EXPECT_EQ(devices[1].at("target_kind"), "emulated-disk");
}

struct IoctlCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    // Looked for on stdout. An empty text is found in any output, so such a case checks the exit
    // code alone.
    const char* printed;
};

// Names one device in four ways and the request in two, then walks through the failures.
TEST_F(CliTest, IoctlExitsZeroExactlyOnSuccess) {
    // Exit code 1 means the request was made and failed, or the device could not be opened; 2
    // means the CLI could not make sense of the request name or the hex input.
    const IoctlCase cases[] = {
        {"parameters by name",
         {"0", "IOCTL_CDRECORDER_QUERY_PARAMETERS", "--out-len", "20"},
         0,
         "status 0x00000000 (STATUS_SUCCESS)\ninformation 20\n"},
        {"by hex code and object name",
         {"\\Device\\VeVaveru0", "0x00CD21C8", "--out-len", "20"},
         0,
         "information 20"},
        {"by stem",
         {"VeVaveru0", "IOCTL_CDRECORDER_QUERY_PARAMETERS", "--out-len", "20"},
         0,
         "STATUS_SUCCESS"},
        {"by target name",
         {"rec0", "IOCTL_CDRECORDER_QUERY_PARAMETERS", "--out-len", "20"},
         0,
         "STATUS_SUCCESS"},
        {"output too small",
         {"0", "IOCTL_CDRECORDER_QUERY_PARAMETERS", "--out-len", "4"},
         1,
         "(STATUS_INVALID_PARAMETER)"},
        {"no such device", {"7", "IOCTL_CDRECORDER_QUERY_PARAMETERS"}, 1, ""},
        {"unknown name", {"0", "IOCTL_NOT_A_THING"}, 2, ""},
        {"bad input hex", {"0", "IOCTL_CDRECORDER_QUERY_PARAMETERS", "--in", "zz"}, 2, ""},
    };
    for (const auto& c : cases) {
        // The command word goes first, then the case's arguments; embedded() puts its option
        // before both.
        std::vector<std::string> args = {"ioctl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = embedded(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.name << "\n" << r.out;
    }
}

// Checks the JSON form of a successful request down to the bytes of its output buffer.
TEST_F(CliTest, IoctlJsonCarriesStatusInformationAndOutput) {
    const Outcome r =
        embedded({"ioctl", "0", "IOCTL_CDRECORDER_QUERY_PARAMETERS", "--out-len", "20", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json.at("status"), "0x00000000");
    EXPECT_EQ(json.at("status_name"), "STATUS_SUCCESS");
    EXPECT_EQ(json.at("information"), 20);
    const std::string output = json.at("output");
    // 20 bytes of output at two hex digits each. The size is asserted first because substr throws
    // when it starts past the end.
    ASSERT_EQ(output.size(), 40u);
    // Maximum transfer length at offset 12: 64 KiB, little-endian.
    EXPECT_EQ(output.substr(24, 8), "00000100");
}

TEST_F(CliTest, ScsiInquiryReturnsTheConfiguredIdentity) {
    // The allocation length 24 in the CDB is hexadecimal, 36 in decimal, and agrees with the
    // --read buffer.
    const Outcome r = embedded({"scsi", "0", "12 00 00 00 24 00", "--read", "36", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json.at("srb_status_name"), "SRB_STATUS_SUCCESS");
    const std::string data = json.at("data");
    // The vendor field of INQUIRY data is bytes 8 to 15, so characters 16 to 31: 41 43 4d 45 is
    // "ACME", followed by four blanks.
    EXPECT_EQ(data.substr(16, 16), "41434d4520202020") << "ACME, blank-padded";

    // A command the recorder refuses: CHECK CONDITION with its sense, and a failing exit.
    const Outcome refused = embedded({"scsi", "0", "ff 00 00 00 00 00"});
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    // Sense key 5 is ILLEGAL REQUEST, and 20/00 says that the operation code is invalid.
    EXPECT_NE(refused.out.find("key/asc/ascq 05/20/00"), std::string::npos) << refused.out;
}

// Sends the same file twice and changes nothing but the LBA, so the difference in outcome comes
// from the fault rule.
TEST_F(CliTest, ScsiWriteSendsTheFileAndMeetsTheConfiguredFault) {
    std::ofstream(dir_ / "block.bin", std::ios::binary) << std::string(2048, 'k');
    const std::string block = (dir_ / "block.bin").string();
    const Outcome written = embedded({"scsi", "0", "2a 00 00000000 00 0001 00", "--write", block});
    EXPECT_EQ(written.exitCode, 0) << written.out << written.err;
    EXPECT_NE(written.out.find("SRB_STATUS_SUCCESS"), std::string::npos) << written.out;

    // The configuration's fault script answers a write at LBA 1000 before the disc does.
    const Outcome faulted = embedded({"scsi", "0", "2a 00 000003e8 00 0001 00", "--write", block});
    EXPECT_EQ(faulted.exitCode, 1) << faulted.out;
    EXPECT_NE(faulted.out.find("key/asc/ascq 03/0c/00"), std::string::npos) << faulted.out;
}

TEST_F(CliTest, InfoShowsParametersAndProperties) {
    const Outcome r = embedded({"info", "rec0", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto json = nlohmann::json::parse(r.out);
    // The same 65536 that the raw ioctl output carries in its bytes 12 to 15.
    EXPECT_EQ(json.at("parameters").at("max_transfer"), 65536);
    // 64 KiB fill 16 pages of 4 KiB, and touch a 17th when the buffer does not start on a page
    // boundary.
    EXPECT_EQ(json.at("parameters").at("max_pages"), 17);
    EXPECT_EQ(json.at("properties").at("hardware_id").at(0),
              "SCSI\\CdRomACME____BURNER_9000_____1.00");
    // The wording of these two is left open; they merely have to be there.
    EXPECT_FALSE(json.at("properties").at("friendly_name").empty());
    EXPECT_FALSE(json.at("properties").at("location").empty());
}

TEST_F(CliTest, EventsShowTheDriversEntriesWithTheirTexts) {
    const Outcome r = embedded({"events", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto events = nlohmann::json::parse(r.out).at("events");
    // A lower bound, so further entries are allowed, but the loop holds them all to the same
    // source, code and severity.
    ASSERT_GE(events.size(), 2u) << "one per started device";
    for (const auto& event : events) {
        EXPECT_EQ(event.at("source"), "Kilnar");
        EXPECT_EQ(event.at("code"), "0x402A0001");
        // The severity sits in the top two bits of the code: 0x4 is binary 0100, and 01 stands for
        // informational.
        EXPECT_EQ(event.at("severity"), "informational");
        EXPECT_FALSE(event.at("text").get<std::string>().empty());
    }
}

// Covers options that exclude each other, a faulty configuration file and commands with missing or
// surplus parts.
TEST_F(CliTest, UsageMistakesExitTwoWithAReason) {
    // The two options name different hosts for one command, so the CLI refuses the pair instead of
    // preferring one.
    const Outcome both =
        run({"--host", (dir_ / "k.sock").string(), "--embedded", "host.toml", "devices"});
    EXPECT_EQ(both.exitCode, 2) << both.err;

    std::ofstream(dir_ / "bad.toml")
        << "[host]\nroot = \"/r\"\n[[device]]\nname = \"x\"\nkind = \"tape\"\n";
    const Outcome bad = run({"--embedded", (dir_ / "bad.toml").string(), "devices"});
    EXPECT_EQ(bad.exitCode, 2);
    // The message leads to the spot: "kind" is on the fifth line of bad.toml and belongs to the
    // first device, counted from 0.
    EXPECT_NE(bad.err.find("bad.toml:5: device[0].kind"), std::string::npos) << bad.err;

    EXPECT_EQ(run({"no-such-command"}).exitCode, 2);
    EXPECT_EQ(embedded({"pnp", "0", "sideways"}).exitCode, 2);
    EXPECT_EQ(embedded({"fault", "rec0"}).exitCode, 2) << "neither rules nor --clear";
    // The opposite mistake to the line above: new rules and --clear in one command.
    EXPECT_EQ(embedded({"fault", "rec0", "op=READ10,sense=03/11/00", "--clear"}).exitCode, 2);
    EXPECT_EQ(embedded({"disc", "rec0", "export"}).exitCode, 2) << "no file to export to";
    // A bin image needs its cue sheet, so --bin without --cue is refused just like an export with
    // no file.
    EXPECT_EQ(embedded({"disc", "rec0", "export", "--bin", "x.bin"}).exitCode, 2) << "no cue";
    EXPECT_EQ(embedded({"disc", "rec0", "info", "--iso", "x.iso"}).exitCode, 2);
    EXPECT_EQ(embedded({"plug", (dir_ / "missing.toml").string()}).exitCode, 2);
}

TEST_F(CliTest, NoHostListeningIsAFailureThatSaysWhere) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        EnvChanges env;
        std::string socket;
    };
    const std::string given = (dir_ / "given.sock").string();
    const std::string fromEnv = (dir_ / "env.sock").string();
    const Case cases[] = {
        {"--host", {"--host", given, "devices"}, {}, given},
        {"$KILNAR_HOST", {"devices"}, {{"KILNAR_HOST", fromEnv}}, fromEnv},
        {"--host over $KILNAR_HOST",
         {"--host", given, "devices"},
         {{"KILNAR_HOST", fromEnv}},
         given},
        {"the default", {"devices"}, {}, "/run/kilnar/kilnard.sock"},
    };
    for (const auto& c : cases) {
        if (c.socket.starts_with("/run/") && fs::exists(c.socket))
            continue; // a kilnard serves on this machine
        const Outcome r = run(c.args, c.env);
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("no host answered at " + c.socket + ": there is no socket"),
                  std::string::npos)
            << c.name << "\n"
            << r.err;
    }
    // A socket left behind by a host that ended, and a path that is no socket at all.
    const std::string stale = (dir_ / "stale.sock").string();
    {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    std::ofstream(dir_ / "plain.sock") << "not a socket";
    const struct {
        std::string socket;
        std::string words;
    } left[] = {{stale, "the socket is there, but nothing listens"},
                {(dir_ / "plain.sock").string(), "it is no socket"}};
    for (const auto& c : left) {
        const Outcome r = run({"--host", c.socket, "devices", "--json"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        const auto json = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_EQ(json.value("ok", true), false) << r.out;
        EXPECT_NE(json.value("error", "").find(c.words), std::string::npos) << r.out;
    }
}

TEST_F(CliTest, CtrlCEndsAFollowAndTheEmbeddedHostShutsDownCleanly) {
    // Started directly because the test has to send a signal while the command is still running.
    ChildProcess follow(
        {kilnar_build::kCli, "--embedded", (dir_ / "host.toml").string(), "trace", "--follow"},
        dir_ / "follow.err");
    ASSERT_TRUE(follow.started());
    // Waits for output before the signal, so that it interrupts a follow under way and not a
    // process that is still starting.
    ASSERT_TRUE(follow.readLine().has_value()) << ReadFile(dir_ / "follow.err");
    follow.signal(SIGINT);
    EXPECT_EQ(follow.wait(), 0);
    // The host runs in the same process, so anything it had to say while shutting down would end
    // up in this file.
    EXPECT_EQ(ReadFile(dir_ / "follow.err"), "") << "no verifier finding, no error";
}

TEST_F(CliTest, EmbeddedHostsLetTheirOwnUserAdminister) {
    const Outcome info = embedded({"disc", "rec0", "info", "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.out << info.err;
    const auto state = nlohmann::json::parse(info.out);
    // The medium is the one from the configuration, and no command has written to the disc yet.
    EXPECT_EQ(state.at("medium"), "dvd+r");
    EXPECT_EQ(state.at("state"), "blank");

    const Outcome notARecorder = embedded({"disc", "cache", "info"});
    // The device exists, so this is a refusal by status and exit code 1, not a usage mistake.
    EXPECT_EQ(notARecorder.exitCode, 1);
    EXPECT_NE(notARecorder.err.find("STATUS_INVALID_DEVICE_REQUEST"), std::string::npos)
        << notARecorder.err;
}

struct RecordingCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* printed; // on stdout when it succeeds, on stderr when it fails
};

// Each runs on a host of its own: no records, no pool, no job before it.
TEST_F(CliTest, RecordingRequestsExitZeroExactlyOnSuccess) {
    // Pool sizes are held between 16 and 96: 3 becomes 16 and 500 becomes 96, both with success. A
    // wrong form, such as two letters or an address of 65536, ends with 2; a well-formed value
    // that is turned down, such as the digit 4 as a drive letter, ends with 1 and a status name.
    const RecordingCase cases[] = {
        {"the smallest pool", {"cache", "rec0", "alloc", "16"}, 0, ": 16 cache buffers held"},
        {"the largest pool", {"cache", "rec0", "alloc", "96"}, 0, ": 96 cache buffers held"},
        {"over the limit is held at it",
         {"cache", "rec0", "alloc", "500"},
         0,
         ": 96 cache buffers held (500 asked for"},
        {"under the limit is raised to it", {"cache", "rec0", "alloc", "3"}, 0, ": 16 cache"},
        {"a cache drive has no pool",
         {"cache", "cache", "alloc", "16"},
         1,
         "(STATUS_INVALID_PARAMETER)"},
        {"free", {"cache", "rec0", "free"}, 0, "cache buffers freed"},
        {"no such device", {"cache", "7", "free"}, 1, "cannot open 7"},
        {"alloc without a count", {"cache", "rec0", "alloc"}, 2, "needs the number"},
        {"free with a count", {"cache", "rec0", "free", "16"}, 2, "takes no count"},
        {"neither alloc nor free", {"cache", "rec0", "grow", "16"}, 2, ""},
        {"abort with no job", {"abort", "rec0"}, 0, "abort requested; the job was RECSTAT_IDLE"},
        {"create", {"cachedrive", "create", "cache", "D", "1"}, 0, "drive D at address 1"},
        {"create with a digit",
         {"cachedrive", "create", "cache", "4", "1"},
         1,
         "(STATUS_INVALID_PARAMETER)"},
        {"create with two letters", {"cachedrive", "create", "cache", "DE", "1"}, 2, "one char"},
        {"create with an address too large",
         {"cachedrive", "create", "cache", "D", "65536"},
         2,
         ""},
        // With no record at all, every letter is served by none: binding succeeds, to nothing.
        {"bind before any record", {"cachedrive", "bind", "cache", "D"}, 0, "bound to"},
        {"bind to a digit",
         {"cachedrive", "bind", "cache", "4"},
         1,
         "(STATUS_OBJECT_NAME_NOT_FOUND)"},
        {"lock with nothing bound", {"cachedrive", "lock", "cache"}, 1, "(STATUS_UNSUCCESSFUL)"},
        {"unlock with nothing bound",
         {"cachedrive", "unlock", "cache"},
         1,
         "(STATUS_UNSUCCESSFUL)"},
        {"cachedrive alone", {"cachedrive"}, 2, ""},
    };
    for (const auto& c : cases) {
        const Outcome r = embedded(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.out << r.err;
        // Success is reported on stdout and failure on stderr, so the exit code the case expects
        // decides where its text is looked for.
        const std::string& shown = c.exitCode == 0 ? r.out : r.err;
        EXPECT_NE(shown.find(c.printed), std::string::npos) << c.name << "\n" << r.out << r.err;
    }
}

// Reads the record of an idle recorder in both output forms, then through --watch.
TEST_F(CliTest, StatusShowsEveryFieldOfTheRecordByName) {
    const Outcome r = embedded({"status", "rec0", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto json = nlohmann::json::parse(r.out);
    // Checks presence before the values below, so a renamed field is reported by name for all the
    // keys at once.
    for (const char* key : {"bAbortRequest", "bReaderActive", "blocksWritten", "queueLevel",
                            "queueCapacity", "recordingStatus", "recordingStatusCode", "srbStatus",
                            "srbStatusName", "scsiStatus", "senseData", "sense", "failedCdb"})
        EXPECT_TRUE(json.contains(key)) << key << " missing from " << r.out;
    EXPECT_EQ(json.at("recordingStatus"), "RECSTAT_IDLE");
    EXPECT_EQ(json.at("recordingStatusCode"), 0);
    EXPECT_EQ(json.at("bAbortRequest"), false);
    // The sense bytes and the CDB are printed at full length even when no command has failed, at
    // two hex digits a byte.
    EXPECT_EQ(json.at("senseData").get<std::string>().size(), 36u) << "18 bytes";
    EXPECT_EQ(json.at("failedCdb").get<std::string>().size(), 20u) << "10 bytes";
    // The raw bytes are there regardless, but the decoded sense is null, which tells "nothing
    // failed" from a sense of zeros.
    EXPECT_TRUE(json.at("sense").is_null()) << "no command failed";

    const Outcome people = embedded({"status", "rec0"});
    ASSERT_EQ(people.exitCode, 0) << people.err;
    // Most of these texts end in a line break, and so does the last, which pins the whole value:
    // "0\n" would not match a count of 10.
    for (const char* line : {"bAbortRequest   no\n", "blocksWritten   0\n",
                             "recordingStatus RECSTAT_IDLE (0)\n", "senseData       none\n"})
        EXPECT_NE(people.out.find(line), std::string::npos) << line << "\n" << people.out;

    // Watching a device that runs no job shows the record once and ends.
    const Outcome watched = embedded({"status", "rec0", "--watch", "--json"});
    ASSERT_EQ(watched.exitCode, 0) << watched.err;
    // Parsing the whole output as one document also proves that a single record was printed, since
    // a second one after it would make parse throw.
    EXPECT_EQ(nlohmann::json::parse(watched.out).at("recordingStatus"), "RECSTAT_IDLE");

    EXPECT_EQ(embedded({"status", "7"}).exitCode, 1);
}

} // namespace
} // namespace kilnar_test
