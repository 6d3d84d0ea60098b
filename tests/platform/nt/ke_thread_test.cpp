// System threads: they run, are waitable through their objects, end by returning or by
// PsTerminateSystemThread, and their creation can be made to fail.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "nt/ex.h"
#include "nt/io.h"
#include "nt/ke.h"
#include "real_time_probe.h"
#include "system_fixture.h"

namespace {

using kilnar_test::SystemFixture;

class KeThreadTest : public SystemFixture {
protected:
    // Creates a thread, takes a reference to its object and closes the handle.
    PKTHREAD Start(PKSTART_ROUTINE routine, PVOID context) {
        HANDLE handle = nullptr;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       routine, context),
                  STATUS_SUCCESS);
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object,
                                            nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        return static_cast<PKTHREAD>(object);
    }
    // Waits for the thread to end and releases the reference Start took.
    void Finish(PKTHREAD thread) {
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(thread);
    }
};

struct Gate {
    KEVENT go{};
    std::atomic<int> ran{0};
    std::atomic<PKTHREAD> self{nullptr};
};

void RunAfterGate(PVOID context) {
    auto* gate = static_cast<Gate*>(context);
    KeWaitForSingleObject(&gate->go, Executive, KernelMode, FALSE, nullptr);
    gate->self = KeGetCurrentThread();
    gate->ran.fetch_add(1);
}

TEST_F(KeThreadTest, ThreadObjectIsSignalledWhenTheRoutineReturns) {
    Gate gate;
    PKTHREAD thread = Start(RunAfterGate, &gate);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeSetEvent(&gate.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(gate.ran.load(), 1);
    EXPECT_EQ(gate.self.load(), thread); // KeGetCurrentThread inside is the same object
    ObDereferenceObject(thread);
}

void TerminateEarly(PVOID context) {
    auto* ran = static_cast<std::atomic<int>*>(context);
    try {
        PsTerminateSystemThread(STATUS_SUCCESS);
    } catch (...) {
        // A driver's catch-all handler asks for the code; termination must pass through.
        static_cast<void>(GetExceptionCode());
        ran->fetch_add(100);
    }
    ran->fetch_add(1);
}

TEST_F(KeThreadTest, PsTerminateSystemThreadEndsTheThreadThroughCatchAllHandlers) {
    std::atomic<int> ran{0};
    Finish(Start(TerminateEarly, &ran));
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(KeThreadTest, CreationFailsWhenTheFaultPlanSaysSo) {
    sys().addFault(nt::FaultRule{nt::kThreadTag, 1, 1});
    Gate gate;
    KeSetEvent(&gate.go, IO_NO_INCREMENT, FALSE);
    HANDLE first = nullptr, second = nullptr, third = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&first, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   RunAfterGate, &gate),
              STATUS_SUCCESS);
    EXPECT_EQ(PsCreateSystemThread(&second, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   RunAfterGate, &gate),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PsCreateSystemThread(&third, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   RunAfterGate, &gate),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(third), STATUS_SUCCESS);
    EXPECT_TRUE(sys().joinSystemThreads(std::chrono::seconds(10)));
    EXPECT_EQ(gate.ran.load(), 2);
}

TEST_F(KeThreadTest, PriorityIsKept) {
    Gate gate;
    PKTHREAD thread = Start(RunAfterGate, &gate);
    KPRIORITY old = KeSetPriorityThread(thread, LOW_REALTIME_PRIORITY);
    EXPECT_EQ(KeQueryPriorityThread(thread), LOW_REALTIME_PRIORITY);
    EXPECT_EQ(KeSetPriorityThread(thread, old), LOW_REALTIME_PRIORITY);
    KeSetEvent(&gate.go, IO_NO_INCREMENT, FALSE);
    Finish(thread);
}

struct HostScheduling {
    int policy = -1;
    int realTimePriority = -1;
    int nice = 0;
};

struct PriorityProbe {
    KPRIORITY priority = 0;
    HostScheduling before;
    HostScheduling at;    // after setting `priority`
    HostScheduling after; // after going back to the default, 8
};

HostScheduling OwnScheduling() {
    HostScheduling s;
    sched_param param{};
    (void)pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.realTimePriority = param.sched_priority;
    s.nice = getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
    return s;
}

void SetOwnPriority(PVOID context) {
    auto* probe = static_cast<PriorityProbe*>(context);
    probe->before = OwnScheduling();
    (void)KeSetPriorityThread(KeGetCurrentThread(), probe->priority);
    probe->at = OwnScheduling();
    (void)KeSetPriorityThread(KeGetCurrentThread(), 8);
    probe->after = OwnScheduling();
}

struct PriorityCase {
    KPRIORITY priority;
    int realTimePriority; // in the real-time class where permitted; 0: not real-time
    int nice;             // where raising is allowed
};

// A thread that sets its own priority runs at it on the host as far as the host allows: with
// the system's real-time priorities on, the real-time range in the round-robin real-time class
// where the process may use it; the rest (and the real-time range otherwise) at a nice value,
// lowered freely and raised only with the right to. Going back to the default priority leaves
// the real-time class.
TEST_F(KeThreadTest, OwnPriorityReachesTheHostWhereAllowed) {
    const bool permitted = kilnar_test::RealTimePermitted();
    const bool raise = ::geteuid() == 0;
    const PriorityCase cases[] = {
        {HIGH_PRIORITY, 16, -20},
        {LOW_REALTIME_PRIORITY, 1, -6},
        {12, 0, -3},
        {4, 0, 9},
    };
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "real-time priorities on" : "real-time priorities off");
        ASSERT_TRUE(system_->joinSystemThreads(std::chrono::seconds(10)));
        system_.reset();
        nt::SystemOptions options;
        options.timeScale = kilnar_test::kTestTimeScale;
        options.realTimePriorities = asked;
        system_ = std::make_unique<nt::System>(options);
        for (const PriorityCase& c : cases) {
            SCOPED_TRACE(c.priority);
            PriorityProbe probe;
            probe.priority = c.priority;
            PKTHREAD thread = Start(SetOwnPriority, &probe);
            Finish(thread);
            if (c.realTimePriority != 0 && permitted && asked) {
                EXPECT_EQ(probe.at.policy, SCHED_RR);
                EXPECT_EQ(probe.at.realTimePriority, c.realTimePriority);
            } else {
                EXPECT_EQ(probe.at.policy, SCHED_OTHER);
                const bool allowed = c.nice >= probe.before.nice || raise;
                EXPECT_EQ(probe.at.nice, allowed ? c.nice : probe.before.nice);
            }
            EXPECT_EQ(probe.after.policy, SCHED_OTHER);
            if (raise) {
                EXPECT_EQ(probe.after.nice, 0);
            }
        }
    }
}

TEST_F(KeThreadTest, UnknownHandlesAreRefused) {
    HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t(0x7FFC));
    PVOID object = nullptr;
    EXPECT_EQ(ZwClose(bogus), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ObReferenceObjectByHandle(bogus, 0, nullptr, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    // A handle is gone once closed.
    Gate gate;
    KeSetEvent(&gate.go, IO_NO_INCREMENT, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   RunAfterGate, &gate),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(sys().joinSystemThreads(std::chrono::seconds(10))); // before the gate goes
}

TEST_F(KeThreadTest, OtherThreadsHaveAnObjectOfTheirOwn) {
    PKTHREAD mine = KeGetCurrentThread();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(KeGetCurrentThread(), mine);
    EXPECT_EQ(*reinterpret_cast<LONG*>(mine), DISPATCHER_TYPE_THREAD);
    PKTHREAD other = nullptr;
    std::thread([&] { other = KeGetCurrentThread(); }).join();
    EXPECT_NE(other, mine);
}

// What the verifier's end-of-test check finds about threads.
TEST_F(KeThreadTest, CheckCleanReportsRunningThreadsAndOpenHandles) {
    Gate gate;
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   RunAfterGate, &gate),
              STATUS_SUCCESS);
    auto problems = sys().checkClean();
    auto mentions = [&](const std::string& what) {
        for (const auto& p : problems)
            if (p.find(what) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(mentions("system thread still running"));
    EXPECT_TRUE(mentions("thread handle not closed"));
    EXPECT_FALSE(sys().joinSystemThreads(std::chrono::milliseconds(1)));
    KeSetEvent(&gate.go, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(sys().joinSystemThreads(std::chrono::seconds(10)));
    problems = sys().checkClean();
    EXPECT_FALSE(mentions("system thread still running"));
    EXPECT_TRUE(mentions("thread handle not closed"));
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_TRUE(sys().checkClean().empty());
}

} // namespace
