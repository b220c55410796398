#pragma once
// The main window's life: a second start of the program brings the running window to the front,
// and ending the program goes in two stages, so that the game page is unloaded ("about:blank")
// before its window is destroyed 400 ms later. The handlers are called by the toolkit on its main
// thread; the delayed destruction runs on the async runtime and only asks the main thread.

#include "runtime/task.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr std::string_view kMainWindow = "main";

// The window operations the lifecycle relies on. Every member but `destroy_window_soon` is called
// on the main thread and ignores a label that names no window.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    // Gives the window the input focus if it is visible and not minimized.
    virtual void focus(std::string_view label) = 0;
    virtual void navigate(std::string_view label, std::string_view url) = 0;
    // Any thread: asks the main thread to destroy the window if it still exists then.
    virtual void destroy_window_soon(std::string label) = 0;
};

class Lifecycle {
public:
    static constexpr Clock::duration kCloseDelay = std::chrono::milliseconds(400);

    // `host` must outlive the lifecycle and every close it starts; `install_at_exit` runs once,
    // on the main thread, when the loop ends.
    Lifecycle(WindowHost& host, Executor executor, std::function<void()> install_at_exit,
        Clock::duration close_delay = kCloseDelay);

    // A second start of the program: bring window "main" to the front.
    void second_start();
    // A close request of a window; true holds it (the window stays open for now).
    [[nodiscard]] bool close_requested(std::string_view label);
    // An exit request of the loop; `code` is set for an explicit exit or restart. True holds it.
    [[nodiscard]] bool exit_requested(std::optional<int> code);
    // The loop is ending.
    void exiting();

    // Unloads the page and destroys window "main" after the close delay; returns at once.
    void close_main_window();

    [[nodiscard]] bool closing() const { return closing_.load(); }

private:
    WindowHost& host_;
    Executor executor_;
    std::function<void()> install_at_exit_;
    Clock::duration close_delay_;
    std::atomic<bool> closing_{false};
};

} // namespace kelvane
