/*
 * Prints benchmark results in a fixed one-line form and computes the figures behind them, taking
 * memory sizes from the kernel's status text for this process.
 */
#include "support/bench_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace kelvane::testing {

namespace {

std::uint64_t status_field(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon check keeps a field from matching a longer name. The number is followed by
        // "kB", where stoull stops, hence the factor 1024.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

} // namespace

void print_bench(std::string_view name, double ratio, double goal, Better better)
{
    fmt::print("BENCH {} ratio={:.3f} goal={:g} better={}\n", name, ratio, goal,
        better == Better::Higher ? "higher" : "lower");
    std::fflush(stdout);
}

double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank: for 10 samples and 0.95, ceil(9.5) is 10, so index 9.
    auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size()))) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

std::uint64_t resident_bytes()
{
    return status_field("VmRSS");
}

std::uint64_t peak_resident_bytes()
{
    return status_field("VmHWM");
}

} // namespace kelvane::testing
