#include "net/curl_client.h"

#include "net/curl_library.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <utility>

namespace kelvane::detail {

namespace {

using std::chrono::milliseconds;

constexpr long kMaxRedirects = 10;
// Receive buffer of unthrottled transfers, as large as the curl tool's; throttled ones keep curl's
// default, which is also the step in which they are paused.
constexpr long kReceiveBuffer = 100 * 1024;
// Limits only the memory set aside on the word of a header; a larger body is still accepted and
// grows as it arrives.
constexpr curl_off_t kLargestReserve = 64 * 1024 * 1024;
constexpr const char* kCancelled = "cancelled";
constexpr const char* kShutDown = "the HTTP client was shut down";
// The longest the curl thread sleeps without looking at its timers.
constexpr milliseconds kLongestPoll{1000};

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Only once the curl thread has opened the library.
const CurlLibrary& lib()
{
    return *curl_library();
}

// Ends each of `submitted` at once with `why`.
template <class Submitted> void refuse_all(std::vector<Submitted>& submitted, const std::string& why)
{
    for (auto& each : submitted) {
        TransferOutcome outcome;
        outcome.error = why;
        each.done(std::move(outcome));
    }
}

// Rounds up so that a short wait does not become 0: 0.4 ms gives 1. As a poll timeout 0 would make
// the loop spin, and as a curl time limit it would not mean a short one.
long to_millis(Clock::duration duration)
{
    return static_cast<long>(std::chrono::ceil<milliseconds>(duration).count());
}

// How long `bytes` may take at `limit` bytes per second.
Clock::duration allowed_time(std::uint64_t bytes, std::uint64_t limit)
{
    // 500000 bytes at a limit of 250000 take 2 s. The limit must not be 0; callers test that
    // first.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(limit)));
}

struct Transfer {
    std::uint64_t id = 0;
    TransferRequest request;
    // Set from outside the curl thread and polled by it, hence atomic.
    std::shared_ptr<std::atomic<bool>> cancel;
    CurlClient::Completion done;
    CURL* easy = nullptr;
    // curl does not copy this list, so it has to live as long as the easy handle uses it.
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    TransferOutcome outcome;

    Clock::time_point last_activity;
    bool in_head = false;
    std::uint16_t head_status = 0;
    std::optional<Clock::time_point> head_at;
    curl_off_t uploaded = 0;
    std::size_t largest_body = 0;
    bool too_large = false;
    std::uint64_t received = 0; // body bytes taken, held or written to the sink
    // Headers of the head being read that decide where its body goes.
    struct HeadFields {
        std::string etag;
        std::string last_modified;
        std::string content_range;
        std::string content_encoding;
    } head_fields;
    bool range_refused = false;
    // Paused by us to hold the throughput limit, until `resume_at`.
    bool paused = false;
    // Meaningful only while paused is set.
    Clock::time_point resume_at;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer()
    {
        if (easy)
            lib().easy_cleanup(easy);
        lib().slist_free_all(headers);
    }

    std::string error_text(CURLcode code) const { return error[0] ? std::string(error) : lib().easy_strerror(code); }
};

// Sizes the body once from the announced length: growing it piece by piece would copy it
// several times and, for large bodies, map and unmap memory on every request.
void reserve_body(Transfer& transfer)
{
    curl_off_t length = -1;
    if (lib().easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0)
        return;
    const auto& request = transfer.request;
    // A body bound for the sink is never held whole.
    if (request.sink && length > static_cast<curl_off_t>(request.held_in_memory))
        return;
    try {
        auto bound = std::min<curl_off_t>(kLargestReserve, static_cast<curl_off_t>(transfer.largest_body));
        transfer.outcome.body.reserve(static_cast<std::size_t>(std::min(length, bound)));
    } catch (...) {
        // Grown as the pieces come instead.
    }
}

bool is_identity(std::string_view content_encoding)
{
    return content_encoding.empty() || equals_ignoring_case(content_encoding, "identity");
}

// The validator of a success answer that carries the whole body as it is, if it has one.
std::optional<BodyValidator> validator_of(const Transfer& transfer)
{
    const auto& head = transfer.head_fields;
    curl_off_t length = -1;
    if (!is_identity(head.content_encoding)
        || lib().easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    // A weak tag cannot name a range; a date can, as the ETag's stand-in.
    if (head.etag.size() >= 2 && head.etag.starts_with('"') && head.etag.ends_with('"'))
        return BodyValidator{head.etag, static_cast<std::uint64_t>(length)};
    if (!head.last_modified.empty())
        return BodyValidator{head.last_modified, static_cast<std::uint64_t>(length)};
    return std::nullopt;
}

// Whether a 206 continues the body exactly at `point`: the range from there to the end of a body
// of the same length, as it is, and no other validator than the one asked for.
bool continues(const Transfer& transfer, const ResumePoint& point)
{
    const auto& head = transfer.head_fields;
    const auto& validator = point.validator;
    if (!is_identity(head.content_encoding) || validator.total == 0
        || head.content_range != fmt::format("bytes {}-{}/{}", point.offset, validator.total - 1, validator.total))
        return false;
    const auto& answered = validator.if_range.starts_with('"') ? head.etag : head.last_modified;
    return answered.empty() || answered == validator.if_range;
}

// Decides where the body of a final answer goes, for a request with a sink; false fails the
// transfer at its head.
bool settle_head(Transfer& transfer, long code)
{
    const auto& request = transfer.request;
    auto* sink = request.sink;
    if (!sink)
        return true;
    if (code == 206 || (request.resume && code == 416)) {
        if (request.resume && code == 206 && continues(transfer, *request.resume)) {
            transfer.outcome.in_sink = true; // the rest goes after the part the sink holds
            return true;
        }
        transfer.range_refused = true;
        return false;
    }
    if (code / 100 != 2)
        return true; // an error answer: the sink keeps its part for the next attempt
    std::error_code error;
    if (request.resume)
        error = sink->reset(); // the whole body again, from byte 0
    if (!error)
        error = sink->begin(validator_of(transfer));
    transfer.outcome.sink_error = error;
    return !error;
}

void note_head_field(Transfer& transfer, std::string_view line)
{
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && blank(value.back()))
        value.remove_suffix(1);
    auto& head = transfer.head_fields;
    if (equals_ignoring_case(name, "etag"))
        head.etag = value;
    else if (equals_ignoring_case(name, "last-modified"))
        head.last_modified = value;
    else if (equals_ignoring_case(name, "content-range"))
        head.content_range = value;
    else if (equals_ignoring_case(name, "content-encoding"))
        head.content_encoding = value;
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    auto now = Clock::now();
    transfer.last_activity = now;
    if (line.starts_with("HTTP/")) {
        transfer.in_head = true;
        transfer.head_fields = {};
    } else if (transfer.in_head && (line == "\r\n" || line == "\n")) {
        // End of a head; trailers after the body never open one.
        transfer.in_head = false;
        long code = 0;
        lib().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
            transfer.head_status = static_cast<std::uint16_t>(code);
            transfer.head_at = now;
            if (!settle_head(transfer, code))
                return 0; // curl fails the transfer with a write error
            if (code / 100 == 2 && !transfer.outcome.in_sink)
                reserve_body(transfer);
        }
    } else if (transfer.in_head) {
        note_head_field(transfer, line);
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto now = Clock::now();
    transfer.last_activity = now;
    auto limit = transfer.request.limit;
    if (limit > 0 && transfer.head_at) {
        // Hold this piece back until the bytes already taken have had their time; curl hands it
        // over again once the transfer is resumed.
        auto due = *transfer.head_at + allowed_time(transfer.received, limit);
        if (due > now) {
            transfer.paused = true;
            transfer.resume_at = due;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    std::string_view piece(data, size * count);
    if (piece.size() > transfer.largest_body - std::min<std::uint64_t>(transfer.largest_body, transfer.received)) {
        transfer.too_large = true;
        return 0; // curl fails the transfer with a write error
    }
    auto& outcome = transfer.outcome;
    auto* sink = transfer.request.sink;
    if (sink && transfer.head_status / 100 != 2) {
        // An error page is not the body, and a download that has a sink only needs its status:
        // it neither reaches the sink nor grows in memory.
        transfer.received += piece.size();
        return piece.size();
    }
    if (sink && (outcome.in_sink || outcome.body.size() + piece.size() > transfer.request.held_in_memory)) {
        if (!outcome.in_sink) {
            // What was held so far goes first, and its memory is given back.
            outcome.in_sink = true;
            Bytes held = std::exchange(outcome.body, Bytes());
            outcome.sink_error = sink->write(held);
        }
        if (!outcome.sink_error)
            outcome.sink_error = sink->write(piece);
        if (outcome.sink_error)
            return 0; // curl fails the transfer with a write error
    } else {
        try {
            outcome.body.append(piece);
        } catch (...) {
            return 0; // curl fails the transfer with a write error
        }
    }
    transfer.received += piece.size();
    return piece.size();
}

int on_prerequest(void* user, char*, char*, int, int)
{
    // The connection is up and the request about to go out: the wait for the head starts now.
    static_cast<Transfer*>(user)->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
{
    auto& transfer = *static_cast<Transfer*>(user);
    // curl also calls this when nothing has moved, so only growth counts as activity. Without it a
    // long upload would be taken for silence.
    if (uploaded > transfer.uploaded) {
        transfer.uploaded = uploaded;
        transfer.last_activity = Clock::now();
    }
    return 0;
}

} // namespace

// Gives the comma-separated form curl expects. An https origin gets no plain http, so a redirect
// limited to this list cannot leave encryption.
std::string_view redirect_protocols(std::string_view origin)
{
    return origin.starts_with("https://") ? "https" : "http,https";
}

// Everything that touches curl; only the curl thread uses it, apart from curl_multi_wakeup on
// `multi` once set, which is safe from any thread.
struct CurlClient::Loop {
    // Such a transfer has already left curl and its handle is gone; only its outcome and its
    // callback remain.
    struct Deferred {
        Clock::time_point due;
        std::unique_ptr<Transfer> transfer;
    };

    const ClientSettings& settings;
    std::atomic<CURLM*> multi = nullptr;
    std::uint64_t next_id = 1;
    // Owns the transfers under way. The map may change freely, as the addresses given to curl are
    // those of the heap objects.
    std::map<std::uint64_t, std::unique_ptr<Transfer>> running;
    // Complete throttled transfers held back until their whole body has had its time.
    std::vector<Deferred> deferred;

    explicit Loop(const ClientSettings& client_settings)
        : settings(client_settings)
    {
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop()
    {
        if (multi)
            lib().multi_cleanup(multi);
    }

    // On the curl thread, once the first transfer is queued. `multi` is set before the thread
    // next looks at the queue: a transfer queued before is seen there, one queued after wakes it.
    bool init()
    {
        if (!curl_library())
            return false;
        CURLM* handle = lib().multi_init();
        if (!handle)
            return false;
        lib().multi_setopt(handle, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        multi = handle;
        return true;
    }

    void start(Submitted submitted)
    {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = next_id++;
        transfer->request = std::move(submitted.request);
        const auto& bound = transfer->request.largest_body;
        transfer->largest_body = bound ? std::min(settings.largest_body, *bound) : settings.largest_body;
        transfer->cancel = std::move(submitted.cancel);
        transfer->done = std::move(submitted.done);
        transfer->last_activity = Clock::now();
        if (transfer->cancel->load()) {
            transfer->outcome.cancelled = true;
            transfer->outcome.error = kCancelled;
            transfer->done(std::move(transfer->outcome));
            return;
        }
        if (!configure(*transfer) || lib().multi_add_handle(multi, transfer->easy) != CURLM_OK) {
            transfer->outcome.error = "could not set up the transfer";
            transfer->done(std::move(transfer->outcome));
            return;
        }
        running.emplace(transfer->id, std::move(transfer));
    }

    bool configure(Transfer& transfer)
    {
        transfer.easy = lib().easy_init();
        if (!transfer.easy)
            return false;
        auto* easy = transfer.easy;
        const auto& request = transfer.request;
        bool ok = true;
        auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };

        set(lib().easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
        set(lib().easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
        set(lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error));
        set(lib().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
        set(lib().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
        set(lib().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, settings.redirect_protocols.c_str()));
        set(lib().easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str()));
        set(lib().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_millis(settings.connect_timeout)));
        set(lib().easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_millis(request.total_timeout)));
        set(lib().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
        set(lib().easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects));
        set(lib().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip,br"));
        set(lib().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
        set(lib().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
        if (request.limit == 0)
            set(lib().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer));

        set(lib().easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header));
        set(lib().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
        set(lib().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body));
        set(lib().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
        set(lib().easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prerequest));
        set(lib().easy_setopt(easy, CURLOPT_PREREQDATA, &transfer));
        set(lib().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress));
        set(lib().easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer));
        set(lib().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));

        if (request.method == "HEAD") {
            set(lib().easy_setopt(easy, CURLOPT_NOBODY, 1L));
        } else {
            if (request.body) {
                set(lib().easy_setopt(
                    easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())));
                set(lib().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data()));
            }
            bool curl_default = request.body ? request.method == "POST" : request.method == "GET";
            if (!curl_default)
                set(lib().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
        }

        auto headers = request.headers;
        if (request.resume && request.sink) {
            headers.push_back(fmt::format("Range: bytes={}-", request.resume->offset));
            headers.push_back("If-Range: " + request.resume->validator.if_range);
        }
        for (const auto& header : headers) {
            auto* list = lib().slist_append(transfer.headers, header.c_str());
            if (!list)
                return false;
            transfer.headers = list;
        }
        if (transfer.headers)
            set(lib().easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers));
        return ok;
    }

    // Takes the transfer out of curl and hands its outcome over (a throttled one possibly later).
    void complete(std::uint64_t id, CURLcode code, std::optional<std::string> failure = {})
    {
        auto node = running.extract(id);
        if (node.empty())
            return;
        auto transfer = std::move(node.mapped());
        auto& outcome = transfer->outcome;
        if (failure) {
            outcome.error = std::move(failure);
        } else if (transfer->range_refused) {
            outcome.range_refused = true;
            outcome.error = "the answer to a range request does not continue the body";
        } else if (outcome.sink_error) {
            outcome.error = fmt::format("Cannot store the body: {}", outcome.sink_error.message());
        } else if (transfer->too_large) {
            outcome.error = fmt::format("Response body larger than {} bytes", transfer->largest_body);
        } else if (code != CURLE_OK) {
            outcome.error = transfer->error_text(code);
        }
        if (outcome.error) {
            // A redirect that led nowhere is a transport failure, not an answer.
            auto status = transfer->head_status;
            outcome.status = status / 100 == 3 ? 0 : status;
        } else {
            long status = 0;
            lib().easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            outcome.status = static_cast<std::uint16_t>(status);
            char* content_type = nullptr;
            if (lib().easy_getinfo(transfer->easy, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
                outcome.content_type = content_type;
        }
        lib().multi_remove_handle(multi, transfer->easy);
        lib().easy_cleanup(std::exchange(transfer->easy, nullptr));

        auto limit = transfer->request.limit;
        if (!outcome.error && limit > 0 && transfer->head_at) {
            auto due = *transfer->head_at + allowed_time(transfer->received, limit);
            if (due > Clock::now()) {
                deferred.push_back({due, std::move(transfer)});
                return;
            }
        }
        transfer->done(std::move(outcome));
    }

    void drop_cancelled()
    {
        // The ids are gathered first because complete removes entries from running, which would
        // break the loop over it.
        std::vector<std::uint64_t> cancelled;
        for (const auto& [id, transfer] : running) {
            if (transfer->cancel->load())
                cancelled.push_back(id);
        }
        for (auto id : cancelled) {
            running.at(id)->outcome.cancelled = true;
            complete(id, CURLE_ABORTED_BY_CALLBACK, kCancelled);
        }
    }

    void resume_due(Clock::time_point now)
    {
        for (auto& [id, transfer] : running) {
            if (transfer->paused && transfer->resume_at <= now) {
                transfer->paused = false;
                transfer->last_activity = now;
                // May hand the held-back piece to on_body at once, which may pause again.
                lib().easy_pause(transfer->easy, CURLPAUSE_CONT);
            }
        }
    }

    void collect_done()
    {
        int left = 0;
        while (CURLMsg* message = lib().multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // The message dies with the handle: copy what is needed first.
            auto code = message->data.result;
            Transfer* transfer = nullptr;
            lib().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (transfer)
                complete(transfer->id, code);
        }
    }

    void expire_silent(Clock::time_point now)
    {
        std::vector<std::uint64_t> expired;
        for (auto& [id, transfer] : running) {
            // Paused transfers are left out: they are quiet because we hold them back.
            if (!transfer->paused && now - transfer->last_activity >= settings.read_timeout)
                expired.push_back(id);
        }
        for (auto id : expired) {
            complete(id, CURLE_OPERATION_TIMEDOUT,
                fmt::format("Read timed out: nothing received for {} ms", to_millis(settings.read_timeout)));
        }
    }

    void deliver_deferred(Clock::time_point now)
    {
        // Moves the due ones to the end and keeps the order within both groups.
        auto due
            = std::stable_partition(deferred.begin(), deferred.end(), [now](const Deferred& d) { return d.due > now; });
        std::vector<Deferred> ready(std::make_move_iterator(due), std::make_move_iterator(deferred.end()));
        // The due entries leave the list before any callback runs, so the list is consistent by
        // then.
        deferred.erase(due, deferred.end());
        for (auto& d : ready)
            d.transfer->done(std::move(d.transfer->outcome));
    }

    // How long the thread may sleep before one of our own timers needs it.
    Clock::duration next_wait(Clock::time_point now) const
    {
        // The nearest timer wins: with one transfer paused for another 300 ms and another due to
        // time out in 5 s, the wait is 300 ms.
        auto next = now + kLongestPoll;
        for (const auto& [id, transfer] : running)
            next = std::min(
                next, transfer->paused ? transfer->resume_at : transfer->last_activity + settings.read_timeout);
        for (const auto& d : deferred)
            next = std::min(next, d.due);
        // A timer that is already overdue would give a negative wait.
        return std::max(next - now, Clock::duration::zero());
    }

    void step()
    {
        resume_due(Clock::now());
        int still_running = 0;
        lib().multi_perform(multi, &still_running);
        collect_done();
        auto now = Clock::now();
        expire_silent(now);
        deliver_deferred(now);
        lib().multi_poll(multi, nullptr, 0, static_cast<int>(to_millis(next_wait(Clock::now()))), nullptr);
    }

    void abandon_all()
    {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, transfer] : running)
            ids.push_back(id);
        // With a failure given, complete never defers, so each of these is answered at once.
        for (auto id : ids)
            complete(id, CURLE_ABORTED_BY_CALLBACK, kShutDown);
        // These finished normally and keep their outcome; only the rest of their wait is dropped.
        for (auto& d : deferred)
            d.transfer->done(std::move(d.transfer->outcome));
        deferred.clear();
    }
};

CurlClient::CurlClient(ClientSettings settings)
    : settings_(std::move(settings))
{
}

std::shared_ptr<CurlClient> CurlClient::create(ClientSettings settings)
{
    std::shared_ptr<CurlClient> client(new CurlClient(std::move(settings)));
    client->loop_ = std::make_unique<Loop>(client->settings_);
    try {
        client->thread_ = std::thread([raw = client.get()] { raw->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return client;
}

CurlClient::~CurlClient()
{
    stop();
}

// Blocks until the curl thread has answered all pending requests, so it must not be called on that
// thread. A repeated call finds nothing to join.
void CurlClient::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
}

bool CurlClient::stopped() const
{
    std::lock_guard lock(mutex_);
    return stopping_;
}

Task<TransferOutcome> CurlClient::perform(TransferRequest request)
{
    // The request is a parameter in this coroutine's frame, which lasts across the wait, so the
    // initiation can move from it by reference.
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(TransferOutcome)>(
        [this, &request](auto handler) { start(std::move(request), std::move(handler)); }, boost::asio::use_awaitable);
}

void CurlClient::submit(TransferRequest request, std::shared_ptr<std::atomic<bool>> cancel, Completion done)
{
    std::optional<std::string> refused;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            refused = kShutDown;
        else if (unusable_)
            refused = *unusable_;
        else
            queued_.push_back({std::move(request), std::move(cancel), std::move(done)});
    }
    if (refused) {
        TransferOutcome outcome;
        outcome.error = std::move(refused);
        done(std::move(outcome));
        return;
    }
    wake();
}

void CurlClient::wake()
{
    if (CURLM* multi = loop_->multi)
        lib().multi_wakeup(multi);
    else
        first_wanted_.notify_one();
}

void CurlClient::run()
{
    // The library is opened for the first transfer, not before: opening it holds the dynamic
    // loader's lock for several milliseconds, which the window being built would wait for.
    bool stopping = false;
    {
        std::unique_lock lock(mutex_);
        first_wanted_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        stopping = stopping_;
    }
    // Stopped before any transfer: the library is never opened, and the loop below answers the queue.
    if (!stopping && !loop_->init()) {
        const std::string why = curl_library_error();
        std::vector<Submitted> arrived;
        {
            std::lock_guard lock(mutex_);
            unusable_ = why.empty() ? std::string("the HTTP client could not be set up")
                                    : fmt::format("the HTTP library could not be loaded: {}", why);
            arrived.swap(queued_);
        }
        refuse_all(arrived, *unusable_);
        return;
    }
    for (;;) {
        std::vector<Submitted> arrived;
        {
            std::lock_guard lock(mutex_);
            arrived.swap(queued_);
            stopping = stopping_;
        }
        if (stopping) {
            refuse_all(arrived, kShutDown);
            loop_->abandon_all();
            return;
        }
        for (auto& submitted : arrived)
            loop_->start(std::move(submitted));
        loop_->drop_cancelled();
        loop_->step();
    }
}

} // namespace kelvane::detail
