/*
 * Turns paths below one origin into HTTP transfers on the shared curl client and maps their
 * outcomes to results. The public methods hand over to static coroutines that hold the shared
 * state by shared_ptr, so a running request keeps that state alive after its Net is gone. Fetches
 * go through one retry loop and hold a permit meanwhile; fresh and forwarded requests make a
 * single attempt without a permit. Counted requests also feed the in-flight number and the time of
 * the last end, from which the idle wait decides.
 */
#include "net/net.h"

#include "net/curl_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kelvane {

namespace {

using std::chrono::milliseconds;

// Lower bound of a sleep in wait_idle, which would otherwise spin while a request runs on past the
// quiet period.
constexpr milliseconds kShortestIdlePoll{250};

bool is_success(std::uint16_t status)
{
    return status >= 200 && status <= 299;
}

bool is_transient(std::uint16_t status)
{
    // Failures worth another attempt: server errors, 408 (request timeout) and 429 (too many
    // requests). Other statuses, such as 404, end a fetch at once.
    return status >= 500 || status == 408 || status == 429;
}

// RFC 9110 token characters.
bool is_token_char(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_http_method(std::string_view method)
{
    // The check for empty is needed because all_of is true for an empty range.
    return !method.empty() && std::ranges::all_of(method, is_token_char);
}

bool is_visible_header_value(std::string_view value)
{
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7e. An empty value passes.
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// True once whoever awaits the running task has asked it to stop. Checked before each wait, as
// the first await after a cancellation would throw instead of returning a result.
bool stop_requested(const boost::asio::cancellation_state& state)
{
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// Sleeps for `duration`; false when the wait was cancelled instead.
Task<bool> pause_for(Clock::duration duration)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    // as_tuple delivers the timer's error as a value, so a cancelled sleep comes back as false
    // instead of as an exception.
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !error;
}

} // namespace

std::string FetchError::to_string() const
{
    return kind == Kind::Status ? fmt::format("HTTP {}", status) : text;
}

struct Net::Impl {
    // One counted request, from construction to destruction: a request that ends by an
    // exception or by the destruction of its abandoned coroutine is finished all the same.
    class Counted {
    public:
        // Holds a plain reference, so it must not outlive the Impl. The coroutines below keep it
        // as a local beside their `self` parameter, and locals are destroyed before parameters.
        explicit Counted(Impl& net)
            : net_(net)
        {
            ++net_.in_flight;
        }
        ~Counted() { net_.finish(); }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;

    private:
        Impl& net_;
    };

    // last_done_at starts at construction, so wait_idle on a Net that has had no request still
    // waits until the quiet period has passed since then.
    Impl(std::string origin_text, NetSettings net_settings, std::shared_ptr<detail::CurlClient> curl)
        : origin(std::move(origin_text))
        , settings(net_settings)
        , client(std::move(curl))
        , permits(net_settings.permits)
        , last_done_at(Clock::now())
    {
    }

    // Constant after construction.
    const std::string origin;
    const NetSettings settings;
    const std::shared_ptr<detail::CurlClient> client;

    // Shared by everything that goes through fetch_into. A request waiting for its permit already
    // counts as in flight if its caller counts it.
    Semaphore permits;
    // Atomic because it is read without last_done_mutex.
    std::atomic<std::size_t> in_flight{0};

    mutable std::mutex last_done_mutex;
    Clock::time_point last_done_at; // guarded by last_done_mutex

    // The instant is set before the counter drops, and wait_idle reads them in the other order, so
    // that a waiter that sees no request running also sees when the last one ended.
    void finish()
    {
        {
            std::lock_guard lock(last_done_mutex);
            last_done_at = Clock::now();
        }
        --in_flight;
    }

    Clock::time_point last_done() const
    {
        std::lock_guard lock(last_done_mutex);
        return last_done_at;
    }

    // The in-memory form: without a sink nothing is resumed, each attempt starts from the first
    // byte and the body comes back in the result.
    static Task<FetchResult<Bytes>> fetch(std::shared_ptr<Impl> self, std::string path, std::uint64_t limit,
        std::optional<std::size_t> largest_body = std::nullopt)
    {
        auto fetched = co_await fetch_into(std::move(self), std::move(path), limit, largest_body, nullptr, 0);
        if (!fetched)
            co_return std::unexpected(std::move(fetched.error()));
        co_return std::move(fetched->body);
    }

    // `fetch`, with the body written to `sink` once it is longer than `held_in_memory`.
    // GCC 12 takes Asio's coroutine frame, allocated with aligned_alloc and released by the frame's
    // own operator delete, for a mismatched pair in this coroutine (a false positive of
    // -Wmismatched-new-delete, as in the manifest's shard loading).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    static Task<FetchResult<Fetched>> fetch_into(std::shared_ptr<Impl> self, std::string path, std::uint64_t limit,
        std::optional<std::size_t> largest_body, BodySink* sink, std::size_t held_in_memory)
    {
        // Held across every attempt and back-off sleep. Taken without a wait when one is free,
        // which spares a round through the executor's queue.
        auto permit = self->permits.try_acquire();
        if (!permit.holds())
            permit = co_await self->permits.acquire();
        detail::TransferRequest request;
        request.url = self->origin + path;
        request.headers.push_back("cache-control: no-cache");
        request.total_timeout = self->settings.total_timeout;
        request.limit = limit;
        request.largest_body = largest_body;
        request.sink = sink;
        request.held_in_memory = held_in_memory;
        const auto& backoff = self->settings.backoff;
        // Overwritten by each attempt that may be repeated, so the caller sees the reason of the
        // last one.
        std::string failure;
        for (std::size_t attempt = 0; attempt <= backoff.size(); ++attempt) {
            if (attempt > 0) {
                if (stop_requested(co_await boost::asio::this_coro::cancellation_state)
                    || !co_await pause_for(backoff[attempt - 1]))
                    co_return cancelled(path);
            }
            // Needed besides the check before the sleep: it covers the first attempt, and a stop
            // requested just as the sleep ended.
            if (stop_requested(co_await boost::asio::this_coro::cancellation_state))
                co_return cancelled(path);
            // The resume point is asked for anew each time, as the previous attempt may have added
            // to the sink or emptied it.
            request.resume.reset();
            if (sink) {
                // What a sink kept is continued where it can be, else it starts again.
                request.resume = sink->resume_point();
                // With no point to continue from, bytes left by an earlier attempt would end up in
                // front of the new body. The first attempt skips the reset.
                if (!request.resume && attempt > 0) {
                    if (auto error = sink->reset())
                        co_return std::unexpected(FetchError::unwritable(
                            fmt::format("{}: Cannot store the body: {}", path, error.message()), error));
                }
                // The sink already holds the whole body, so no byte is left to ask for: with a
                // total of 1000 and an offset of 1000, a range would start past the last byte. The
                // check after the loop turns this into a success.
                if (request.resume && request.resume->offset >= request.resume->validator.total)
                    break;
            }
            // Passed as a copy, since a later attempt needs the URL and headers again.
            auto outcome = co_await self->client->perform(request);
            if (outcome.cancelled)
                co_return cancelled(path);
            auto status = outcome.status;
            // Tested before the status, because the refusing answer may carry any: a 416 would
            // otherwise count as final and end the fetch without a new start.
            if (outcome.range_refused) {
                // The next attempt asks for the whole body.
                if (auto error = sink->reset())
                    co_return std::unexpected(FetchError::unwritable(
                        fmt::format("{}: Cannot store the body: {}", path, error.message()), error));
                failure = fmt::format("{}: {}", path, *outcome.error);
            } else if (outcome.sink_error) {
                // Another attempt would meet the same full disk.
                co_return std::unexpected(
                    FetchError::unwritable(fmt::format("{}: {}", path, *outcome.error), outcome.sink_error));
            } else if (status == 0 || (is_success(status) && outcome.error)) {
                // Either no usable head arrived, or the body broke off after a good one, such as a
                // 200 whose connection was lost. For other statuses the status alone decides, even
                // if their body failed too.
                failure = fmt::format("{}: {}", path, *outcome.error);
            } else if (is_success(status)) {
                co_return Fetched{std::move(outcome.body), outcome.in_sink};
            } else if (is_transient(status)) {
                failure = fmt::format("{}: HTTP {}", path, status);
            } else {
                co_return std::unexpected(FetchError::from_status(status));
            }
            // Once the client has stopped, later transfers fail at once, so the remaining back-off
            // sleeps would be for nothing.
            if (self->client->stopped())
                break;
        }
        // True only after the break for a complete sink: any attempt that was sent had an offset
        // below the total, or none.
        if (request.resume && request.resume->offset >= request.resume->validator.total) {
            Fetched whole;
            whole.in_sink = true;
            co_return whole;
        }
        co_return std::unexpected(FetchError::failed(std::move(failure)));
    }
#pragma GCC diagnostic pop

    static Task<FetchResult<Fetched>> fetch_to(std::shared_ptr<Impl> self, std::string path, BodySink& sink,
        std::size_t held_in_memory, std::uint64_t limit, bool counted)
    {
        // Optional so that uncounted transfers leave in_flight and the last end untouched. It
        // lives in this frame, so the request counts until the inner fetch has finished, permit
        // wait and back-off included.
        std::optional<Counted> count;
        if (counted)
            count.emplace(*self);
        co_return co_await fetch_into(self, std::move(path), limit, std::nullopt, &sink, held_in_memory);
    }

    static Task<FetchResult<Bytes>> get_counted(std::shared_ptr<Impl> self, std::string path)
    {
        Counted counted(*self);
        co_return co_await fetch(self, std::move(path), 0);
    }

    static Task<FetchResult<Bytes>> get_document(std::shared_ptr<Impl> self, std::string path)
    {
        Counted counted(*self);
        co_return co_await fetch(self, std::move(path), 0, self->settings.largest_document);
    }

    // One attempt under the caller's own timeout, with no wait for a permit, so running fetches
    // cannot hold it up. A failure is reported straight away.
    static Task<FetchResult<Bytes>> get_fresh(std::shared_ptr<Impl> self, std::string path, Clock::duration timeout)
    {
        Counted counted(*self);
        detail::TransferRequest request;
        request.url = self->origin + path;
        request.headers.push_back("cache-control: no-store");
        request.total_timeout = timeout;
        request.largest_body = self->settings.largest_document;
        auto outcome = co_await self->client->perform(std::move(request));
        auto status = outcome.status;
        if (status == 0 || (is_success(status) && outcome.error))
            co_return std::unexpected(FetchError::failed(std::move(*outcome.error)));
        if (!is_success(status))
            co_return std::unexpected(FetchError::from_status(status));
        co_return std::move(outcome.body);
    }

    static Task<std::expected<Forwarded, std::string>> forward(std::shared_ptr<Impl> self, std::string method,
        std::string path_and_query, std::optional<std::string> content_type, std::optional<Bytes> body)
    {
        Counted counted(*self);
        // Refuses an empty method or one such as "GET /", whose space is no token character,
        // before anything is sent.
        if (!is_http_method(method))
            co_return std::unexpected("invalid HTTP method");
        // Only the page's content type goes along: curl's own default for a body is removed, and
        // so is its "Expect: 100-continue", which would add a round trip for large bodies.
        std::vector<std::string> headers{"Expect:"};
        if (content_type)
            headers.push_back("content-type: " + *content_type);
        else if (body)
            headers.push_back("Content-Type:");
        detail::TransferRequest request;
        request.method = std::move(method);
        request.url = self->origin + path_and_query;
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.total_timeout = self->settings.total_timeout;
        auto outcome = co_await self->client->perform(std::move(request));
        // Any transfer error fails the call, whatever the status. Without one, every status is a
        // result: a 404 or 500 is handed on with its body.
        if (outcome.error)
            co_return std::unexpected(std::move(*outcome.error));
        Forwarded forwarded;
        forwarded.status = outcome.status;
        // A type with control or non-ASCII characters is dropped, while the rest of the answer is
        // still passed on.
        if (outcome.content_type && is_visible_header_value(*outcome.content_type))
            forwarded.content_type = std::move(outcome.content_type);
        forwarded.body = std::move(outcome.body);
        co_return forwarded;
    }

    static Task<void> wait_idle(std::shared_ptr<Impl> self, Clock::duration quiet)
    {
        for (;;) {
            bool none_running = self->in_flight.load() == 0;
            auto since = Clock::now() - self->last_done();
            if (none_running && since >= quiet)
                co_return;
            // With quiet at 2 s and the last end 0.5 s ago, it sleeps 1.5 s. If a request is still
            // running 5 s after the last end, the difference is -3 s and the 250 ms minimum
            // applies. The loop then checks again, as requests may have come and gone meanwhile.
            auto pause = std::max<Clock::duration>(quiet - since, kShortestIdlePoll);
            // A cancelled wait also returns normally, so returning does not by itself prove that
            // the net is idle.
            if (stop_requested(co_await boost::asio::this_coro::cancellation_state) || !co_await pause_for(pause))
                co_return;
        }
    }

    static std::unexpected<FetchError> cancelled(const std::string& path)
    {
        return std::unexpected(FetchError::failed(path + ": cancelled"));
    }
};

Net::Net(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Net::~Net()
{
    // Requests still running own the Impl, so they outlive this object; stopping the client makes
    // their transfers fail and their retry loops end.
    impl_->client->stop();
}

std::unique_ptr<Net> Net::create(
    std::string origin, std::string_view version, [[maybe_unused]] Runtime& runtime, NetSettings settings)
{
    // redirect_protocols reads `origin` here, before the move into the Impl below.
    auto client = detail::CurlClient::create({
        .user_agent = fmt::format("KelvaneDesktop/{}", version),
        .connect_timeout = settings.connect_timeout,
        .read_timeout = settings.read_timeout,
        .largest_body = settings.largest_body,
        .redirect_protocols = std::string(detail::redirect_protocols(origin)),
    });
    if (!client)
        return nullptr;
    return std::unique_ptr<Net>(new Net(std::make_shared<Impl>(std::move(origin), settings, std::move(client))));
}

const std::string& Net::origin() const
{
    return impl_->origin;
}

Task<FetchResult<Bytes>> Net::fetch(std::string path, std::optional<std::uint64_t> limit)
{
    // An absent limit becomes 0, which means unthrottled.
    return Impl::fetch(impl_, std::move(path), limit.value_or(0));
}

Task<FetchResult<Fetched>> Net::fetch_to(
    std::string path, BodySink& sink, std::size_t held_in_memory, std::uint64_t limit, bool counted)
{
    return Impl::fetch_to(impl_, std::move(path), sink, held_in_memory, limit, counted);
}

Task<FetchResult<Bytes>> Net::get_counted(std::string path)
{
    return Impl::get_counted(impl_, std::move(path));
}

Task<FetchResult<Bytes>> Net::get_document(std::string path)
{
    return Impl::get_document(impl_, std::move(path));
}

Task<FetchResult<Bytes>> Net::get_background(std::string path, std::uint64_t limit)
{
    return Impl::fetch(impl_, std::move(path), limit);
}

Task<FetchResult<Bytes>> Net::get_fresh(std::string path, Clock::duration timeout)
{
    return Impl::get_fresh(impl_, std::move(path), timeout);
}

Task<std::expected<Forwarded, std::string>> Net::forward(
    std::string method, std::string path_and_query, std::optional<std::string> content_type, std::optional<Bytes> body)
{
    return Impl::forward(impl_, std::move(method), std::move(path_and_query), std::move(content_type), std::move(body));
}

Task<void> Net::wait_idle(Clock::duration quiet)
{
    return Impl::wait_idle(impl_, quiet);
}

std::size_t Net::in_flight() const
{
    return impl_->in_flight.load();
}

Clock::time_point Net::last_done() const
{
    return impl_->last_done();
}

std::size_t Net::permits_available() const
{
    return impl_->permits.available();
}

// Percent-encodes each byte except "/" and the unreserved characters of a URL: "a b" becomes
// "a%20b", and a UTF-8 "é" (0xC3 0xA9) becomes "%C3%A9". "?" and "#" are encoded too, so the
// result is purely a path. "%" is not kept, so a path must be encoded only once: "%20" would
// become "%2520".
std::string encode_path(std::string_view path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (char c : path) {
        // Made unsigned because a negative char would give a negative index into kHex.
        auto byte = static_cast<unsigned char>(c);
        bool kept = c == '/' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (kept) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0f]);
        }
    }
    return encoded;
}

} // namespace kelvane
