#pragma once
// The self-update's own HTTP client: one blocking GET at a time on a libcurl easy handle, apart
// from the game's fetcher. Blocking: call it from the runtime's blocking pool. Safe from any
// thread; calls share nothing.

#include "runtime/task.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace kelvane {

struct HttpGetOptions {
    std::string user_agent;
    Clock::duration connect_timeout = std::chrono::seconds(15);
    Clock::duration total_timeout = std::chrono::minutes(10);
    // A transfer slower than one byte a second for this long is given up.
    Clock::duration stall_timeout = std::chrono::seconds(30);
    std::size_t max_bytes = 0;
};

struct HttpReply {
    long status = 0; // of the final response, after redirects
    Bytes body;
};

// Any final status is a reply; the error is the transport's text (connection, timeout, size).
[[nodiscard]] std::expected<HttpReply, std::string> http_get(const std::string& url, const HttpGetOptions& options);

} // namespace kelvane
