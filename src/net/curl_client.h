#pragma once
// The HTTP transport under Net: one libcurl multi handle, shared by every transfer so that
// connections are reused (HTTP/2 multiplexed where the server offers it), driven by a thread of
// its own. Transfers are submitted from any thread; the awaiting task is resumed on its own
// executor, never on the curl thread. A transfer whose awaiting task is cancelled is aborted.
// Internal to the net module; curl types stay in curl_client.cc.

#include "net/net.h"
#include "runtime/task.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvane::detail {

struct ClientSettings {
    std::string user_agent;
    Clock::duration connect_timeout;
    // Longest wait for the response head, and then for each further piece of the body. Time a
    // throttled transfer spends paused does not count.
    Clock::duration read_timeout;
    // Bodies held whole in memory, and those written to a sink, may not grow past this: a longer
    // one fails the transfer instead of exhausting memory or disk.
    std::size_t largest_body;
    // The schemes a redirect may lead to, in libcurl's words ("https" or "http,https").
    std::string redirect_protocols = "http,https";
};

// The schemes a redirect may lead to from `origin`: only https from an https origin, so that no
// redirect can turn a request of the game server into plain text; http or https from an http one.
[[nodiscard]] std::string_view redirect_protocols(std::string_view origin);

struct TransferRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers; // "name: value"; "name:" removes one the client would add
    std::optional<Bytes> body;
    Clock::duration total_timeout{};
    // Throughput limit of the body in bytes per second, counted from the response head; 0 for none.
    std::uint64_t limit = 0;
    // A tighter bound than the client's own for this body (a document that is read whole).
    std::optional<std::size_t> largest_body;
    // When set, a body longer than `held_in_memory` is written to the sink instead of the outcome.
    BodySink* sink = nullptr;
    std::size_t held_in_memory = 0;
    // Ask for the body from this point of the answer it names (with a sink only).
    std::optional<ResumePoint> resume;
};

struct TransferOutcome {
    // Set when the transfer failed (transport, body or timeout), in the client's words.
    std::optional<std::string> error;
    // Status of the final response head; 0 when no usable head arrived.
    std::uint16_t status = 0;
    std::optional<std::string> content_type; // raw header value, only for a complete transfer
    Bytes body;
    bool cancelled = false;
    bool in_sink = false; // the body went to the request's sink; `body` is empty
    std::error_code sink_error; // the sink refused a piece, which failed the transfer
    // The answer to `resume` did not continue the body there (another start, length, validator or
    // encoding, or 416); the transfer failed at its head.
    bool range_refused = false;
};

class CurlClient : public std::enable_shared_from_this<CurlClient> {
public:
    using Completion = std::move_only_function<void(TransferOutcome)>;

    // Null when the thread cannot be started. libcurl is opened on that thread; when it cannot be,
    // every transfer fails with the reason.
    static std::shared_ptr<CurlClient> create(ClientSettings settings);
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // Runs one transfer to its end. Never throws; every failure is in the outcome.
    Task<TransferOutcome> perform(TransferRequest request);

    // Ends the curl thread; transfers still running complete with an error, later ones at once.
    // Idempotent; the destructor calls it.
    void stop();
    [[nodiscard]] bool stopped() const;

private:
    struct Loop;
    struct Submitted {
        TransferRequest request;
        std::shared_ptr<std::atomic<bool>> cancel; // set by the awaiting task's cancellation
        Completion done;
    };

    explicit CurlClient(ClientSettings settings);

    template <class Handler> void start(TransferRequest request, Handler handler)
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::prefer(
            boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        // Installed before the transfer is queued: from then on it may end, and the awaiting task
        // move on, at any moment. It stays after completion, where it no longer has any effect.
        if (slot.is_connected()) {
            slot.assign([client = weak_from_this(), cancel](boost::asio::cancellation_type) {
                cancel->store(true);
                if (auto self = client.lock())
                    self->wake();
            });
        }
        submit(std::move(request), std::move(cancel),
            [handler = std::move(handler), executor](TransferOutcome outcome) mutable {
                boost::asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                });
            });
    }

    void submit(TransferRequest request, std::shared_ptr<std::atomic<bool>> cancel, Completion done);
    void wake();
    void run();

    const ClientSettings settings_;
    std::unique_ptr<Loop> loop_; // touched by the curl thread only, once started

    mutable std::mutex mutex_; // guards the members below; held for a few instructions
    std::condition_variable first_wanted_; // the first transfer, or stop, before curl is opened
    std::vector<Submitted> queued_;
    bool stopping_ = false;
    std::optional<std::string> unusable_; // why no transfer can run, once the thread has found out

    std::thread thread_;
};

} // namespace kelvane::detail
