#include "platform/page_diagnostics.h"

#include "lib/startup.h"
#include "logger/logger.h"
#include "platform/web_view.h"
#include "window/page_diagnostics.h"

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

// The page shares this script's JavaScript world and may replace whatever it finds there after
// the script ran: prototypes' setters, toJSON, methods looked up late. So everything the script
// uses is captured at document start, before the page's first script, and the message that holds
// the token is an object without a prototype, filled with strings and numbers only, turned into
// JSON by the captured function and posted by the captured one: no code of the page runs between
// the moment the token is written and the moment the message is gone. The token sits in this
// closure only, so a frame of the page cannot post with it either.
std::string diagnostics_script(std::string_view token)
{
    return fmt::format(R"js((function () {{
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.{0};
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var bare = Object.create.bind(null, null);
  var slice = Function.prototype.call.bind(String.prototype.slice);
  var toText = String;
  var ErrorType = Error;
  var addListener = Function.prototype.call.bind(EventTarget.prototype.addEventListener);
  function cut(value) {{ return typeof value === "string" ? slice(value, 0, 1000) : ""; }}
  function number(value) {{ return typeof value === "number" ? value | 0 : 0; }}
  function text(value) {{
    try {{
      if (value instanceof ErrorType) return toText(value.name) + ": " + toText(value.message);
      return toText(value);
    }} catch (e) {{ return "(a value without text)"; }}
  }}
  // Fields are read (which may run the page's getters) before the token is written.
  function send(kind, fields) {{
    try {{
      var message = bare();
      message.kind = kind;
      message.text = cut(fields[0]);
      message.blocked = cut(fields[1]);
      message.source = cut(fields[2]);
      message.line = number(fields[3]);
      message.column = number(fields[4]);
      message.token = "{1}";
      post(stringify(message));
    }} catch (e) {{}}
  }}
  addListener(window, "error", function (event) {{
    if (!(event instanceof ErrorEvent)) return;
    send("error", [text(event.message), "", text(event.filename || ""), event.lineno, event.colno]);
  }}, true);
  addListener(window, "unhandledrejection", function (event) {{
    send("rejection", [text(event.reason), "", "", 0, 0]);
  }}, true);
  addListener(document, "securitypolicyviolation", function (event) {{
    send("csp", [text(event.effectiveDirective || event.violatedDirective), text(event.blockedURI || ""),
                 text(event.sourceFile || event.documentURI || ""), event.lineNumber, event.columnNumber]);
  }}, true);
}})();)js",
        kChannel, token);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* diagnostics = static_cast<Diagnostics*>(data);
    // The script runs in whatever page the view shows; a page from elsewhere is not the game's.
    if (!committed_page(diagnostics->view).game_settled())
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
