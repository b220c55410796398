// A first start over the large demo game (about 6,000 assets, 2 GB): an empty data directory and
// no seed; the seed step, the client build's check, the page's version request and then every
// asset prefetched into the store, from the dev server (a process of its own) on 127.0.0.1, timed
// from the Shell's construction to the last asset stored (synced to the disk, as the store always
// does). Against the curl tool fetching the same files (listing, client files, version document,
// manifest index and shards, every asset) with --parallel --parallel-max 12 into a directory, in
// the same run, the two taking turns.

#include "large_game.h"
#include "runtime/files.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"

#include <cstdlib>

using namespace kelvane;
using namespace kelvane::bench;
using namespace kelvane::testing;

namespace {

constexpr int kRounds = 2;

double our_sync(const std::string& origin, const std::vector<std::string>& paths)
{
    TempDir data;
    Runtime runtime;
    auto start = std::chrono::steady_clock::now();
    auto shell = start_program(runtime, data.path(), origin);
    prefetch_all(runtime, shell, paths);
    auto elapsed = seconds_since(start);
    check_all_stored(runtime, shell, paths);
    return elapsed;
}

// Every URL our first start fetches, each with the file curl writes it to.
std::string curl_config(const std::filesystem::path& root, const std::string& origin, const std::filesystem::path& out)
{
    std::vector<std::string> paths{"/files.json", "/version.json"};
    auto listing = parse_files(read_whole_file(root / "files.json").value_or(""));
    if (!listing)
        throw std::runtime_error("no files.json in the large root");
    for (const auto& [path, entry] : listing->files)
        paths.push_back("/" + encode_path(path));
    auto stamped = fmt::format("/assets/v1/s.{}/", kLargeStamp);
    for (const auto& entry : std::filesystem::directory_iterator(root / stamped.substr(1) / "manifest"))
        paths.push_back(stamped + "manifest/" + entry.path().filename().string());
    for (const auto& path : asset_paths(root, kLargeStamp))
        paths.push_back(stamped + encode_path(path));
    std::string config;
    for (std::size_t i = 0; i < paths.size(); ++i)
        config += fmt::format("url = \"{}{}\"\noutput = \"{}/{}\"\n", origin, paths[i], out.string(), i);
    return config;
}

double curl_sync(const std::filesystem::path& root, const std::string& origin)
{
    TempDir out;
    auto config = out / "urls.conf";
    write_file(config, curl_config(root, origin, out / "files"));
    std::filesystem::create_directories(out / "files");
    auto command = fmt::format("curl --silent --no-progress-meter --show-error --fail --noproxy '*' --parallel "
                               "--parallel-max 12 --config '{}'",
        config.string());
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("curl failed");
    return seconds_since(start);
}

} // namespace

int main()
{
    const std::filesystem::path root = KELVANE_LARGE_ROOT;
    auto paths = asset_paths(root, kLargeStamp);
    ServerProcess server(root);
    double ours = 0;
    double plain = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating which goes first, so that neither always meets a fuller page cache.
        if (round % 2 == 0) {
            plain += curl_sync(root, server.origin());
            ours += our_sync(server.origin(), paths);
        } else {
            ours += our_sync(server.origin(), paths);
            plain += curl_sync(root, server.origin());
        }
    }
    fmt::print("sync_large_cold: {} assets; first start to the last asset stored {:.2f} s, curl --parallel-max 12 "
               "{:.2f} s (mean of {})\n",
        paths.size(), ours / kRounds, plain / kRounds, kRounds);
    print_bench("sync_large_cold", ours / plain, 1.15, Better::Lower);
}
