#pragma once
// The responses the scheme handler answers with: headers and cache policies, the page's content
// security policy, the built-in offline page and the content type of a file by its extension.
// Pure functions of their arguments; safe from any thread.

#include "protocol/http.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

namespace cache_policy {
// Blobs named by their content never change under their URL.
inline constexpr std::string_view long_term = "public, max-age=31536000, immutable";
inline constexpr std::string_view revalidate = "no-cache";
inline constexpr std::string_view never_store = "no-store";
} // namespace cache_policy

// Headers `content-type` and `cache-control`, in that order, and no others.
[[nodiscard]] Response make_response(
    std::uint16_t status, std::string_view content_type, std::string_view cache_policy, Bytes body);

// Plain UTF-8 text, never stored; the text is the body exactly, without a line end.
[[nodiscard]] Response text_response(std::uint16_t status, std::string_view text);

// Status 200 HTML, revalidated, with the page's content security policy, which allows
// connections to `origin` (scheme and host of the game server) and to its WebSocket form.
[[nodiscard]] Response html_response(std::string_view origin, Bytes body);

// Adds the headers that keep a response from acting as a page of the program's origin:
// `x-content-type-options: nosniff`, and, unless it already carries a content security policy
// (the HTML route), `content-security-policy` with `sandboxed_policy`, or for a script the page's
// own policy, which also applies to a worker started from it.
[[nodiscard]] Response with_resource_policy(Response response, std::string_view origin);

// The policy of every response that is not the HTML route: nothing loads, no script runs.
inline constexpr std::string_view sandboxed_policy = "default-src 'none'; sandbox";

// The content security policy that `html_response` sets for `origin`.
[[nodiscard]] std::string content_security_policy(std::string_view origin);

// `origin` with "https://" turned into "wss://", then "http://" into "ws://".
[[nodiscard]] std::string websocket_origin(std::string_view origin);

// The page shown when no web client can be served; its one button loads "/" again.
[[nodiscard]] Bytes offline_page();

// The content type for the extension after the last "." of `path` (ASCII letters compared
// without case); "application/octet-stream" for no extension or one that is not known.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

} // namespace kelvane
