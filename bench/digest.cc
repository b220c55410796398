// What the store does to name a body it downloads: DigestStream over the body in the pieces libcurl
// hands over as they arrive, against one EVP_Digest over the whole 64 MiB buffer, the fastest
// SHA-256 of the same bytes OpenSSL has. The pieces are 16 KiB, curl's default write size and the
// most one TLS record carries (so what an HTTPS transfer gets, whatever its receive buffer); a
// second line gives 100 KiB pieces, the receive buffer of the program's unthrottled transfers.
// Interleaved rounds, the best of each side counts. Prints
// "BENCH digest ratio=<EVP_Digest time / DigestStream time at 16 KiB> goal=0.95 better=higher".

#include "store/digest_stream.h"
#include "store/store.h"
#include "support/bench_report.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace {

using Seconds = std::chrono::duration<double>;
using kelvane::testing::time_once;

constexpr std::size_t kBytes = 64u << 20;
constexpr std::size_t kCurlPiece = 16u << 10;
constexpr std::size_t kReceiveBuffer = 100u << 10;
constexpr int kRounds = 12;
constexpr double kGoal = 0.95;

std::string whole_buffer_name(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_sha256(), nullptr);
    return kelvane::blob_name_of_sha256(hash.data());
}

std::string streamed_name(std::string_view bytes, std::size_t piece)
{
    kelvane::DigestStream stream;
    for (std::size_t done = 0; done < bytes.size(); done += piece)
        stream.update(bytes.substr(done, piece));
    return stream.name();
}

} // namespace

int main()
{
    std::string bytes(kBytes, '\0');
    std::mt19937_64 random(42);
    for (auto& byte : bytes)
        byte = static_cast<char>(random());

    // All must agree, or the comparison means nothing.
    auto reference = whole_buffer_name(bytes);
    for (auto piece : {kCurlPiece, kReceiveBuffer}) {
        if (auto name = streamed_name(bytes, piece); name != reference) {
            std::fprintf(stderr, "digest: %zu-byte pieces give %s, the whole buffer %s\n", piece, name.c_str(),
                reference.c_str());
            return 1;
        }
    }

    Seconds best_whole{std::numeric_limits<double>::max()};
    Seconds best_curl_pieces{std::numeric_limits<double>::max()};
    Seconds best_buffer_pieces{std::numeric_limits<double>::max()};
    auto run = [&bytes](Seconds& best, auto hash) {
        best = std::min(best, time_once([&] {
            auto name = hash(std::string_view(bytes));
            asm volatile("" : : "g"(name.data()) : "memory");
        }));
    };
    for (int round = 0; round < kRounds; ++round) {
        // Rotated, so that no side always runs first.
        for (int i = 0; i < 3; ++i) {
            switch ((i + round) % 3) {
            case 0:
                run(best_whole, whole_buffer_name);
                break;
            case 1:
                run(best_curl_pieces, [](std::string_view b) { return streamed_name(b, kCurlPiece); });
                break;
            default:
                run(best_buffer_pieces, [](std::string_view b) { return streamed_name(b, kReceiveBuffer); });
                break;
            }
        }
    }
    double megabytes = static_cast<double>(kBytes) / 1e6;
    std::printf("digest: 64 MiB; one EVP_Digest over the buffer %.1f MB/s; DigestStream in 16 KiB pieces %.1f MB/s, "
                "in 100 KiB pieces %.1f MB/s (ratio %.3f)\n",
        megabytes / best_whole.count(), megabytes / best_curl_pieces.count(), megabytes / best_buffer_pieces.count(),
        best_whole.count() / best_buffer_pieces.count());
    kelvane::testing::print_bench(
        "digest", best_whole.count() / best_curl_pieces.count(), kGoal, kelvane::testing::Better::Higher);
    return 0;
}
