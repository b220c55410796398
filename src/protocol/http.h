#pragma once
// Plain request and response records exchanged between the web view and the scheme handler.
// Values only; no toolkit types.

#include "runtime/task.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string uri; // e.g. "kelvane://localhost/path?query"
    Headers headers;
    Bytes body;
};

struct Response {
    std::uint16_t status = 200;
    Headers headers; // in the order set
    Bytes body;
};

// The first header named `name`, compared without regard to ASCII case.
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

} // namespace kelvane
