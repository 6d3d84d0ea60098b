// Programs run as child processes, as a person or a script runs them: the kilnar CLI to its
// end, and long-running ones (kilnard, a follow) whose output is read line by line as it comes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kilnar_test {

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Environment variables to set (a value) or remove (nullopt) for the child.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `argv` to its end; its output goes to files in `dir`, so nothing can block.
[[nodiscard]] Outcome RunToEnd(const std::vector<std::string>& argv,
                               const std::filesystem::path& dir, const EnvChanges& env = {});

class ChildProcess {
public:
    // Starts `argv` with its stdout on a pipe and its stderr in `errFile`.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& errFile,
                 const EnvChanges& env = {});
    // Kills a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // The next line of its stdout, without the line end; nullopt at its end, or when nothing
    // comes for so long that the test would otherwise hang.
    [[nodiscard]] std::optional<std::string> readLine();
    void signal(int number);
    // Whether it has ended, without waiting.
    [[nodiscard]] bool hasEnded();
    // Waits for it to end: its exit code, or 128 + the signal that ended it.
    int wait();

private:
    void reap(int options);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::optional<int> exitCode_;
};

[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);

// Runs `body` in a forked child process; its result becomes the child's exit code (3 when it
// threw, with the reason on standard error).
[[nodiscard]] pid_t Fork(const std::function<int()>& body);
// Waits for a child: its exit code, or 128 + the signal that ended it; -1 when it is not ours.
[[nodiscard]] int ExitCode(pid_t pid);

// Starts the kilnard at `program` on `config` and waits until it says it serves; nullptr when
// it ended first (its standard error is then in `errFile`).
[[nodiscard]] std::unique_ptr<ChildProcess> StartKilnard(const std::string& program,
                                                         const std::filesystem::path& config,
                                                         const std::filesystem::path& errFile);

// Stops a kilnard StartKilnard started, as its unit does (SIGTERM), and lets go of it; its
// exit code (0: stopped cleanly, the verifier found nothing), or 0 when none runs.
[[nodiscard]] int StopKilnard(std::unique_ptr<ChildProcess>& daemon);

} // namespace kilnar_test
