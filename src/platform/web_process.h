#pragma once
// Internal to the platform layer: what the window does when its web process ends (a crash, the
// memory limit): the game is loaded again, unless that keeps happening; then a message in the
// window lets the player load it again. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kelvane::platform {

// Watches `view`, which sits in `overlay`; the message is shown over the view. Lives as long as
// the view.
void recover_from_web_process_ends(WebKitWebView* view, GtkOverlay* overlay);

} // namespace kelvane::platform
