// Throughput of Net::get_counted against libcurl driven directly in this process: 200 files of
// 64 KiB from a dev server on 127.0.0.1, one after another, the baseline fetching the same URLs
// with one easy handle (so one reused connection) into a string reserved from the announced
// length, as ours does. The ratio compares the best of several alternating rounds of each.

#include "devserver/devserver.h"
#include "net/net.h"
#include "runtime/runtime.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace {

using kelvane::Bytes;
using kelvane::Clock;
using kelvane::Task;

// Every round moves 200 × 65,536 = 13,107,200 bytes per contender, and both sides check each body
// against kFileSize, so a short answer fails the round instead of looking fast.
constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 64 * 1024;
constexpr int kRounds = 10;

// Zero-padded to three digits, so index 7 gives "f007.bin". Main writes the files under these
// names and all three fetchers request them, so they must keep sharing this function.
std::string file_name(int index)
{
    return fmt::format("f{:03}.bin", index);
}

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Each download is awaited before the next begins, so at most one is in flight. The first failed
// or wrongly sized body ends the round with false.
Task<bool> fetch_all_in_turn(kelvane::Net& net)
{
    for (int i = 0; i < kFiles; ++i) {
        auto result = co_await net.get_counted("/" + file_name(i));
        if (!result || result->size() != kFileSize)
            co_return false;
    }
    co_return true;
}

// Starts all downloads on the runtime's executor before waiting for any, then blocks the calling
// thread on the futures, so it belongs on a thread outside the runtime, as in main.
bool fetch_all_at_once(kelvane::Runtime& runtime, kelvane::Net& net)
{
    std::vector<std::future<kelvane::FetchResult<Bytes>>> downloads;
    for (int i = 0; i < kFiles; ++i) {
        downloads.push_back(
            boost::asio::co_spawn(runtime.executor(), net.get_counted("/" + file_name(i)), boost::asio::use_future));
    }
    bool ok = true;
    for (auto& download : downloads) {
        auto result = download.get();
        // A failure does not end the loop: get() has already run for this future and runs for the
        // later ones too, so no download spills into the next timed round.
        ok = ok && result && result->size() == kFileSize;
    }
    return ok;
}

// The baseline: libcurl's easy interface, one handle for all files, each body into its own string.
class PlainCurl {
public:
    PlainCurl()
        : easy_(curl_easy_init())
    {
    }
    // The object owns the raw handle, and a copy would clean it up twice.
    PlainCurl(const PlainCurl&) = delete;
    PlainCurl& operator=(const PlainCurl&) = delete;
    ~PlainCurl() { curl_easy_cleanup(easy_); }

    bool fetch_all(const std::string& origin)
    {
        // curl_easy_init can return null; that surfaces here as a failed round.
        if (easy_ == nullptr)
            return false;
        for (int i = 0; i < kFiles; ++i) {
            Bytes body;
            auto url = origin + "/" + file_name(i);
            // Setting options again on the same handle keeps its open connection, which is what
            // lets the files share one. libcurl copies the URL string, so the local may go.
            curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
            // Keeps a proxy named in the environment out of the loopback measurement.
            curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
            // Turns HTTP statuses of 400 and above into an error from curl_easy_perform.
            curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L);
            curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
            curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
            curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
            curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body);
            body_ = &body;
            if (curl_easy_perform(easy_) != CURLE_OK || body.size() != kFileSize)
                return false;
        }
        return true;
    }

private:
    // Runs once per header line. The length stays at -1 until Content-Length has been parsed;
    // after that, repeated calls reserve the same size, which costs nothing.
    static size_t on_header(char*, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<PlainCurl*>(user);
        curl_off_t length = -1;
        if (curl_easy_getinfo(self.easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            self.body_->reserve(static_cast<std::size_t>(length));
        return size * count;
    }
    static size_t on_body(char* data, size_t size, size_t count, void* user)
    {
        static_cast<Bytes*>(user)->append(data, size * count);
        // Any other count would make libcurl abort the transfer.
        return size * count;
    }

    CURL* easy_;
    // Points at the current iteration's local body, so it is valid only while that file is being
    // fetched.
    Bytes* body_ = nullptr;
};

// How long `round` took, or none if it failed.
template <class F> std::optional<Clock::duration> timed(F round)
{
    auto started = Clock::now();
    // A failed round yields no duration, so an early exit can never count as the best time.
    if (!round())
        return std::nullopt;
    return Clock::now() - started;
}

void keep_best(std::optional<Clock::duration>& best, Clock::duration elapsed)
{
    // The first round has nothing to compare with and is taken as it is.
    best = best ? std::min(*best, elapsed) : elapsed;
}

} // namespace

int main()
{
    kelvane::testing::TempDir root;
    // The fixed seed gives the same file contents on every run.
    std::mt19937 generator(7);
    for (int i = 0; i < kFiles; ++i) {
        std::string bytes(kFileSize, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(generator() & 0xff);
        kelvane::testing::write_file(root / file_name(i), bytes);
    }
    kelvane::devserver::Options options;
    options.root = root.path();
    kelvane::devserver::DevServer server(options);

    kelvane::Runtime runtime(2);
    auto net = kelvane::Net::create(server.origin(), "0.1.4", runtime);
    if (!net) {
        std::fprintf(stderr, "fetch_loopback: the HTTP client could not be built\n");
        return 1;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    PlainCurl plain;
    // Rounds alternate between the contenders so that a busy moment of the machine hits them alike.
    std::optional<Clock::duration> ours;
    std::optional<Clock::duration> theirs;
    std::optional<Clock::duration> parallel;
    for (int round = 0; round < kRounds; ++round) {
        auto one_by_one = timed([&] { return runtime.block_on(fetch_all_in_turn(*net)); });
        auto baseline = timed([&] { return plain.fetch_all(server.origin()); });
        auto at_once = timed([&] { return fetch_all_at_once(runtime, *net); });
        // All three have run by now; if several failed, only the first in this order is named.
        if (!one_by_one || !baseline || !at_once) {
            const char* failed = !one_by_one ? "get_counted" : !baseline ? "libcurl" : "concurrent get_counted";
            std::fprintf(stderr, "fetch_loopback: a round of %s failed\n", failed);
            return 1;
        }
        keep_best(ours, *one_by_one);
        keep_best(theirs, *baseline);
        keep_best(parallel, *at_once);
    }

    double megabytes = static_cast<double>(kFiles * kFileSize) / 1e6;
    // The three optionals hold values here, since kRounds is above zero and a failed round has
    // already returned.
    std::printf("fetch_loopback: get_counted one by one %.1f MB/s, libcurl easy in-process %.1f MB/s, "
                "get_counted all at once %.1f MB/s\n",
        megabytes / seconds(*ours), megabytes / seconds(*theirs), megabytes / seconds(*parallel));
    // Both sides move the same bytes, so dividing their time by ours gives our share of their
    // throughput: 40 ms against our 50 ms is 0.8, exactly the goal. The concurrent figure is only
    // printed.
    kelvane::testing::print_bench(
        "fetch_loopback", seconds(*theirs) / seconds(*ours), 0.8, kelvane::testing::Better::Higher);
    return 0;
}
