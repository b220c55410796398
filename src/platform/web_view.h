#pragma once
// Internal to the platform layer: the web view of the main window with its web context, page
// storage, the `kelvane` scheme bridge and the navigation policy. Main thread only.

#include "lib/startup.h"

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

// A new web view (a floating reference, as GTK widgets are made) in a web context of its own.
[[nodiscard]] WebKitWebView* create_web_view(WebViewOptions options);

} // namespace kelvane::platform
