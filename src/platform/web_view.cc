#include "platform/web_view.h"

#include "webkit_fixes_js.h"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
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

struct Incoming {
    WebKitURISchemeRequest* request; // owned reference
    GInputStream* body = nullptr; // owned
    Request parsed;
    const SchemeHandler* handler;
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

void read_body(Incoming* incoming);

void on_body_chunk(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* incoming = static_cast<Incoming*>(data);
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!chunk) {
        webkit_uri_scheme_request_finish_error(incoming->request, error);
        g_error_free(error);
        g_object_unref(incoming->body);
        g_object_unref(incoming->request);
        delete incoming;
        return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
    if (size == 0) {
        g_bytes_unref(chunk);
        dispatch(incoming);
        return;
    }
    incoming->parsed.body.append(bytes, size);
    g_bytes_unref(chunk);
    // Past the bound the rest is not read: the handler refuses the request as it stands.
    if (incoming->parsed.body.size() > kLargestRequestBody) {
        dispatch(incoming);
        return;
    }
    read_body(incoming);
}

void read_body(Incoming* incoming)
{
    g_input_stream_read_bytes_async(incoming->body, kBodyChunk, G_PRIORITY_DEFAULT, nullptr, on_body_chunk, incoming);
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
    // The body's length is not known in advance: read until the end of the stream.
    incoming->body = webkit_uri_scheme_request_get_http_body(request);
    if (!incoming->body) {
        dispatch(incoming);
        return;
    }
    read_body(incoming);
}

// ---- Navigation policy -----------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    if (!scheme)
        return FALSE;
    if (shown_in_view(scheme)) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        // A new window the page script did not catch (a form with a target, say) opens here.
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(view, uri);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A dropped file would replace the game with the file; the page has had its drop event.
    if (std::string_view(scheme) == "file")
        return TRUE;
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
        g_error_free(error);
    return TRUE;
}

// ---- Dropped files ---------------------------------------------------------------------------
// WebKitGTK 2.50 gives a page's drop event no files (only a text/html link to each file's
// address), so the view reads the files the player dropped and hands them to the page script
// just before WebKit delivers the drop; the script puts them into the drop event.

constexpr std::size_t kLargestDrop = 64 * 1024 * 1024;

// The URIs of the last drag that offered some, as WebKit asked for them when it entered; held
// with that drag's context, so that a later drag without URIs is never given them.
struct DragFiles {
    GdkDragContext* context = nullptr; // owned reference
    std::vector<std::string> uris;

    DragFiles() = default;
    DragFiles(const DragFiles&) = delete;
    DragFiles& operator=(const DragFiles&) = delete;
    ~DragFiles() { forget(); }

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
    drag->context = GDK_DRAG_CONTEXT(g_object_ref(context));
    for (gchar** uri = uris; *uri; ++uri)
        drag->uris.emplace_back(*uri);
    g_strfreev(uris);
}

// The script that hands the dropped regular files to the page; an empty list when there are none
// or they are too large to pass this way, so that no earlier drop's files are taken for them.
std::string dropped_files_script(const std::vector<std::string>& uris)
{
    std::string list;
    std::size_t total = 0;
    for (const auto& uri : uris) {
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!path)
            continue;
        std::error_code error;
        const auto announced = std::filesystem::file_size(path, error);
        gchar* contents = nullptr;
        gsize size = 0;
        const bool regular = g_file_test(path, G_FILE_TEST_IS_REGULAR) && !error;
        if (regular && announced <= kLargestDrop - total && g_file_get_contents(path, &contents, &size, nullptr)
            && size <= kLargestDrop - total) {
            total += size;
            gchar* name = g_path_get_basename(path);
            gchar* type = g_content_type_guess(name, reinterpret_cast<const guchar*>(contents), size, nullptr);
            gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
            gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(contents), size);
            nlohmann::json file = {{"name", name}, {"type", mime ? mime : ""}, {"data", encoded}};
            list += (list.empty() ? "" : ",") + file.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            g_free(encoded);
            g_free(mime);
            g_free(type);
            g_free(name);
        }
        g_free(contents);
        g_free(path);
    }
    return "window.__kelvaneDroppedFiles && window.__kelvaneDroppedFiles([" + list + "]);";
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint, gpointer data)
{
    auto* drag = static_cast<DragFiles*>(data);
    // Sent before WebKit's own handler passes the drop on, so the page has the files when its
    // drop event fires.
    const auto script = dropped_files_script(drag->context == context ? drag->uris : std::vector<std::string>{});
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script.c_str(), static_cast<gssize>(script.size()),
        nullptr, nullptr, nullptr, nullptr, nullptr);
    drag->forget();
    return FALSE;
}

void add_script(WebKitUserContentManager* manager, const char* source, WebKitUserContentInjectedFrames frames)
{
    WebKitUserScript* script
        = webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

} // namespace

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

    auto* handler = new SchemeHandler(std::move(options.scheme));
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request, handler,
        [](gpointer owned) { delete static_cast<SchemeHandler*>(owned); });
    // Secure and CORS-enabled, never local: a local scheme cannot fetch from itself.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    add_script(scripts, std::string(kWebKitFixes).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    add_script(scripts, options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);

    // A game plays sound without waiting for a click.
    WebKitWebsitePolicies* policies
        = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
        scripts, "website-policies", policies, nullptr));
    g_object_unref(context);
    g_object_unref(scripts);
    g_object_unref(policies);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    auto* drag = new DragFiles();
    g_object_set_data_full(
        G_OBJECT(view), "kelvane-drag-files", drag, [](gpointer owned) { delete static_cast<DragFiles*>(owned); });
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), drag);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), drag);
    return view;
}

} // namespace kelvane::platform
