#pragma once
// What the benchmarks over the large demo game share: the published root in the build tree (the
// demo_game_large target), the dev server as a process of its own (so that its memory and CPU are
// not the benchmark's), and the first start that syncs the whole game.

#include "assets/assets.h"
#include "manifest/manifest.h"
#include "protocol/router.h"
#include "runtime/join.h"
#include "seed/seed.h"
#include "shell/shell.h"
#include "store/store.h"
#include "support/game_fixture.h"

#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvane::bench {

using namespace std::chrono_literals;

// The stamp kelvane-publish gives the large game (demo/CMakeLists.txt).
inline constexpr std::string_view kLargeStamp = "large1";

// Every asset path of a published root's stamp, from the files under its stamped directory.
inline std::vector<std::string> asset_paths(const std::filesystem::path& root, std::string_view stamp)
{
    auto base = root / "assets" / "v1" / fmt::format("s.{}", stamp);
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
        if (!entry.is_regular_file())
            continue;
        auto relative = entry.path().lexically_relative(base).generic_string();
        if (!relative.starts_with("manifest/"))
            paths.push_back(std::move(relative));
    }
    if (paths.empty())
        throw std::runtime_error(fmt::format("no assets under {} (build the demo_game_large target)", base.string()));
    return paths;
}

// The dev server binary serving `root` on a free port of 127.0.0.1, stopped on destruction.
class ServerProcess {
public:
    explicit ServerProcess(const std::filesystem::path& root)
    {
        port_file_ = std::filesystem::temp_directory_path() / fmt::format("kelvane-bench-port.{}", ::getpid());
        std::filesystem::remove(port_file_);
        std::vector<std::string> args{
            KELVANE_DEVSERVER, "--root", root.string(), "--port", "0", "--port-file", port_file_.string()};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the dev server");
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(port_file_);
            int port = 0;
            if (in >> port && port > 0) {
                origin_ = fmt::format("http://127.0.0.1:{}", port);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the dev server did not start");
    }
    ~ServerProcess()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::filesystem::remove(port_file_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] const std::string& origin() const { return origin_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path port_file_;
    std::string origin_;
};

// The program's waits, with background downloads unthrottled: the baseline has no throttle.
inline Timing sync_timing()
{
    Timing timing;
    timing.background_limit = 0;
    return timing;
}

// The steps of a first start up to the page's first requests: the Shell over `data`, the seed
// step with no seed, the client build's check, and the page's version request, which sets the
// stamp. Throws when one fails.
inline std::shared_ptr<Shell> start_program(Runtime& runtime, const std::filesystem::path& data, std::string origin)
{
    auto shell = build_shell(runtime, data, std::move(origin), sync_timing());
    if (!shell)
        throw std::runtime_error(shell.error().text);
    runtime.block_on(apply_seed(*shell, data / "no-seed", Seed{}));
    if (!runtime.block_on(check_build(*shell)))
        throw std::runtime_error("the client build was not downloaded");
    if (runtime.block_on(handle_request(*shell, testing::get("/version.json"))).status != 200)
        throw std::runtime_error("version.json was not served");
    return *shell;
}

// Prefetches every path as the seed's first-launch downloads do, but with as many running as the
// HTTP client has permits and one more of each waiting while a finished one syncs its blob.
// Throws unless every asset ends up stored.
// `at_once` assets are handled at once; the fetcher's permits still bound the transfers.
inline void prefetch_all(Runtime& runtime, std::shared_ptr<Shell> shell, const std::vector<std::string>& paths,
    std::string_view stamp = kLargeStamp, std::size_t at_once = 2 * NetSettings{}.permits)
{
    std::atomic<std::size_t> next{0};
    auto worker = [&]() -> Task<void> {
        for (std::size_t i = next++; i < paths.size(); i = next++)
            co_await prefetch_asset(shell, std::string(stamp), paths[i]);
    };
    auto all = [&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<JoinHandle<void>> workers;
        for (std::size_t w = 0; w < at_once; ++w)
            workers.push_back(spawn(ex, worker()));
        for (auto& handle : workers)
            if (!co_await handle.join())
                throw std::runtime_error("a prefetch failed");
        // The names of the blobs, synced once at the end as a bulk download would.
        if (co_await shell->store.sync_written())
            throw std::runtime_error("cannot sync the store's directories");
    };
    runtime.block_on(all());
}

// Throws unless every listed asset's blob is in the store under `data`.
inline void check_all_stored(Runtime& runtime, std::shared_ptr<Shell> shell, const std::vector<std::string>& paths,
    std::string_view stamp = kLargeStamp)
{
    std::size_t missing = 0;
    for (const auto& path : paths) {
        auto listed = runtime.block_on(lookup(shell, std::string(stamp), path));
        if (listed.kind != ManifestLookup::Kind::Listed || !shell->store.has(listed.blob))
            ++missing;
    }
    if (missing > 0)
        throw std::runtime_error(fmt::format("{} of {} assets were not stored", missing, paths.size()));
}

} // namespace kelvane::bench
