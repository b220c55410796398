/*
 * Holds the first request to close the main window or to end the loop, blanks the page and has the
 * window destroyed after a delay. Both kinds of request share closing_, which is never reset here.
 * Whichever comes second therefore passes through, such as an exit without a code after the window
 * is gone.
 */
#include "lib/lifecycle.h"

#include "runtime/join.h"

namespace kelvane {

namespace {

Task<void> destroy_after(WindowHost& host, Clock::duration delay)
{
    co_await sleep_for(delay);
    host.destroy_window_soon(std::string(kMainWindow));
}

} // namespace

Lifecycle::Lifecycle(
    WindowHost& host, Executor executor, std::function<void()> install_at_exit, Clock::duration close_delay)
    : host_(host)
    , executor_(std::move(executor))
    , install_at_exit_(std::move(install_at_exit))
    , close_delay_(close_delay)
{
}

void Lifecycle::second_start()
{
    if (!host_.has_window(kMainWindow))
        return;
    host_.unminimize(kMainWindow);
    host_.focus(kMainWindow);
}

bool Lifecycle::close_requested(std::string_view label)
{
    if (label != kMainWindow)
        return false;
    if (closing_.exchange(true))
        return false;
    close_main_window();
    return true;
}

bool Lifecycle::exit_requested(std::optional<int> code)
{
    // An exit with a code passes at once, without unloading the page or setting closing_.
    if (code)
        return false;
    if (closing_.exchange(true))
        return false;
    close_main_window();
    return true;
}

void Lifecycle::exiting()
{
    if (install_at_exit_)
        install_at_exit_();
}

void Lifecycle::close_main_window()
{
    if (host_.has_window(kMainWindow))
        host_.navigate(kMainWindow, "about:blank");
    spawn(executor_, destroy_after(host_, close_delay_));
}

} // namespace kelvane
