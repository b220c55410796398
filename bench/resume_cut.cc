// Bytes the server sends for a 64 MiB asset prefetched into the store while its body is cut off
// twice, at random points, against the asset's size. The program continues each cut answer with a
// range request; the figure without that (the same cuts at the same places in the file, from a
// server that ignores ranges, so every attempt starts again at byte 0) is printed for information.
// Each round draws new cut points; the ratio is the median of the rounds.

#include "assets/assets.h"
#include "store/store.h"
#include "support/bench_report.h"
#include "support/random_bytes.h"
#include "support/shell_harness.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using kelvane::devserver::Fault;
using kelvane::devserver::FaultKind;

constexpr std::size_t kSize = 64 * 1024 * 1024;
constexpr int kRounds = 5;
constexpr std::string_view kPath = "/assets/v1/s.s1/levels/huge.bin";

kelvane::testing::GameFixture game()
{
    auto made = kelvane::testing::GameFixture::small();
    made.assets["levels/huge.bin"] = kelvane::testing::random_bytes(kSize, 64);
    return made;
}

Fault cut_after(std::uint64_t bytes)
{
    Fault fault{.kind = FaultKind::Truncate, .pattern = std::string(kPath), .status = 503, .location = {}, .count = 1};
    fault.bytes = bytes;
    return fault;
}

// Body bytes sent for one prefetch of the asset into an empty store, with the first answer cut at
// `first` and the second at `second` bytes of the file; nullopt when the blob was not stored.
std::optional<std::uint64_t> prefetch_cut(std::uint64_t first, std::uint64_t second, bool resumable)
{
    auto timing = kelvane::testing::fast_timing();
    timing.background_limit = std::uint64_t{1} << 40; // unthrottled: only the bytes count here
    kelvane::testing::ShellHarness harness(game(), timing);
    const auto& asset = harness.game.assets.at("levels/huge.bin");
    // The newest fault applies first. A continued second answer starts at `first`.
    harness.server.add_fault(cut_after(resumable ? second - first : second));
    harness.server.add_fault(cut_after(first));
    harness.server.set_ranges(resumable);
    // The manifest the prefetch reads first is not the asset's.
    harness.run(kelvane::prefetch_asset(harness.shell, "s1", "img/hero.png"));
    auto before = harness.server.body_bytes_sent();
    harness.run(kelvane::prefetch_asset(harness.shell, "s1", "levels/huge.bin"));
    auto sent = harness.server.body_bytes_sent() - before;
    if (!harness.shell->store.has(kelvane::digest(asset)))
        return std::nullopt;
    return sent;
}

} // namespace

int main()
{
    std::mt19937_64 generator(19);
    std::uniform_int_distribution<std::uint64_t> point(1, kSize - 1);
    std::vector<double> resumed;
    std::vector<double> restarted;
    for (int round = 0; round < kRounds; ++round) {
        auto a = point(generator);
        auto b = point(generator);
        while (b == a)
            b = point(generator);
        auto first = std::min(a, b);
        auto second = std::max(a, b);
        auto with = prefetch_cut(first, second, true);
        auto without = prefetch_cut(first, second, false);
        if (!with || !without) {
            std::fprintf(stderr, "resume_cut: the asset was not stored (round %d)\n", round);
            return 1;
        }
        resumed.push_back(static_cast<double>(*with) / kSize);
        restarted.push_back(static_cast<double>(*without) / kSize);
        std::printf("round %d: cuts at %.1f %% and %.1f %%: %.3f of the size with ranges, %.3f without\n", round,
            100.0 * static_cast<double>(first) / kSize, 100.0 * static_cast<double>(second) / kSize, resumed.back(),
            restarted.back());
    }
    auto without = kelvane::testing::percentile(restarted, 0.5);
    std::printf("resume_cut_without_ranges ratio=%.3f (information: every attempt from byte 0)\n", without);
    kelvane::testing::print_bench(
        "resume_cut", kelvane::testing::percentile(resumed, 0.5), 1.2, kelvane::testing::Better::Lower);
    return 0;
}
