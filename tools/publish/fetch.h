#pragma once
// The publisher's HTTP client: GETs of many URLs over one libcurl multi handle, a bounded number
// at a time, each body hashed as it arrives and kept only when asked, so that checking a large
// game costs little memory. Transport failures and server errors are tried again. The only file of
// the tool that includes curl.
// Blocking; one call at a time per thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kelvane::publish {

struct FetchRequest {
    std::string url;
    // Keep the body, up to this many bytes (a longer one fails the request); 0 keeps nothing.
    std::size_t keep_up_to = 0;
};

struct Fetched {
    // Set when the request failed: the transport's words, or "HTTP {status}" outside 200 to 299.
    std::optional<std::string> error;
    std::uint16_t status = 0;
    // Of the body as the program would read it (content encoding undone).
    std::string blob;
    std::uint64_t size = 0;
    std::string body; // when kept
};

struct FetchSettings {
    std::size_t jobs = 8; // requests at once
    int attempts = 3; // per request, for transport failures, 429 and 5xx
    std::chrono::milliseconds retry_delay{500}; // doubled at each further attempt
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds stall_timeout{30'000}; // no body byte for this long fails the attempt
};

// Runs every request and calls `done` once for each, in the order they finish, on the calling
// thread. An error only when the HTTP client cannot be set up.
[[nodiscard]] std::expected<void, std::string> fetch_all(std::span<const FetchRequest> requests,
    const FetchSettings& settings, const std::function<void(std::size_t index, Fetched result)>& done);

} // namespace kelvane::publish
