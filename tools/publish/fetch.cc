/*
 * Drives many GETs from the calling thread through one libcurl multi handle. Requests wait in a
 * queue, move into a running set bounded by the job count, and leave it either for the caller's
 * callback or back to the queue for another attempt. Each attempt has a fresh Transfer, which the
 * curl callbacks fill with hash, kept body and redirect target, and which the loop reads once curl
 * reports the attempt done.
 */
#include "publish/fetch.h"

#include "publish/hasher.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

namespace kelvane::publish {

namespace {

using SteadyClock = std::chrono::steady_clock;

// State of one attempt. Curl holds its address as callback data and error buffer, so it must not
// move and must outlive the easy handle. A retry gets a new one, so hash and body start empty.
struct Transfer {
    std::size_t index = 0;
    int attempt = 1;
    std::size_t keep_up_to = 0;
    Hasher hasher;
    std::string body;
    bool too_large = false;
    std::string location; // of the last response that had one
    // Stays empty when curl has no words of its own; the result then falls back to the general
    // text for the code.
    char error[CURL_ERROR_SIZE] = {};
};

// A default `not_before` is the clock's epoch, which lets a first attempt start at once.
struct Waiting {
    std::size_t index = 0;
    int attempt = 1;
    SteadyClock::time_point not_before;
};

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The static runs the global set-up once, even with several threads calling, and remembers a
// failure for later calls.
bool curl_ready()
{
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Judged from the request's own URL and fixed before the transfer starts, so a chain that begins
// at https cannot drop to http at a later hop either.
const char* redirect_protocols(std::string_view url)
{
    return url.starts_with("https://") ? "https" : "http,https";
}

// Curl calls this for each header line of each response, redirects included, so a later Location
// replaces an earlier one. The line is not null-terminated, and returning anything but its full
// length would fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    constexpr std::string_view kLocation = "location:";
    // Header names are case-insensitive. The cast to unsigned char is needed because tolower is
    // undefined for negative values.
    if (line.size() > kLocation.size()
        && std::ranges::equal(line.substr(0, kLocation.size()), kLocation,
            [](char a, char b) { return static_cast<char>(std::tolower(static_cast<unsigned char>(a))) == b; })) {
        line.remove_prefix(kLocation.size());
        // From " /a\r\n", first is 1 and last is 2, which leaves "/a".
        const auto first = line.find_first_not_of(" \t");
        const auto last = line.find_last_not_of(" \t\r\n");
        transfer.location
            = first == std::string_view::npos ? std::string() : std::string(line.substr(first, last - first + 1));
    }
    return size * count;
}

// Hashes every piece, kept or not. Returning less than was given makes curl abort with a write
// error; `too_large` is what later tells this apart from a transport failure.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view piece(data, size * count);
    transfer.hasher.update(piece);
    if (transfer.keep_up_to > 0) {
        // Tested before appending, so the kept body never passes the limit: with a limit of 10 and
        // 8 bytes held, a piece of 2 fits and a piece of 3 aborts.
        if (transfer.body.size() + piece.size() > transfer.keep_up_to) {
            transfer.too_large = true;
            return 0;
        }
        transfer.body.append(piece);
    }
    return piece.size();
}

// Null if any option is refused, so a half-configured handle is never started. Curl copies the
// URL, but keeps the pointers to `transfer`.
std::unique_ptr<CURL, EasyFree> make_easy(const std::string& url, Transfer& transfer, const FetchSettings& settings)
{
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy)
        return nullptr;
    CURL* e = easy.get();
    // The low-speed time is in whole seconds: 30'000 ms gives 30, while 500 ms divides to 0 and is
    // raised to 1, because 0 would switch the stall check off.
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_PRIVATE, &transfer) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_ERRORBUFFER, transfer.error) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
        // From an https address only to https: the listings that --check trusts must not come over
        // plain text, as the program's own fetcher would not take them so either.
        && curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(url)) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_USERAGENT, "kelvane-publish") == CURLE_OK
        // The encodings the desktop program accepts, so that the check sees what players get.
        && curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip,br") == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()))
            == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
               static_cast<long>(std::max<std::int64_t>(1, settings.stall_timeout.count() / 1000)))
            == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    return ok ? std::move(easy) : nullptr;
}

bool worth_retrying(CURLcode code, long status, const Transfer& transfer)
{
    // Both would end the same way again. This must come before the general test below, since an
    // oversized body also arrives as a curl error.
    if (transfer.too_large || code == CURLE_UNSUPPORTED_PROTOCOL)
        return false;
    if (code != CURLE_OK)
        return true;
    // A 404 is a final answer, while 429 and 503 may pass with time.
    return status == 429 || status >= 500;
}

} // namespace

// `requests` must stay valid until the return, as it is read again at every attempt. `done` runs
// inside the loop, so no transfer advances while it works.
std::expected<void, std::string> fetch_all(std::span<const FetchRequest> requests, const FetchSettings& settings,
    const std::function<void(std::size_t index, Fetched result)>& done)
{
    if (!curl_ready())
        return std::unexpected("libcurl cannot be set up");
    // Declared before `running`, so that if `done` throws, the easy handles are freed before the
    // multi handle they are attached to.
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi)
        return std::unexpected("libcurl cannot be set up");
    // With 0 jobs nothing would ever start and the loop below would never end.
    const std::size_t jobs = std::max<std::size_t>(1, settings.jobs);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(jobs));

    std::deque<Waiting> waiting;
    for (std::size_t i = 0; i < requests.size(); ++i)
        waiting.push_back({i, 1, {}});
    // Members are destroyed in reverse order, so the easy handle goes before the Transfer it
    // points into.
    struct Running {
        std::unique_ptr<Transfer> transfer;
        std::unique_ptr<CURL, EasyFree> easy;
    };
    std::vector<Running> running;

    auto start = [&](const Waiting& next) -> bool {
        auto transfer = std::make_unique<Transfer>();
        transfer->index = next.index;
        transfer->attempt = next.attempt;
        transfer->keep_up_to = requests[next.index].keep_up_to;
        auto easy = make_easy(requests[next.index].url, *transfer, settings);
        if (!easy || curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
            return false;
        running.push_back({std::move(transfer), std::move(easy)});
        return true;
    };

    // Each pass fills free slots, lets curl work, takes in what has finished, then sleeps until
    // there is something to do.
    while (!waiting.empty() || !running.empty()) {
        // Retries wait at the back of the queue with a time before which they may not start.
        auto now = SteadyClock::now();
        // First attempts all stand ahead of the retries, which join at the back.
        while (running.size() < jobs && !waiting.empty() && waiting.front().not_before <= now) {
            Waiting next = waiting.front();
            waiting.pop_front();
            // A failed set-up is reported straight away, without using further attempts.
            if (!start(next)) {
                Fetched failed;
                failed.error = "the request could not be set up";
                done(next.index, std::move(failed));
            }
        }
        int still_running = 0;
        curl_multi_perform(multi.get(), &still_running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // Copied out now because the message is no longer valid once its handle is removed
            // from the multi handle.
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            auto slot = std::ranges::find_if(running, [easy](const Running& r) { return r.easy.get() == easy; });
            // Taken out of the list before erasing, so that handle and Transfer live until the end
            // of this pass, whether it retries or reports.
            Running finished = std::move(*slot);
            running.erase(slot);
            curl_multi_remove_handle(multi.get(), easy);
            Transfer& transfer = *finished.transfer;
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

            // With 3 attempts and a delay of 500 ms, the second starts at least 500 ms after the
            // first fails and the third at least 1000 ms after the second; a third failure is
            // reported.
            if (worth_retrying(code, status, transfer) && transfer.attempt < settings.attempts) {
                auto delay = settings.retry_delay * (1 << (transfer.attempt - 1));
                waiting.push_back({transfer.index, transfer.attempt + 1, SteadyClock::now() + delay});
                continue;
            }
            Fetched result;
            result.status = static_cast<std::uint16_t>(status);
            // From the most specific cause to the least: an oversized body would otherwise show as
            // curl's write error, and a refused redirect without its target. An unsupported scheme
            // with no Location gets curl's own text.
            if (transfer.too_large)
                result.error = fmt::format("larger than {} bytes", transfer.keep_up_to);
            else if (code == CURLE_UNSUPPORTED_PROTOCOL && !transfer.location.empty())
                result.error = fmt::format("redirected to {}: {}", transfer.location,
                    requests[transfer.index].url.starts_with("https://")
                        ? "from an https address only https is followed"
                        : "only http and https are followed");
            else if (code != CURLE_OK)
                result.error = transfer.error[0] ? std::string(transfer.error) : curl_easy_strerror(code);
            else if (status < 200 || status > 299)
                result.error = fmt::format("HTTP {}", status);
            // Read before finish(), which sets the size back to 0.
            result.size = transfer.hasher.size();
            result.blob = transfer.hasher.finish();
            result.body = std::move(transfer.body);
            done(transfer.index, std::move(result));
        }
        // Only delayed retries are left, so sleep until the front one is due. Rounding up keeps a
        // wait of 0.4 ms from becoming 0 and spinning.
        if (running.empty() && !waiting.empty()) {
            auto wait = waiting.front().not_before - SteadyClock::now();
            if (wait > SteadyClock::duration::zero()) {
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
                curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(ms.count()), nullptr);
            }
        } else if (still_running > 0) {
            // Returns early on socket activity; 100 ms is only the longest sleep, after which due
            // retries are looked at again.
            curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
        }
    }
    return {};
}

} // namespace kelvane::publish
