#include "window/reload_limit.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadLimit::Clock;

TEST(ReloadLimit, ThirdEndWithinAMinuteStopsReloading)
{
    ReloadLimit limit;
    const Clock::time_point start{};
    EXPECT_TRUE(limit.reload_after_end(start));
    EXPECT_TRUE(limit.reload_after_end(start + 20s));
    EXPECT_FALSE(limit.reload_after_end(start + 59s));
    // Still stopped: the ends keep counting while the player has not decided.
    EXPECT_FALSE(limit.reload_after_end(start + 61s));
}

TEST(ReloadLimit, EndsOlderThanTheWindowAreForgotten)
{
    ReloadLimit limit;
    const Clock::time_point start{};
    EXPECT_TRUE(limit.reload_after_end(start));
    EXPECT_TRUE(limit.reload_after_end(start + 30s));
    // The first end is a minute old exactly: two ends remain within the window.
    EXPECT_TRUE(limit.reload_after_end(start + 60s));
    EXPECT_FALSE(limit.reload_after_end(start + 61s));
    // A process that lives long between ends is reloaded every time.
    ReloadLimit slow;
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(slow.reload_after_end(start + i * 31s)) << i;
}

TEST(ReloadLimit, ThePlayersReloadStartsCountingAgain)
{
    ReloadLimit limit;
    const Clock::time_point start{};
    EXPECT_TRUE(limit.reload_after_end(start));
    EXPECT_TRUE(limit.reload_after_end(start + 1s));
    EXPECT_FALSE(limit.reload_after_end(start + 2s));
    limit.reset();
    EXPECT_TRUE(limit.reload_after_end(start + 3s));
    EXPECT_TRUE(limit.reload_after_end(start + 4s));
    EXPECT_FALSE(limit.reload_after_end(start + 5s));
}

} // namespace
} // namespace kelvane
