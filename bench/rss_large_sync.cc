// Memory of the large first start: the peak resident memory of a process while it prefetches
// every asset of the large demo game (about 6,000 assets, 2 GB, up to 64 MiB each, 12 downloads at
// once), against its resident memory just before, once the first start's steps have run (Shell,
// seed step, client build, version document, the manifest index of the stamp): the state the
// program is in when its page is ready. The process has no window, whose web view would only add
// memory that the sync does not touch and so make the ratio look better. The dev server is a
// process of its own. The peak is the kernel's high-water mark, reset before the sync.

#include "large_game.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"

#include <fstream>

using namespace kelvane;
using namespace kelvane::bench;
using namespace kelvane::testing;

namespace {

// Starts the kernel's record of the peak resident memory again from the present.
void reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear.flush())
        throw std::runtime_error("cannot reset the peak resident memory");
}

double mib(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / 1048576.0;
}

} // namespace

int main()
{
    const std::filesystem::path root = KELVANE_LARGE_ROOT;
    auto paths = asset_paths(root, kLargeStamp);
    ServerProcess server(root);
    TempDir data;
    Runtime runtime;
    auto shell = start_program(runtime, data.path(), server.origin());
    if (runtime.block_on(lookup(shell, std::string(kLargeStamp), paths.front())).kind != ManifestLookup::Kind::Listed)
        throw std::runtime_error("the manifest does not list " + paths.front());

    auto ready = resident_bytes();
    reset_peak();
    prefetch_all(runtime, shell, paths);
    auto peak = peak_resident_bytes();
    check_all_stored(runtime, shell, paths);
    fmt::print("rss_large_sync: {} assets; resident {:.1f} MiB before the sync, peak {:.1f} MiB during it, "
               "{:.1f} MiB after\n",
        paths.size(), mib(ready), mib(peak), mib(resident_bytes()));
    print_bench("rss_large_sync", static_cast<double>(peak) / static_cast<double>(ready), 1.5, Better::Lower);
}
