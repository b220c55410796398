#pragma once
// Internal to the platform layer: what becomes of a download the view starts. A page that is not
// the game's own gets none; the game's is saved only where the player chooses in a save dialog,
// one at a time. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kelvane::platform {

// Lives as long as the view; the save dialog is transient for `window`.
void decide_downloads(GtkWindow* window, WebKitWebView* view);

} // namespace kelvane::platform
