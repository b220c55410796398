// Resident memory of a process serving 500 cached assets with 16 requests in flight: the growth
// while serving (the peak during the serving less the resident size just before it) against the
// sum of the 16 largest bodies (what 16 requests must hold at once at the very least). The whole
// peak, start-up included, is printed on its own. The cache is filled first; the serving is
// measured in a fresh child process, so that the memory the fill left behind does not count.

#include "protocol/router.h"
#include "runtime/join.h"
#include "support/bench_game.h"
#include "support/bench_report.h"
#include "support/shell_harness.h"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>

using namespace kelvane;
using namespace kelvane::testing;

namespace {

constexpr std::size_t kAssets = 500;
constexpr std::size_t kConcurrency = 16;

Task<void> serve_all(std::shared_ptr<Shell> shell, const std::vector<std::string>& paths)
{
    std::atomic<std::size_t> next{0};
    auto worker = [&]() -> Task<void> {
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            auto response = co_await handle_request(shell, get(paths[i]));
            if (response.status != 200)
                throw std::runtime_error("asset not served: " + paths[i]);
        }
    };
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> workers;
    for (std::size_t slot = 0; slot < kConcurrency; ++slot)
        workers.push_back(spawn(ex, worker()));
    for (auto& handle : workers) {
        auto outcome = co_await handle.join();
        if (!outcome)
            throw std::runtime_error("a request failed");
    }
}

// The child: a fresh shell over the warm data directory, the server gone.
int serve(const std::filesystem::path& data, const std::string& origin, const std::string& stamp, std::size_t count)
{
    Runtime runtime(0);
    auto shell = build_shell(runtime, data, origin, fast_timing());
    if (!shell)
        return 1;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i)
        paths.push_back(fmt::format("/assets/v1/s.{}/pack/asset-{}.png", stamp, i));
    auto start_peak = peak_resident_bytes();
    // Resets the peak to the present size, so the peak read after serving is the serving's own.
    std::FILE* clear_refs = std::fopen("/proc/self/clear_refs", "w");
    if (clear_refs == nullptr || std::fputs("5", clear_refs) < 0 || std::fclose(clear_refs) != 0)
        return 1;
    auto before = resident_bytes();
    runtime.block_on(serve_all(*shell, paths));
    fmt::print("{} {} {}\n", before, peak_resident_bytes(), std::max(start_peak, peak_resident_bytes()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string_view(argv[1]) == "--serve")
        return serve(argv[2], argv[3], argv[4], std::stoul(argv[5]));

    std::uint64_t largest = 0;
    std::string origin;
    std::string stamp;
    TempDir keep_data;
    {
        ShellHarness harness(bench_game(kAssets), fast_timing());
        std::vector<std::size_t> sizes;
        std::vector<std::string> paths;
        for (const auto& [path, content] : harness.game.assets) {
            sizes.push_back(content.size());
            paths.push_back("/assets/v1/s." + harness.game.stamp + "/" + path);
        }
        std::sort(sizes.rbegin(), sizes.rend());
        for (std::size_t i = 0; i < kConcurrency; ++i)
            largest += sizes[i];
        harness.run(serve_all(harness.shell, paths));
        std::filesystem::copy(harness.data(), keep_data.path(), std::filesystem::copy_options::recursive);
        origin = harness.server.origin();
        stamp = harness.game.stamp;
    }
    auto command = fmt::format(
        "/proc/{}/exe --serve {} {} {} {}", ::getpid(), keep_data.path().string(), origin, stamp, kAssets);
    std::unique_ptr<FILE, int (*)(FILE*)> child(::popen(command.c_str(), "r"), ::pclose);
    unsigned long long before = 0;
    unsigned long long serving_peak = 0;
    unsigned long long whole_peak = 0;
    if (!child || std::fscanf(child.get(), "%llu %llu %llu", &before, &serving_peak, &whole_peak) != 3) {
        fmt::print(stderr, "rss_serve: the serving process failed\n");
        return 1;
    }
    const auto growth = serving_peak > before ? serving_peak - before : 0;
    fmt::print("rss_serve: growth while serving {:.1f} MiB ({:.1f} MiB before serving, peak during serving "
               "{:.1f} MiB), 16 largest bodies {:.1f} MiB\n",
        growth / 1048576.0, before / 1048576.0, serving_peak / 1048576.0, largest / 1048576.0);
    fmt::print("rss_serve: whole peak of the serving process {:.1f} MiB (start-up included; no goal)\n",
        whole_peak / 1048576.0);
    print_bench("rss_serve", static_cast<double>(growth) / static_cast<double>(largest), 2.0, Better::Lower);
}
