// Repair at game scale: `kelvane-desktop --repair`'s work (repair_command) on the data directory of
// a first start that stored the whole large demo game (about 6,000 assets, 2 GB), of whose blobs
// one in a hundred was then damaged, with the page cache emptied first, as after a reboot. Against
// the least that finds and mends the same: openssl's SHA-256 over every blob file (it uses the
// processor's SHA instructions, as the program does), then curl fetching the damaged assets
// (--parallel-max 12), also from an empty page cache. Needs root (it writes
// /proc/sys/vm/drop_caches).

#include "large_game.h"
#include "maintenance/commands.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>

using namespace kelvane;
using namespace kelvane::bench;
using namespace kelvane::testing;

namespace {

constexpr std::size_t kDamageEvery = 100;

void drop_page_cache()
{
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3";
    if (!drop.flush())
        throw std::runtime_error("cannot empty the page cache (run as root)");
}

struct Damaged {
    std::string blob;
    std::string url;
};

// Stores the whole game under `data` and damages every kDamageEvery-th asset's blob in place.
std::vector<Damaged> prepare(
    const std::filesystem::path& data, const std::string& origin, const std::vector<std::string>& paths)
{
    Runtime runtime;
    auto shell = start_program(runtime, data, origin);
    prefetch_all(runtime, shell, paths);
    std::vector<Damaged> damaged;
    for (std::size_t i = 0; i < paths.size(); i += kDamageEvery) {
        auto listed = runtime.block_on(lookup(shell, std::string(kLargeStamp), paths[i]));
        if (listed.kind != ManifestLookup::Kind::Listed)
            throw std::runtime_error("not listed: " + paths[i]);
        std::fstream file(shell->store.blob_path(listed.blob), std::ios::in | std::ios::out | std::ios::binary);
        file.write("damaged", 7);
        if (!file.flush())
            throw std::runtime_error("cannot damage " + listed.blob);
        damaged.push_back(
            {listed.blob, fmt::format("{}/assets/v1/s.{}/{}", origin, kLargeStamp, encode_path(paths[i]))});
    }
    return damaged;
}

double our_repair(const std::filesystem::path& data, const std::string& origin, std::size_t expected)
{
    drop_page_cache();
    auto start = std::chrono::steady_clock::now();
    auto run = repair_command(MaintenanceContext{data, data / "no-seed", origin}, {});
    auto elapsed = seconds_since(start);
    if (run.status != 0 || run.text.find(fmt::format(": {} damaged", expected)) == std::string::npos
        || run.text.find(fmt::format("Downloaded again: {}.", expected)) == std::string::npos)
        throw std::runtime_error("unexpected repair outcome: " + run.text);
    return elapsed;
}

double plain_repair(const std::filesystem::path& data, const std::vector<Damaged>& damaged)
{
    TempDir out;
    std::string config;
    for (std::size_t i = 0; i < damaged.size(); ++i)
        config += fmt::format("url = \"{}\"\noutput = \"{}/{}\"\n", damaged[i].url, out.path().string(), i);
    write_file(out / "urls.conf", config);
    drop_page_cache();
    auto start = std::chrono::steady_clock::now();
    auto hash = fmt::format("find '{}' -type f -print0 | xargs -0 openssl dgst -sha256 -r > /dev/null",
        (data / "store" / "blobs").string());
    auto fetch = fmt::format("curl --silent --no-progress-meter --show-error --fail --noproxy '*' --parallel "
                             "--parallel-max 12 --config '{}'",
        (out / "urls.conf").string());
    if (std::system(hash.c_str()) != 0 || std::system(fetch.c_str()) != 0)
        throw std::runtime_error("the baseline failed");
    return seconds_since(start);
}

} // namespace

int main()
{
    const std::filesystem::path root = KELVANE_LARGE_ROOT;
    auto paths = asset_paths(root, kLargeStamp);
    ServerProcess server(root);
    TempDir data;
    auto damaged = prepare(data.path(), server.origin(), paths);
    // The baseline first: it leaves the damaged blobs as they are for the repair.
    auto plain = plain_repair(data.path(), damaged);
    auto ours = our_repair(data.path(), server.origin(), damaged.size());
    fmt::print(
        "repair_large: {} assets, {} damaged; repair {:.2f} s, openssl dgst of every blob and curl of the damaged "
        "{:.2f} s, both from an empty page cache\n",
        paths.size(), damaged.size(), ours, plain);
    print_bench("repair_large", ours / plain, 1.2, Better::Lower);
}
