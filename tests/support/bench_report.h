#pragma once
// Small helpers shared by the benchmarks: the result line, timing of a repeated job, latency
// percentiles and the process's resident memory.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvane::testing {

// Which side of its goal a ratio must be on: at least the goal (higher is better) or at most.
enum class Better { Higher, Lower };

// Prints "BENCH <name> ratio=<ratio> goal=<goal> better=<higher|lower>" on its own line;
// scripts/bench judges it against the goal.
void print_bench(std::string_view name, double ratio, double goal, Better better);

// The value at `fraction` (0..1) of the sorted samples.
[[nodiscard]] double percentile(std::vector<double> samples, double fraction);

// Resident set size and its peak, in bytes, from /proc/self/status.
[[nodiscard]] std::uint64_t resident_bytes();
[[nodiscard]] std::uint64_t peak_resident_bytes();

[[nodiscard]] inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How long one run of `work` takes.
template <class F> [[nodiscard]] std::chrono::duration<double> time_once(F&& work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - start;
}

} // namespace kelvane::testing
