// `Store::get` of a warm, already verified 100 KiB blob, called from a task on the runtime, against
// a plain read of the same file on one thread. Prints
// "BENCH store_get_warm ratio=<plain time / get time> goal=0.8 better=higher".

#include "runtime/runtime.h"
#include "store/store.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace {

using Seconds = std::chrono::duration<double>;
using kelvane::testing::time_once;

// Each side moves 102,400 bytes per call, so one round of 2,000 calls is 204,800,000 bytes.
constexpr std::size_t kBlobBytes = 100 * 1024;
constexpr int kIterations = 2000;
constexpr int kRounds = 7;
constexpr double kGoal = 0.8;

// The size from fstat fixes the buffer before the first read. An open or fstat failure gives
// nullopt, while a read that fails midway gives the bytes received so far, so callers must look at
// the length too.
std::optional<std::string> plain_read(const std::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    // One read may return less than was asked for, so each pass continues at `filled`. Both end of
    // file (0) and an error (-1) end the loop.
    while (filled < bytes.size()) {
        auto got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Cuts off the zero-filled tail after an early end, so that the size counts only bytes really
    // read.
    bytes.resize(filled);
    return bytes;
}

// `name` is taken by value so the coroutine frame owns it across suspensions; `store` is a
// reference and must outlive the task. The gets are awaited one at a time, and the cost of
// entering the runtime is spread over `count` calls.
kelvane::Task<std::size_t> get_many(kelvane::Store& store, std::string name, int count)
{
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        auto bytes = co_await store.get(name);
        // A failed get adds nothing, so it shows up in main as a total that is too small.
        total += bytes ? bytes->size() : 0;
    }
    co_return total;
}

} // namespace

int main()
{
    // Destruction runs in reverse: the store goes first, then the runtime whose executor it was
    // given, then the directory under both.
    kelvane::testing::TempDir dir;
    std::filesystem::create_directories(dir / "store" / "blobs");
    std::filesystem::create_directories(dir / "store" / "tmp");
    kelvane::Runtime runtime;
    kelvane::Store store(dir / "store", runtime.blocking_executor());

    std::string content(kBlobBytes, '\0');
    // The pattern repeats every 251 bytes: index 1 gives 131, index 2 gives 262 % 251 = 11.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 % 251);
    auto name = runtime.block_on(store.put(content));
    // This untimed get checks the content and leaves the blob already read once before the first
    // round. `*name` is reached only if the put succeeded.
    if (!name || runtime.block_on(store.get(*name)) != content) {
        std::fprintf(stderr, "could not store and verify the blob\n");
        return 1;
    }
    const auto file = store.blob_path(*name);

    Seconds best_get{std::numeric_limits<double>::max()};
    Seconds best_plain{std::numeric_limits<double>::max()};
    std::size_t expected_total = kBlobBytes * kIterations;
    for (int round = 0; round < kRounds; ++round) {
        std::size_t got_total = 0;
        // Each side keeps its own fastest round, possibly not the same one, since interference
        // from the rest of the machine only adds time.
        best_get
            = std::min(best_get, time_once([&] { got_total = runtime.block_on(get_many(store, *name, kIterations)); }));
        std::size_t plain_total = 0;
        best_plain = std::min(best_plain, time_once([&] {
            for (int i = 0; i < kIterations; ++i)
                plain_total += plain_read(file).value_or("").size();
        }));
        // The totals must match exactly: a single missing blob leaves its side 102,400 bytes short
        // and ends the run without a result line.
        if (got_total != expected_total || plain_total != expected_total) {
            std::fprintf(stderr, "short reads: %zu and %zu of %zu\n", got_total, plain_total, expected_total);
            return 1;
        }
    }
    std::printf("get: %.1f us, plain read: %.1f us per call\n", best_get.count() / kIterations * 1e6,
        best_plain.count() / kIterations * 1e6);
    // Plain time over get time, so a goal of 0.8 lets a get take up to 1.25 times as long as the
    // plain read.
    kelvane::testing::print_bench(
        "store_get_warm", best_plain.count() / best_get.count(), kGoal, kelvane::testing::Better::Higher);
    return 0;
}
