#pragma once
// Internal to the platform layer: the window's fullscreen state. F11 toggles it; the page's
// Fullscreen API makes the whole window fullscreen and back, and F11 ends the page's fullscreen
// too. Only the program's own page may make the window fullscreen: a page from elsewhere, shown
// after a link, could paint a desktop of its own over the screen. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kelvane::platform {

// Lives as long as the window.
void manage_fullscreen(GtkWindow* window, WebKitWebView* view);

// Whether the window is fullscreen by the player's choice (F11), not only for the page.
[[nodiscard]] bool player_fullscreen(GtkWindow* window);

} // namespace kelvane::platform
