// The first request of a warm start (GET kelvane://localhost/, the router's index answer) with the
// large demo game (about 6,000 assets, 2 GB) in the cache, against the same with the small demo
// game in the cache, in the same run: nothing a start does may grow with the cache. Each cache is
// filled once by a first start that prefetches every asset; then each warm start builds a new
// Runtime and Shell over it, runs the seed step (no seed) and answers the index request, timed
// from the Runtime's construction to the answer, the two caches taking turns, each against its own
// dev server (a process of its own) on 127.0.0.1.

#include "large_game.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"

using namespace kelvane;
using namespace kelvane::bench;
using namespace kelvane::testing;

namespace {

constexpr int kRounds = 31;

struct Cache {
    TempDir data;
    std::vector<std::string> paths;
    std::size_t blobs = 0;
};

void fill(Cache& cache, const std::string& origin, std::string_view stamp)
{
    Runtime runtime;
    auto shell = start_program(runtime, cache.data.path(), origin);
    prefetch_all(runtime, shell, cache.paths, stamp);
    check_all_stored(runtime, shell, cache.paths, stamp);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache.data / "store" / "blobs"))
        cache.blobs += entry.is_regular_file() ? 1 : 0;
}

double warm_index(const Cache& cache, const std::string& origin, const std::string& expected)
{
    auto start = std::chrono::steady_clock::now();
    Runtime runtime;
    auto shell = build_shell(runtime, cache.data.path(), origin, sync_timing());
    if (!shell)
        throw std::runtime_error(shell.error().text);
    runtime.block_on(apply_seed(*shell, cache.data / "no-seed", Seed{}));
    auto response = runtime.block_on(handle_request(*shell, get("/")));
    auto elapsed = seconds_since(start);
    if (response.status != 200 || response.body.find(expected) == std::string::npos)
        throw std::runtime_error("the index was not served from the cached build");
    return elapsed;
}

} // namespace

int main()
{
    const std::filesystem::path small_root = KELVANE_DEMO_ROOT;
    const std::filesystem::path large_root = KELVANE_LARGE_ROOT;
    ServerProcess small_server(small_root);
    ServerProcess large_server(large_root);
    Cache small;
    small.paths = asset_paths(small_root, "demo1");
    Cache large;
    large.paths = asset_paths(large_root, kLargeStamp);
    fill(small, small_server.origin(), "demo1");
    fill(large, large_server.origin(), kLargeStamp);

    // A piece of the demo client's index page, served by both roots.
    const std::string expected = "<html";
    std::vector<double> small_times;
    std::vector<double> large_times;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            small_times.push_back(warm_index(small, small_server.origin(), expected));
            large_times.push_back(warm_index(large, large_server.origin(), expected));
        } else {
            large_times.push_back(warm_index(large, large_server.origin(), expected));
            small_times.push_back(warm_index(small, small_server.origin(), expected));
        }
    }
    auto small_median = percentile(small_times, 0.5);
    auto large_median = percentile(large_times, 0.5);
    fmt::print("index_route_large: warm start to the index answer, median of {}: {:.2f} ms with {} blobs cached, "
               "{:.2f} ms with {} blobs cached\n",
        kRounds, large_median * 1e3, large.blobs, small_median * 1e3, small.blobs);
    print_bench("index_route_large", large_median / small_median, 1.1, Better::Lower);
}
