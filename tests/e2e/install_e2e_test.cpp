// InstKilnar against a running kilnard that binds by the registry: the installer registers the
// service and asks the host to update the present recorder, which then runs under the driver;
// installed with no recorder present, the INF waits in the store and binds the recorder
// plugged later. Both survive a restart of the host.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_locations.h"
#include "child_process.h"
#include "kilnar/client.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecorder =
    "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n";

class InstallE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-install-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        root_ = dir_ / "root";
        socket_ = (dir_ / "kilnard.sock").string();
    }
    void TearDown() override {
        stopHost();
        fs::remove_all(dir_);
    }

    // A host on the root that binds as told (by the registry unless said), with these
    // [[device]] tables.
    void startHost(const std::string& devices, const std::string& binding = "registry") {
        fs::create_directories(images());
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << root_.string() << "\"\nsocket = \"" << socket_
            << "\"\ntime_scale = 0.001\nbinding = \"" << binding << "\"\n"
            << "[[volume]]\nletter = \"S\"\npath = \"" << images().string() << "\"\n"
            << devices;
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    }
    void stopHost() {
        if (!daemon_)
            return;
        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
        daemon_.reset();
    }
    Outcome install() { return install(root_); }
    Outcome install(const fs::path& root) {
        return RunToEnd(
            {kilnar_build::kInstaller, "--console", "--root", root.string(), "--host", socket_},
            dir_, {{"KILNAR_HOST", std::nullopt}});
    }
    std::vector<std::string> storedInfs() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "inf"))
            if (entry.path().extension() == ".inf")
                names.push_back(entry.path().filename().string());
        return names;
    }
    // The object name of the one device, "" when it has no driver.
    std::string deviceName(kilnar::Client& client) {
        const auto devices = client.devices();
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? "(none)" : devices[0].name;
    }
    // Opens the recorder and reads its parameters.
    void expectRecorderAnswers(kilnar::Client& client) {
        kilnar::Device recorder;
        ASSERT_EQ(client.open("\\Device\\VeVaveru0", recorder), 0u);
        RECORDER_PARAMETERS parameters{};
        EXPECT_TRUE(kilnar::Succeeded(recorder.queryParameters(parameters)));
        EXPECT_GT(parameters.MaximumTransferLength, 0u);
        EXPECT_EQ(recorder.close(), 0u);
    }

    fs::path images() const { return dir_ / "images"; }
    // Records a small image with kilnar record and reads it back with kilnar verify.
    void expectRecorderRecords() {
        fs::create_directories(images());
        std::vector<char> image(64 * 2048);
        for (size_t i = 0; i < image.size(); i++)
            image[i] = char(i * 13 + i / 2048);
        const fs::path iso = images() / "installed.iso";
        std::ofstream(iso, std::ios::binary).write(image.data(), std::streamsize(image.size()));
        for (const char* command : {"record", "verify"}) {
            const Outcome outcome = RunToEnd(
                {kilnar_build::kCli, "--host", socket_, command, "VeVaveru0", iso.string()}, dir_);
            EXPECT_EQ(outcome.exitCode, 0) << command << ": " << outcome.out << outcome.err;
        }
    }

    fs::path dir_, root_;
    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(InstallE2eTest, InstallingUpdatesThePresentRecorderThroughTheHost) {
    startHost(kRecorder);
    auto client = kilnar::Client::connect(socket_);
    EXPECT_EQ(deviceName(*client), "") << "nothing is installed yet";
    EXPECT_EQ(client->devices()[0].kind, "unbound");

    const Outcome outcome = install();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Kilnar Driver Installation...\n\n"
                           "Update for 'SCSI\\CdRomKILNAR__EMULATED_RECORDE' succeeded\n"
                           "The Kilnar.sys driver has been successfully installed.\n");
    EXPECT_EQ(deviceName(*client), "\\Device\\VeVaveru0");
    EXPECT_EQ(client->devices()[0].kind, "recorder");
    expectRecorderAnswers(*client);
    expectRecorderRecords();
    EXPECT_EQ(storedInfs(), std::vector<std::string>{"oem0.inf"}) << "the update stored it";
    // The driver's start is in the event log with its text from the image's message table.
    bool described = false;
    for (const auto& event : client->events())
        described = described || (event.source == "Kilnar" && !event.text.empty());
    EXPECT_TRUE(described);

    // After a restart the service starts with the system and the record binds the recorder.
    client.reset();
    stopHost();
    startHost(kRecorder);
    client = kilnar::Client::connect(socket_);
    EXPECT_EQ(deviceName(*client), "\\Device\\VeVaveru0");
    expectRecorderAnswers(*client);
}

TEST_F(InstallE2eTest, ARecorderPluggedAfterTheInstallIsBoundFromTheStore) {
    startHost("");
    const Outcome outcome = install();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Kilnar Driver Installation...\n\nNo compatible devices were found.\n");
    EXPECT_EQ(storedInfs(), std::vector<std::string>{"oem0.inf"})
        << "the installer's copy, and no leftover of the updates that found no device";

    auto client = kilnar::Client::connect(socket_);
    std::string message;
    EXPECT_EQ(client->plug(kRecorder, message), 0u) << message;
    EXPECT_EQ(message, "plugged rec0 as \\Device\\VeVaveru0");
    expectRecorderAnswers(*client);
    expectRecorderRecords();
}

// A host that cannot take the update says why, and the installer's log line carries it beside
// the code; the console run then ends with a non-zero status.
TEST_F(InstallE2eTest, ARefusedUpdateLogsTheHostsReason) {
    struct Case {
        const char* name;
        const char* binding;
        bool otherRoot;
        std::string reason;
    };
    const Case cases[] = {
        {"a host that binds by image", "image", false,
         "(this host binds every device to its configured image)"},
        {"another root than the host's", "registry", true, " is not beneath the system root)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startHost(kRecorder, c.binding);
        const Outcome outcome = install(c.otherRoot ? dir_ / "other-root" : root_);
        stopHost();
        EXPECT_EQ(outcome.exitCode, 1) << outcome.out << outcome.err;
        size_t failed = 0;
        std::istringstream lines(outcome.out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" failed - GetLastError = 0x") != std::string::npos) {
                ++failed;
                EXPECT_EQ(line.size() >= c.reason.size() &&
                              line.compare(line.size() - c.reason.size(), std::string::npos,
                                           c.reason) == 0,
                          true)
                    << line;
            }
        EXPECT_GT(failed, 0u) << outcome.out;
        fs::remove_all(root_);
        fs::remove_all(dir_ / "other-root");
    }
}

TEST_F(InstallE2eTest, AnUpdateOfAnAbsentModelSaysNoSuchDevice) {
    startHost(kRecorder);
    (void)install(); // the service and the store in place
    auto client = kilnar::Client::connect(socket_);
    uint32_t updated = 7;
    std::string message;
    EXPECT_EQ(
        client->updateDriver("SCSI\\DiskDARID___DESKTOP_________", "oem0.inf", updated, message),
        0xC000000Eu) // STATUS_NO_SUCH_DEVICE
        << message;
    EXPECT_EQ(updated, 0u);
    EXPECT_EQ(
        client->updateDriver("SCSI\\CdRomKILNAR__EMULATED_RECORDE", "oem0.inf", updated, message),
        0u)
        << message;
    EXPECT_EQ(updated, 1u);
    EXPECT_EQ(message, "1 of 1 device with SCSI\\CdRomKILNAR__EMULATED_RECORDE bound to Kilnar");
}

} // namespace
} // namespace kilnar_test
