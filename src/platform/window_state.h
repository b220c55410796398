#pragma once
// Internal to the platform layer: the main window's remembered state. Restores size, position,
// maximized and fullscreen state and the page zoom from the state file before the window is
// shown, follows them while it is open, and writes them when it goes. Ctrl+Plus, Ctrl+Minus and
// Ctrl+0 zoom the page; no other key is taken from it. Main thread only.

#include "window/window_state.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

namespace kelvane::platform {

// Call before the window is shown; lives as long as the window.
void remember_window_state(
    GtkWindow* window, WebKitWebView* view, std::filesystem::path file, const WindowLimits& limits);

} // namespace kelvane::platform
