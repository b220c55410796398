#pragma once
// Internal to the platform layer: the answers to a page's permission requests, by the policy of
// window/permission_policy.h. Kinds the player decides are asked in a native prompt that names the
// game, and remembered in the data directory; a page that is not the program's own origin never
// gets a prompt. Notifications the player allowed are shown as desktop notifications. Main thread
// only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

namespace kelvane::platform {

// Lives as long as the view; prompts are transient for `window`.
void answer_permission_requests(GtkWindow* window, WebKitWebView* view, std::filesystem::path file);

} // namespace kelvane::platform
