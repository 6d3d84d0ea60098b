// A program run on a pseudo-terminal of its own, as a person at a terminal runs it: what it
// draws is read from the master side, keys (q, ^C) are written to it, and the terminal's
// settings can be looked at before and after.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kilnar_test {

class PtyChild {
public:
    explicit PtyChild(const std::vector<std::string>& argv) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 200;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            unsetenv("KILNAR_HOST");
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~PtyChild() {
        if (pid_ > 0 && !exitCode_) {
            kill(pid_, SIGKILL);
            (void)wait();
        }
        if (master_ >= 0)
            close(master_);
    }
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] const std::string& screen() const { return seen_; }

    // Reads what the program draws until `done` holds for all of it; false when it does not
    // within `patience` (a view redraws for ever) or the program has ended without it.
    bool readUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds patience = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!done(seen_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(left))
                return false;
        }
        return true;
    }

    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

    // The terminal's local modes (ICANON, ECHO, ...) as the program left them.
    [[nodiscard]] tcflag_t localModes() const {
        termios t{};
        tcgetattr(master_, &t);
        return t.c_lflag;
    }

    // Reads to the end of the output, then waits: the exit code, or 128 + the signal. A
    // program still drawing after two minutes is killed, so a test fails instead of hanging.
    int wait() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < until && readSome(std::chrono::seconds(60))) {
        }
        if (!exitCode_) {
            if (std::chrono::steady_clock::now() >= until)
                kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return *exitCode_;
    }

private:
    bool readSome(std::chrono::milliseconds patience) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, int(patience.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n <= 0)
            return false; // EIO once the program and its terminal are gone
        seen_.append(buffer, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string seen_;
    std::optional<int> exitCode_;
};

} // namespace kilnar_test
