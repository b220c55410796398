/*
 * Builds responses in two steps. `make_response` lays down the basic headers, and `text_response`
 * and `html_response` build on it; `with_resource_policy` then completes a finished response
 * without replacing headers it already has. The HTML route sets its own content security policy
 * first, which is how it escapes the sandboxed one. The policy text is a template filled with the
 * server's origin and its WebSocket form.
 */
#include "protocol/responses.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace kelvane {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Keys are lower case because `content_type_for` lowers the extension before comparing. The script
// types must keep starting with "text/javascript", which `with_resource_policy` tests for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kContentTypes{{
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ogg", "audio/ogg"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
}};

// The scheme is named both ways because the web view may present it as either.
constexpr std::string_view kPolicyTemplate
    = "default-src 'self' kelvane: https://kelvane.localhost; "
      "script-src 'self' kelvane: https://kelvane.localhost 'unsafe-eval' 'wasm-unsafe-eval'; "
      "style-src 'self' kelvane: https://kelvane.localhost 'unsafe-inline'; "
      "img-src 'self' kelvane: https://kelvane.localhost data: blob:; "
      "media-src 'self' kelvane: https://kelvane.localhost data: blob:; "
      "font-src 'self' kelvane: https://kelvane.localhost data:; "
      "worker-src 'self' kelvane: https://kelvane.localhost blob:; "
      "connect-src 'self' kelvane: https://kelvane.localhost {} {}; "
      "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'; frame-ancestors 'none'";

// Loads nothing from outside itself. Its inline style depends on 'unsafe-inline' in the style-src
// of the page policy, and retrying is a plain link, so it needs no script.
constexpr std::string_view kOfflinePage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kelvane</title>
<style>
html, body { margin: 0; height: 100%; background: #0b0b10; color: #e8e2d0; font: 14px/1.5 "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }
body { display: flex; align-items: center; justify-content: center; background: radial-gradient(ellipse at center, #1a1622 0%, #07070b 70%); }
.box { text-align: center; max-width: 360px; padding: 16px; }
h1 { color: #d8b460; font-size: 26px; letter-spacing: 6px; font-weight: 300; margin: 0 0 16px; }
p { color: #9a927f; margin: 0 0 20px; }
button { background: #2a2232; color: #e8e2d0; border: 1px solid #8a6a2a; padding: 8px 22px; font: inherit; cursor: pointer; border-radius: 3px; }
button:hover { border-color: #d8b460; }
</style>
</head>
<body>
<div class="box">
<h1>Kelvane</h1>
<p>Can't reach the Kelvane server to download the game. Check your internet connection and try again.</p>
<a href="/"><button>Try again</button></a>
</div>
</body>
</html>
)html";

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again. `from` must not be empty: an empty one matches at every position and the loop would
    // not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

Response make_response(std::uint16_t status, std::string_view content_type, std::string_view cache_policy, Bytes body)
{
    Response response;
    response.status = status;
    response.headers.emplace_back("content-type", content_type);
    response.headers.emplace_back("cache-control", cache_policy);
    response.body = std::move(body);
    return response;
}

// The charset is fixed here, so `text` has to be UTF-8 already.
Response text_response(std::uint16_t status, std::string_view text)
{
    return make_response(status, "text/plain; charset=utf-8", cache_policy::never_store, Bytes(text));
}

// Takes the response by value, adds what is absent and returns it. Run it after the route has set
// its own headers, because a policy found here is kept.
Response with_resource_policy(Response response, std::string_view origin)
{
    if (!find_header(response.headers, "x-content-type-options"))
        response.headers.emplace_back("x-content-type-options", "nosniff");
    if (!find_header(response.headers, "content-security-policy")) {
        // `type` points into the header list, so it is tested before `emplace_back`, which may
        // move the strings. A response without a content type gets the sandboxed policy.
        auto type = find_header(response.headers, "content-type").value_or("");
        if (type.starts_with("text/javascript"))
            response.headers.emplace_back("content-security-policy", content_security_policy(origin));
        else
            response.headers.emplace_back("content-security-policy", sandboxed_policy);
    }
    return response;
}

std::string content_security_policy(std::string_view origin)
{
    // The template is passed as a runtime string, so its placeholders are not checked at compile
    // time: it needs exactly two, the origin first, and a literal brace would have to be doubled.
    return fmt::format(fmt::runtime(kPolicyTemplate), origin, websocket_origin(origin));
}

Response html_response(std::string_view origin, Bytes body)
{
    auto response = make_response(200, "text/html; charset=utf-8", cache_policy::revalidate, std::move(body));
    // Set here so that `with_resource_policy` finds a policy and does not add the sandboxed one,
    // under which the page could run no script.
    response.headers.emplace_back("content-security-policy", content_security_policy(origin));
    return response;
}

std::string websocket_origin(std::string_view origin)
{
    return replace_all(replace_all(std::string(origin), "https://", "wss://"), "http://", "ws://");
}

Bytes offline_page()
{
    return Bytes(kOfflinePage);
}

// The result points to static text, not into `path`, so the caller may move or free the path
// afterwards. For example, "app.min.JS" gives "JS", then "js", then the JavaScript type.
std::string_view content_type_for(std::string_view path)
{
    auto dot = path.rfind('.');
    // Covers a path without a dot and one that ends in a dot, such as "name.".
    if (dot == std::string_view::npos || dot + 1 == path.size())
        return kOctetStream;
    std::string extension(path.substr(dot + 1));
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [known, type] : kContentTypes)
        if (known == extension)
            return type;
    return kOctetStream;
}

} // namespace kelvane
