#include "platform/web_view.h"

#include "logger/logger.h"
#include "window/dropped_files.h"
#include "window/mail_link.h"

#include "webkit_fixes_js.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::platform {

namespace {

constexpr gsize kBodyChunk = 64 * 1024;

// Schemes the web view shows itself; any other address goes to the desktop's handler for it.
bool shown_in_view(std::string_view scheme)
{
    return scheme == "kelvane" || scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data"
        || scheme == "blob";
}

// ---- Scheme bridge -------------------------------------------------------------------------
// WebKit requires the request to be finished, its body read and its last reference dropped on
// the main thread; the answer is produced on the runtime's workers and handed back here.

struct Finish {
    WebKitURISchemeRequest* request; // owned reference
    std::optional<Response> response; // none: the handler gave no answer
};

gboolean finish_on_main(gpointer data)
{
    std::unique_ptr<Finish> finish(static_cast<Finish*>(data));
    if (!finish->response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no response");
        webkit_uri_scheme_request_finish_error(finish->request, error);
        g_error_free(error);
        g_object_unref(finish->request);
        return G_SOURCE_REMOVE;
    }
    Response& response = *finish->response;
    const auto size = static_cast<gint64>(response.body.size());
    auto* body = new Bytes(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer owned) { delete static_cast<Bytes*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (auto type = find_header(response.headers, "content-type"))
        webkit_uri_scheme_response_set_content_type(answer, std::string(*type).c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(finish->request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_object_unref(finish->request);
    return G_SOURCE_REMOVE;
}

void finish_soon(WebKitURISchemeRequest* request, std::optional<Response> response)
{
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT, finish_on_main, new Finish{request, std::move(response)}, nullptr);
}

// The one answer of a request; answering posts it to the main thread, dropping it unanswered
// fails the request there.
class Reply {
public:
    explicit Reply(WebKitURISchemeRequest* request)
        : request_(request)
    {
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply()
    {
        if (request_)
            finish_soon(std::exchange(request_, nullptr), std::nullopt);
    }

    void answer(Response response)
    {
        if (request_)
            finish_soon(std::exchange(request_, nullptr), std::move(response));
    }

private:
    WebKitURISchemeRequest* request_;
};

// A request's body is read twice when there is one: first only counted, so that a body over the
// bound costs the program nothing (WebKit holds its own copy of it either way), then, if it may
// be taken, read into a buffer of its exact size.
struct Incoming {
    WebKitURISchemeRequest* request; // owned reference
    GInputStream* body = nullptr; // owned
    Request parsed;
    const SchemeHandler* handler;
    std::size_t size = 0; // counted in the first pass, filled in the second
    bool counting = true;
    std::unique_ptr<char[]> scratch = nullptr; // the first pass reads into it
};

void dispatch(Incoming* incoming)
{
    std::unique_ptr<Incoming> owned(incoming);
    if (owned->body)
        g_object_unref(owned->body);
    auto reply = std::make_unique<Reply>(owned->request);
    (*owned->handler)(std::move(owned->parsed),
        [reply = std::move(reply)](Response response) mutable { reply->answer(std::move(response)); });
}

void fail_request(Incoming* incoming, GError* error)
{
    webkit_uri_scheme_request_finish_error(incoming->request, error);
    g_error_free(error);
    if (incoming->body)
        g_object_unref(incoming->body);
    g_object_unref(incoming->request);
    delete incoming;
}

void read_body(Incoming* incoming);

void on_body_read(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* incoming = static_cast<Incoming*>(data);
    GError* error = nullptr;
    const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (got < 0) {
        fail_request(incoming, error);
        return;
    }
    if (incoming->counting) {
        incoming->size += static_cast<std::size_t>(got);
        // Past the bound the rest is not read: the handler refuses the request as it stands.
        if (incoming->size > kLargestRequestBody) {
            incoming->parsed.body_too_large = true;
            dispatch(incoming);
            return;
        }
        if (got == 0 && incoming->size == 0) {
            dispatch(incoming);
            return;
        }
        if (got == 0) {
            // Counted: read it again from the start into a buffer of its size.
            incoming->counting = false;
            incoming->scratch.reset();
            g_object_unref(incoming->body);
            incoming->body = webkit_uri_scheme_request_get_http_body(incoming->request);
            incoming->parsed.body.resize(incoming->size);
            incoming->size = 0;
            if (!incoming->body) {
                incoming->parsed.body.clear();
                dispatch(incoming);
                return;
            }
        }
        read_body(incoming);
        return;
    }
    incoming->size += static_cast<std::size_t>(got);
    // The end, or a body that grew since it was counted, which is cut at what was counted.
    if (got == 0 || incoming->size == incoming->parsed.body.size()) {
        incoming->parsed.body.resize(incoming->size);
        dispatch(incoming);
        return;
    }
    read_body(incoming);
}

void read_body(Incoming* incoming)
{
    char* into = incoming->scratch.get();
    gsize room = kBodyChunk;
    if (!incoming->counting) {
        into = incoming->parsed.body.data() + incoming->size;
        room = std::min<gsize>(kBodyChunk, incoming->parsed.body.size() - incoming->size);
    }
    g_input_stream_read_async(incoming->body, into, room, G_PRIORITY_DEFAULT, nullptr, on_body_read, incoming);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* incoming = new Incoming{
        WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), nullptr, {}, static_cast<const SchemeHandler*>(data)};
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    incoming->parsed.method = method ? method : "GET";
    incoming->parsed.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer list) {
                static_cast<Headers*>(list)->emplace_back(name, value);
            },
            &incoming->parsed.headers);
    }
    // WebKit names no origin on most requests to a custom scheme: what the view shows says whose
    // they are. The body of a request the handler will refuse is not read.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view || !committed_page(view).game_runs()) {
        incoming->parsed.initiator = Initiator::OtherPage;
        dispatch(incoming);
        return;
    }
    // The body's length is not known in advance: read until the end of the stream.
    incoming->body = webkit_uri_scheme_request_get_http_body(request);
    if (!incoming->body) {
        dispatch(incoming);
        return;
    }
    incoming->scratch = std::make_unique<char[]>(kBodyChunk);
    read_body(incoming);
}

// ---- Navigation policy -----------------------------------------------------------------------

// Schemes handed to the desktop: a mail the player still has to send. Any other handler (apt:,
// ssh:, smb:, a game launcher's own scheme) would act on words the page chose.
bool desktop_scheme(std::string_view scheme)
{
    return scheme == "mailto";
}

// WebKitGTK's navigation decision does not say which frame navigates: a frame's navigation looks
// like the page's own. A script injected into the main frame only announces each link to a
// desktop scheme that the player clicks there, with a token that no frame is given; the decision
// hands an address over only if it was announced just before.
struct ClickedLink {
    std::string token;
    std::string uri; // the last link announced
    gint64 at = 0; // when, on the monotonic clock
};

constexpr std::string_view kLinkChannel = "kelvaneLink";
constexpr gint64 kClickToNavigation = G_USEC_PER_SEC;

// Captured at document start, before the page's scripts can replace anything it uses, and the
// token written last into an object without a prototype; added before the page script, whose
// click listener navigates at once.
std::string link_script(std::string_view token)
{
    return fmt::format(R"js((function () {{
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.{0};
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var bare = Object.create.bind(null, null);
  var closest = Function.prototype.call.bind(Element.prototype.closest);
  var test = Function.prototype.call.bind(RegExp.prototype.test);
  var mail = /^mailto:/i;
  document.addEventListener("click", function (event) {{
    if (!event.isTrusted || !(event.target instanceof Element)) return;
    var link = closest(event.target, "a[href]");
    var href = link ? link.href : "";
    if (typeof href !== "string" || !test(mail, href)) return;
    var message = bare();
    message.href = href;
    message.token = "{1}";
    post(message);
  }}, true);
}})();)js",
        kLinkChannel, token);
}

void on_link_clicked(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* link = static_cast<ClickedLink*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(value))
        return;
    JSCValue* token = jsc_value_object_get_property(value, "token");
    JSCValue* href = jsc_value_object_get_property(value, "href");
    if (jsc_value_is_string(token) && jsc_value_is_string(href)) {
        gchar* token_text = jsc_value_to_string(token);
        gchar* href_text = jsc_value_to_string(href);
        if (link->token == token_text) {
            link->uri = href_text;
            link->at = g_get_monotonic_time();
        }
        g_free(href_text);
        g_free(token_text);
    }
    g_object_unref(href);
    g_object_unref(token);
}

bool clicked_in_page(ClickedLink& link, std::string_view uri)
{
    const bool clicked = link.uri == uri && g_get_monotonic_time() - link.at < kClickToNavigation;
    link.uri.clear();
    return clicked;
}

void refuse(const char* uri, std::string_view reason)
{
    log_info(targets::lib, "link: not opened on the desktop ({}): {}", reason, log_value(uri));
}

gboolean on_decide_policy(
    WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    if (!scheme)
        return FALSE;
    if (shown_in_view(scheme)) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        // A new window the page script did not catch (a form with a target, say) opens here; not
        // one to the game's scheme from a page of another origin, which could not go there itself.
        webkit_policy_decision_ignore(decision);
        if (std::string_view(scheme) == kScheme && !committed_page(view).game_runs()) {
            log_info(targets::lib, "link: a page that is not the game's may not open the game: {}", log_value(uri));
            return TRUE;
        }
        webkit_web_view_load_uri(view, uri);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A dropped file would replace the game with the file; the page has had its drop event.
    if (std::string_view(scheme) == "file") {
        refuse(uri, "a local file");
        return TRUE;
    }
    if (!desktop_scheme(scheme)) {
        refuse(uri, "scheme not allowed");
        return TRUE;
    }
    // A redirect is the server's choice, not the address the player chose.
    if (!webkit_navigation_action_is_user_gesture(action) || webkit_navigation_action_is_redirect(action)) {
        refuse(uri, "not started by the player");
        return TRUE;
    }
    if (!clicked_in_page(*static_cast<ClickedLink*>(data), uri)) {
        refuse(uri, "not a link the player clicked in the page itself");
        return TRUE;
    }
    GError* error = nullptr;
    const auto address = mail_address_for_desktop(uri);
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        log_info(targets::lib, "link: no desktop handler took it ({}): {}", log_value(error->message), log_value(uri));
        g_error_free(error);
    }
    return TRUE;
}

// ---- Dropped files ---------------------------------------------------------------------------
// WebKitGTK 2.50 gives a page's drop event no files (only a text/html link to each file's
// address), so the view reads the files of a drop from outside the program and hands them to the
// page script just before WebKit delivers the drop; the script puts them into the drop event.
// Reading runs on a GLib worker thread while the drop waits: the view takes the drop first and
// lets WebKit's own handler (connected after this one) have it once the page has the files.

// The URIs offered by the last drag from another program, as WebKit asked for them when it
// entered; held with that drag's context, so that another drag is never given them.
struct DragFiles {
    GdkDragContext* context = nullptr; // owned reference
    std::vector<std::string> uris;
    // A drop that waits for its files, with what WebKit is told of it when they are read.
    GdkDragContext* held = nullptr; // owned reference
    gint x = 0;
    gint y = 0;
    guint time = 0;
    // Set while the view passes a held signal on to WebKit.
    bool releasing = false;

    DragFiles() = default;
    DragFiles(const DragFiles&) = delete;
    DragFiles& operator=(const DragFiles&) = delete;
    ~DragFiles()
    {
        forget();
        if (held)
            g_object_unref(held);
    }

    void forget()
    {
        if (context)
            g_object_unref(std::exchange(context, nullptr));
        uris.clear();
    }
};

void on_drag_data_received(
    GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data)
{
    auto* drag = static_cast<DragFiles*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (!uris)
        return;
    drag->forget();
    // A drag that started in this program, the page's own included, carries whatever addresses
    // the page put into it: only another program's drag hands files over.
    if (gtk_drag_get_source_widget(context) == nullptr) {
        drag->context = GDK_DRAG_CONTEXT(g_object_ref(context));
        for (gchar** uri = uris; *uri; ++uri)
            drag->uris.emplace_back(*uri);
    }
    g_strfreev(uris);
}

// The local paths among a drop's URIs.
std::vector<std::filesystem::path> local_paths(const std::vector<std::string>& uris)
{
    std::vector<std::filesystem::path> paths;
    for (const auto& uri : uris) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
        if (path && (!host || g_strcmp0(host, "localhost") == 0))
            paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return paths;
}

void hand_over(WebKitWebView* view, const std::string& script)
{
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void read_in_thread(GTask* task, gpointer, gpointer data, GCancellable*)
{
    const auto* paths = static_cast<const std::vector<std::filesystem::path>*>(data);
    std::string* script = nullptr;
    try {
        script = new std::string(dropped_files_script(read_dropped_files(*paths)));
    } catch (const std::exception&) {
        script = new std::string(dropped_files_script({}));
    }
    g_task_return_pointer(task, script, [](gpointer owned) { delete static_cast<std::string*>(owned); });
}

// Back on the main thread: the files go to the page, then the held drop to WebKit.
void on_files_read(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* view = WEBKIT_WEB_VIEW(source);
    auto* drag = static_cast<DragFiles*>(data);
    std::unique_ptr<std::string> script(static_cast<std::string*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    GdkDragContext* held = std::exchange(drag->held, nullptr);
    if (!held)
        return;
    // The window closed while the files were read: nobody takes the drop.
    if (!gtk_widget_get_realized(GTK_WIDGET(view))) {
        gtk_drag_finish(held, FALSE, FALSE, drag->time);
        g_object_unref(held);
        return;
    }
    // The view may have left the program's origin while the files were read.
    hand_over(view, script && committed_page(view).game_settled() ? *script : dropped_files_script({}));
    gboolean taken = FALSE;
    drag->releasing = true;
    g_signal_emit_by_name(view, "drag-drop", held, drag->x, drag->y, drag->time, &taken);
    drag->releasing = false;
    if (!taken)
        gtk_drag_finish(held, FALSE, FALSE, drag->time);
    g_object_unref(held);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    auto* view = WEBKIT_WEB_VIEW(widget);
    auto* drag = static_cast<DragFiles*>(data);
    if (drag->releasing)
        return FALSE;
    auto paths = drag->context == context && committed_page(view).game_settled() ? local_paths(drag->uris)
                                                                                 : std::vector<std::filesystem::path>{};
    drag->forget();
    if (paths.empty() || drag->held) {
        // No files for this drop: none from an earlier drop may be taken for them either.
        hand_over(view, dropped_files_script({}));
        return FALSE;
    }
    drag->held = GDK_DRAG_CONTEXT(g_object_ref(context));
    drag->x = x;
    drag->y = y;
    drag->time = time;
    GTask* task = g_task_new(view, nullptr, on_files_read, drag);
    g_task_set_task_data(task, new std::vector<std::filesystem::path>(std::move(paths)),
        [](gpointer owned) { delete static_cast<std::vector<std::filesystem::path>*>(owned); });
    g_task_run_in_thread(task, read_in_thread);
    g_object_unref(task);
    return TRUE; // WebKit's handler waits until the files are read
}

// GTK sends a leave just before each drop. WebKit ends its drag when the leave reaches it, so a
// held drop would find it ended: the view passes each leave on a moment later, unless its drag
// was dropped and is held.
struct Leave {
    WebKitWebView* view; // owned reference
    GdkDragContext* context; // owned reference
    guint time;
};

gboolean pass_leave_on(gpointer data)
{
    std::unique_ptr<Leave> leave(static_cast<Leave*>(data));
    auto* drag = static_cast<DragFiles*>(g_object_get_data(G_OBJECT(leave->view), "kelvane-drag-files"));
    if (drag && drag->held != leave->context && gtk_widget_get_realized(GTK_WIDGET(leave->view))) {
        drag->releasing = true;
        g_signal_emit_by_name(leave->view, "drag-leave", leave->context, leave->time);
        drag->releasing = false;
    }
    g_object_unref(leave->context);
    g_object_unref(leave->view);
    return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data)
{
    if (static_cast<DragFiles*>(data)->releasing)
        return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // Before anything else the loop has to do, so that WebKit hears of the leave in its order.
    g_idle_add_full(G_PRIORITY_HIGH, pass_leave_on,
        new Leave{WEBKIT_WEB_VIEW(g_object_ref(widget)), GDK_DRAG_CONTEXT(g_object_ref(context)), time}, nullptr);
}

constexpr const char* kCommittedPageKey = "kelvane-committed-page";

void on_main_frame_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* page = static_cast<CommittedPage*>(data);
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        page->load_started();
        break;
    case WEBKIT_LOAD_COMMITTED:
        page->load_committed(webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
        break;
    case WEBKIT_LOAD_FINISHED:
        page->load_finished();
        break;
    case WEBKIT_LOAD_REDIRECTED:
        break;
    }
}

// A page of another origin may offer no way back, and it cannot link to the game (the scheme is
// display isolated): the browser's own ways back, Alt+Left and the pointer's back button, lead there.
// The game itself gets these as any other key or button.
void go_back_towards_game(WebKitWebView* view)
{
    if (webkit_web_view_can_go_back(view))
        webkit_web_view_go_back(view);
    else
        webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
}

gboolean on_back_key(GtkWidget* widget, GdkEventKey* event, gpointer)
{
    auto* view = WEBKIT_WEB_VIEW(widget);
    const bool alt_left
        = (event->state & GDK_MOD1_MASK) && (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left);
    if (committed_page(view).game_runs() || !(alt_left || event->keyval == GDK_KEY_Back))
        return FALSE;
    go_back_towards_game(view);
    return TRUE;
}

gboolean on_back_button(GtkWidget* widget, GdkEventButton* event, gpointer)
{
    constexpr guint kBackButton = 8;
    auto* view = WEBKIT_WEB_VIEW(widget);
    if (committed_page(view).game_runs() || event->type != GDK_BUTTON_PRESS || event->button != kBackButton)
        return FALSE;
    go_back_towards_game(view);
    return TRUE;
}

void add_script(WebKitUserContentManager* manager, const char* source, WebKitUserContentInjectedFrames frames)
{
    WebKitUserScript* script
        = webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

} // namespace

std::string script_channel_token()
{
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i)
        token += fmt::format("{:08x}", random());
    return token;
}

const CommittedPage& committed_page(WebKitWebView* view)
{
    return *static_cast<const CommittedPage*>(g_object_get_data(G_OBJECT(view), kCommittedPageKey));
}

WebKitWebView* create_web_view(WebViewOptions options)
{
    const auto data_dir = options.storage_dir / "data";
    const auto cache_dir = options.storage_dir / "cache";
    WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(storage),
        (data_dir / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(storage);
    g_object_unref(storage);
    // The view follows links to pages from anywhere: its web process runs in bubblewrap, which
    // shows it no file of the player's. Set before the context starts its first web process.
    webkit_web_context_set_sandbox_enabled(context, TRUE);

    auto* handler = new SchemeHandler(std::move(options.scheme));
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request, handler,
        [](gpointer owned) { delete static_cast<SchemeHandler*>(owned); });
    // Secure and CORS-enabled, never local: a local scheme cannot fetch from itself. Display
    // isolated: a page of another origin can neither load nor show anything of the scheme, nor
    // navigate to it (the history can still lead back).
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, std::string(kScheme).c_str());

    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    add_script(scripts, std::string(kWebKitFixes).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    // Kept with the scripts, whose signal reports the clicks.
    auto* link = new ClickedLink{script_channel_token(), {}, 0};
    g_object_set_data_full(G_OBJECT(scripts), "kelvane-clicked-link", link,
        [](gpointer owned) { delete static_cast<ClickedLink*>(owned); });
    g_signal_connect(
        scripts, fmt::format("script-message-received::{}", kLinkChannel).c_str(), G_CALLBACK(on_link_clicked), link);
    webkit_user_content_manager_register_script_message_handler(scripts, std::string(kLinkChannel).c_str());
    add_script(scripts, link_script(link->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    add_script(scripts, options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);

    // A game plays sound without waiting for a click.
    WebKitWebsitePolicies* policies
        = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
        scripts, "website-policies", policies, nullptr));
    g_object_unref(context);
    g_object_unref(scripts);
    g_object_unref(policies);
    // Connected first, so that every other handler of a load sees the page it made current.
    auto* page = new CommittedPage();
    g_object_set_data_full(
        G_OBJECT(view), kCommittedPageKey, page, [](gpointer owned) { delete static_cast<CommittedPage*>(owned); });
    g_signal_connect(view, "load-changed", G_CALLBACK(on_main_frame_load), page);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), link);
    auto* drag = new DragFiles();
    g_object_set_data_full(
        G_OBJECT(view), "kelvane-drag-files", drag, [](gpointer owned) { delete static_cast<DragFiles*>(owned); });
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), drag);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), drag);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), drag);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_back_key), nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_back_button), nullptr);
    return view;
}

} // namespace kelvane::platform
