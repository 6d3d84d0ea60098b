// The watch over requests that run on their readers' threads: a short request keeps its
// thread reading, a long one gets a new reader started in its place, once, also after the
// watch has slept through a quiet while.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "slow_request_watch.h"
#include "worker_pool.h"

namespace kilnar_test {
namespace {

using kilnar_host::detail::SlowRequestWatch;
using kilnar_host::detail::WorkerPool;
using namespace std::chrono_literals;

// A request that runs until the watch has started a reader in its place, and then for many
// more of the watch's looks.
bool RunUntilTakenOver(SlowRequestWatch& watch, std::atomic<int>& readersStarted) {
    std::promise<void> started;
    const auto ticket = watch.begin([&] {
        ++readersStarted;
        started.set_value();
    });
    if (started.get_future().wait_for(20s) != std::future_status::ready)
        ADD_FAILURE() << "no reader was started in place of a long request";
    std::this_thread::sleep_for(20ms);
    return watch.end(ticket);
}

TEST(SlowRequestWatchTest, AShortRequestKeepsItsThreadReading) {
    WorkerPool pool(2);
    SlowRequestWatch watch(pool, 1h);
    std::atomic<int> readersStarted{0};
    for (int i = 0; i < 100; ++i) {
        const auto ticket = watch.begin([&] { ++readersStarted; });
        EXPECT_TRUE(watch.end(ticket));
    }
    watch.stop();
    pool.stop();
    EXPECT_EQ(readersStarted, 0);
}

TEST(SlowRequestWatchTest, EachLongRequestGetsOneReaderInItsPlace) {
    WorkerPool pool(4);
    SlowRequestWatch watch(pool, 1ms);
    std::atomic<int> readersStarted{0};
    constexpr int kRequests = 4;
    std::vector<std::future<bool>> requests;
    for (int i = 0; i < kRequests; ++i)
        requests.push_back(std::async(std::launch::async,
                                      [&] { return RunUntilTakenOver(watch, readersStarted); }));
    for (auto& request : requests)
        EXPECT_FALSE(request.get()) << "a request whose reading was taken over reads on";
    EXPECT_EQ(readersStarted, kRequests) << "a request was taken over twice";
    watch.stop();
    pool.stop();
}

TEST(SlowRequestWatchTest, ALongRequestAfterAQuietWhileIsStillTakenOver) {
    WorkerPool pool(2);
    SlowRequestWatch watch(pool, 1ms);
    std::atomic<int> readersStarted{0};
    EXPECT_FALSE(RunUntilTakenOver(watch, readersStarted));
    // Long past the looks after which the watch sleeps until the next request.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(RunUntilTakenOver(watch, readersStarted));
    EXPECT_EQ(readersStarted, 2);
    watch.stop();
    pool.stop();
}

} // namespace
} // namespace kilnar_test
