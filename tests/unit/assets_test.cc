#include "assets/assets.h"
#include "runtime/join.h"
#include "shell/shell.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/random_bytes.h"
#include "support/shell_harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#include <functional>

using namespace std::chrono_literals;

namespace kelvane {
namespace {

using testing::ShellHarness;
using Kind = AssetResult::Kind;

TEST(Assets, ConcurrentRequestsShareOneDownload)
{
    ShellHarness harness;
    harness.server.set_latency(100ms);
    constexpr int kRequests = 16;
    auto many = [&]() -> Task<std::vector<AssetResult>> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<JoinHandle<AssetResult>> tasks;
        for (int i = 0; i < kRequests; ++i)
            tasks.push_back(spawn(ex, resolve_asset(harness.shell, std::string("s1"), "img/hero.png", false)));
        std::vector<AssetResult> results;
        for (auto& task : tasks)
            results.push_back(*co_await task.join());
        co_return results;
    };
    auto results = harness.run(many());
    for (const auto& result : results) {
        EXPECT_EQ(result.kind, Kind::Found);
        EXPECT_EQ(result.bytes, harness.game.assets.at("img/hero.png"));
    }
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/img/hero.png"), 1u);
    // Stored under its blob name: served without the server from now on.
    harness.server.set_offline(true);
    EXPECT_EQ(harness.run(resolve_asset(harness.shell, std::string("s1"), "img/hero.png", false)).bytes,
        harness.game.assets.at("img/hero.png"));
}

TEST(Assets, MismatchingDownloadIsServedButNeverStored)
{
    ShellHarness harness;
    const auto stamped = harness.root_dir / "assets/v1/s.s1/img/hero.png";
    testing::write_file(stamped, "not what the manifest says");
    testing::LogCapture log;
    auto result = harness.run(resolve_asset(harness.shell, std::string("s1"), "img/hero.png", false));
    EXPECT_EQ(result.kind, Kind::Found);
    EXPECT_EQ(result.bytes, "not what the manifest says");
    EXPECT_EQ(log.lines_starting("WARN assets: img/hero.png does not match the manifest").size(), 1u);
    EXPECT_FALSE(harness.shell->store.has(digest(harness.game.assets.at("img/hero.png"))));
    EXPECT_FALSE(harness.shell->store.has(digest("not what the manifest says")));
    // The next request downloads again.
    testing::write_file(stamped, harness.game.assets.at("img/hero.png"));
    harness.server.clear_requests();
    EXPECT_EQ(harness.run(resolve_asset(harness.shell, std::string("s1"), "img/hero.png", false)).bytes,
        harness.game.assets.at("img/hero.png"));
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/img/hero.png"), 1u);
}

Kind harness_kind(ShellHarness& harness, const std::string& path)
{
    return harness.run(resolve_asset(harness.shell, std::string("s1"), path, false)).kind;
}

TEST(Assets, FailuresAndEncodedPaths)
{
    {
        // Unlisted: the answer of the shard of its slot (read for it), or of an empty slot (no
        // shard); either way the asset's address is tried and answers 404.
        auto game = testing::GameFixture::small();
        const std::vector<std::pair<std::string, std::size_t>> unlisted = {
            {testing::unlisted_in_slot_of(game, "img/hero.png", "img/missing"), 2u},
            {testing::unlisted_in_empty_slot(game, "missing"), 1u},
        };
        for (const auto& [path, requests] : unlisted) {
            SCOPED_TRACE(path);
            ShellHarness fresh;
            EXPECT_EQ(harness_kind(fresh, path), Kind::NotFound);
            // The index, and the shard when the slot has one; then the asset's own address.
            std::size_t manifest_requests = 0;
            for (const auto& request : fresh.server.requests())
                manifest_requests += request.target.starts_with("/assets/v1/s.s1/manifest/");
            EXPECT_EQ(manifest_requests, requests);
            EXPECT_EQ(fresh.server.count("/assets/v1/s.s1/" + path), 1u);
        }
    }
    ShellHarness harness;
    harness.server.add_fault({devserver::FaultKind::Status, "/assets/v1/s.s1/img/tile.png", 503, {}, {}});
    EXPECT_EQ(
        harness.run(resolve_asset(harness.shell, std::string("s1"), "img/tile.png", false)).kind, Kind::DownloadFailed);
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/img/tile.png"), 4u);
    // A space is sent encoded; the url-cache key would use it as it is.
    EXPECT_EQ(harness.run(resolve_asset(harness.shell, std::string("s1"), "sounds/a b.ogg", false)).bytes,
        harness.game.assets.at("sounds/a b.ogg"));
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/sounds/a%20b.ogg"), 1u);
    // Nothing of the failures was written.
    EXPECT_TRUE(std::filesystem::is_empty(harness.data() / "assets/urlcache"));
}

TEST(Assets, UrlCacheForAssetsWithoutAManifest)
{
    EXPECT_EQ(urlcache_name(std::nullopt, "a.png"), digest("|a.png"));
    EXPECT_EQ(urlcache_name(std::string("1"), "a.png"), digest("1|a.png"));
    EXPECT_NE(urlcache_name(std::nullopt, "a.png"), urlcache_name(std::string("1"), "a.png"));

    ShellHarness harness;
    // No stamp at all: the unstamped URL, cached under "|path".
    auto result = harness.run(resolve_asset(harness.shell, std::nullopt, "img/hero.png", false));
    EXPECT_EQ(result.bytes, harness.game.assets.at("img/hero.png"));
    EXPECT_EQ(harness.server.count("/assets/v1/img/hero.png"), 1u);
    auto cached = harness.data() / "assets/urlcache" / urlcache_name(std::nullopt, "img/hero.png");
    // The file is a record of the bytes, which the store keeps and checks.
    EXPECT_EQ(testing::read_file(cached),
        fmt::format("kelvane-urlcache 1 {} {}\n", digest(harness.game.assets.at("img/hero.png")),
            harness.game.assets.at("img/hero.png").size()));
    // A file of an earlier version holds the bytes themselves: served, unchecked, only while the
    // server cannot be reached.
    // Such a file of an empty asset is empty too: an empty body, not a damaged record.
    for (const std::string earlier : {"edited", ""}) {
        testing::write_file(cached, earlier);
        harness.server.set_offline(true);
        auto offline = harness.run(resolve_asset(harness.shell, std::nullopt, "img/hero.png", false));
        EXPECT_EQ(offline.kind, Kind::Found) << '"' << earlier << '"';
        EXPECT_EQ(offline.bytes, earlier);
        // Online, the server's bytes replace it.
        harness.server.set_offline(false);
        EXPECT_EQ(harness.run(resolve_asset(harness.shell, std::nullopt, "img/hero.png", false)).bytes,
            harness.game.assets.at("img/hero.png"));
    }
}

TEST(Assets, SeedMapOnlyWhenTheManifestIsUnavailable)
{
    ShellHarness harness;
    const std::string seeded = "seeded logo";
    auto name = harness.run(harness.shell->store.put(seeded));
    ASSERT_TRUE(name);
    harness.run(set_seed_files(harness.shell, {{"img/logo.png", *name}, {"img/hero.png", *name}}));

    // No stamp: the seed map serves the asset from the store, without the network.
    harness.server.set_offline(true);
    EXPECT_EQ(harness.run(resolve_asset(harness.shell, std::nullopt, "img/logo.png", false)).bytes, seeded);
    harness.server.set_offline(false);

    // A stamp whose manifest does not list the path: the seed map is not used.
    harness.server.clear_requests();
    auto unlisted = harness.run(resolve_asset(harness.shell, std::string("s1"), "img/logo.png", false));
    EXPECT_EQ(unlisted.kind, Kind::NotFound);
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/img/logo.png"), 1u);
    // A listed path uses the manifest's blob, not the seed's.
    EXPECT_EQ(harness.run(resolve_asset(harness.shell, std::string("s1"), "img/hero.png", false)).bytes,
        harness.game.assets.at("img/hero.png"));
}

TEST(Assets, SetStamp)
{
    ShellHarness harness;
    const auto file = harness.data() / "assets/stamp.txt";
    for (const auto* invalid : {"ABC", "", "0123456789abcdefg", "a-b", "a b"}) {
        harness.run(set_stamp(harness.shell, invalid));
        EXPECT_EQ(harness.run(current_stamp(harness.shell)), std::nullopt) << invalid;
        EXPECT_FALSE(std::filesystem::exists(file)) << invalid;
    }
    harness.run(set_stamp(harness.shell, "7b2e"));
    EXPECT_EQ(harness.run(current_stamp(harness.shell)), "7b2e");
    EXPECT_EQ(testing::read_file(file), "7b2e");
    // The same stamp again writes nothing.
    testing::write_file(file, "marker");
    harness.run(set_stamp(harness.shell, "7b2e"));
    EXPECT_EQ(testing::read_file(file), "marker");
    harness.run(set_stamp(harness.shell, "0123456789abcdef"));
    EXPECT_EQ(testing::read_file(file), "0123456789abcdef");

    // What a restart reads back.
    struct StampFile {
        std::string content;
        std::optional<std::string> stamp;
    };
    for (const auto& c : std::vector<StampFile>{{" 7b2e \n", "7b2e"}, {"\t\n", std::nullopt}, {"7B2E", std::nullopt},
             {"a-b", std::nullopt}, {"0123456789abcdefg", std::nullopt}}) {
        testing::write_file(file, c.content);
        harness.restart();
        EXPECT_EQ(harness.run(current_stamp(harness.shell)), c.stamp) << c.content;
    }
}

TEST(Assets, PrefetchSkipsStoredAssetsAndDoesNotCount)
{
    ShellHarness harness;
    harness.run(prefetch_asset(harness.shell, "s1", "img/hero.png"));
    EXPECT_TRUE(harness.shell->store.has(digest(harness.game.assets.at("img/hero.png"))));
    harness.server.clear_requests();
    harness.run(prefetch_asset(harness.shell, "s1", "img/hero.png"));
    EXPECT_TRUE(harness.server.requests().empty());
    EXPECT_EQ(harness.shell->net->in_flight(), 0u);
}

// Large assets go from the server to a temporary file in the store and, once their digest is
// checked, under their name; whatever goes wrong on the way leaves neither a blob nor that file.
TEST(Assets, PrefetchStreamsLargeAssetsIntoTheStoreOrLeavesNothing)
{
    auto game = testing::GameFixture::small();
    const std::string large = testing::random_bytes(1024 * 1024 + 3, 5);
    const std::string other = testing::random_bytes(600 * 1024, 6);
    const std::string cut = testing::random_bytes(700 * 1024, 7);
    game.assets["levels/large.bin"] = large;
    game.assets["levels/other.bin"] = other;
    game.assets["levels/cut.bin"] = cut;
    auto timing = testing::fast_timing();
    timing.background_limit = 16 * 1024 * 1024; // throttled, as background downloads are, but quick
    ShellHarness harness(game, timing);
    const auto tmp = harness.data() / "store" / "tmp";
    auto tmp_is_empty = [&] { return std::filesystem::is_empty(tmp); };
    auto& store = harness.shell->store;

    harness.run(prefetch_asset(harness.shell, "s1", "levels/large.bin"));
    EXPECT_EQ(testing::read_file(store.blob_path(digest(large))), large);
    EXPECT_TRUE(tmp_is_empty());

    const std::string replaced = testing::random_bytes(other.size(), 8);
    testing::write_file(harness.root_dir / "assets/v1/s.s1/levels/other.bin", replaced);
    testing::LogCapture log;
    harness.run(prefetch_asset(harness.shell, "s1", "levels/other.bin"));
    EXPECT_FALSE(store.has(digest(other)));
    EXPECT_FALSE(store.has(digest(replaced)));
    EXPECT_EQ(log.lines_starting("WARN assets: levels/other.bin does not match the manifest").size(), 1u);
    EXPECT_TRUE(tmp_is_empty());

    // Bodies cut every time leave the part that came, which connections reset before any answer
    // leave as it is, and which the next prefetch continues.
    const auto partial = tmp / ("partial." + digest(cut));
    for (auto kind : {devserver::FaultKind::Truncate, devserver::FaultKind::Reset}) {
        devserver::Fault fault;
        fault.kind = kind;
        fault.pattern = "/assets/v1/s.s1/levels/cut.bin";
        harness.server.clear_faults();
        harness.server.add_fault(fault);
        harness.server.clear_requests();
        harness.run(prefetch_asset(harness.shell, "s1", "levels/cut.bin"));
        EXPECT_FALSE(store.has(digest(cut)));
        EXPECT_EQ(harness.server.count("/assets/v1/s.s1/levels/cut.bin"), 4u);
        // Half, then half of the rest, three times more.
        ASSERT_TRUE(std::filesystem::exists(partial));
        EXPECT_EQ(std::filesystem::file_size(partial), cut.size() - cut.size() / 16);
    }
    harness.server.clear_faults();
    harness.server.clear_requests();
    harness.run(prefetch_asset(harness.shell, "s1", "levels/cut.bin"));
    EXPECT_EQ(testing::read_file(store.blob_path(digest(cut))), cut);
    ASSERT_EQ(harness.server.requests().size(), 1u);
    EXPECT_FALSE(harness.server.requests()[0].range.empty());
    EXPECT_TRUE(tmp_is_empty());
}

constexpr std::string_view kHugePath = "/assets/v1/s.s1/levels/huge.bin";

struct ResumeFixture {
    ResumeFixture()
        : harness(game_with_huge(), quick_timing())
    {
    }

    static testing::GameFixture game_with_huge()
    {
        auto game = testing::GameFixture::small();
        game.assets["levels/huge.bin"] = testing::random_bytes(3 * 1024 * 1024 + 5, 11);
        return game;
    }
    static Timing quick_timing()
    {
        auto timing = testing::fast_timing();
        timing.background_limit = 64 * 1024 * 1024;
        return timing;
    }

    const std::string& huge() const { return harness.game.assets.at("levels/huge.bin"); }
    std::filesystem::path partial() const { return harness.data() / "store/tmp" / ("partial." + digest(huge())); }
    std::filesystem::path record() const { return partial().string() + ".record"; }

    // A first run that got `at` bytes, and then only connection resets: it leaves a partial file.
    void leave_partial(std::uint64_t at)
    {
        devserver::Fault resets{.kind = devserver::FaultKind::Reset,
            .pattern = std::string(kHugePath),
            .status = 503,
            .location = {},
            .count = 3};
        devserver::Fault cut{.kind = devserver::FaultKind::Truncate,
            .pattern = std::string(kHugePath),
            .status = 503,
            .location = {},
            .count = 1};
        cut.bytes = at;
        harness.server.add_fault(resets);
        harness.server.add_fault(cut);
        prefetch();
        harness.server.clear_faults();
        harness.server.clear_requests();
    }
    void prefetch() { harness.run(prefetch_asset(harness.shell, "s1", "levels/huge.bin")); }
    bool stored_whole() const
    {
        auto& store = harness.shell->store;
        return store.has(digest(huge())) && testing::read_file(store.blob_path(digest(huge()))) == huge();
    }

    ShellHarness harness;
};

// A large asset cut off near its end costs about its size, not twice that, in this run; and a run
// that stops with part of it leaves that part for the next run, which asks for the rest only.
TEST(Assets, ACutPrefetchIsContinuedInTheSameRunAndInTheNext)
{
    {
        ResumeFixture fixture;
        const auto size = fixture.huge().size();
        devserver::Fault cut{.kind = devserver::FaultKind::Truncate,
            .pattern = std::string(kHugePath),
            .status = 503,
            .location = {},
            .count = 1};
        cut.bytes = size * 9 / 10;
        fixture.harness.server.add_fault(cut);
        fixture.prefetch();
        EXPECT_TRUE(fixture.stored_whole());
        EXPECT_EQ(fixture.harness.server.count(kHugePath), 2u);
        // The asset's bytes once, and the manifest's few.
        EXPECT_GE(fixture.harness.server.body_bytes_sent(), size);
        EXPECT_LT(fixture.harness.server.body_bytes_sent(), size + 16 * 1024);
        EXPECT_FALSE(std::filesystem::exists(fixture.partial()));
        EXPECT_FALSE(std::filesystem::exists(fixture.record()));
    }
    {
        ResumeFixture fixture;
        const auto size = fixture.huge().size();
        const std::uint64_t at = size * 2 / 5;
        fixture.leave_partial(at);
        EXPECT_FALSE(fixture.harness.shell->store.has(digest(fixture.huge())));
        EXPECT_EQ(std::filesystem::file_size(fixture.partial()), at);
        auto sent_before = fixture.harness.server.body_bytes_sent();
        fixture.harness.restart(); // a new Store and Net over the same data directory
        fixture.prefetch();
        EXPECT_TRUE(fixture.stored_whole());
        auto requests = fixture.harness.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].range, fmt::format("bytes={}-", at));
        EXPECT_EQ(fixture.harness.server.body_bytes_sent() - sent_before, size - at);
        EXPECT_FALSE(std::filesystem::exists(fixture.partial()));
    }
}

// Whatever the next run finds or is answered, it ends with the asset's own bytes under its name or
// with no blob at all: a server that ignores the range, one whose file changed, one that names
// another start, and a record or partial file that do not agree.
TEST(Assets, AContinuedPrefetchEndsWithTheRightBlobOrNone)
{
    struct Case {
        const char* what;
        std::optional<devserver::FaultKind> answer;
        std::function<void(const ResumeFixture&)> damage;
        bool asks_range; // the next run's first request
        bool stored;
    };
    auto write = [](const std::filesystem::path& file, std::string content) { testing::write_file(file, content); };
    const Case cases[] = {
        {"range ignored", devserver::FaultKind::IgnoreRange, {}, true, true},
        {"file changed", devserver::FaultKind::Change, {}, true, false},
        {"wrong Content-Range", devserver::FaultKind::WrongRange, {}, true, true},
        {"record unreadable", {}, [&](const ResumeFixture& f) { write(f.record(), "kelvane-partial 1\nnonsense"); },
            false, true},
        {"record too large", {},
            [&](const ResumeFixture& f) {
                write(f.record(), testing::read_file(f.record()) + std::string(BlobWriter::kLongestOrigin + 1, 'x'));
            },
            false, true},
        {"partial shorter than its record", {},
            [](const ResumeFixture& f) { std::filesystem::resize_file(f.partial(), 1000); }, false, true},
        {"partial longer than its record", {},
            [](const ResumeFixture& f) { std::filesystem::resize_file(f.partial(), f.huge().size() - 10); }, false,
            true},
        {"partial altered", {},
            [](const ResumeFixture& f) {
                auto bytes = testing::read_file(f.partial());
                bytes[5] = static_cast<char>(bytes[5] ^ 1);
                testing::write_file(f.partial(), bytes);
            },
            true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResumeFixture fixture;
        fixture.leave_partial(fixture.huge().size() / 2);
        ASSERT_TRUE(std::filesystem::exists(fixture.record()));
        if (c.damage)
            c.damage(fixture);
        if (c.answer)
            fixture.harness.server.add_fault(
                {.kind = *c.answer, .pattern = std::string(kHugePath), .status = 503, .location = {}, .count = 1});
        fixture.harness.restart();
        testing::LogCapture log;
        fixture.prefetch();
        auto requests = fixture.harness.server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(!requests[0].range.empty(), c.asks_range);
        EXPECT_EQ(fixture.stored_whole(), c.stored);
        // Under its name only ever its own bytes.
        EXPECT_EQ(fixture.harness.shell->store.has(digest(fixture.huge())), c.stored);
        if (!c.stored) {
            EXPECT_EQ(log.lines_starting("WARN assets: levels/huge.bin does not match the manifest").size(), 1u);
        }
        EXPECT_FALSE(std::filesystem::exists(fixture.partial()));
        EXPECT_FALSE(std::filesystem::exists(fixture.record()));
    }
}

// Not a test of its own (ctest leaves it out): the first run of the kill test, a process that
// prefetches the large asset slowly until it is killed.
TEST(PrefetchChild, PrefetchUntilKilled)
{
    const char* data = std::getenv("KELVANE_PREFETCH_DATA");
    const char* origin = std::getenv("KELVANE_PREFETCH_ORIGIN");
    if (!data || !origin)
        GTEST_SKIP() << "only as the helper of Assets.APrefetchKilledMidwayIsContinuedByTheNextRun";
    Runtime runtime(2);
    auto timing = testing::fast_timing();
    timing.background_limit = 1024 * 1024;
    auto shell = build_shell(runtime, data, origin, timing, testing::fast_net());
    ASSERT_TRUE(shell.has_value());
    runtime.block_on(prefetch_asset(*shell, "s1", "levels/huge.bin"));
}

// The length the record of a partial file names, if it can be read.
std::optional<std::uint64_t> recorded_length(const std::filesystem::path& record)
{
    auto text = testing::read_file(record);
    auto start = text.find('\n');
    std::uint64_t length = 0;
    if (start == std::string::npos || text.size() < start + 21)
        return std::nullopt;
    auto digits = std::string_view(text).substr(start + 1, 20);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return length;
}

// A run killed (SIGKILL) in the middle of a large prefetch leaves the part it wrote and a record
// of it; the next run asks for the rest only, and stores the whole asset.
TEST(Assets, APrefetchKilledMidwayIsContinuedByTheNextRun)
{
    ResumeFixture fixture;
    const auto size = fixture.huge().size();
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry)
        variables.emplace_back(*entry);
    variables.push_back("KELVANE_PREFETCH_DATA=" + fixture.harness.data().string());
    variables.push_back("KELVANE_PREFETCH_ORIGIN=" + fixture.harness.server.origin());
    std::vector<char*> environment;
    for (auto& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=PrefetchChild.PrefetchUntilKilled";
    std::array<char*, 3> arguments{program.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments.data(), environment.data()), 0);
    auto deadline = Clock::now() + 60s;
    std::error_code error;
    while (Clock::now() < deadline
        && !(std::filesystem::exists(fixture.partial())
            && std::filesystem::file_size(fixture.partial(), error) >= size / 3))
        std::this_thread::sleep_for(5ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";

    const auto at = std::filesystem::file_size(fixture.partial());
    ASSERT_GE(at, size / 3);
    ASSERT_LT(at, size);
    // The record follows each piece. A kill between a piece and its record's update would leave
    // them apart (and the next run would start over); the throttled download spends nearly all its
    // time paused between pieces, so the kill lands there.
    ASSERT_EQ(recorded_length(fixture.record()), at);
    auto sent_before = fixture.harness.server.body_bytes_sent();
    fixture.harness.server.clear_requests();
    fixture.harness.restart();
    fixture.prefetch();
    EXPECT_TRUE(fixture.stored_whole());
    auto requests = fixture.harness.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().range, fmt::format("bytes={}-", at));
    EXPECT_EQ(fixture.harness.server.body_bytes_sent() - sent_before, size - at);
    EXPECT_FALSE(std::filesystem::exists(fixture.partial()));
}

} // namespace
} // namespace kelvane
