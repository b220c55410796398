// A first start over the large demo game (about 6,000 assets, 2 GB): an empty data directory and
// no seed; the seed step, the client build's check, the page's version request and then every
// asset prefetched into the store, from the dev server (a process of its own) on 127.0.0.1, timed
// from the Shell's construction to the last asset stored (synced to the disk, as the store always
// does). Against the curl tool fetching the same files (listing, client files, version document,
// manifest index and shards, every asset) with --parallel --parallel-max 12 into a directory, in
// the same run, the two taking turns. Two lines: against curl's own time, and against curl's time
// until a sync of its file system has its files on the disk as well, which the store's are. Also
// prints the CPU time of each side (the dev server's not counted).

#include "large_game.h"
#include "runtime/files.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"

#include <sys/resource.h>

#include <cstdlib>

using namespace kelvane;
using namespace kelvane::bench;
using namespace kelvane::testing;

namespace {

constexpr int kRounds = 2;

// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
double cpu_seconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
    double seconds = 0;
    double cpu = 0;
    // curl only: until its files were on the disk too, as the store's are when it says stored.
    double seconds_on_disk = 0;
};

Run our_sync(const std::string& origin, const std::vector<std::string>& paths)
{
    TempDir data;
    Runtime runtime;
    auto cpu = cpu_seconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    auto shell = start_program(runtime, data.path(), origin);
    prefetch_all(runtime, shell, paths);
    Run run{seconds_since(start), cpu_seconds(RUSAGE_SELF) - cpu};
    check_all_stored(runtime, shell, paths);
    return run;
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

Run curl_sync(const std::filesystem::path& root, const std::string& origin)
{
    TempDir out;
    auto config = out / "urls.conf";
    write_file(config, curl_config(root, origin, out / "files"));
    std::filesystem::create_directories(out / "files");
    auto command = fmt::format("curl --silent --no-progress-meter --show-error --fail --noproxy '*' --parallel "
                               "--parallel-max 12 --config '{}'",
        config.string());
    auto cpu = cpu_seconds(RUSAGE_CHILDREN);
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("curl failed");
    Run run{seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu};
    if (std::system(fmt::format("sync --file-system '{}'", out.path().string()).c_str()) != 0)
        throw std::runtime_error("sync failed");
    run.seconds_on_disk = seconds_since(start);
    return run;
}

} // namespace

int main()
{
    const std::filesystem::path root = KELVANE_LARGE_ROOT;
    auto paths = asset_paths(root, kLargeStamp);
    ServerProcess server(root);
    Run ours;
    Run plain;
    auto add = [](Run& total, Run run) {
        total.seconds += run.seconds;
        total.cpu += run.cpu;
        total.seconds_on_disk += run.seconds_on_disk;
    };
    for (int round = 0; round < kRounds; ++round) {
        // Alternating which goes first, so that neither always meets a fuller page cache.
        if (round % 2 == 0) {
            add(plain, curl_sync(root, server.origin()));
            add(ours, our_sync(server.origin(), paths));
        } else {
            add(ours, our_sync(server.origin(), paths));
            add(plain, curl_sync(root, server.origin()));
        }
    }
    fmt::print("sync_large_cold: {} assets; first start to the last asset stored {:.2f} s (CPU {:.2f} s), curl "
               "--parallel-max 12 {:.2f} s (CPU {:.2f} s), {:.2f} s until its files were on the disk too; means of "
               "{}\n",
        paths.size(), ours.seconds / kRounds, ours.cpu / kRounds, plain.seconds / kRounds, plain.cpu / kRounds,
        plain.seconds_on_disk / kRounds, kRounds);
    print_bench("sync_large_cold", ours.seconds / plain.seconds, 1.15, Better::Lower);
    // The same files on the disk on both sides: the store syncs what it stores, curl does not.
    print_bench("sync_large_cold_on_disk", ours.seconds / plain.seconds_on_disk, 1.15, Better::Lower);
}
