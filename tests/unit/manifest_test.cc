/*
 * Checks how a path is resolved through a stamp's asset manifest, by running lookups in a harness
 * shell against a local server. A lookup reads the index of the stamp, takes the shard name found
 * in the path's slot, then reads that shard for the path's blob, and ends as Listed, Unlisted or
 * Unavailable. Both documents are kept in memory and on disk, so the tests set up one layer at a
 * time: they edit the server's files or the shell's stored copies, restart the shell to drop what
 * it holds in memory, and count requests to see which layer answered.
 */
#include "manifest/manifest.h"
#include "manifest/slot.h"
#include "runtime/join.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cctype>

using namespace std::chrono_literals;

namespace kelvane {
namespace {

using testing::ShellHarness;
using Kind = ManifestLookup::Kind;

// The directory the server serves as /assets/v1/s.<stamp>/manifest. It is the server's side; the
// copies a shell stores are under harness.data().
std::filesystem::path manifest_dir(const ShellHarness& harness, const std::string& stamp)
{
    return harness.root_dir.path() / "assets" / "v1" / ("s." + stamp) / "manifest";
}

std::string upper(std::string text)
{
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char above 0x7F can have.
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every shard name is the empty string, so an index that is accepted answers Unlisted for any path
// without a shard request. That lets a test tell an accepted index from a refused one, which gives
// Unavailable.
std::string index_with(const std::string& stamp, std::uint64_t format, std::size_t shards)
{
    return json::write(json::Value{
        {"format", format}, {"stamp", stamp}, {"shards", json::Value(std::vector<std::string>(shards, ""))}});
}

TEST(Manifest, Slots)
{
    // In both pairs the slot equals the low byte of the hash: 0x811C9DC5 ends in 0xC5, which is
    // 197, and 0xE40C292C ends in 0x2C, which is 44. The server's files are laid out by the same
    // slots, so a change here would make existing manifests unreadable.
    EXPECT_EQ(fnv1a32(""), 0x811C9DC5u);
    EXPECT_EQ(shard_slot(""), 197u);
    EXPECT_EQ(fnv1a32("a"), 0xE40C292Cu);
    EXPECT_EQ(shard_slot("a"), 44u);
}

TEST(Manifest, ListsVerifiedEntries)
{
    ShellHarness harness;
    for (const auto& [path, content] : harness.game.assets) {
        auto found = harness.run(lookup(harness.shell, "s1", path));
        EXPECT_EQ(found.kind, Kind::Listed) << path;
        EXPECT_EQ(found.blob, digest(content)) << path;
    }
    // A path in the slot of a listed one that its shard does not list, and one whose slot is empty.
    const auto unlisted = testing::unlisted_in_slot_of(harness.game, "img/hero.png", "img/other");
    const auto empty_slot_path = testing::unlisted_in_empty_slot(harness.game, "x");
    // The loop above has already loaded the index, so an empty slot must be answered from it
    // alone, with no request.
    harness.server.clear_requests();
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", empty_slot_path)).kind, Kind::Unlisted);
    EXPECT_TRUE(harness.server.requests().empty());
    // The unlisted path's answer comes from its shard: a shell that has none fetches it.
    for (const auto& entry : std::filesystem::directory_iterator(harness.data() / "assets/manifests/shards"))
        std::filesystem::remove(entry.path());
    // Removing the files is not enough, as the running shell may still hold the shards in memory.
    // The index file stays, which is why exactly one request, for the shard, is expected next.
    harness.restart();
    harness.server.clear_requests();
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", unlisted)).kind, Kind::Unlisted);
    ASSERT_EQ(harness.server.requests().size(), 1u);
    EXPECT_TRUE(harness.server.requests()[0].target.starts_with("/assets/v1/s.s1/manifest/"));
    EXPECT_NE(harness.server.requests()[0].target, "/assets/v1/s.s1/manifest/index.json");
    // Both the index and the shards are on disk: a new shell answers offline.
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Listed);
    harness.server.set_offline(true);
    harness.restart();
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Listed);
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", unlisted)).kind, Kind::Unlisted);
}

TEST(Manifest, UnusableIndexes)
{
    struct IndexCase {
        std::string name;
        std::string index;
        Kind kind;
        // Empty means that the log is not checked for this case, not that it must be silent.
        std::string log_prefix;
    };
    // The counts 255 and 257 lie on either side of the required 256. An index for another stamp is
    // a different case: its empty slots are still used for the answer, but it is warned about and
    // not stored under the stamp asked for.
    const std::vector<IndexCase> cases = {
        {"255 shards", index_with("s1", 1, 255), Kind::Unavailable, ""},
        {"257 shards", index_with("s1", 1, 257), Kind::Unavailable, ""},
        {"format 2", index_with("s1", 2, 256), Kind::Unavailable, ""},
        {"not json", "{", Kind::Unavailable, ""},
        {"another stamp", index_with("s2", 1, 256), Kind::Unlisted,
            "WARN asset manifest on the server is not for stamp s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHarness harness;
        testing::write_file(manifest_dir(harness, "s1") / "index.json", c.index);
        testing::LogCapture log;
        EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, c.kind);
        if (!c.log_prefix.empty()) {
            EXPECT_EQ(log.lines_starting(c.log_prefix).size(), 1u);
            EXPECT_FALSE(std::filesystem::exists(harness.data() / "assets/manifests/index-s1.json"));
        }
        // A bad stored copy keeps answering without the server, in this run and the next.
        if (c.kind == Kind::Unavailable && c.name != "not json") {
            // Only the two wrong counts and the wrong format get here. With the server offline,
            // the answer has to come from the stored copy, and reading it again must log nothing.
            harness.server.set_offline(true);
            harness.restart();
            testing::LogCapture quiet;
            EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Unavailable);
            EXPECT_TRUE(quiet.lines().empty());
        }
    }
}

TEST(Manifest, MissingIndexIsRememberedForAWhile)
{
    ShellHarness harness;
    // Long enough that the miss cannot expire by itself while the test runs.
    harness.shell->timing.manifest_retry = 1h;
    std::filesystem::remove_all(manifest_dir(harness, "s1"));
    testing::LogCapture log;
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Unavailable);
    EXPECT_EQ(log.lines_starting("INFO no asset manifest for stamp s1").size(), 1u);
    // The index is back on the server, so a second Unavailable can only come from the remembered
    // miss.
    testing::write_docroot(harness.root_dir.path(), harness.game);
    harness.server.clear_requests();
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Unavailable);
    EXPECT_TRUE(harness.server.requests().empty());
    // The miss was noted an hour and a second ago: the index is asked for again.
    auto age = [&]() -> Task<void> {
        // The cache is shared with lookups running on the runtime's threads, so the test takes its
        // mutex before touching it.
        auto guard = co_await harness.shell->manifest.index_cache_mutex.lock();
        // at() throws if there is no entry, so this also requires that the miss was cached.
        harness.shell->manifest.index_cache.at("s1").stored -= 1h + 1s;
    };
    harness.run(age());
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Listed);
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/manifest/index.json"), 1u);

    harness.server.add_fault({devserver::FaultKind::Status, "/assets/v1/s.s2/manifest/index.json", 503, {}, {}});
    testing::LogCapture failing;
    EXPECT_EQ(harness.run(lookup(harness.shell, "s2", "img/hero.png")).kind, Kind::Unavailable);
    EXPECT_EQ(
        failing.lines_starting("WARN asset manifest for s2: /assets/v1/s.s2/manifest/index.json: HTTP 503").size(), 1u);
}

TEST(Manifest, ConcurrentLookupsShareOneDownloadPerDocument)
{
    auto game = testing::GameFixture::small();
    // Two paths in one slot.
    std::string first = "img/hero.png";
    std::string second;
    // Tries names until one falls in the slot of the first path. About one in 256 does, so the
    // loop is short, and the fixed prefix keeps a candidate from being empty.
    for (int i = 0; second.empty(); ++i) {
        auto candidate = "same/" + std::to_string(i);
        if (shard_slot(candidate) == shard_slot(first))
            second = candidate;
    }
    // Must come before the harness is built from the game, so that the served manifest lists the
    // second path.
    game.assets[second] = "second";
    ShellHarness harness(game);
    // Keeps the first download under way while the second lookup starts. Without the delay the
    // second could find a finished document in the cache and the test would not exercise sharing.
    harness.server.set_latency(50ms);
    auto both = [&]() -> Task<std::pair<ManifestLookup, ManifestLookup>> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Both lookups are started before either is joined; joining the first earlier would run
        // them one after the other.
        auto a = spawn(ex, lookup(harness.shell, "s1", first));
        auto b = spawn(ex, lookup(harness.shell, "s1", second));
        co_return std::pair{*co_await a.join(), *co_await b.join()};
    };
    auto [a, b] = harness.run(both());
    EXPECT_EQ(a.blob, digest(game.assets.at(first)));
    EXPECT_EQ(b.blob, digest(game.assets.at(second)));
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/manifest/index.json"), 1u);
    // Lookups that each downloaded for themselves would make four requests.
    EXPECT_EQ(harness.server.requests().size(), 2u); // the index and one shard
}

TEST(Manifest, DamagedShardsAreNotUsed)
{
    ShellHarness harness;
    // Puts the shard on disk, where the next steps damage it.
    auto listed = harness.run(lookup(harness.shell, "s1", "img/hero.png"));
    ASSERT_EQ(listed.kind, Kind::Listed);
    // Builds the manifest again from the same assets to learn the name of the shard that lists the
    // path.
    auto manifest = testing::manifest_of("s1", harness.game.assets);
    std::string shard_name;
    for (const auto& [name, text] : manifest.shards)
        if (text.find("img/hero.png") != std::string::npos)
            shard_name = name;
    auto on_disk = harness.data() / "assets/manifests/shards" / (shard_name + ".json");
    auto text = testing::read_file(on_disk);
    // Flips one bit and keeps the length, so only a check of the content against the digest in its
    // name can notice.
    text[text.size() / 2] ^= 1;
    testing::write_file(on_disk, text);
    harness.restart();
    harness.server.clear_requests();
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Listed);
    EXPECT_EQ(harness.server.count("/assets/v1/s.s1/manifest/" + shard_name + ".json"), 1u);
    // The fresh download has replaced the damaged copy.
    EXPECT_EQ(digest(testing::read_file(on_disk)), shard_name);

    // The server sends a shard that does not match its name: warned, unavailable, not kept.
    harness.restart();
    std::filesystem::remove(on_disk);
    // This is well-formed but lists nothing. If it were believed the answer would be Unlisted, so
    // Unavailable shows that it was refused.
    testing::write_file(manifest_dir(harness, "s1") / (shard_name + ".json"), R"({"files":{}})");
    testing::LogCapture log;
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Unavailable);
    EXPECT_EQ(log.lines_starting("WARN manifest shard " + shard_name + ": content does not match its name").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(on_disk));
}

// The index names, for the slot of a path, a shard that cannot be used: the lookup is unavailable
// (never a guess), and a name that is no blob name is never asked for.
TEST(Manifest, UnusableShards)
{
    struct ShardCase {
        std::string name;
        std::string shard_name;
        std::optional<std::string> served; // the shard document the server holds under that name
        // Expected requests for anything but the index.
        std::size_t shard_requests;
    };
    const std::string not_a_shard = R"({"files":"none"})";
    // The first two names must be refused before any request: one would climb out of the manifest
    // directory, the other is a digest in the wrong case. The last two pass the digest check, so
    // they are fetched once and fail only when parsed.
    const std::vector<ShardCase> cases = {
        {"not a blob name", "../../../version", std::nullopt, 0},
        {"upper-case digest", upper(digest(not_a_shard)), std::nullopt, 0},
        {"matches its digest but is no shard", digest(not_a_shard), not_a_shard, 1},
        {"matches its digest but is not json", digest("not json"), std::string("not json"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHarness harness;
        std::vector<std::string> shards(256);
        // The other 255 slots stay empty, so only this path leads to the shard under test.
        shards[shard_slot("img/hero.png")] = c.shard_name;
        testing::write_file(manifest_dir(harness, "s1") / "index.json",
            json::write(json::Value{{"format", std::uint64_t{1}}, {"stamp", "s1"}, {"shards", json::Value(shards)}}));
        if (c.served)
            testing::write_file(manifest_dir(harness, "s1") / (c.shard_name + ".json"), *c.served);
        harness.server.clear_requests();
        EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Unavailable);
        std::size_t shard_requests = 0;
        // Each comparison adds 1 for a target other than the index, so a request to an unexpected
        // address is counted too.
        for (const auto& request : harness.server.requests())
            shard_requests += request.target != "/assets/v1/s.s1/manifest/index.json";
        EXPECT_EQ(shard_requests, c.shard_requests);
    }
}

TEST(Manifest, ShardCacheIsEmptiedWhenFull)
{
    ShellHarness harness;
    auto guard_fill = [&]() -> Task<void> {
        auto guard = co_await harness.shell->manifest.shard_cache_mutex.lock();
        // Fills the cache exactly to its limit, under keys that are plain numbers and so match no
        // shard's digest.
        for (std::size_t i = 0; i < kShardCacheLimit; ++i)
            harness.shell->manifest.shard_cache[std::to_string(i)] = std::make_shared<const Shard>();
    };
    harness.run(guard_fill());
    EXPECT_EQ(harness.run(lookup(harness.shell, "s1", "img/hero.png")).kind, Kind::Listed);
    auto size = [&]() -> Task<std::size_t> {
        auto guard = co_await harness.shell->manifest.shard_cache_mutex.lock();
        co_return harness.shell->manifest.shard_cache.size();
    };
    // The whole cache is dropped before the new shard goes in. Evicting a single entry would leave
    // kShardCacheLimit entries instead of 1.
    EXPECT_EQ(harness.run(size()), 1u);
}

TEST(Manifest, Documents)
{
    const std::string blob = digest("x");
    // A document may also be an array holding its fields in order. The empty shard list passes
    // because parsing checks the shape only; the count of 256 is enforced by the lookup.
    EXPECT_TRUE(parse_index(R"([1,"s",[]])"));
    EXPECT_EQ(parse_index(R"({"format":1,"shards":[]})")->stamp, "");
    EXPECT_FALSE(parse_index(R"({"format":1,"stamp":"s"})"));
    // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. It must be refused, as
    // cutting it to 32 bits would give 0.
    EXPECT_FALSE(parse_index(R"({"format":4294967296,"shards":[]})"));
    // A repeated key is refused even when both values agree.
    EXPECT_FALSE(parse_index(R"({"format":1,"format":1,"shards":[]})"));
    EXPECT_FALSE(parse_index(R"({"format":1,"shards":[1]})"));
    // The array form of a shard: its one field maps a path to a pair of blob digest and number.
    EXPECT_TRUE(parse_shard(R"([{"a":[")" + blob + R"(",1]}])"));
    EXPECT_FALSE(parse_shard(R"({})"));
    EXPECT_FALSE(parse_shard(R"({"files":{"a":["x",-1]}})"));
}

} // namespace
} // namespace kelvane
