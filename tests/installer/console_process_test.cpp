// InstKilnar --console run as a process on a fresh system root, as an administrator runs it
// on a machine without a display: what it prints, what it leaves, a second run, and the exit
// status a script reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "build_locations.h"
#include "private_tree.h"
#include "registry/registry.h"
#include "registry/services.h"
#include "registry/system_root.h"
#include "vanishing_host.h"
#include "win32_environment_fixture.h"

// Spawns the installer binary and judges it from outside, by its exit status, its captured output
// and what it leaves under the root. The tests go through run(), which builds the argument list
// and a copy of environ, sends stdout and stderr to files in dir_, waits for the child and returns
// an Outcome. The root is left for the installer to make, so a test that expects no installation
// can simply check that root_ does not exist.
extern char** environ;

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    // Stays -1 when the spawn fails or a signal ends the child; a normal exit gives 0 to 255, so
    // the two cannot be confused.
    int exitCode = -1;
    std::string out;
    std::string err;
};

class ConsoleProcessTest : public Win32EnvironmentFixture {
protected:
    // Runs the installer the build placed beside Kilnar.sys and Kilnar.inf, or another copy.
    Outcome run(std::vector<std::string> args, bool withDisplay = true,
                const std::string& program = kilnar_build::kInstaller) {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** variable = environ; *variable != nullptr; ++variable)
            if ((withDisplay || std::strncmp(*variable, "DISPLAY=", 8) != 0) &&
                std::strncmp(*variable, "KILNAR_HOST=", 12) != 0)
                envp.push_back(*variable);
        // No host unless a case names one: never the machine's own (another test may run a
        // kilnard on the default socket meanwhile).
        std::string noHost = "KILNAR_HOST=" + (dir_ / "no-host.sock").string();
        envp.push_back(noHost.data());
        envp.push_back(nullptr);
        const auto out = dir_ / "stdout", err = dir_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        Outcome outcome;
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        outcome.out = ReadFile(out);
        outcome.err = ReadFile(err);
        return outcome;
    }

    fs::path installerDir() const { return fs::path(kilnar_build::kInstaller).parent_path(); }

    // A copy of the installer in the program folder, beside the driver and this INF.
    std::string installerWithInf(const std::string& inf) {
        // copy_file throws if the target exists, so call this once per test; a test that needs
        // another INF overwrites Kilnar.inf alone.
        fs::copy_file(kilnar_build::kInstaller, programDir_ / "InstKilnar");
        WriteFile(programDir_ / "Kilnar.sys", ReadFile(installerDir() / "Kilnar.sys"));
        WriteFile(programDir_ / "Kilnar.inf", inf);
        return (programDir_ / "InstKilnar").string();
    }
};

TEST_F(ConsoleProcessTest, InstallsOnAFreshRootWithNoSystemRunning) {
    // As root: on a root kilnard's user owns, as the package makes it.
    constexpr uid_t kOwner = 65534;
    const bool asRoot = geteuid() == 0;
    fs::create_directories(root_);
    if (asRoot) {
        ASSERT_EQ(::chown(root_.c_str(), kOwner, kOwner), 0);
    }
    // Installed for the system's next start, and said that no device could be updated now:
    // no host answered, which fails the run.
    const std::string noHost = "No host answered at " + (dir_ / "no-host.sock").string() +
                               ": no device could be updated. Start kilnard, then run InstKilnar "
                               "again.\n";
    const auto first = run({"--console", "--root", root_.string()});
    EXPECT_EQ(first.exitCode, 1) << first.err;
    EXPECT_EQ(first.out,
              "Kilnar Driver Installation...\n\nNo compatible devices were found.\n" + noHost);
    EXPECT_EQ(ReadFile(root_ / "System32" / "drivers" / "Kilnar.sys"),
              ReadFile(installerDir() / "Kilnar.sys"));
    EXPECT_EQ(ReadFile(root_ / "inf" / "oem0.inf"), ReadFile(installerDir() / "Kilnar.inf"));
    // Everything it wrote is the root owner's alone: the registry, the driver, the INF store.
    EXPECT_EQ(NotPrivate(root_, asRoot ? kOwner : geteuid(), asRoot ? kOwner : getegid()), "");

    std::unique_ptr<registry::Registry> reg;
    ASSERT_EQ(registry::Registry::open(registry::RegistryFileOf(root_), reg), registry::Error::Ok);
    std::vector<registry::ServiceEntry> services;
    ASSERT_EQ(registry::ReadServices(*reg, services), registry::Error::Ok);
    ASSERT_EQ(services.size(), 2u) << "EventLog and Kilnar";
    EXPECT_EQ(services[1].name, "Kilnar");
    EXPECT_EQ(services[1].displayName, "CD-R/DVD-R Recorder Driver");
    reg.reset();

    const auto second = run({"--console", "--root", root_.string()});
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_EQ(second.out, "Kilnar Driver Installation...\n\nNo compatible devices were found.\n"
                          "SetupCopyOEMInf failed - GetLastError = 0x50\n"
                          "The INF is in the system's INF store already, from an earlier "
                          "installation.\n" +
                              noHost);
}

TEST_F(ConsoleProcessTest, AFailedUpdateOrNothingInstalledEndsWithANonZeroStatus) {
    const std::string models = "%A% = Kilnar_install, SCSI\\CdRomA\r\n";
    struct Case {
        const char* name;
        std::string inf;
        bool hostGoesAway;
        std::string root;
        std::string lastLine;
    };
    // The roots are relative to dir_. The long one adds 200 + 1 + 100 = 301 characters, split over
    // two folders because a single file name may not exceed 255 bytes. The expected texts are only
    // the beginnings of lines, as the rest can vary.
    const Case cases[] = {
        {"no IDs in the INF", "[Version]\r\n", false, "root",
         "No devices IDs were found in the INF file."},
        {"an update that failed", models, true, "root",
         "Update for 'SCSI\\CdRomA' failed - GetLastError = 0x1F (the host went away: "},
        {"a root too long", models, false, std::string(200, 'r') + "/" + std::string(100, 'r'),
         "The system root is too long: "},
    };
    const std::string program = installerWithInf("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both possible roots go, so that no case finds a store or registry left by the one
        // before.
        fs::remove_all(dir_ / "root");
        fs::remove_all(dir_ / std::string(200, 'r'));
        WriteFile(programDir_ / "Kilnar.inf", c.inf);
        const fs::path socket = dir_ / "host.sock";
        // A socket file left from an earlier case would stand in the way of a new host, and the
        // cases without a host need nothing at this path.
        fs::remove(socket);
        std::optional<VanishingHost> host;
        if (c.hostGoesAway)
            host.emplace(socket);
        const auto outcome =
            run({"--console", "--root", (dir_ / c.root).string(), "--host", socket.string()}, true,
                program);
        host.reset();
        EXPECT_EQ(outcome.exitCode, 1) << outcome.out << outcome.err;
        // The leading newline ties the match to the start of a line, and so rules out the very
        // first line of the output.
        EXPECT_NE(outcome.out.find("\n" + c.lastLine), std::string::npos) << outcome.out;
    }
}

TEST_F(ConsoleProcessTest, WithoutADisplayTheDialogAsksForTheConsole) {
    const auto outcome = run({"--root", root_.string()}, false);
    // 2 sets a missing display apart from the 1 that a failed installation gives.
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_NE(outcome.err.find("--console"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(root_)) << "nothing is installed";
}

TEST_F(ConsoleProcessTest, ARootThatCannotBeMadeIsReported) {
    // A regular file in the place of a parent folder makes creation fail for any user, root
    // included, which removed permissions would not.
    WriteFile(dir_ / "file", "not a folder");
    const auto outcome = run({"--console", "--root", (dir_ / "file" / "root").string()});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find("cannot use the system root"), std::string::npos) << outcome.err;
    // Even the heading is absent, so the root is refused before the sequence prints anything.
    EXPECT_EQ(outcome.out, "");
}

} // namespace
} // namespace kilnar_test
