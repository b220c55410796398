// A first start over the large demo game (about 6,000 assets, 2 GB): an empty data directory and
// no seed; the seed step, the client build's check, the page's version request and then every
// asset prefetched into the store, from the dev server (a process of its own) on 127.0.0.1, timed
// from the Shell's construction to the last asset stored (synced to the disk, as the store always
// does). Against the least a verifying, durable downloader does with the same files (listing,
// client files, version document, manifest index and shards, every asset):
// bench/baseline/verifying_downloader, 12 transfers at once, each body hashed and written as it
// arrives, one syncfs at the end. Sides take turns, rounds rotate the order, a sync before each run
// keeps an earlier run's write-back out of it; medians count. Information lines in the same run: the
// curl tool (--parallel-max 12) without any sync; dd conv=fsync of the same bytes, the disk's own
// time; the program with its syncs turned off (under eatmydata, when installed). Their maximum is
// the limit the program can come to; the line says how far it is from it.

#include "large_game.h"
#include "runtime/files.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

using namespace kelvane;
using namespace kelvane::bench;
using namespace kelvane::testing;

namespace {

constexpr int kRounds = 3;
constexpr double kGoal = 0.85;
// How close the program aims to come to the limit of the machine (information only).
constexpr double kAimOverLimit = 1.25;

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
};

Run our_sync(const std::string& origin, const std::vector<std::string>& paths)
{
    TempDir data;
    Runtime runtime;
    auto cpu = cpu_seconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    auto shell = start_program(runtime, data.path(), origin);
    // Four assets per permit: a finished blob waiting for its group's sync keeps no transfer
    // waiting, and the transfers at once stay the fetcher's 12, as many as the downloader's.
    prefetch_all(runtime, shell, paths, kLargeStamp, 4 * NetSettings{}.permits);
    Run run{seconds_since(start), cpu_seconds(RUSAGE_SELF) - cpu};
    check_all_stored(runtime, shell, paths);
    return run;
}

// Every URL our first start fetches.
std::vector<std::string> download_urls(const std::filesystem::path& root, const std::string& origin)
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
    for (auto& path : paths)
        path = origin + path;
    return paths;
}

// Runs `command` in the shell; its standard output. Throws if it fails.
std::string output_of(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, n);
    if (::pclose(pipe.release()) != 0)
        throw std::runtime_error("failed: " + command);
    return out;
}

// The timed child `command`, with the CPU time of its process tree.
Run timed_child(const std::string& command, std::string* out = nullptr)
{
    auto cpu = cpu_seconds(RUSAGE_CHILDREN);
    auto start = std::chrono::steady_clock::now();
    auto text = output_of(command);
    Run run{seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu};
    if (out)
        *out = std::move(text);
    return run;
}

// The baseline; `bytes` is set to what it wrote.
Run verifying_sync(const std::vector<std::string>& urls, std::uint64_t& bytes)
{
    TempDir out;
    std::string list;
    for (std::size_t i = 0; i < urls.size(); ++i)
        list += fmt::format("{} {}/{}\n", urls[i], out.path().string(), i);
    write_file(out / "list.txt", list);
    std::string said;
    auto run = timed_child(fmt::format("'{}' '{}'", KELVANE_VERIFYING_DOWNLOADER, (out / "list.txt").string()), &said);
    if (std::sscanf(said.c_str(), "bytes=%" SCNu64, &bytes) != 1)
        throw std::runtime_error("the verifying downloader said no byte count");
    return run;
}

Run curl_without_sync(const std::vector<std::string>& urls)
{
    TempDir out;
    std::string config;
    for (std::size_t i = 0; i < urls.size(); ++i)
        config += fmt::format("url = \"{}\"\noutput = \"{}/{}\"\n", urls[i], out.path().string(), i);
    write_file(out / "urls.conf", config);
    return timed_child(fmt::format("curl --silent --no-progress-meter --show-error --fail --noproxy '*' --parallel "
                                   "--parallel-max 12 --config '{}'",
        (out / "urls.conf").string()));
}

Run dd_fsync(std::uint64_t bytes)
{
    TempDir out;
    return timed_child(fmt::format("dd if=/dev/zero of='{}' bs=1M count={} iflag=count_bytes conv=fsync status=none",
        (out / "dd").string(), bytes));
}

bool have_eatmydata()
{
    return std::system("command -v eatmydata >/dev/null 2>&1") == 0;
}

// The program's side in a process of its own under eatmydata, which turns every fsync, syncfs and
// sync_file_range into nothing; the time the child measured as our_sync does.
Run our_sync_without_syncs(const std::string& origin)
{
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::string said;
    auto outside = timed_child(fmt::format("eatmydata '{}' --without-syncs '{}'", self.string(), origin), &said);
    Run run{0, outside.cpu};
    if (std::sscanf(said.c_str(), "seconds=%lf", &run.seconds) != 1)
        throw std::runtime_error("the run without syncs said no time");
    return run;
}

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path root = KELVANE_LARGE_ROOT;
    auto paths = asset_paths(root, kLargeStamp);
    if (argc == 3 && std::string_view(argv[1]) == "--without-syncs") {
        auto run = our_sync(argv[2], paths);
        std::printf("seconds=%.4f\n", run.seconds);
        return 0;
    }
    ServerProcess server(root);
    auto urls = download_urls(root, server.origin());
    bool eatmydata = have_eatmydata();
    std::uint64_t bytes = 0;
    std::map<std::string, std::vector<Run>> runs;
    std::vector<std::pair<std::string, std::function<Run()>>> sides{
        {"program", [&] { return our_sync(server.origin(), paths); }},
        {"verifying", [&] { return verifying_sync(urls, bytes); }},
        {"curl", [&] { return curl_without_sync(urls); }},
        // The disk's own time for the bytes the baseline wrote, known once it ran.
        {"dd", [&] { return bytes ? dd_fsync(bytes) : Run{}; }},
    };
    if (eatmydata)
        sides.emplace_back("without_syncs", [&] { return our_sync_without_syncs(server.origin()); });
    for (int round = 0; round < kRounds; ++round) {
        // Rotated, so that no side always follows the same one.
        for (std::size_t i = 0; i < sides.size(); ++i) {
            auto& [name, side] = sides[(i + round) % sides.size()];
            // Nothing of an earlier run's write-back lands in this one's time.
            ::sync();
            runs[name].push_back(side());
        }
    }
    auto seconds = [&](const std::string& name) {
        std::vector<double> values;
        for (const auto& run : runs[name])
            if (run.seconds > 0)
                values.push_back(run.seconds);
        return values.empty() ? 0.0 : median(values);
    };
    auto cpu = [&](const std::string& name) {
        std::vector<double> values;
        for (const auto& run : runs[name])
            values.push_back(run.cpu);
        return median(values);
    };
    double ours = seconds("program");
    double baseline = seconds("verifying");
    fmt::print("sync_large_cold: {} assets, {:.2f} GiB; medians of {} rounds: first start to the last asset stored "
               "{:.2f} s (CPU {:.2f} s), verifying downloader (12 at once, SHA-256 as it arrives, one syncfs) {:.2f} "
               "s (CPU {:.2f} s)\n",
        paths.size(), static_cast<double>(bytes) / (1u << 30), kRounds, ours, cpu("program"), baseline,
        cpu("verifying"));
    double disk = seconds("dd");
    fmt::print("sync_large_cold: information: curl --parallel-max 12 without a sync {:.2f} s (CPU {:.2f} s); dd "
               "conv=fsync of the same bytes {:.2f} s\n",
        seconds("curl"), cpu("curl"), disk);
    double limit = disk;
    if (eatmydata) {
        double unsynced = seconds("without_syncs");
        limit = std::max(disk, unsynced);
        fmt::print(
            "sync_large_cold: information: the program with its syncs turned off (eatmydata) {:.2f} s\n", unsynced);
    } else {
        fmt::print("sync_large_cold: information: the program without syncs not measured (no eatmydata; "
                   "scripts/install-deps installs it)\n");
    }
    fmt::print("sync_large_cold: information: the program at {:.2f} of max(disk, without syncs) = {:.2f} s "
               "(aim: at most {:.2f})\n",
        ours / limit, limit, kAimOverLimit);
    print_bench("sync_large_cold", ours / baseline, kGoal, Better::Lower);
}
