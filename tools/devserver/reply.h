#pragma once
// A whole HTTP answer held in memory, and its head as bytes on the wire. Pure values.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::devserver {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Length and Connection excluded
    std::string body;
    bool head_only = false; // an answer to HEAD: the body's length is announced, the body not sent
};

[[nodiscard]] Reply text_reply(unsigned status, std::string_view text);
[[nodiscard]] Reply json_reply(unsigned status, const nlohmann::json& document);

// Status line, headers, Content-Length, "Connection: close" unless `keep_alive`, blank line.
[[nodiscard]] std::string head_bytes(const Reply& reply, bool keep_alive);

} // namespace kelvane::devserver
