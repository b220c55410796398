#pragma once
// A development game server on 127.0.0.1: static files from a document root, an echo of
// everything under "/api/", a WebSocket echo at "/ws", and faults that tests and developers can
// switch on by flags, through this class, or at run time through the control endpoint.
// The server runs on threads of its own; every member is safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::devserver {

// What a matching request gets instead of a normal answer. Patterns are globs over the request
// path without its query ("*" matches any run of characters, "/" included).
enum class FaultKind {
    Status, // answer with `status` and a short text body
    Corrupt, // the normal body with bytes changed (same length)
    Truncate, // announce the full length, send half the body, close
    Reset, // close the connection without an answer
    Stall, // send the head, then nothing until the client gives up or the fault is cleared
    Redirect, // 302 to `location`
    Endless, // a 200 head without a length, then body bytes until the client goes away
    IgnoreRange, // the whole file with 200, whatever Range asks for
    Change, // the file as if it had been replaced: other bytes (same length), another ETag and date
    WrongRange, // a range answer whose Content-Range names another start than the one asked for
};

struct Fault {
    FaultKind kind = FaultKind::Status;
    std::string pattern = "*";
    std::uint16_t status = 503;
    std::string location;
    // How many matching requests it applies to; nullopt for all until cleared.
    std::optional<int> count;
    // For Truncate: the body bytes sent before the connection is closed; nullopt for half.
    std::optional<std::uint64_t> bytes = std::nullopt;
};

struct Options {
    std::filesystem::path root; // document root; may be empty for an API-only server
    std::string host = "127.0.0.1";
    std::uint16_t port = 0; // 0 picks a free port
    std::chrono::milliseconds latency{0}; // added before every answer
    bool offline = false; // refuse connections
    std::vector<Fault> faults;
    // Files whose path matches one of these globs are sent as attachments (to be saved, not shown).
    std::vector<std::string> attachments;
    // Files whose path matches one of these globs are sent as a CDN sends a stamp's files:
    // `Cache-Control: public, max-age=31536000, immutable`, so a browser keeps and reuses them.
    std::vector<std::string> immutable;
};

struct RecordedRequest {
    std::string method;
    std::string target; // path with query, as received
    std::string content_type;
    std::string accept_encoding;
    std::string user_agent;
    std::string cache_control;
    std::string range;
    std::string if_range;
    std::string body;
};

class DevServer {
public:
    // Starts listening at once; throws std::runtime_error if the address cannot be bound.
    explicit DevServer(Options options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string origin() const; // "http://127.0.0.1:<port>"

    void set_latency(std::chrono::milliseconds latency);
    // Offline closes the listening socket (connections are refused); online opens it again on the
    // same port.
    void set_offline(bool offline);
    // When several faults match a request, the most recently added one applies.
    void add_fault(Fault fault);
    void clear_faults(); // also releases stalled answers
    // Sends matching files with content-encoding `encoding` ("gzip" or "br") when the request
    // accepts it, as a CDN would. The most recent matching rule wins; throws std::invalid_argument
    // for any other encoding.
    void encode_matching(std::string pattern, std::string encoding);
    // Off: every file is sent whole, whatever Range asks for (as the `norange` fault does for one
    // request). On at the start.
    void set_ranges(bool answered);

    // Every request received (control requests excluded), oldest first.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // How many requests had this path (query ignored).
    [[nodiscard]] std::size_t count(std::string_view path) const;
    void clear_requests();
    // Body bytes written to clients since the start (control answers excluded), cut bodies counted
    // as far as they went.
    [[nodiscard]] std::uint64_t body_bytes_sent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::devserver
