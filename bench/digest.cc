// Throughput of `digest` over 64 MiB against the bare hardware limit, measured in the same run:
// the same one-shot EVP SHA-256 call on one preallocated 16 KiB buffer, hashed over and over
// until as many bytes went through, so that the buffer stays in the cache and nothing but the
// hashing is timed. `openssl speed -evp sha256` at 16 KiB blocks is printed as a reference figure.
// Prints "BENCH digest ratio=<digest throughput / bare EVP throughput> goal=0.95 better=higher".

#include "store/store.h"
#include "support/bench_report.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>

namespace {

using Seconds = std::chrono::duration<double>;
using kelvane::testing::time_once;

constexpr std::size_t kBytes = 64u << 20;
constexpr std::size_t kBlock = 16u << 10;
constexpr int kRounds = 12;
constexpr double kGoal = 0.95;

std::array<unsigned char, EVP_MAX_MD_SIZE> evp_sha256(const char* data, std::size_t size)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    EVP_Digest(data, size, hash.data(), &length, EVP_sha256(), nullptr);
    return hash;
}

// The "16384 bytes" figure of `openssl speed -evp sha256`, in MB/s (10^6 bytes), or 0 if it
// could not be had.
double openssl_speed_16k()
{
    std::unique_ptr<FILE, int (*)(FILE*)> tool(
        ::popen("openssl speed -evp sha256 -bytes 16384 -seconds 1 -mr 2>/dev/null", "r"), ::pclose);
    if (!tool)
        return 0;
    // Machine-readable form: "+F:<n>:sha256:<bytes per second for 16384>".
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, tool.get()) != nullptr) {
        std::string_view text(line);
        if (!text.starts_with("+F:"))
            continue;
        auto last = text.rfind(':');
        rate = std::strtod(line + last + 1, nullptr) / 1e6;
    }
    return rate;
}

} // namespace

int main()
{
    std::string bytes(kBytes, '\0');
    std::mt19937_64 random(42);
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    const std::string block = bytes.substr(0, kBlock);

    // Both must agree, or the comparison means nothing.
    auto reference = evp_sha256(bytes.data(), bytes.size());
    auto name = kelvane::digest(bytes);
    std::string expected;
    for (std::size_t i = 0; i < 16; ++i)
        expected += fmt::format("{:02x}", reference[i]);
    if (name != expected) {
        std::fprintf(stderr, "digest disagrees with EVP: %s vs %s\n", name.c_str(), expected.c_str());
        return 1;
    }

    // Interleaved rounds; the best of each side counts, which filters out other load.
    Seconds best_digest{std::numeric_limits<double>::max()};
    Seconds best_bare{std::numeric_limits<double>::max()};
    auto run_bare = [&] {
        best_bare = std::min(best_bare, time_once([&] {
            for (std::size_t done = 0; done < kBytes; done += kBlock) {
                auto hash = evp_sha256(block.data(), block.size());
                asm volatile("" : : "g"(hash.data()) : "memory");
            }
        }));
    };
    auto run_digest = [&] {
        best_digest = std::min(best_digest, time_once([&] {
            auto result = kelvane::digest(bytes);
            asm volatile("" : : "g"(result.data()) : "memory");
        }));
    };
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            run_bare();
            run_digest();
        } else {
            run_digest();
            run_bare();
        }
    }
    double megabytes = static_cast<double>(kBytes) / 1e6;
    std::printf("digest: %.1f MB/s over 64 MiB; bare EVP on one 16 KiB buffer: %.1f MB/s\n",
        megabytes / best_digest.count(), megabytes / best_bare.count());
    if (double speed = openssl_speed_16k(); speed > 0)
        std::printf("digest: reference, openssl speed -evp sha256 at 16 KiB blocks: %.1f MB/s\n", speed);
    else
        std::printf("digest: reference, openssl speed -evp sha256: not available\n");
    kelvane::testing::print_bench(
        "digest", best_bare.count() / best_digest.count(), kGoal, kelvane::testing::Better::Higher);
    return 0;
}
