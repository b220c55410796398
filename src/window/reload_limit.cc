/*
 * Keeps recent ends oldest first and forgets those a full window old: with the defaults, ends at
 * 0, 30 and 60 seconds still allow a reload.
 */
#include "window/reload_limit.h"

namespace kelvane {

ReloadLimit::ReloadLimit(int ends, Clock::duration window)
    : ends_(ends)
    , window_(window)
{
}

bool ReloadLimit::reload_after_end(Clock::time_point now)
{
    while (!recent_.empty() && now - recent_.front() >= window_)
        recent_.pop_front();
    recent_.push_back(now);
    return static_cast<int>(recent_.size()) < ends_;
}

void ReloadLimit::reset()
{
    recent_.clear();
}

} // namespace kelvane
