/*
 * Builds in-memory replies and renders their heads; the length and connection headers are derived
 * only at rendering, so the body has to be final by then.
 */
#include "devserver/reply.h"

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

namespace kelvane::devserver {

Reply text_reply(unsigned status, std::string_view text)
{
    return Reply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

Reply json_reply(unsigned status, const nlohmann::json& document)
{
    // The replace handler turns invalid UTF-8 into the replacement character. By default dump
    // would throw, and a document may echo raw bytes from a request.
    return Reply{status, {{"Content-Type", "application/json"}},
        document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::string head_bytes(const Reply& reply, bool keep_alive)
{
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, std::string_view(reason.data(), reason.size()));
    for (const auto& [name, value] : reply.headers)
        head += fmt::format("{}: {}\r\n", name, value);
    head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (!keep_alive)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

} // namespace kelvane::devserver
