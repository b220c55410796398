#pragma once
// How often the window loads the game again after its web process ended: a page that takes its
// process down at once would otherwise loop for ever. Not thread-safe: one owner, one thread.

#include <chrono>
#include <deque>

namespace kelvane {

class ReloadLimit {
public:
    using Clock = std::chrono::steady_clock;

    // `ends` ends of the web process within `window` stop the reloading.
    explicit ReloadLimit(int ends = 3, Clock::duration window = std::chrono::minutes(1));

    // Records an end at `now`; true when the game may be loaded again, false when this end makes
    // `ends` within `window` and the player decides.
    [[nodiscard]] bool reload_after_end(Clock::time_point now);

    // The player loaded the game again: earlier ends no longer count.
    void reset();

private:
    int ends_;
    Clock::duration window_;
    std::deque<Clock::time_point> recent_;
};

} // namespace kelvane
