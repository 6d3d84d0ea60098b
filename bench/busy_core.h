// Background load for a benchmark: a child process that keeps one core busy at the ordinary
// priority until the object goes (or the benchmark dies: the child is killed with it). It
// runs in a session of its own, so the host schedules it as another program's work, not as
// a thread of the benchmark's own group.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kilnar_bench {

class BusyCore {
public:
    BusyCore() {
        pid_ = ::fork();
        if (pid_ == 0) {
            (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
            (void)::setsid();
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
    }
    ~BusyCore() {
        if (pid_ <= 0)
            return;
        (void)::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, nullptr, 0);
    }
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;

    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

} // namespace kilnar_bench
