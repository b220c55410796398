// What survives what: crash-safe whole-file writes, bad files found at start, a failing manifest
// load shared by its waiters, and a full disk.

#include "assets/assets.h"
#include "client/client.h"
#include "manifest/manifest.h"
#include "manifest/slot.h"
#include "runtime/files.h"
#include "runtime/join.h"
#include "runtime/runtime.h"
#include "seed/seed.h"
#include "store/store.h"
#include "support/ci.h"
#include "support/log_capture.h"
#include "support/random_bytes.h"
#include "support/shell_harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace kelvane {
namespace {

using testing::ShellHarness;

std::size_t temporary_files_under(const fs::path& directory)
{
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        count += entry.is_regular_file() && is_temporary_name(entry.path().filename().string());
    return count;
}

std::vector<std::string> warnings(const testing::LogCapture& log)
{
    return log.lines_starting("WARN ");
}

TEST(DurableWrite, ReplacesTheWholeFileAndLeavesNothingOnFailure)
{
    testing::TempDir dir;
    auto file = dir / "client.json";
    testing::write_file(file, "an older and much longer content");
    ASSERT_FALSE(write_file_durably(file, "new"));
    EXPECT_EQ(testing::read_file(file), "new");
    EXPECT_EQ(temporary_files_under(dir.path()), 0u);

    // Into a temporary directory of its own, as blobs are written.
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "blobs");
    ASSERT_FALSE(write_file_durably(dir / "blobs" / "b", "blob", {.temporary_dir = dir / "tmp"}));
    EXPECT_EQ(testing::read_file(dir / "blobs" / "b"), "blob");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // The rename fails (the target is a non-empty directory): the error is returned, the
    // temporary file removed, the target untouched.
    fs::create_directories(dir / "taken" / "inside");
    EXPECT_TRUE(write_file_durably(dir / "taken", "bytes"));
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    EXPECT_EQ(temporary_files_under(dir.path()), 0u);
    // No temporary file can be made.
    EXPECT_TRUE(write_file_durably(dir / "missing" / "file", "bytes"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(DurableWrite, ALinkInTheFilesPlaceIsReplacedNotWrittenThrough)
{
    testing::TempDir dir;
    const auto target = dir.path() / "elsewhere.txt";
    testing::write_file(target, "keep");
    const auto linked = dir.path() / "linked.json";
    fs::create_symlink(target, linked);
    ASSERT_FALSE(write_file_durably(linked, "new"));
    EXPECT_EQ(testing::read_file(target), "keep");
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(testing::read_file(linked), "new");
}

// Some network and FUSE file systems answer a directory's fsync with EINVAL or ENOTSUP: that is
// the file system saying it has nothing to sync, and a first start there must still make its
// directories and write its files. A file's failing sync stays an error, as does any other error
// of a directory's. Runs with tests/unit/fsync_shim.cc preloaded (durability_unsupported_sync).
TEST(UnsupportedSync, OfADirectoryIsDoneOfAFileAnError)
{
    using FailFsync = void (*)(int kind, int error);
    using Failures = long (*)();
    auto fail_fsync = reinterpret_cast<FailFsync>(dlsym(RTLD_DEFAULT, "kelvane_fsync_shim_fail"));
    auto failures = reinterpret_cast<Failures>(dlsym(RTLD_DEFAULT, "kelvane_fsync_shim_failures"));
    if (!fail_fsync || !failures)
        KELVANE_SKIP_OR_FAIL_UNDER_CI("the fsync shim is not preloaded (run as the test durability_unsupported_sync)");
    constexpr int kDirectories = 1;
    constexpr int kFiles = 2;
    struct Case {
        const char* what;
        int kind;
        int error;
        bool directories_made; // make_directories, as start-up does
        bool files_written; // a state file, a blob put now, blobs put later and their directories
    };
    const std::vector<Case> cases = {
        {"directory EINVAL", kDirectories, EINVAL, true, true},
        {"directory ENOTSUP", kDirectories, ENOTSUP, true, true},
        {"directory EIO", kDirectories, EIO, false, false},
        {"file EINVAL", kFiles, EINVAL, true, false},
        {"file ENOTSUP", kFiles, ENOTSUP, true, false},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        Runtime runtime;
        const auto before = failures();
        fail_fsync(c.kind, c.error);
        auto built = build_shell(runtime, dir / "data", "http://127.0.0.1:9", testing::fast_timing());
        EXPECT_EQ(static_cast<bool>(built), c.directories_made) << c.what;
        EXPECT_EQ(!make_directories(dir / "more" / "and" / "more"), c.directories_made) << c.what;

        fs::create_directories(dir / "store" / "blobs");
        fs::create_directories(dir / "store" / "tmp");
        Store store(dir / "store", runtime.blocking_executor());
        const Bytes now = "stored now";
        const Bytes later = "stored later";
        auto put_now = runtime.block_on(store.put(now));
        auto put_later = runtime.block_on(store.put(later, Store::SyncDirectory::Later));
        auto synced = runtime.block_on(store.sync_written());
        auto written = write_file_durably(dir / "client.json", "{}");
        fail_fsync(0, 0);
        EXPECT_GT(failures(), before) << c.what << ": the shim failed no fsync";

        EXPECT_EQ(!written, c.files_written) << c.what << ": " << written.message();
        EXPECT_EQ(static_cast<bool>(put_now), c.files_written) << c.what;
        EXPECT_EQ(static_cast<bool>(put_later) && !synced, c.files_written) << c.what;
        if (c.files_written) {
            EXPECT_EQ(testing::read_file(dir / "client.json"), "{}") << c.what;
            EXPECT_TRUE(store.has(digest(now)) && store.has(digest(later))) << c.what;
        }
        if (c.kind == kFiles) { // no name ever reaches unsynced bytes
            EXPECT_FALSE(fs::exists(dir / "client.json")) << c.what;
            EXPECT_FALSE(store.has(digest(now)) || store.has(digest(later))) << c.what;
        }
        runtime.shutdown();
    }
}

// 20 concurrent lookups behind one failing load: the load's 4 requests (Net's first try and 3
// retries) are all the server sees, and every lookup answers with that load, not after a load of
// its own.
TEST(ManifestFailure, IsSharedWithTheLookupsThatWaitedForIt)
{
    struct Case {
        const char* what;
        std::function<std::string(const ShellHarness&)> failing_path; // a pattern for the dev server
    };
    // Every lookup asks for this path; its shard is the failing one in the second case.
    const std::string path = "img/hero.png";
    const std::vector<Case> cases = {
        {"index", [](const ShellHarness&) { return std::string("/assets/v1/s.s1/manifest/index.json"); }},
        {"shard",
            [&path](const ShellHarness& harness) {
                for (const auto& [name, text] : testing::manifest_of("s1", harness.game.assets).shards)
                    if (text.find(fmt::format("\"{}\"", path)) != std::string::npos)
                        return fmt::format("/assets/v1/s.s1/manifest/{}.json", name);
                return std::string();
            }},
    };
    constexpr int kLookups = 20;
    constexpr auto kBackoffStep = 400ms;
    for (const auto& c : cases) {
        auto timing = testing::fast_timing();
        timing.manifest_retry = 600s;
        ShellHarness harness(testing::GameFixture::small(), timing);
        auto net = testing::fast_net();
        net.backoff = {kBackoffStep, kBackoffStep, kBackoffStep};
        auto built = build_shell(harness.runtime, harness.data(), harness.server.origin(), timing, net);
        ASSERT_TRUE(built) << c.what;
        harness.shell = *built;
        if (std::string(c.what) == "shard") { // the index loads first, so that only the shard fails
            ASSERT_EQ(harness.run(lookup(harness.shell, "s1", "no/such/path")).kind, ManifestLookup::Kind::Unlisted);
        }
        const auto failing = c.failing_path(harness);
        ASSERT_FALSE(failing.empty());
        harness.server.add_fault({devserver::FaultKind::Status, failing, 503, {}, {}});
        harness.server.clear_requests();

        struct Answer {
            ManifestLookup::Kind kind;
            Clock::time_point at;
            std::size_t requests_before; // of the failing document, when the lookup answered
        };
        auto many = [&]() -> Task<std::vector<Answer>> {
            auto ex = co_await boost::asio::this_coro::executor;
            std::vector<JoinHandle<Answer>> tasks;
            // The lookups take what they use as parameters: a capturing lambda is gone by the time
            // its coroutine runs.
            for (int i = 0; i < kLookups; ++i)
                tasks.push_back(spawn(
                    ex, [](ShellHarness& on, const std::string& asked, const std::string& counted) -> Task<Answer> {
                        auto found = co_await lookup(on.shell, "s1", asked);
                        co_return Answer{found.kind, Clock::now(), on.server.count(counted)};
                    }(harness, path, failing)));
            std::vector<Answer> answers;
            for (auto& task : tasks)
                answers.push_back(*co_await task.join());
            co_return answers;
        };
        testing::LogCapture log;
        const auto started = Clock::now();
        auto answers = harness.run(many());
        // Every lookup answered after the load's fourth request, that is with the load's failure
        // and not before it, and none loaded again afterwards.
        EXPECT_EQ(harness.server.count(failing), 4u) << c.what;
        auto first = answers.front().at;
        for (const auto& answer : answers) {
            EXPECT_EQ(answer.kind, ManifestLookup::Kind::Unavailable) << c.what;
            EXPECT_EQ(answer.requests_before, 4u) << c.what;
            first = std::min(first, answer.at);
        }
        // The load slept its three back-off steps before the first answer.
        EXPECT_GE(first - started, 3 * kBackoffStep) << c.what;
        EXPECT_EQ(warnings(log).size(), 1u) << c.what;
    }
}

// A warm cache with one file damaged, then a start: it starts, serves what is sound, logs one
// line about the damage and repairs the file by downloading it.
TEST(BadFilesAtStart, AreSurvived)
{
    const std::string extra_path = "extra/unlisted.txt";
    const std::string extra = "an asset the manifest does not list";
    auto stamped = [](const std::string& path) { return "/assets/v1/s.s1/" + path; };
    auto urlcache_file = [&](const ShellHarness& harness) {
        return harness.data() / "assets/urlcache" / urlcache_name(std::string("s1"), extra_path);
    };
    auto shard_file = [](const ShellHarness& harness) {
        auto name = testing::manifest_of("s1", harness.game.assets).shards.begin()->first;
        return harness.data() / "assets/manifests/shards" / (name + ".json");
    };
    auto cut = [](const fs::path& file) {
        auto content = testing::read_file(file);
        testing::write_file(file, content.substr(0, content.size() / 2));
    };
    auto blob_of = [](const ShellHarness& harness, const std::string& content) {
        return harness.shell->store.blob_path(digest(content));
    };

    struct Case {
        const char* what;
        std::function<void(ShellHarness&)> damage;
        const char* logged; // the one line, in part
        std::function<bool(ShellHarness&)> repaired;
    };
    const std::vector<Case> cases = {
        {"client.json empty", [](ShellHarness& h) { testing::write_file(h.data() / "client.json", ""); },
            "client.json is damaged",
            [](ShellHarness& h) { return parse_files(testing::read_file(h.data() / "client.json")).has_value(); }},
        {"client.json cut", [&](ShellHarness& h) { cut(h.data() / "client.json"); }, "client.json is damaged",
            [](ShellHarness& h) { return parse_files(testing::read_file(h.data() / "client.json")).has_value(); }},
        {"stamp.txt cut", [](ShellHarness& h) { testing::write_file(h.data() / "assets/stamp.txt", ""); },
            "stamp.txt is damaged",
            [](ShellHarness& h) { return testing::read_file(h.data() / "assets/stamp.txt") == "s1"; }},
        {"index cut", [&](ShellHarness& h) { cut(h.data() / "assets/manifests/index-s1.json"); },
            "index-s1.json is damaged",
            [](ShellHarness& h) {
                return testing::read_file(h.data() / "assets/manifests/index-s1.json")
                    == testing::manifest_of("s1", h.game.assets).index;
            }},
        {"index of another stamp",
            [](ShellHarness& h) {
                testing::write_file(
                    h.data() / "assets/manifests/index-s1.json", testing::manifest_of("s2", h.game.assets).index);
            },
            "index-s1.json is damaged",
            [](ShellHarness& h) {
                return testing::read_file(h.data() / "assets/manifests/index-s1.json")
                    == testing::manifest_of("s1", h.game.assets).index;
            }},
        {"shard cut", [&](ShellHarness& h) { cut(shard_file(h)); }, "is damaged; loading it again",
            [&](ShellHarness& h) {
                return digest(testing::read_file(shard_file(h))) == shard_file(h).stem().string();
            }},
        {"blob not matching its name",
            [&](ShellHarness& h) {
                testing::write_file(blob_of(h, h.game.assets.at("img/hero.png")), "other bytes of another size");
            },
            "is damaged or was modified",
            [&](ShellHarness& h) {
                return testing::read_file(blob_of(h, h.game.assets.at("img/hero.png")))
                    == h.game.assets.at("img/hero.png");
            }},
        {"url-cache record cut", [&](ShellHarness& h) { cut(urlcache_file(h)); }, "url-cache entry",
            [&](ShellHarness& h) {
                return testing::read_file(urlcache_file(h))
                    == fmt::format("kelvane-urlcache 1 {} {}\n", digest(extra), extra.size());
            }},
        {"url-cache bytes cut",
            [&](ShellHarness& h) {
                auto blob = blob_of(h, extra);
                testing::write_file(blob, extra.substr(0, extra.size() / 2));
            },
            "is damaged or was modified",
            [&](ShellHarness& h) { return testing::read_file(blob_of(h, extra)) == extra; }},
    };

    for (const auto& c : cases) {
        ShellHarness harness;
        testing::write_file(harness.root_dir / "assets/v1/s.s1" / extra_path, extra);
        // Warm: the build, the stamp, the manifest, the assets and a url-cache entry on disk.
        ASSERT_EQ(harness.get("/").status, 200) << c.what;
        ASSERT_EQ(harness.get("/version.json").status, 200) << c.what;
        for (const auto& [path, content] : harness.game.assets)
            ASSERT_EQ(harness.get(stamped(path)).body, content) << c.what << ": " << path;
        ASSERT_EQ(harness.get(stamped(extra_path)).body, extra) << c.what;

        c.damage(harness);
        testing::LogCapture log;
        harness.restart();
        EXPECT_EQ(harness.get("/").body, harness.game.client.at("index.html")) << c.what;
        EXPECT_EQ(harness.get("/app.js").body, harness.game.client.at("app.js")) << c.what;
        EXPECT_EQ(harness.get("/version.json").status, 200) << c.what;
        for (const auto& [path, content] : harness.game.assets)
            EXPECT_EQ(harness.get(stamped(path)).body, content) << c.what << ": " << path;
        EXPECT_EQ(harness.get(stamped(extra_path)).body, extra) << c.what;

        auto lines = warnings(log);
        ASSERT_EQ(lines.size(), 1u) << c.what << ": " << ::testing::PrintToString(lines);
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << c.what << ": " << lines[0];
        EXPECT_TRUE(c.repaired(harness)) << c.what;
    }
}

TEST(BadFilesAtStart, DamagedSeedIsLoggedAndSkipped)
{
    testing::TempDir dir;
    testing::write_file(dir / "seed.json", R"({"stamp":"s1","files":{"a.png":)");
    testing::LogCapture log;
    auto seed = read_seed(dir / "seed.json");
    EXPECT_FALSE(seed.stamp);
    EXPECT_TRUE(seed.files.empty());
    ASSERT_EQ(warnings(log).size(), 1u);
    EXPECT_NE(warnings(log)[0].find("seed.json is damaged"), std::string::npos);
    // A program installed without a seed says nothing.
    testing::LogCapture quiet;
    EXPECT_TRUE(read_seed(dir / "none.json").files.empty());
    EXPECT_TRUE(quiet.lines().empty());
}

// The store, the url cache and the metadata writes on a file system that is full: every request
// is answered, nothing partial sits under a final name, each kind of failure is logged once, and
// the program carries on once there is room again. Needs a small file system of its own:
// tests/unit/with_small_fs.sh provides one in KELVANE_TEST_SMALL_FS.
TEST(FullDisk, RequestsAreAnsweredAndNothingPartialIsLeft)
{
    const char* small = std::getenv("KELVANE_TEST_SMALL_FS");
    if (small == nullptr)
        KELVANE_SKIP_OR_FAIL_UNDER_CI("no small file system (run through tests/unit/with_small_fs.sh)");
    const fs::path data = fs::path(small) / "data";
    fs::remove_all(data);

    ShellHarness harness;
    const std::string extra_path = "extra/unlisted.txt";
    const std::string extra = "an asset the manifest does not list";
    testing::write_file(harness.root_dir / "assets/v1/s.s1" / extra_path, extra);
    auto built = build_shell(harness.runtime, data, harness.server.origin(), harness.timing, testing::fast_net());
    ASSERT_TRUE(built);
    harness.shell = *built;

    // Fill the file system to its last byte.
    {
        std::string chunk(4096, 'x');
        FileDescriptor fill(::open((fs::path(small) / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fill.valid());
        while (::write(fill.get(), chunk.data(), chunk.size()) > 0) { }
        for (std::size_t size = 512; size > 0; size /= 2)
            while (::write(fill.get(), chunk.data(), size) > 0) { }
    }

    auto answer_everything = [&] {
        EXPECT_EQ(harness.get("/").body, harness.game.client.at("index.html"));
        EXPECT_EQ(harness.get("/app.js").body, harness.game.client.at("app.js"));
        EXPECT_EQ(harness.get("/version.json").status, 200);
        for (const auto& [path, content] : harness.game.assets)
            EXPECT_EQ(harness.get("/assets/v1/s.s1/" + path).body, content) << path;
        EXPECT_EQ(harness.get("/assets/v1/s.s1/" + extra_path).body, extra);
    };
    testing::LogCapture log;
    answer_everything();
    answer_everything();
    auto lines = warnings(log);
    auto count = [&](std::string_view part) {
        return std::ranges::count_if(lines, [&](const std::string& line) { return line.find(part) != line.npos; });
    };
    EXPECT_EQ(count("store: cannot store blobs"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(count("cannot write"), 1) << ::testing::PrintToString(lines); // stamp.txt and manifest files
    EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);

    // Nothing partial under a final name, no temporary file left behind.
    EXPECT_EQ(temporary_files_under(data), 0u);
    for (const auto& entry : fs::recursive_directory_iterator(data / "store/blobs")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(digest(testing::read_file(entry.path())), entry.path().filename().string());
        }
    }
    EXPECT_FALSE(fs::exists(data / "client.json"));
    EXPECT_FALSE(fs::exists(data / "assets/stamp.txt"));
    EXPECT_TRUE(fs::is_empty(data / "assets/urlcache"));

    // Room again: the program carries on and keeps what it downloads.
    fs::remove(fs::path(small) / "filler");
    answer_everything();
    EXPECT_TRUE(parse_files(testing::read_file(data / "client.json")).has_value());
    EXPECT_EQ(testing::read_file(data / "assets/stamp.txt"), "s1");
    EXPECT_TRUE(harness.shell->store.has(digest(extra)));
    EXPECT_FALSE(fs::is_empty(data / "assets/urlcache"));
    harness.shell.reset();
}

// A large download meets the full disk while it streams into the store: the download ends at
// once without another attempt, the failure is logged once, and no partial file is left.
TEST(FullDisk, LargeDownloadEndsAndLeavesNothing)
{
    const char* small = std::getenv("KELVANE_TEST_SMALL_FS");
    if (small == nullptr)
        KELVANE_SKIP_OR_FAIL_UNDER_CI("no small file system (run through tests/unit/with_small_fs.sh)");
    const fs::path data = fs::path(small) / "data";
    fs::remove_all(data);

    auto game = testing::GameFixture::small();
    const std::string large = testing::random_bytes(2 * 1024 * 1024, 11);
    game.assets["levels/large.bin"] = large;
    auto timing = testing::fast_timing();
    timing.background_limit = 16 * 1024 * 1024; // throttled, as background downloads are, but quick
    ShellHarness harness(game, timing);
    auto built = build_shell(harness.runtime, data, harness.server.origin(), harness.timing, testing::fast_net());
    ASSERT_TRUE(built);
    harness.shell = *built;

    testing::LogCapture log;
    harness.run(prefetch_asset(harness.shell, "s1", "levels/large.bin"));
    EXPECT_FALSE(harness.shell->store.has(digest(large)));
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/levels/large.bin"), 1u);
    EXPECT_EQ(temporary_files_under(data), 0u);
    auto lines = warnings(log);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("store: cannot store blobs (No space left on device)"), std::string::npos) << lines[0];
    harness.shell.reset();
}

} // namespace
} // namespace kelvane
