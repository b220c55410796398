#pragma once
// The one HTTP client toward the game server: downloads with a permit limit, retries and
// optional throttling, fresh reads, API forwarding, and the page-traffic counter that background
// work waits on. libcurl's multi interface runs on a thread of its own; callers' tasks are
// resumed on their own executors. Every member is safe to call from any thread.
// A caller that stops waiting (cancels the awaiting task) ends the request at once, except while
// it waits for a permit, which it keeps until granted. Destroying the Net stops its thread; the
// requests still running then end with an error.

#include "runtime/runtime.h"
#include "runtime/sync.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvane {

struct FetchError {
    enum class Kind { Status, Failed };

    Kind kind = Kind::Failed;
    std::uint16_t status = 0; // for Status
    std::string text; // for Failed
    // For Failed: the body could not be written where it was to go (a full disk); never retried.
    std::error_code write_error;

    static FetchError from_status(std::uint16_t code) { return {Kind::Status, code, {}, {}}; }
    static FetchError failed(std::string message) { return {Kind::Failed, 0, std::move(message), {}}; }
    static FetchError unwritable(std::string message, std::error_code error)
    {
        return {Kind::Failed, 0, std::move(message), error};
    }

    // "HTTP {code}" or the text.
    [[nodiscard]] std::string to_string() const;
};

template <class T> using FetchResult = std::expected<T, FetchError>;

// What a first answer said about a body, enough to ask for the rest of it later: the validator
// that If-Range names (its strong ETag, quotes included, or else its Last-Modified date) and the
// whole body's length. Only a body sent as it is (no content encoding) with a known length has one.
struct BodyValidator {
    std::string if_range;
    std::uint64_t total = 0;
    bool operator==(const BodyValidator&) const = default;
};

// Where a sink that kept part of a body continues: the bytes it holds, from the answer `validator`
// describes.
struct ResumePoint {
    std::uint64_t offset = 0;
    BodyValidator validator;
};

// Where `Net::fetch_to` puts a body too large to hold in memory. Called on the HTTP thread while
// a transfer runs and on the fetching task between attempts, never from two threads at once.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Appends the next piece of the body. An error ends the download without another attempt.
    [[nodiscard]] virtual std::error_code write(std::string_view piece) = 0;
    // Drops everything written so far: a new attempt sends the body again from its start.
    [[nodiscard]] virtual std::error_code reset() = 0;
    // A sink that keeps what it holds across attempts names where the next attempt continues; none
    // (the default) means from byte 0, after a reset. A sink handed to `fetch_to` holding bytes it
    // cannot resume from must have dropped them.
    [[nodiscard]] virtual std::optional<ResumePoint> resume_point() const { return std::nullopt; }
    // An answer starts the body at byte 0 (the sink was reset first if it held bytes); `validator`
    // is what a later attempt may name to continue it, none when it cannot be continued.
    [[nodiscard]] virtual std::error_code begin(const std::optional<BodyValidator>& validator)
    {
        (void)validator;
        return {};
    }
};

struct Fetched {
    Bytes body; // the whole body, unless it went to the sink
    bool in_sink = false; // the body was written to the sink instead, whole
};

struct Forwarded {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    Bytes body;
};

// Client settings; tests shorten the delays, the program uses the defaults.
struct NetSettings {
    std::array<Clock::duration, 3> backoff{
        std::chrono::milliseconds(400), std::chrono::milliseconds(1500), std::chrono::milliseconds(4000)};
    Clock::duration connect_timeout = std::chrono::seconds(15);
    Clock::duration read_timeout = std::chrono::seconds(20);
    Clock::duration total_timeout = std::chrono::seconds(600);
    // A body held in memory may not grow past this; a server that sends without end fails.
    std::size_t largest_body = std::size_t{1} << 30;
    // The bound of a document that is parsed whole (`get_fresh`, `get_document`): the listing, the
    // version document, the manifest index and its shards. Far above what a real game needs (a
    // listing of tens of thousands of files takes a few MiB), far below what would strain memory
    // when parsed into a tree several times its size.
    std::size_t largest_document = std::size_t{8} << 20;
    std::size_t permits = 12;
};

class Net {
public:
    // Null when the HTTP client cannot be built.
    static std::unique_ptr<Net> create(
        std::string origin, std::string_view version, Runtime& runtime, NetSettings settings = {});
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    [[nodiscard]] const std::string& origin() const;

    // GET origin+path with retries (4 attempts), holding one of the permits throughout.
    // `limit` in bytes per second throttles the body; 0 or none reads it unthrottled.
    [[nodiscard]] Task<FetchResult<Bytes>> fetch(std::string path, std::optional<std::uint64_t> limit = {});
    // `fetch` of a body that may be large: up to `held_in_memory` bytes it is returned in memory,
    // beyond that every piece goes to `sink` as it arrives (what came before it first), so that a
    // download costs no more memory than that bound. `sink` is borrowed until the task completes.
    // `counted` as `get_counted`. When the sink names a resume point, an attempt asks for the rest
    // only (Range and If-Range) and takes only a 206 that continues exactly there with the same
    // length and validator; any other success answer starts the sink again from byte 0, and a
    // refused range fails the attempt after dropping what the sink held. A sink that already holds
    // the whole body is returned without a request: its user checks the content, as always.
    [[nodiscard]] Task<FetchResult<Fetched>> fetch_to(
        std::string path, BodySink& sink, std::size_t held_in_memory, std::uint64_t limit, bool counted);
    // `fetch` counted as page traffic.
    [[nodiscard]] Task<FetchResult<Bytes>> get_counted(std::string path);
    // `fetch` with a throughput limit, not counted.
    [[nodiscard]] Task<FetchResult<Bytes>> get_background(std::string path, std::uint64_t limit);
    // `get_counted` for a document that is parsed whole: its body may not exceed `largest_document`.
    [[nodiscard]] Task<FetchResult<Bytes>> get_document(std::string path);
    // One counted GET with "cache-control: no-store" and its own total timeout; no permit, no retry.
    // The body may not exceed `largest_document`.
    [[nodiscard]] Task<FetchResult<Bytes>> get_fresh(std::string path, Clock::duration timeout);
    // One counted request of any method; no permit, no retry. Error: a text.
    [[nodiscard]] Task<std::expected<Forwarded, std::string>> forward(std::string method, std::string path_and_query,
        std::optional<std::string> content_type, std::optional<Bytes> body);
    // Returns once no counted request is running and the last one ended `quiet` ago.
    [[nodiscard]] Task<void> wait_idle(Clock::duration quiet);

    [[nodiscard]] std::size_t in_flight() const;
    [[nodiscard]] Clock::time_point last_done() const;
    [[nodiscard]] std::size_t permits_available() const;

private:
    struct Impl;
    explicit Net(std::shared_ptr<Impl> impl);
    // Shared with the running operations, so that an operation still running when Net is
    // destroyed ends with an error instead of touching freed state.
    std::shared_ptr<Impl> impl_;
};

// Percent-encodes every "/"-separated piece of `path`, keeping the slashes: letters, digits and
// "-._~" stay, every other byte becomes %XX (upper-case hex).
[[nodiscard]] std::string encode_path(std::string_view path);

} // namespace kelvane
