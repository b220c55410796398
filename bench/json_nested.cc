// Reading time per MiB of a document made of many objects that repeat a member holding a nested
// object with a repeated member of its own, against a flat document of plain records of about the
// same size, measured in the same run. A reader that scans every noted repetition each time it
// replaces an object takes time that grows with the square of the nested document's size.
// Prints "BENCH json_nested ratio=<time per MiB nested / time per MiB flat> goal=4.0 better=lower", the ratio at
// most the goal: a nested record allocates three objects and notes two repetitions where a flat one
// allocates one object, while a reader that scans every noted repetition takes minutes here.

#include "support/bench_report.h"
#include "json/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

namespace {

using Seconds = std::chrono::duration<double>;
using kelvane::testing::time_once;

constexpr std::size_t kBytes = 4u << 20;
constexpr int kRounds = 5;
constexpr double kGoal = 4.0;

std::string nested_document()
{
    std::string text = "[";
    for (std::size_t i = 0; text.size() < kBytes; ++i) {
        if (i > 0)
            text += ',';
        text += fmt::format(R"({{"a":{{"b":{0},"b":{0}}},"a":{{"b":{0},"b":{0}}},"n":{0}}})", i);
    }
    return text + "]";
}

std::string flat_document()
{
    std::string text = "[";
    for (std::size_t i = 0; text.size() < kBytes; ++i) {
        if (i > 0)
            text += ',';
        text += fmt::format(R"({{"a":{0},"b":{0},"c":{0},"d":{0},"e":{0},"n":{0}}})", i);
    }
    return text + "]";
}

} // namespace

int main()
{
    const auto nested = nested_document();
    const auto flat = flat_document();
    // Both must read, and the nested one must keep its repetitions noted, or the comparison
    // means nothing.
    auto nested_read = kelvane::json::parse(nested);
    if (!nested_read || !kelvane::json::parse(flat) || !nested_read->root().is_array() || nested_read->root().empty()
        || !nested_read->repeated(nested_read->root()[0], "a")) {
        std::fprintf(stderr, "a benchmark document does not read as expected\n");
        return 1;
    }

    // Interleaved rounds; the best of each side counts, which filters out other load.
    Seconds best_nested{std::numeric_limits<double>::max()};
    Seconds best_flat{std::numeric_limits<double>::max()};
    auto run = [](const std::string& text, Seconds& best) {
        best = std::min(best, time_once([&] {
            auto document = kelvane::json::parse(text);
            asm volatile("" : : "g"(&document) : "memory");
        }));
    };
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            run(flat, best_flat);
            run(nested, best_nested);
        } else {
            run(nested, best_nested);
            run(flat, best_flat);
        }
    }
    const double mib = 1 << 20;
    const double nested_per_mib = best_nested.count() / (static_cast<double>(nested.size()) / mib);
    const double flat_per_mib = best_flat.count() / (static_cast<double>(flat.size()) / mib);
    std::printf("nested: %.1f ms/MiB, flat: %.1f ms/MiB\n", nested_per_mib * 1e3, flat_per_mib * 1e3);
    std::printf("BENCH json_nested ratio=%.3f goal=%.1f better=lower\n", nested_per_mib / flat_per_mib, kGoal);
    return 0;
}
