// The request threads of the server: reused once idle, never a wait for a thread, a bounded
// number kept idle, and nothing of a task kept by an idle thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "worker_pool.h"

namespace kilnar_test {
namespace {

using kilnar_host::detail::WorkerPool;
using namespace std::chrono_literals;

// Polls `done` until it holds; false after a generous while (a hang, not a slow machine).
template <typename Predicate>
bool Eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WorkerPoolTest, AThreadThatFinishedATaskRunsTheNext) {
    WorkerPool pool(4);
    std::set<std::thread::id> ran;
    for (int i = 0; i < 5; ++i) {
        std::promise<std::thread::id> where;
        pool.run([&where] { where.set_value(std::this_thread::get_id()); });
        ran.insert(where.get_future().get());
        ASSERT_TRUE(Eventually([&] { return pool.idle() == 1; }));
    }
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPoolTest, ATaskNeverWaitsForAThreadThatIsBusy) {
    WorkerPool pool(4);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> secondRan;
    pool.run([released] { released.wait(); });
    pool.run([&secondRan] { secondRan.set_value(); });
    // The second task ends while the first still waits.
    secondRan.get_future().get();
    EXPECT_EQ(pool.threads(), 2u);
    release.set_value();
    EXPECT_TRUE(Eventually([&] { return pool.idle() == 2; }));
}

TEST(WorkerPoolTest, OnlyTheIdleCapStaysOnceABusyMomentIsOver) {
    WorkerPool pool(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 6; ++i)
        pool.run([&started, released] {
            ++started;
            released.wait();
        });
    ASSERT_TRUE(Eventually([&] { return started == 6; }));
    EXPECT_EQ(pool.threads(), 6u);
    release.set_value();
    ASSERT_TRUE(Eventually([&] { return pool.threads() == 2 && pool.idle() == 2; }));
    // The threads that ended are joined by the next run, which an idle thread takes.
    std::promise<void> ran;
    pool.run([&ran] { ran.set_value(); });
    ran.get_future().get();
    EXPECT_TRUE(Eventually([&] { return pool.idle() == 2; }));
    EXPECT_EQ(pool.threads(), 2u);
}

TEST(WorkerPoolTest, AnIdleThreadHoldsNothingOfItsLastTask) {
    WorkerPool pool(4);
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    pool.run([held = std::move(held)] {});
    EXPECT_TRUE(Eventually([&] { return pool.idle() == 1; }));
    EXPECT_TRUE(watch.expired());

    // A task an idle thread takes from the queue too.
    held = std::make_shared<int>(2);
    const std::weak_ptr<int> second = held;
    pool.run([held = std::move(held)] {});
    EXPECT_TRUE(Eventually([&] { return pool.idle() == 1 && second.expired(); }));
}

TEST(WorkerPoolTest, StopRunsWhatWasHandedInAndRefusesWhatComesAfter) {
    WorkerPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i)
        pool.run([&finished, released] {
            released.wait();
            ++finished;
        });
    std::thread stopper([&pool] { pool.stop(); });
    release.set_value();
    stopper.join();
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_THROW(pool.run([] {}), std::system_error);
}

} // namespace
} // namespace kilnar_test
