#include "platform/page_diagnostics.h"

#include "lib/page_diagnostics.h"
#include "lib/startup.h"
#include "logger/logger.h"
#include "platform/web_view.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kelvane::platform {

namespace {

constexpr std::string_view kChannel = "kelvaneDiagnostics";

struct Diagnostics {
    WebKitWebView* view = nullptr;
    std::string token;
    PageProblemLimit limit;
};

// Everything it uses is captured at document start, before the page's scripts can replace it;
// the token sits in this closure only, so a frame of the page cannot post with it.
std::string diagnostics_script(std::string_view token)
{
    return fmt::format(R"js((function () {{
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.{0};
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var toText = String;
  var slice = String.prototype.slice;
  function send(fields) {{
    try {{
      fields.token = "{1}";
      for (var key in fields)
        if (typeof fields[key] === "string") fields[key] = slice.call(fields[key], 0, 1000);
      post(stringify(fields));
    }} catch (e) {{}}
  }}
  function text(value) {{
    try {{
      if (value instanceof Error) return toText(value.name) + ": " + toText(value.message);
      return toText(value);
    }} catch (e) {{ return "(a value without text)"; }}
  }}
  window.addEventListener("error", function (event) {{
    if (!(event instanceof ErrorEvent)) return;
    send({{ kind: "error", text: text(event.message), source: text(event.filename || ""),
            line: event.lineno | 0, column: event.colno | 0 }});
  }}, true);
  window.addEventListener("unhandledrejection", function (event) {{
    send({{ kind: "rejection", text: text(event.reason) }});
  }}, true);
  document.addEventListener("securitypolicyviolation", function (event) {{
    send({{ kind: "csp", text: text(event.effectiveDirective || event.violatedDirective),
            blocked: text(event.blockedURI || ""), source: text(event.sourceFile || event.documentURI || ""),
            line: event.lineNumber | 0, column: event.columnNumber | 0 }});
  }}, true);
}})();)js",
        kChannel, token);
}

bool shows_own_origin(WebKitWebView* view)
{
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(kStartUrl);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* diagnostics = static_cast<Diagnostics*>(data);
    // The script runs in whatever page the view shows; a page from elsewhere is not the game's.
    if (!shows_own_origin(diagnostics->view))
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    gchar* message = jsc_value_to_string(value);
    const auto problem = parse_page_problem(message ? message : "", diagnostics->token);
    g_free(message);
    if (!problem)
        return;
    switch (diagnostics->limit.admit(problem->kind, PageProblemLimit::Clock::now())) {
    case PageProblemLimit::Verdict::Log:
        log_warn(targets::lib, "{}", page_problem_line(*problem));
        break;
    case PageProblemLimit::Verdict::LogAndSilenceKind:
        log_warn(targets::lib, "{}", page_problem_line(*problem));
        log_warn(targets::lib, "page: further {} of this page load are not logged", page_problem_words(problem->kind));
        break;
    case PageProblemLimit::Verdict::LogAndSilenceAll:
        log_warn(targets::lib, "{}", page_problem_line(*problem));
        log_warn(targets::lib, "page: nothing more from the page is logged for a minute");
        break;
    case PageProblemLimit::Verdict::Drop:
        break;
    }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<Diagnostics*>(data)->limit.new_page();
}

} // namespace

void log_page_problems(WebKitWebView* view)
{
    auto* diagnostics = new Diagnostics{view, script_channel_token(), PageProblemLimit()};
    g_object_set_data_full(G_OBJECT(view), "kelvane-page-diagnostics", diagnostics,
        [](gpointer owned) { delete static_cast<Diagnostics*>(owned); });
    WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(
        scripts, fmt::format("script-message-received::{}", kChannel).c_str(), G_CALLBACK(on_message), diagnostics);
    webkit_user_content_manager_register_script_message_handler(scripts, std::string(kChannel).c_str());
    WebKitUserScript* script = webkit_user_script_new(diagnostics_script(diagnostics->token).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), diagnostics);
}

} // namespace kelvane::platform
