#pragma once
// Internal to the platform layer: the web view of the main window with its web context, page
// storage, the `kelvane` scheme bridge and the navigation policy. Main thread only.

#include "lib/startup.h"
#include "window/committed_page.h"

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

namespace kelvane::platform {

using SchemeHandler = std::function<void(Request, Responder)>;

struct WebViewOptions {
    std::string init_script;
    std::filesystem::path storage_dir;
    SchemeHandler scheme;
};

// A fresh random token for a script message channel of an injected script: only that script's
// closure holds it, so a frame of the page cannot post on the channel.
[[nodiscard]] std::string script_channel_token();

// A new web view (a floating reference, as GTK widgets are made) in a web context of its own.
[[nodiscard]] WebKitWebView* create_web_view(WebViewOptions options);

// The main frame's committed document of a view made by create_web_view, kept by a handler of its
// loads that runs before any other: every decision about the page it shows rests on it. Valid
// while the view lives.
[[nodiscard]] const CommittedPage& committed_page(WebKitWebView* view);

} // namespace kelvane::platform
