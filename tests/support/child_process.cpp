/*
 * Spawns programs for tests in two ways: RunToEnd blocks until the child is over and reads its
 * output from files, while ChildProcess leaves it running and hands out its stdout through a pipe.
 * Both build their argument and environment arrays with the same helpers. A ChildProcess collects
 * the child's status through reap(), which keeps it in exitCode_; signal() and the destructor look
 * there before they send anything. StartKilnard and StopKilnard build on ChildProcess, whereas
 * Fork and ExitCode work on a bare pid.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kilnar_test {
namespace {

// Inherited entries that a change names are left out before the new values are appended, so a
// changed name never occurs twice: with PATH=/bin inherited and PATH changed to /x, only PATH=/x
// remains.
std::vector<std::string> Environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!changes.contains(text.substr(0, text.find('='))))
            env.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value)
            env.push_back(name + "=" + *value);
    return env;
}

// The pointers borrow the strings' own buffers, so the strings must stay alive and unchanged until
// the spawn call is over.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A child killed by SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Outcome RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 const EnvChanges& env) {
    std::vector<std::string> args = argv, envStrings = Environment(env);
    auto argp = Pointers(args), envp = Pointers(envStrings);
    const auto out = dir / "stdout", err = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome result;
    // posix_spawn does no PATH search, so argv[0] must be a path. When it fails, exitCode keeps
    // its initial -1.
    if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = ExitCodeOf(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& errFile, const EnvChanges& env) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program; the dup2 onto descriptor 1
    // makes a copy without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> args = argv, envStrings = Environment(env);
    auto argp = Pointers(args), envp = Pointers(envStrings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // A clean signal mask and dispositions, whatever the test runner's are.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec; without this reset a child might never react to
    // StopKilnard's SIGTERM.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, readLine() would never see the end of the output.
    close(fds[1]);
    out_ = fds[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exitCode_) {
        // SIGKILL cannot be caught or ignored, so the wait that follows ends, and it leaves no
        // zombie behind.
        kill(pid_, SIGKILL);
        (void)wait();
    }
    if (out_ >= 0)
        close(out_);
}

std::optional<std::string> ChildProcess::readLine() {
    // Not a measurement: output that never comes fails the test instead of hanging it.
    constexpr int kPatienceMs = 60'000;
    for (;;) {
        // One read may bring several lines; what follows the first stays in pending_ for later
        // calls.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // The limit holds for each wait, not for the whole line. A closed pipe also wakes poll,
        // and read then returns 0.
        pollfd ready{out_, POLLIN, 0};
        if (poll(&ready, 1, kPatienceMs) != 1)
            return std::nullopt;
        char buffer[4096];
        const ssize_t length = read(out_, buffer, sizeof(buffer));
        if (length <= 0)
            return std::nullopt;
        pending_.append(buffer, size_t(length));
    }
}

void ChildProcess::signal(int number) {
    // Once the child is reaped, its pid may belong to another process.
    if (pid_ > 0 && !exitCode_)
        kill(pid_, number);
}

// waitpid hands out a child's status only once, so the first result is kept and later calls return
// at once.
void ChildProcess::reap(int options) {
    if (exitCode_ || pid_ <= 0)
        return;
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
    }
    if (ended == pid_)
        exitCode_ = ExitCodeOf(status);
}

bool ChildProcess::hasEnded() {
    reap(WNOHANG);
    return exitCode_.has_value();
}

int ChildProcess::wait() {
    reap(0);
    return exitCode_.value_or(-1);
}

std::unique_ptr<ChildProcess> StartKilnard(const std::string& program,
                                           const std::filesystem::path& config,
                                           const std::filesystem::path& errFile) {
    auto daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{program, "--config", config.string()}, errFile);
    if (!daemon->started())
        return nullptr;
    std::optional<std::string> line;
    while ((line = daemon->readLine()) && !line->starts_with("kilnard: serving")) {
    }
    // Returning nullptr destroys daemon, which kills a child that is still running but fell
    // silent.
    return line ? std::move(daemon) : nullptr;
}

int StopKilnard(std::unique_ptr<ChildProcess>& daemon) {
    if (!daemon)
        return 0;
    daemon->signal(SIGTERM);
    const int code = daemon->wait();
    daemon.reset();
    return code;
}

pid_t Fork(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 3;
        try {
            code = body();
        } catch (const std::exception& error) {
            fprintf(stderr, "client: %s\n", error.what());
        }
        // _exit skips the exit handlers and unflushed stdio buffers inherited from the test
        // process, which would otherwise take effect twice.
        _exit(code);
    }
    return pid;
}

int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace kilnar_test
