#include "runtime/join.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

namespace kelvane {
namespace {

// Many tasks on all workers increment a plain counter under the async mutex, with an await
// inside the critical section; a lost update or an overlap shows in the result.
TEST(Runtime, MutexSerialisesTasksAcrossAwaits)
{
    Runtime runtime(4);
    AsyncMutex mutex;
    int counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    auto worker = [&]() -> Task<void> {
        for (int i = 0; i < 50; ++i) {
            auto guard = co_await mutex.lock();
            int now = ++inside;
            max_inside = std::max(max_inside.load(), now);
            int seen = counter;
            co_await sleep_for(0ms);
            counter = seen + 1;
            --inside;
        }
    };
    runtime.block_on([&]() -> Task<void> {
        std::vector<JoinHandle<void>> tasks;
        for (int t = 0; t < 8; ++t)
            tasks.push_back(spawn(co_await boost::asio::this_coro::executor, worker()));
        for (auto& task : tasks)
            EXPECT_TRUE((co_await task.join()).has_value());
    }());
    EXPECT_EQ(counter, 400);
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_FALSE(mutex.is_locked());
}

TEST(Runtime, SemaphoreBoundsConcurrencyAndHandsPermitsOn)
{
    Runtime runtime(2);
    Semaphore semaphore(3);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    auto job = [&]() -> Task<void> {
        auto permit = co_await semaphore.acquire();
        int now = ++running;
        peak = std::max(peak.load(), now);
        co_await sleep_for(5ms);
        --running;
    };
    runtime.block_on([&]() -> Task<void> {
        std::vector<JoinHandle<void>> tasks;
        for (int t = 0; t < 12; ++t)
            tasks.push_back(spawn(co_await boost::asio::this_coro::executor, job()));
        for (auto& task : tasks)
            co_await task.join();
    }());
    EXPECT_EQ(peak.load(), 3);
    EXPECT_EQ(semaphore.available(), 3u);
}

// A writer waiting behind readers holds back readers that arrive after it (FIFO), and readers
// share the lock with each other. One worker: every task that can run has run once the test has
// let all queued work go ahead of it, so no timing decides the order.
TEST(Runtime, RwLockIsFairToWriters)
{
    Runtime runtime(1);
    RwLock lock;
    std::vector<std::string> order;
    std::mutex order_mutex;
    auto note = [&](std::string what) {
        std::lock_guard guard(order_mutex);
        order.push_back(std::move(what));
    };
    // Lambdas that make coroutines are named: a coroutine refers to its lambda's captures.
    auto write_task = [&]() -> Task<void> {
        auto guard = co_await lock.write();
        note("writer");
    };
    auto read_task = [&]() -> Task<void> {
        auto guard = co_await lock.read();
        note("late reader");
    };
    runtime.block_on([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto first = co_await lock.read();
        auto second = co_await lock.read(); // readers share
        auto let_others_run = [&]() -> Task<void> {
            for (int i = 0; i < 100; ++i)
                co_await boost::asio::post(ex, boost::asio::use_awaitable);
        };
        auto writer = spawn(ex, write_task());
        co_await let_others_run(); // the writer waits behind the readers
        auto late_reader = spawn(ex, read_task());
        co_await let_others_run(); // the late reader waits behind the writer
        EXPECT_TRUE(order.empty());
        first.reset();
        second.reset();
        co_await writer.join();
        co_await late_reader.join();
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

// The guard gives the lock back on an early return, on an exception, and when the frame of a
// suspended coroutine that holds it is destroyed without ever finishing.
TEST(Runtime, GuardsReleaseOnEveryPath)
{
    AsyncMutex mutex;
    Semaphore semaphore(1);
    KeyedLocks keyed;
    {
        Runtime runtime(1);
        auto early_return = [&](bool stop) -> Task<int> {
            auto guard = co_await mutex.lock();
            if (stop)
                co_return 1;
            co_return 2;
        };
        EXPECT_EQ(runtime.block_on(early_return(true)), 1);
        EXPECT_FALSE(mutex.is_locked());

        auto throws = [&]() -> Task<void> {
            auto permit = co_await semaphore.acquire();
            throw std::runtime_error("boom");
        };
        EXPECT_THROW(runtime.block_on(throws()), std::runtime_error);
        EXPECT_EQ(semaphore.available(), 1u);
    }
    {
        boost::asio::io_context io;
        auto abandoned = [&]() -> Task<void> {
            auto guard = co_await mutex.lock();
            auto permit = co_await semaphore.acquire();
            auto key = co_await keyed.lock("k");
            boost::asio::steady_timer forever(io, 1h);
            co_await forever.async_wait(boost::asio::use_awaitable);
        };
        boost::asio::co_spawn(io, abandoned(), boost::asio::detached);
        io.run_for(20ms);
        EXPECT_TRUE(mutex.is_locked());
        EXPECT_EQ(semaphore.available(), 0u);
    } // the context goes, and with it the suspended frame
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(semaphore.available(), 1u);
    Runtime runtime(1);
    EXPECT_EQ(keyed.size(), 0u);
    auto lock_again = [&]() -> Task<void> { auto again = co_await keyed.lock("k"); };
    runtime.block_on(lock_again());
    EXPECT_EQ(keyed.size(), 0u);
}

TEST(Runtime, KeyedLocksSerialiseOneKeyOnly)
{
    Runtime runtime(2);
    KeyedLocks locks;
    AsyncMutex gate;
    std::atomic<int> same_key_inside{0};
    std::atomic<int> same_key_peak{0};
    std::atomic<int> same_key_done{0};
    std::atomic<bool> holder_inside{false};
    auto holder = [&]() -> Task<void> {
        auto guard = co_await locks.lock("same");
        holder_inside = true;
        // Holds "same" until the test opens the gate.
        auto pass = co_await gate.lock();
        ++same_key_done;
    };
    auto same_key = [&]() -> Task<void> {
        auto guard = co_await locks.lock("same");
        int now = ++same_key_inside;
        same_key_peak = std::max(same_key_peak.load(), now);
        co_await sleep_for(1ms);
        --same_key_inside;
        ++same_key_done;
    };
    auto other_key = [&]() -> Task<void> { auto guard = co_await locks.lock("other"); };
    runtime.block_on([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto closed = co_await gate.lock();
        auto first = spawn(ex, holder());
        for (auto deadline = Clock::now() + 30s; !holder_inside && Clock::now() < deadline;)
            co_await sleep_for(1ms);
        if (!holder_inside) {
            ADD_FAILURE() << "the first task never got the lock";
            co_return;
        }
        std::vector<JoinHandle<void>> queued;
        for (int t = 0; t < 5; ++t)
            queued.push_back(spawn(ex, same_key()));
        // Another key is not held up by the queue on "same": it ends while "same" is still held,
        // with every task queued on it still waiting.
        auto other = spawn(ex, other_key());
        EXPECT_TRUE((co_await other.join_for(30s)).has_value());
        EXPECT_EQ(same_key_done.load(), 0);
        EXPECT_EQ(same_key_inside.load(), 0);
        // The key let go is dropped; the one held and waited for stays.
        EXPECT_EQ(locks.size(), 1u);
        closed.reset();
        co_await first.join();
        for (auto& task : queued)
            co_await task.join();
    }());
    EXPECT_EQ(same_key_done.load(), 6);
    EXPECT_EQ(same_key_peak.load(), 1);
    // Every holder and waiter is gone: the table keeps nothing.
    EXPECT_EQ(locks.size(), 0u);
}

TEST(Runtime, TimedJoinGivesUpWithoutCancellingTheTask)
{
    Runtime runtime(2);
    std::atomic<bool> finished{false};
    // The task runs until the test cancels this timer (on its strand), or a minute at most, so a
    // timed join that waited for the task instead of its limit fails rather than hangs.
    auto strand = boost::asio::make_strand(runtime.executor());
    boost::asio::steady_timer gate(strand, 1min);
    auto slow = [&]() -> Task<int> {
        co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        finished = true;
        co_return 7;
    };
    runtime.block_on([&]() -> Task<void> {
        auto handle = spawn(strand, slow());
        auto started = Clock::now();
        auto first = co_await handle.join_for(30ms);
        EXPECT_FALSE(first.has_value());
        if (!first) {
            EXPECT_EQ(first.error(), JoinError::TimedOut);
        }
        EXPECT_GE(Clock::now() - started, 30ms);
        // The join came back while the task still waits for its gate.
        EXPECT_FALSE(finished.load());
        EXPECT_FALSE(handle.done());
        boost::asio::post(strand, [&gate] { gate.cancel(); });
        auto second = co_await handle.join();
        EXPECT_TRUE(finished.load());
        EXPECT_EQ(second.value(), 7);
        // Joining an ended task with a limit answers at once with its value.
        EXPECT_EQ((co_await handle.join_for(1h)).value(), 7);
    }());
}

Task<int> quick_task()
{
    co_await sleep_for(20ms);
    co_return 3;
}

Task<int> failing_task()
{
    co_await sleep_for(1ms);
    throw std::runtime_error("task failed");
}

TEST(Runtime, TimedJoinWakesAsSoonAsTheTaskEnds)
{
    Runtime runtime(2);
    runtime.block_on([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto quick = spawn(ex, quick_task());
        // Its limit is an hour: only the task's end can wake it (the minute keeps a join that
        // waits for its limit from hanging the test).
        using namespace boost::asio::experimental::awaitable_operators;
        auto woken = co_await (quick.join_for(1h) || sleep_for(1min));
        EXPECT_EQ(woken.index(), 0u) << "the join did not wake when the task ended";
        if (woken.index() == 0) {
            EXPECT_EQ(std::get<0>(woken).value(), 3);
        }

        auto failing = spawn(ex, failing_task());
        EXPECT_EQ((co_await failing.join_for(10s)).error(), JoinError::Failed);
    }());
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndComesBack)
{
    Runtime runtime(1, 2);
    auto worker_thread = runtime.block_on([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    auto [pool_thread, back_thread] = runtime.block_on([&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
        auto on_pool = co_await run_blocking(runtime.blocking_executor(), [] { return std::this_thread::get_id(); });
        co_return std::pair{on_pool, std::this_thread::get_id()};
    }());
    EXPECT_NE(pool_thread, worker_thread);
    EXPECT_EQ(back_thread, worker_thread);
    EXPECT_THROW(runtime.block_on(run_blocking(
                     runtime.blocking_executor(), []() -> int { throw std::runtime_error("job failed"); })),
        std::runtime_error);

    // Jobs without a result: the same trip, the same rethrow.
    std::thread::id void_job_thread;
    runtime.block_on(run_blocking(runtime.blocking_executor(), [&] { void_job_thread = std::this_thread::get_id(); }));
    EXPECT_NE(void_job_thread, worker_thread);
    EXPECT_NE(void_job_thread, std::thread::id{});
    EXPECT_THROW(runtime.block_on(
                     run_blocking(runtime.blocking_executor(), [] { throw std::runtime_error("void job failed"); })),
        std::runtime_error);
}

} // namespace
} // namespace kelvane
