// Throughput of Net::get_counted against the curl command-line tool: 200 files of 64 KiB from a
// dev server on 127.0.0.1, one after another, the tool fetching the same URLs over one reused
// connection in one process. The ratio compares the best of several alternating rounds of each.

#include "devserver/devserver.h"
#include "net/net.h"
#include "runtime/runtime.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using kelvane::Bytes;
using kelvane::Clock;
using kelvane::Task;

constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 64 * 1024;
constexpr int kRounds = 10;

std::string file_name(int index)
{
    return fmt::format("f{:03}.bin", index);
}

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

Task<bool> fetch_all_in_turn(kelvane::Net& net)
{
    for (int i = 0; i < kFiles; ++i) {
        auto result = co_await net.get_counted("/" + file_name(i));
        if (!result || result->size() != kFileSize)
            co_return false;
    }
    co_return true;
}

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
        ok = ok && result && result->size() == kFileSize;
    }
    return ok;
}

// Runs `curl --config <file>` and waits for it; false if it could not run or failed.
bool run_curl(const std::string& config)
{
    std::vector<std::string> args{"curl", "--silent", "--fail", "--config", config};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How long `round` took, or none if it failed.
template <class F> std::optional<Clock::duration> timed(F round)
{
    auto started = Clock::now();
    if (!round())
        return std::nullopt;
    return Clock::now() - started;
}

void keep_best(std::optional<Clock::duration>& best, Clock::duration elapsed)
{
    best = best ? std::min(*best, elapsed) : elapsed;
}

} // namespace

int main()
{
    kelvane::testing::TempDir root;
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

    std::string config;
    for (int i = 0; i < kFiles; ++i)
        config += fmt::format("url = \"{}/{}\"\noutput = \"/dev/null\"\n", server.origin(), file_name(i));
    kelvane::testing::write_file(root / "curl.config", config);
    auto config_path = (root / "curl.config").string();
    // One file only: mostly the tool's own start, which its figure above includes.
    kelvane::testing::write_file(root / "curl-one.config",
        fmt::format("url = \"{}/{}\"\noutput = \"/dev/null\"\n", server.origin(), file_name(0)));
    auto one_file_config = (root / "curl-one.config").string();

    kelvane::Runtime runtime(2);
    auto net = kelvane::Net::create(server.origin(), "0.1.4", runtime);
    if (!net) {
        std::fprintf(stderr, "fetch_loopback: the HTTP client could not be built\n");
        return 1;
    }

    // Rounds alternate between the contenders so that a busy moment of the machine hits them alike.
    std::optional<Clock::duration> ours;
    std::optional<Clock::duration> theirs;
    std::optional<Clock::duration> parallel;
    std::optional<Clock::duration> tool_start;
    for (int round = 0; round < kRounds; ++round) {
        auto one_by_one = timed([&] { return runtime.block_on(fetch_all_in_turn(*net)); });
        auto tool = timed([&] { return run_curl(config_path); });
        auto at_once = timed([&] { return fetch_all_at_once(runtime, *net); });
        if (!one_by_one || !tool || !at_once) {
            const char* failed = !one_by_one ? "get_counted" : !tool ? "the curl tool" : "concurrent get_counted";
            std::fprintf(stderr, "fetch_loopback: a round of %s failed\n", failed);
            return 1;
        }
        keep_best(ours, *one_by_one);
        keep_best(theirs, *tool);
        if (auto start = timed([&] { return run_curl(one_file_config); }))
            keep_best(tool_start, *start);
        keep_best(parallel, *at_once);
    }

    double megabytes = static_cast<double>(kFiles * kFileSize) / 1e6;
    std::printf("fetch_loopback: get_counted one by one %.1f MB/s, curl tool %.1f MB/s (one file alone: %.1f ms), "
                "get_counted all at once %.1f MB/s\n",
        megabytes / seconds(*ours), megabytes / seconds(*theirs), tool_start ? seconds(*tool_start) * 1e3 : 0.0,
        megabytes / seconds(*parallel));
    kelvane::testing::print_bench("fetch_loopback", seconds(*theirs) / seconds(*ours), "0.8");
    return 0;
}
