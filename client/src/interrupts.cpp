#include "interrupts.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace kilnar_cli {
namespace {

sigset_t Caught() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Ends the process as the signal's default action would.
[[noreturn]] void DieBy(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    // This thread has the signal blocked, so without this raise() would only leave it pending.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);
}

} // namespace

Interrupts::Interrupts() {
    const sigset_t set = Caught();
    // Blocking comes before the thread starts so that it inherits the mask. Threads already
    // running keep their own.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { wait(); });
}

Interrupts::~Interrupts() {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
    thread_.join();
    close(signalFd_);
    close(wakeFd_);
}

std::stop_token Interrupts::catchInterrupts() {
    catching_ = true;
    return stop_.get_token();
}

void Interrupts::wait() {
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0)
            return;
        signalfd_siginfo info{};
        if (read(signalFd_, &info, sizeof(info)) != ssize_t(sizeof(info)))
            continue;
        if (!catching_ || stop_.stop_requested())
            DieBy(int(info.ssi_signo));
        caught_ = int(info.ssi_signo);
        stop_.request_stop();
    }
}

} // namespace kilnar_cli
