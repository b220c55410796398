// The baseline of the window benchmarks: about the least a WebKitGTK program can do to run the
// demo game. One window, one web view, and either
//   minimal_webview [options] scheme <game dir> <api origin>   the game's files from memory
//       through the "kelvane" scheme (client/ at the root, assets/ under /assets/v1/[s.STAMP/]),
//       /api/ passed to <api origin>; or
//   minimal_webview [options] http <url>                       the game loaded over plain HTTP.
// Both inject the same WebKit fix script as the program, which the demo's uploads and sounds need.
// Options:
//   --sandbox          run the web process in WebKit's sandbox, as the program does
//   --data-dir DIR     keep WebKit's website data and cache in DIR/data and DIR/cache (default:
//                      WebKit's own directories for this program, shared by every run)
//   --refuse-uploads   answer a POST to /api/upload 413 without reading its body, so that what is
//                      left is WebKit's own cost (bench/rss_large_body.sh)

#include "webkit_fixes_js.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace {

std::map<std::string, std::string> files; // URL path -> bytes
std::string api_origin;
SoupSession* session = nullptr;
bool refuse_uploads = false;

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// `prefix` must end in a slash because the relative path is appended directly: js/app.js under "/"
// becomes "/js/app.js". A key that is loaded twice keeps the later bytes.
void load_tree(const std::filesystem::path& dir, const std::string& prefix)
{
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files[prefix + entry.path().lexically_relative(dir).generic_string()] = read_file(entry.path());
}

// Looks up the text from the last dot onward, case-sensitively, so ".PNG" gets the octet-stream
// fallback, as does a path with no dot. The pointers returned are string literals and stay valid.
const char* type_of(const std::string& path)
{
    static const std::map<std::string, const char*> types = {{".html", "text/html; charset=utf-8"},
        {".js", "text/javascript"}, {".css", "text/css"}, {".json", "application/json"}, {".png", "image/png"},
        {".wav", "audio/wav"}, {".woff", "font/woff"}, {".svg", "image/svg+xml"}};
    auto dot = path.rfind('.');
    auto it = dot == std::string::npos ? types.end() : types.find(path.substr(dot));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// `body` must not be null and still belongs to the caller, who drops its reference afterwards. The
// stream and the finished request hold references of their own, which is why both objects made
// here can be released at once.
void answer(WebKitURISchemeRequest* request, guint status, const char* type, GBytes* body)
{
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response
        = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Completes a request begun in forward. Only the status, the content type and the body go back to
// the page; other response headers are dropped. A transport failure becomes a 502 with an empty
// body.
void on_api_answer(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* request = static_cast<WebKitURISchemeRequest*>(data);
    SoupMessage* message = soup_session_get_async_result_message(SOUP_SESSION(source), result);
    GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
    const guint status = body ? soup_message_get_status(message) : 502;
    if (!body)
        body = g_bytes_new(nullptr, 0);
    // libsoup returns the type without its parameters, so a charset is not passed on. Null, as
    // when no answer came, selects the fallback below.
    const char* type = soup_message_headers_get_content_type(soup_message_get_response_headers(message), nullptr);
    answer(request, status, type ? type : "application/octet-stream", body);
    g_bytes_unref(body);
    g_object_unref(request);
}

// Sends the request to `api_origin` with its method and query kept. `api_origin` must not end in a
// slash, since the path brings its own. The page's body is first read whole into memory, blocking
// this thread, and of the page's headers only the content type is copied.
void forward(WebKitURISchemeRequest* request, const std::string& path_and_query)
{
    SoupMessage* message
        = soup_message_new(webkit_uri_scheme_request_get_http_method(request), (api_origin + path_and_query).c_str());
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        std::string bytes;
        char chunk[65536];
        for (gssize got; (got = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr)) > 0;)
            bytes.append(chunk, static_cast<std::size_t>(got));
        g_object_unref(body);
        const char* type
            = soup_message_headers_get_one(webkit_uri_scheme_request_get_http_headers(request), "content-type");
        GBytes* content = g_bytes_new(bytes.data(), bytes.size());
        soup_message_set_request_body_from_bytes(message, type, content);
        g_bytes_unref(content);
    }
    // The answer arrives later on the main loop, after on_request has returned, so the request
    // gets an extra reference here that on_api_answer releases. The session holds the message
    // itself while sending, so this function can drop its own reference.
    soup_session_send_and_read_async(
        session, message, G_PRIORITY_DEFAULT, nullptr, on_api_answer, g_object_ref(request));
    g_object_unref(message);
}

void on_request(WebKitURISchemeRequest* request, gpointer)
{
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string target = uri.substr(uri.find('/', std::string("kelvane://").size()));
    std::string path = target.substr(0, target.find('?'));
    // A body it will not take is refused without reading it: what is left is WebKit's own cost.
    if (refuse_uploads && path == "/api/upload") {
        GBytes* body = g_bytes_new_static("request body too large", 22);
        answer(request, 413, "text/plain", body);
        g_bytes_unref(body);
        return;
    }
    if (path.starts_with("/api/")) {
        forward(request, target);
        return;
    }
    std::string key;
    if (path == "/")
        key = "/index.html";
    else if (path == "/version.json")
        key = "/version.json";
    else if (path.starts_with("/assets/v1/s.") && path.find('/', 13) != std::string::npos)
        key = "/assets/" + path.substr(path.find('/', 13) + 1);
    else if (path.starts_with("/assets/v1/"))
        key = "/assets/" + path.substr(11);
    else
        key = path;
    auto it = files.find(key);
    if (it == files.end()) {
        GBytes* body = g_bytes_new_static("not found", 9);
        answer(request, 404, "text/plain", body);
        g_bytes_unref(body);
        return;
    }
    GBytes* body = g_bytes_new_static(it->second.data(), it->second.size());
    answer(request, 200, type_of(key), body);
    g_bytes_unref(body);
}

} // namespace

int main(int argc, char** argv)
{
    bool sandbox = false;
    std::string data_dir;
    int at = 1;
    for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
        const std::string_view option = argv[at];
        if (option == "--sandbox")
            sandbox = true;
        else if (option == "--refuse-uploads")
            refuse_uploads = true;
        else if (option == "--data-dir" && at + 1 < argc)
            data_dir = argv[++at];
        else
            break;
    }
    const int rest = argc - at;
    const std::string mode = rest > 0 ? argv[at] : "";
    if (!((mode == "scheme" && rest == 3) || (mode == "http" && rest == 2))) {
        std::fprintf(stderr,
            "usage: minimal_webview [--sandbox] [--data-dir DIR] [--refuse-uploads] scheme <game dir> <api origin>\n"
            "       minimal_webview [--sandbox] [--data-dir DIR] http <url>\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = nullptr;
    if (data_dir.empty()) {
        context = webkit_web_context_new();
    } else {
        const std::string data = data_dir + "/data";
        const std::string cache = data_dir + "/cache";
        WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(storage);
        // A browser's cache, so that a run on the same directory starts warm.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
        g_object_unref(storage);
    }
    // Before the context's first web process starts.
    if (sandbox)
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    std::string start = argv[at + 1];
    if (mode == "scheme") {
        const std::filesystem::path game = argv[at + 1];
        api_origin = argv[at + 2];
        load_tree(game / "client", "/");
        load_tree(game / "assets", "/assets/");
        files["/version.json"] = R"({"assets":"demo1"})";
        std::string ws = "ws" + api_origin.substr(4) + "/ws";
        files["/config.json"] = R"({"assetBase":"/assets/v1","gatewayUrl":")" + ws + R"(","serverName":"Kelvane"})";
        session = soup_session_new();
        webkit_web_context_register_uri_scheme(context, "kelvane", on_request, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "kelvane");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelvane");
        start = "kelvane://localhost/";
    }
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    WebKitUserScript* fixes = webkit_user_script_new(std::string(kWebKitFixes).c_str(),
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, fixes);
    webkit_user_script_unref(fixes);
    WebKitWebsitePolicies* policies
        = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
        scripts, "website-policies", policies, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, start.c_str());
    gtk_main();
}
