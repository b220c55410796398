#pragma once
// Internal to the platform layer: the game page's uncaught errors, unhandled promise rejections
// and content security policy violations go to the log as warn lines, through a script message
// channel of a script injected into the main frame. Only the program's own page is heard. Main
// thread only.

#include <webkit2/webkit2.h>

namespace kelvane::platform {

// Adds the script and its channel to `view`'s user content manager; takes effect from the next
// page load. Lives as long as the view.
void log_page_problems(WebKitWebView* view);

} // namespace kelvane::platform
