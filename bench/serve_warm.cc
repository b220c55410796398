// Warm serving: handle_request for 500 cached, stamped assets with 16 requests in flight, against
// plain reads of the same blob files by 16 jobs on a thread pool that, like our runtime, is
// started once and kept running, in the same run.

#include "protocol/router.h"
#include "runtime/files.h"
#include "runtime/join.h"
#include "store/store.h"
#include "support/bench_game.h"
#include "support/bench_report.h"
#include "support/shell_harness.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <latch>

using namespace kelvane;
using namespace kelvane::testing;

namespace {

constexpr std::size_t kAssets = 500;
constexpr std::size_t kConcurrency = 16;
constexpr int kRounds = 5;

// Runs `kConcurrency` tasks that take asset indexes from a shared counter until all are served.
Task<std::vector<double>> serve_all(ShellHarness& harness, const std::vector<std::string>& paths)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::vector<double>> latencies(kConcurrency);
    auto worker = [&](std::size_t slot) -> Task<void> {
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            auto start = std::chrono::steady_clock::now();
            auto response = co_await handle_request(harness.shell, get(paths[i]));
            latencies[slot].push_back(seconds_since(start));
            if (response.status != 200)
                throw std::runtime_error("asset not served: " + paths[i]);
        }
    };
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> workers;
    for (std::size_t slot = 0; slot < kConcurrency; ++slot)
        workers.push_back(spawn(ex, worker(slot)));
    for (auto& handle : workers) {
        auto outcome = co_await handle.join();
        if (!outcome)
            throw std::runtime_error("a request failed");
    }
    std::vector<double> all;
    for (auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    co_return all;
}

// 16 jobs on the running pool take file indexes from a shared counter until all are read.
double plain_reads(boost::asio::thread_pool& pool, const std::vector<std::filesystem::path>& files)
{
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> bytes{0};
    std::latch done(static_cast<std::ptrdiff_t>(kConcurrency));
    auto start = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < kConcurrency; ++t) {
        boost::asio::post(pool, [&] {
            for (std::size_t i = next++; i < files.size(); i = next++)
                bytes += read_whole_file(files[i]).value_or("").size();
            done.count_down();
        });
    }
    done.wait();
    return seconds_since(start);
}

} // namespace

int main()
{
    ShellHarness harness(bench_game(kAssets), fast_timing());
    std::vector<std::string> paths;
    std::vector<std::filesystem::path> blob_files;
    std::size_t total = 0;
    for (const auto& [path, content] : harness.game.assets) {
        paths.push_back("/assets/v1/s." + harness.game.stamp + "/" + path);
        blob_files.push_back(harness.shell->store.blob_path(digest(content)));
        total += content.size();
    }
    harness.run(serve_all(harness, paths)); // warm: downloads, verifies, stores
    harness.server.set_offline(true);
    harness.run(serve_all(harness, paths)); // first reads hash each blob once

    boost::asio::thread_pool pool(kConcurrency);
    double ours = 0;
    double plain = 0;
    std::vector<double> latencies;
    for (int round = 0; round < kRounds; ++round) {
        plain += plain_reads(pool, blob_files);
        auto start = std::chrono::steady_clock::now();
        auto samples = harness.run(serve_all(harness, paths));
        ours += seconds_since(start);
        latencies.insert(latencies.end(), samples.begin(), samples.end());
    }
    double megabytes = static_cast<double>(total) * kRounds / 1e6;
    fmt::print("serve_warm: {} assets, {:.1f} MB per round, {} in flight\n", kAssets, total / 1e6, kConcurrency);
    fmt::print("serve_warm: handle_request {:.0f} MB/s, plain reads on a running pool {:.0f} MB/s\n", megabytes / ours,
        megabytes / plain);
    fmt::print("serve_warm: latency p50 {:.2f} ms, p99 {:.2f} ms\n", percentile(latencies, 0.5) * 1e3,
        percentile(latencies, 0.99) * 1e3);
    print_bench("serve_warm", plain / ours, 0.8, Better::Higher);
}
