#include "lib/lifecycle.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// Records every window operation; the window "main" exists until it is destroyed.
class FakeHost final : public WindowHost {
public:
    bool has_window(std::string_view label) override
    {
        std::lock_guard lock(mutex_);
        return label == "main" && main_exists_;
    }
    void unminimize(std::string_view label) override { record("unminimize " + std::string(label)); }
    void focus(std::string_view label) override { record("focus " + std::string(label)); }
    void navigate(std::string_view label, std::string_view url) override
    {
        record("navigate " + std::string(label) + " " + std::string(url));
    }
    void destroy_window_soon(std::string label) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("destroy " + label);
        if (label == "main")
            main_exists_ = false;
    }

    // A call of the test's own, to mark a point in the order of calls.
    void mark(std::string what) { record(std::move(what)); }

    void remove_main()
    {
        std::lock_guard lock(mutex_);
        main_exists_ = false;
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits (up to a generous limit) until `count` calls were made.
    std::vector<std::string> calls_once(std::size_t count) const
    {
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            if (calls().size() >= count)
                break;
            std::this_thread::sleep_for(2ms);
        }
        return calls();
    }

private:
    void record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    bool main_exists_ = true;
    std::vector<std::string> calls_;
};

class LifecycleTest : public ::testing::Test {
protected:
    Runtime runtime{1, 1};
    FakeHost host;
    int installs = 0;
    static constexpr auto kDelay = 10ms;
    Lifecycle lifecycle{host, runtime.executor(), [this] { ++installs; }, kDelay};

    // Marks "settled" on the lifecycle's only worker after twice its close delay, counted from now:
    // a window destruction timed by any sequence started before this call is recorded before it.
    void settle()
    {
        runtime.block_on([](FakeHost& host) -> Task<void> {
            co_await sleep_for(2 * kDelay);
            host.mark("settled");
        }(host));
    }
};

TEST_F(LifecycleTest, FirstCloseOfMainIsHeldUnloadsThePageAndDestroysTheWindowLater)
{
    EXPECT_TRUE(lifecycle.close_requested("main"));
    EXPECT_TRUE(lifecycle.closing());
    EXPECT_EQ(host.calls_once(2), (std::vector<std::string>{"navigate main about:blank", "destroy main"}));

    // The loop's exit request after the last window went away goes through.
    EXPECT_FALSE(lifecycle.exit_requested(std::nullopt));
    lifecycle.exiting();
    EXPECT_EQ(installs, 1);
}

TEST_F(LifecycleTest, SecondCloseDuringTheSequenceClosesAtOnce)
{
    EXPECT_TRUE(lifecycle.close_requested("main"));
    EXPECT_FALSE(lifecycle.close_requested("main"));
    EXPECT_FALSE(lifecycle.exit_requested(std::nullopt));
    // Only the first request started a sequence.
    settle();
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"navigate main about:blank", "destroy main", "settled"}));
}

TEST_F(LifecycleTest, CloseOfAnotherWindowIsNotHeld)
{
    EXPECT_FALSE(lifecycle.close_requested("settings"));
    EXPECT_FALSE(lifecycle.close_requested("Main"));
    EXPECT_FALSE(lifecycle.closing());
    settle();
    EXPECT_EQ(host.calls(), std::vector<std::string>{"settled"});
}

TEST_F(LifecycleTest, ExitRequestWithoutCodeStartsTheSequenceOnce)
{
    EXPECT_TRUE(lifecycle.exit_requested(std::nullopt));
    EXPECT_FALSE(lifecycle.exit_requested(std::nullopt));
    EXPECT_FALSE(lifecycle.close_requested("main"));
    EXPECT_EQ(host.calls_once(2), (std::vector<std::string>{"navigate main about:blank", "destroy main"}));
}

TEST_F(LifecycleTest, ExitRequestWithCodeIsNeverHeld)
{
    EXPECT_FALSE(lifecycle.exit_requested(0));
    EXPECT_FALSE(lifecycle.exit_requested(3));
    EXPECT_FALSE(lifecycle.closing());
    // A restart during a close sequence is not held either.
    EXPECT_TRUE(lifecycle.close_requested("main"));
    EXPECT_FALSE(lifecycle.exit_requested(0));
}

TEST_F(LifecycleTest, SequenceWithoutMainWindowOnlyAsksForTheDestruction)
{
    host.remove_main();
    EXPECT_TRUE(lifecycle.exit_requested(std::nullopt));
    EXPECT_EQ(host.calls_once(1), (std::vector<std::string>{"destroy main"}));
}

TEST_F(LifecycleTest, SecondStartRestoresThenFocusesMain)
{
    lifecycle.second_start();
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"unminimize main", "focus main"}));

    host.remove_main();
    lifecycle.second_start();
    EXPECT_EQ(host.calls().size(), 2u);
}

} // namespace
} // namespace kelvane
