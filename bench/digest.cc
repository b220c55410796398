// Throughput of `digest` against a plain OpenSSL EVP SHA-256 loop over the same 64 MiB, measured
// in the same run. Prints "BENCH digest ratio=<digest throughput / EVP throughput> goal=0.95".

#include "store/store.h"
#include "support/bench_report.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>

namespace {

using Seconds = std::chrono::duration<double>;
using kelvane::testing::time_once;

constexpr std::size_t kBytes = 64u << 20;
constexpr int kRounds = 12;
constexpr double kGoal = 0.95;

std::array<unsigned char, EVP_MAX_MD_SIZE> evp_sha256(const std::string& bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(context, hash.data(), &length);
    EVP_MD_CTX_free(context);
    return hash;
}

} // namespace

int main()
{
    std::string bytes(kBytes, '\0');
    std::mt19937_64 random(42);
    for (auto& byte : bytes)
        byte = static_cast<char>(random());

    // Both must agree, or the comparison means nothing.
    auto reference = evp_sha256(bytes);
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
    Seconds best_evp{std::numeric_limits<double>::max()};
    auto run_evp = [&] {
        best_evp = std::min(best_evp, time_once([&] {
            auto hash = evp_sha256(bytes);
            asm volatile("" : : "g"(hash.data()) : "memory");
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
            run_evp();
            run_digest();
        } else {
            run_digest();
            run_evp();
        }
    }
    double mib = static_cast<double>(kBytes) / (1 << 20);
    std::printf("digest: %.1f MiB/s, EVP loop: %.1f MiB/s\n", mib / best_digest.count(), mib / best_evp.count());
    std::printf("BENCH digest ratio=%.3f goal=%.2f\n", best_evp.count() / best_digest.count(), kGoal);
    return 0;
}
