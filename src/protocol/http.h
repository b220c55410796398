#pragma once
// Plain request and response records exchanged between the web view and the scheme handler.
// Values only; no toolkit types.

#include "runtime/task.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Who may have made a request, as far as the web view can tell.
enum class Initiator {
    Game, // the document in the view's main frame is the game's own page
    OtherPage, // it is a page of another origin, or none has committed yet
};

struct Request {
    std::string method;
    std::string uri; // e.g. "kelvane://localhost/path?query"
    Headers headers;
    Bytes body;
    Initiator initiator = Initiator::Game;
    // The body was larger than kLargestRequestBody; it was not read, and `body` is empty.
    bool body_too_large = false;
};

struct Response {
    std::uint16_t status = 200;
    Headers headers; // in the order set
    Bytes body;
};

// The largest request body the page may send; a larger one is refused (413) and not forwarded.
// Twice the most the window hands the page from one drop, so that dropped files can be posted in
// any encoding, base64 included.
inline constexpr std::size_t kLargestRequestBody = std::size_t{128} << 20;

// The page's own origin, as the web view names it in a request's `Origin` header.
inline constexpr std::string_view kOwnOrigin = "kelvane://localhost";

// The first header named `name`, compared without regard to ASCII case.
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

} // namespace kelvane
