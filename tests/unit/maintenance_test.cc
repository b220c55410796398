/*
 * Checks the maintenance code from option parsing down to the removal of single files, against
 * temporary data directories and the harness's server. The play helper fills a data directory
 * through the shell's own calls, and TwoStamps uses it to leave a directory that went through
 * stamp s1 and then s2. Tests damage, plant or swap files there, run repair, cache report or
 * prune, and compare the result with what the fixture's contents predict. Those predictions go
 * through blob_file, record_of and sizes_of, which must therefore follow the store's layout and
 * the url cache's record format. Order matters: files are planted before a tree is listed, and the
 * server is put up or down before the command runs.
 */
#include "assets/assets.h"
#include "maintenance/commands.h"
#include "maintenance/data_dir.h"
#include "maintenance/data_lock.h"
#include "maintenance/inventory.h"
#include "maintenance/options.h"
#include "maintenance/prune.h"
#include "maintenance/repair.h"
#include "store/store.h"
#include "support/ci.h"
#include "support/shell_harness.h"
#include "json/json.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <set>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::GameFixture;
using testing::read_file;
using testing::ShellHarness;
using testing::write_file;

// Three outcomes are told apart: a mode, a mode plus arguments set aside, and a refusal. Repeating
// one mode is accepted, two different modes are refused, and --yes is refused unless --prune is
// there too, in either order.
TEST(MaintenanceOptions, Table)
{
    struct Case {
        // The arguments as given after the program's name; the table never includes the name
        // itself.
        std::vector<std::string_view> arguments;
        std::optional<Options> expected; // none: refused
    };
    const std::vector<Case> cases = {
        {{}, Options{Mode::Start, false, {}}},
        {{"--repair"}, Options{Mode::Repair, false, {}}},
        {{"--cache-report"}, Options{Mode::CacheReport, false, {}}},
        {{"--prune"}, Options{Mode::Prune, false, {}}},
        {{"--prune", "--yes"}, Options{Mode::Prune, true, {}}},
        {{"--yes", "--prune"}, Options{Mode::Prune, true, {}}},
        {{"--help"}, Options{Mode::Help, false, {}}},
        {{"--version"}, Options{Mode::Version, false, {}}},
        {{"--repair", "--repair"}, Options{Mode::Repair, false, {}}},
        {{"--repair", "--prune"}, std::nullopt},
        {{"--repair", "--yes"}, std::nullopt},
        {{"--yes"}, std::nullopt},
        {{"--yes", "--bogus"}, std::nullopt},
        // What is no option is set aside, whatever else is given: the start goes on.
        {{"--bogus"}, Options{Mode::Start, false, {"--bogus"}}},
        {{"repair", "%U", ""}, Options{Mode::Start, false, {"repair", "%U", ""}}},
        {{"--prune=yes"}, Options{Mode::Start, false, {"--prune=yes"}}},
        {{"--repair", "/home/player/file.kel"}, Options{Mode::Repair, false, {"/home/player/file.kel"}}},
        {{"-x", "--prune", "--yes"}, Options{Mode::Prune, true, {"-x"}}},
        {{"--bogus", "--repair", "--prune"}, std::nullopt},
    };
    for (const auto& item : cases) {
        auto parsed = parse_options(item.arguments);
        const auto shown = fmt::format("{}", fmt::join(item.arguments, " "));
        if (item.expected) {
            // Has to stop the test on failure, because the next line dereferences the result.
            ASSERT_TRUE(parsed) << shown << ": " << parsed.error();
            // Compares the arguments set aside as well, so their order counts and an empty
            // argument must be kept as an element of its own.
            EXPECT_EQ(*parsed, *item.expected) << shown;
        } else {
            EXPECT_FALSE(parsed) << shown;
        }
    }
    EXPECT_EQ(version_text(), "Kelvane desktop 0.1.4");
    EXPECT_THAT(usage_text(), ::testing::HasSubstr("--cache-report"));
    EXPECT_EQ(ignored_text("--bogus"), "kelvane-desktop: warning: unknown argument '--bogus' ignored\n");
    // The literal is split before the b because a hex escape takes in all the hex digits that
    // follow: written together, \x07b would be read as one escape. The expected text shows the
    // control characters as visible \x1b and \x07, so an argument cannot drive the terminal that
    // prints the warning.
    EXPECT_EQ(ignored_text("a\x1b]0;title\x07"
                           "b"),
        "kelvane-desktop: warning: unknown argument 'a\\x1b]0;title\\x07b' ignored\n");
}

// Whole bytes are shown below 1024, one decimal for KiB and MiB, and two for GiB. For example 1536
// / 1024 gives 1.5 KiB.
TEST(MaintenanceSizes, HumanUnits)
{
    EXPECT_EQ(human_size(0), "0 B");
    EXPECT_EQ(human_size(1023), "1023 B");
    EXPECT_EQ(human_size(1024), "1.0 KiB");
    EXPECT_EQ(human_size(1536), "1.5 KiB");
    EXPECT_EQ(human_size(20 * 1024 * 1024), "20.0 MiB");
    // The 64-bit type is needed before the shift: 3 << 30 is 3221225472, more than a 32-bit int
    // can hold.
    EXPECT_EQ(human_size(std::uint64_t{3} << 30), "3.00 GiB");
}

// The locks are taken twice within one process, so they must conflict between two holders in the
// same process. A lock that belongs to the process as a whole, as POSIX fcntl record locks do,
// would let the exclusive take through and fail this test.
TEST(MaintenanceLock, ExclusiveAgainstShared)
{
    testing::TempDir dir;
    {
        // Held by name until the inner block ends. The second shared lock is a temporary that is
        // gone after its own statement, so this one alone is what the exclusive take runs into.
        auto game = DataDirLock::take(dir.path(), DataDirLock::Kind::Shared);
        ASSERT_TRUE(game);
        EXPECT_TRUE(DataDirLock::take(dir.path(), DataDirLock::Kind::Shared));
        auto maintenance = DataDirLock::take(dir.path(), DataDirLock::Kind::Exclusive);
        ASSERT_FALSE(maintenance);
        // The take reports a conflict at once instead of waiting for the other holder; a blocking
        // lock would hang here, since the holder is this same thread.
        EXPECT_EQ(maintenance.error(), std::errc::resource_unavailable_try_again);
    }
    // Succeeds because the shared lock was released at the end of the block above.
    auto maintenance = DataDirLock::take(dir.path(), DataDirLock::Kind::Exclusive);
    ASSERT_TRUE(maintenance);
    EXPECT_FALSE(DataDirLock::take(dir.path(), DataDirLock::Kind::Shared));
    // A missing directory gives its own error, distinct from a lock held elsewhere, so a caller
    // can tell the two apart.
    EXPECT_EQ(DataDirLock::take(dir.path() / "missing", DataDirLock::Kind::Exclusive).error(),
        std::errc::no_such_file_or_directory);
}

// Brings the current client build and every asset of `stamp` into the harness's data directory.
void play(ShellHarness& harness, const std::string& stamp, const std::map<std::string, std::string>& assets)
{
    // The stamp has to be set before the assets are resolved, as each request below names that
    // stamp. Asking for an asset is what brings it into the store.
    harness.run(set_stamp(harness.shell, stamp));
    auto build = harness.run(check_build(harness.shell));
    ASSERT_TRUE(build);
    for (const auto& [path, content] : assets) {
        auto result = harness.run(resolve_asset(harness.shell, stamp, path, false));
        // A failed ASSERT returns from this helper alone: the calling test or the TwoStamps
        // constructor carries on with a partly filled directory. The helper returns void because
        // ASSERT requires it.
        ASSERT_EQ(result.kind, AssetResult::Kind::Found) << path;
        ASSERT_EQ(result.bytes, content) << path;
    }
}

fs::path blob_file(const ShellHarness& harness, std::string_view content)
{
    // The path comes from the content alone: a digest starting with ab lies in blobs/ab/ under its
    // full name. Equal contents therefore share one file, and changed content belongs at another
    // path. Nothing here checks that the file exists.
    auto name = digest(content);
    return harness.data() / "store" / "blobs" / name.substr(0, 2) / name;
}

std::string record_of(std::string_view content)
{
    // A record holds no content, just the digest and the byte count of the blob it points to: for
    // the content abc the line ends in a space, 3 and a newline. Repair and prune tests depend on
    // this exact form to have a record taken as sound.
    return fmt::format("kelvane-urlcache 1 {} {}\n", digest(content), content.size());
}

// Runs the same damage twice, once with the server up and once with it down. Damaged files must go
// in both cases; what differs is whether the missing content comes back.
TEST(MaintenanceRepair, RemovesDamageAndDownloadsItAgain)
{
    for (const bool online : {true, false}) {
        SCOPED_TRACE(online ? "server up" : "server down");
        ShellHarness harness;
        play(harness, "s1", harness.game.assets);
        const auto& hero = harness.game.assets.at("img/hero.png");
        const auto& tile = harness.game.assets.at("img/tile.png");
        const auto& script = harness.game.client.at("app.js");
        const auto urlcache = harness.data() / "assets" / "urlcache";
        // A blob whose bytes changed, a client file's blob gone, a record whose blob is gone, a
        // record cut short, earlier versions' files (bytes, nothing to check; the second of an empty
        // asset), a sound record.
        write_file(blob_file(harness, hero), "hero-image-bytez");
        fs::remove(blob_file(harness, script));
        // Named from the stamp and the asset's path, which lets repair trace the record to an
        // asset. The cut record below is named by the digest of an unrelated word and cannot be
        // traced.
        const auto tile_record = urlcache / urlcache_name(std::string("s1"), "img/tile.png");
        write_file(tile_record, record_of(tile));
        fs::remove(blob_file(harness, tile));
        const auto cut = urlcache / digest("cut");
        // Ends inside the digest, with no size and no newline, but still begins like a record;
        // that beginning sets it apart from the older files of plain bytes, which are kept.
        write_file(cut, "kelvane-urlcache 1 0123");
        const auto legacy = urlcache / digest("legacy");
        write_file(legacy, "old bytes");
        const auto legacy_empty = urlcache / digest("legacy empty");
        write_file(legacy_empty, "");
        const auto sound = urlcache / urlcache_name(std::string("s1"), "levels/one.json");
        write_file(sound, record_of(harness.game.assets.at("levels/one.json")));
        // Counted after the two removals, so the blobs of app.js and the tile are not included
        // while the altered hero blob is.
        const auto blobs_before = list_blobs(data_layout(harness.data())).size();

        harness.server.set_offline(!online);
        harness.restart();
        auto data_dir = DataDirHandle::open(harness.data());
        ASSERT_TRUE(data_dir) << data_dir.error();
        std::vector<RepairProgress> steps;
        auto summary = repair(harness.shell, *data_dir, data_layout(harness.data()), Seed{},
            [&steps](const RepairProgress& step) { steps.push_back(step); });

        // The five are the files in the url cache: the tile's record, the cut one, the two legacy
        // files and the sound one.
        EXPECT_EQ(summary.checked, blobs_before + 5);
        // A blob that is merely absent is not counted as damage, so app.js does not appear here.
        // The tile counts through its record, which points to a blob that is gone.
        EXPECT_EQ(summary.damaged, 3u); // hero's blob, the tile record, the cut record
        EXPECT_EQ(summary.server_reached, online);
        EXPECT_EQ(summary.untraced, 1u); // the cut record names no known asset
        EXPECT_FALSE(fs::exists(tile_record));
        EXPECT_FALSE(fs::exists(cut));
        EXPECT_TRUE(fs::exists(legacy));
        EXPECT_TRUE(fs::exists(legacy_empty));
        EXPECT_TRUE(fs::exists(sound));
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front().phase, RepairProgress::Phase::Checking);
        if (online) {
            // hero and tile from the manifest, app.js for the client build.
            EXPECT_EQ(summary.downloaded, 3u);
            // Downloaded and damaged are both 3 but cover different things: the cut record is
            // damage with nothing to fetch, and app.js is fetched without having been damage.
            EXPECT_EQ(summary.not_downloaded, 0u);
            EXPECT_EQ(read_file(blob_file(harness, hero)), hero);
            EXPECT_EQ(read_file(blob_file(harness, tile)), tile);
            EXPECT_EQ(read_file(blob_file(harness, script)), script);
            EXPECT_EQ(steps.back().phase, RepairProgress::Phase::Downloading);
            EXPECT_EQ(steps.back().done, 3u);
            EXPECT_THAT(format_repair_summary(summary), ::testing::HasSubstr("Downloaded again: 3."));
        } else {
            EXPECT_EQ(summary.downloaded, 0u);
            EXPECT_EQ(summary.not_downloaded, 3u);
            // The altered blob is removed even though nothing can replace it yet; a file with the
            // wrong bytes must not stay under a digest it does not match.
            EXPECT_FALSE(fs::exists(blob_file(harness, hero)));
            EXPECT_THAT(format_repair_summary(summary), ::testing::HasSubstr("could not be reached"));
        }
        // A second pass finds nothing more to remove.
        harness.restart();
        // Also passes an empty progress callback, which repair must accept. With the server down
        // the three contents are still missing here, and missing content alone must not be
        // reported as damage.
        auto again = repair(harness.shell, *data_dir, data_layout(harness.data()), Seed{}, {});
        EXPECT_EQ(again.damaged, 0u);
    }
}

// The fixture's game after a stamp change: hero changed, a new asset, the rest as they were.
GameFixture next_stamp(GameFixture game)
{
    // The game was taken by value, so the caller's copy stays at the first stamp; TwoStamps needs
    // both for its expectations.
    game.stamp = "s2";
    game.assets["img/hero.png"] = "hero-image-bytes, second edition";
    game.assets["img/new.png"] = "new-image-bytes";
    return game;
}

// A data directory that played stamp s1, then s2; the installed seed names one asset that only s1
// had (a unique old asset of its own too).
struct TwoStamps {
    // The order is essential: the server's files are written before each play, and the first game
    // is copied before the second is derived from it. Two blobs end up that s2 does not use: the
    // old hero, which the seed still claims, and old-only, which nothing claims.
    TwoStamps()
    {
        harness.game.assets["img/old-only.png"] = "only-in-the-first-stamp";
        testing::write_docroot(harness.root_dir.path(), harness.game);
        // harness.game keeps the first stamp's assets from here on. Tests may still take the
        // client files from it, because next_stamp leaves the client as it was.
        first = harness.game;
        play(harness, "s1", first.assets);
        second = next_stamp(first);
        second.assets.erase("img/old-only.png");
        testing::write_docroot(harness.root_dir.path(), second);
        play(harness, "s2", second.assets);
        // The seed names the old hero's digest, not the one of s2. The same entry goes into
        // seed.json, since the commands are given the seed's directory and not this object.
        seed.files["img/hero.png"] = digest(first.assets.at("img/hero.png"));
        write_file(seed_dir / "seed.json",
            json::write(json::Value{{"files", json::Value{{"img/hero.png", seed.files["img/hero.png"]}}}}));
    }

    MaintenanceContext context() const
    {
        // Built anew for each call, so a test can change its own context, for example to another
        // data directory, and leave the fixture alone.
        MaintenanceContext context{
            harness.data(), seed_dir.path(), harness.server.origin(), harness.timing, testing::fast_net()};
        return context;
    }

    ShellHarness harness;
    GameFixture first;
    GameFixture second;
    Seed seed;
    testing::TempDir seed_dir;
};

// Takes a set so that equal contents count once, as they share one blob: two assets holding ab and
// one holding c give 3, not 5.
std::uint64_t sizes_of(const std::set<std::string>& contents)
{
    std::uint64_t total = 0;
    for (const auto& content : contents)
        total += content.size();
    return total;
}

// Gives each kind of file a known size, then checks that a blob is counted under one heading and
// that the headings add up to the total.
TEST(MaintenanceReport, FiguresByKind)
{
    TwoStamps data;
    auto& harness = data.harness;
    // A url-cache record of its own blob, and the web view's storage.
    const std::string unlisted = "bytes-only-the-url-cache-names";
    // Stored without any manifest naming it, so that the url-cache record planted next is the sole
    // reason to count this blob under the url cache.
    harness.run(harness.shell->store.put(unlisted));
    write_file(harness.data() / "assets" / "urlcache" / digest("x"), record_of(unlisted));
    // With the 1000 bytes of the next line this makes 4000, and 4000 / 1024 is 3.906, shown as 3.9
    // KiB in the text checked at the end.
    write_file(harness.data() / "webview" / "data" / "localstorage" / "x.sqlite", std::string(3000, 's'));
    write_file(harness.data() / "webview" / "cache" / "y", std::string(1000, 'c'));

    auto report = cache_report(data_layout(harness.data()), read_seed(data.seed_dir / "seed.json"));

    std::set<std::string> client;
    for (const auto& [path, content] : harness.game.client)
        client.insert(content);
    std::set<std::string> current;
    for (const auto& [path, content] : data.second.assets)
        current.insert(content);
    EXPECT_EQ(report.stamp, "s2");
    EXPECT_TRUE(report.current_manifest_complete);
    EXPECT_EQ(report.client_build, sizes_of(client));
    EXPECT_EQ(report.current_assets, sizes_of(current));
    // The old hero is no asset of s2, yet it is counted for the seed and not among the older
    // assets; old-only, which the seed does not name, is what remains there.
    EXPECT_EQ(report.seed, data.first.assets.at("img/hero.png").size());
    EXPECT_EQ(report.older_assets, data.first.assets.at("img/old-only.png").size());
    // Both the record's own bytes and the blob it points to are charged to the url cache.
    EXPECT_EQ(report.urlcache, record_of(unlisted).size() + unlisted.size());
    EXPECT_EQ(report.web_storage, 4000u);
    EXPECT_GT(report.manifests, 0u);
    // Everything else: client.json, stamp.txt.
    EXPECT_EQ(report.other,
        fs::file_size(harness.data() / "client.json") + fs::file_size(harness.data() / "assets/stamp.txt"));
    // A file counted twice or left out of all headings would break this sum.
    EXPECT_EQ(report.total,
        report.client_build + report.current_assets + report.seed + report.older_assets + report.urlcache
            + report.manifests + report.web_storage + report.other);
    auto text = format_report(report, harness.data());
    EXPECT_THAT(text, ::testing::HasSubstr("assets of the current stamp (s2)"));
    EXPECT_THAT(text, ::testing::HasSubstr("3.9 KiB")); // the web storage
}

std::set<fs::path> files_under(const fs::path& root)
{
    // Paths are relative to the root, so trees in different places can be compared. Directories
    // are not listed, which means an emptied directory makes no difference, and the iterator does
    // not descend into linked directories.
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.insert(fs::relative(entry.path(), root));
    return files;
}

// Builds the exact set of files that must vanish while it plants them, then compares that set with
// what prune really removed. A file added to the setup has to be entered in the set too, unless it
// is meant to stay.
TEST(MaintenancePrune, RemovesOnlyWhatTheOldStampAloneNeeded)
{
    TwoStamps data;
    auto& harness = data.harness;
    const auto manifests = harness.data() / "assets" / "manifests";
    const auto old_shards = testing::manifest_of("s1", data.first.assets).shards;
    const auto new_shards = testing::manifest_of("s2", data.second.assets).shards;
    std::set<fs::path> expected_gone
        = {blob_file(harness, data.first.assets.at("img/old-only.png")).lexically_relative(harness.data()),
            fs::path("assets/manifests/index-s1.json")};
    // Shards are shared between stamps when their name is the same, so a shard of s1 goes only if
    // s2 has none of that name.
    for (const auto& [name, text] : old_shards)
        if (!new_shards.contains(name))
            expected_gone.insert(fs::path("assets/manifests/shards") / (name + ".json"));
    // A url-cache record naming the old-only blob goes with it.
    const auto record = harness.data() / "assets" / "urlcache" / digest("r");
    write_file(record, record_of(data.first.assets.at("img/old-only.png")));
    expected_gone.insert(record.lexically_relative(harness.data()));
    // Temporary files a killed run left; a name merely like one elsewhere stays.
    for (const auto& leftover :
        {fs::path("store/tmp/incoming.4242.0.tmp"), fs::path("store/tmp/0123.4242"), fs::path("client.json.4242.0.tmp"),
            fs::path("assets/stamp.txt.4242.1.tmp"), fs::path("assets/urlcache") / (digest("t") + ".4242.2.tmp"),
            fs::path("assets/manifests/shards") / (digest("u") + ".json.4242.3.tmp")}) {
        write_file(harness.data() / leftover, "half written");
        expected_gone.insert(leftover);
    }
    write_file(harness.data() / "webview" / "cache.tmp", "the web view's own");
    // Partial downloads: of a blob the current stamp needs and lacks, it stays with its record; of
    // a blob nothing needs any longer, or of one stored meanwhile, it goes.
    const auto missing = digest(data.second.assets.at("img/new.png"));
    // Makes this blob needed but absent, the one state in which a partial download is still of
    // use. The new hero is needed too, but it is already stored, so its partial is useless.
    fs::remove(blob_file(harness, data.second.assets.at("img/new.png")));
    for (const auto& [blob, kept] :
        {std::pair{missing, true}, std::pair{digest(data.first.assets.at("img/old-only.png")), false},
            std::pair{digest(data.second.assets.at("img/hero.png")), false}}) {
        for (const auto& file :
            {fs::path("store/tmp/partial." + blob), fs::path("store/tmp/partial." + blob + ".record")}) {
            write_file(harness.data() / file, "part");
            if (!kept)
                expected_gone.insert(file);
        }
    }
    // Listed after all the planting, as every later comparison rests on it.
    const auto before = files_under(harness.data());
    // Without a terminal to ask on and without --yes nothing happens.
    auto context = data.context();
    // An empty callback stands for having nobody to ask. Together with the missing --yes it must
    // end in a refusal, not in a default answer.
    EXPECT_EQ(prune_command(context, false, {}, stdout, stderr), kRefused);
    EXPECT_EQ(files_under(harness.data()), before);
    // The player says no.
    EXPECT_EQ(prune_command(
                  context, false, [](std::string_view) { return false; }, stdout, stderr),
        kRefused);
    EXPECT_EQ(files_under(harness.data()), before);

    std::string asked;
    EXPECT_EQ(prune_command(
                  context, false,
                  [&asked](std::string_view question) {
                      asked = question;
                      return true;
                  },
                  stdout, stderr),
        0);
    // The number asked about must be the number removed. A set holds each path once, so its size
    // is the count of files.
    EXPECT_THAT(asked, ::testing::HasSubstr(fmt::format("Remove {} files", expected_gone.size())));
    auto after = files_under(harness.data());
    std::set<fs::path> gone;
    // Gives the files in before that are not in after. Both are ordered sets, which set_difference
    // requires.
    std::ranges::set_difference(before, after, std::inserter(gone, gone.end()));
    EXPECT_EQ(gone, expected_gone);
    // Kept: the seed's blob of the old hero, the client build, the current stamp's assets.
    EXPECT_TRUE(fs::exists(blob_file(harness, data.first.assets.at("img/hero.png"))));
    for (const auto& [path, content] : harness.game.client)
        EXPECT_TRUE(fs::exists(blob_file(harness, content))) << path;
    EXPECT_TRUE(fs::exists(manifests / "index-s2.json"));

    // A second prune has nothing to do.
    EXPECT_EQ(prune_command(context, true, {}, stdout, stderr), 0);
    EXPECT_EQ(files_under(harness.data()), after);
}

TEST(MaintenancePrune, GameStillStartsOfflineAfterwards)
{
    TwoStamps data;
    auto& harness = data.harness;
    EXPECT_EQ(prune_command(data.context(), true, {}, stdout, stderr), 0);

    // From here on all content has to come from the data directory, so a blob or manifest removed
    // by mistake shows up as a failed response.
    harness.server.set_offline(true);
    harness.restart();
    harness.run(apply_seed(harness.shell, data.seed_dir.path(), data.seed));
    EXPECT_EQ(harness.get("/").status, 200);
    for (const auto& [path, content] : harness.game.client) {
        auto response = harness.get("/" + path);
        EXPECT_EQ(response.status, 200) << path;
        // config.json is served with the program's own settings added.
        if (path != "config.json") {
            EXPECT_EQ(response.body, content) << path;
        }
    }
    for (const auto& [path, content] : data.second.assets) {
        auto response = harness.get("/assets/v1/" + path);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.body, content) << path;
    }
}

// Without all shards of the current stamp, prune cannot know which blobs are still needed, so it
// must remove nothing until the list is whole again.
TEST(MaintenancePrune, RefusesWithoutTheCurrentManifest)
{
    TwoStamps data;
    auto& harness = data.harness;
    const auto new_shards = testing::manifest_of("s2", data.second.assets).shards;
    // Which shard is taken does not matter; the first is simply at hand.
    const auto missing = harness.data() / "assets" / "manifests" / "shards" / (new_shards.begin()->first + ".json");
    fs::remove(missing);
    const auto before = files_under(harness.data());

    harness.server.set_offline(true);
    EXPECT_EQ(prune_command(data.context(), true, {}, stdout, stderr), kRefused);
    EXPECT_EQ(files_under(harness.data()), before);

    // With the server up the missing part is downloaded and prune goes ahead.
    harness.server.set_offline(false);
    EXPECT_EQ(prune_command(data.context(), true, {}, stdout, stderr), 0);
    EXPECT_TRUE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(harness.data() / "assets" / "manifests" / "index-s1.json"));
}

std::map<fs::path, std::string> contents_under(const fs::path& root)
{
    // Holds the bytes as well as the names, so a file rewritten in place is noticed and not just
    // one that vanished.
    std::map<fs::path, std::string> contents;
    for (const auto& file : files_under(root))
        contents[file] = read_file(root / file);
    return contents;
}

// Between the plan and the removal (here, while the player is asked) a directory of the data
// directory, or the data directory itself, is replaced by a symbolic link to a copy elsewhere:
// the removal must not reach the copy.
TEST(MaintenancePrune, ADirectorySwappedAtThePromptLeadsNowhereOutside)
{
    struct Case {
        std::string name;
        std::function<fs::path(const TwoStamps&)> directory; // relative to the data directory; empty: itself
        // True for the data directory itself: it was opened before the question, and the open
        // handle follows the real directory to its new name. A directory further down is looked up
        // again by name, meets the link and is refused.
        bool removes_in_place; // the planned files in the real directory are still removed
    };
    const std::vector<Case> cases = {
        {"the data directory", [](const TwoStamps&) { return fs::path(); }, true},
        {"a blob directory",
            [](const TwoStamps& data) {
                return blob_file(data.harness, data.first.assets.at("img/old-only.png"))
                    .parent_path()
                    .lexically_relative(data.harness.data());
            },
            false},
        {"store", [](const TwoStamps&) { return fs::path("store"); }, false},
        {"store/tmp", [](const TwoStamps&) { return fs::path("store/tmp"); }, false},
        {"the url cache", [](const TwoStamps&) { return fs::path("assets/urlcache"); }, false},
        {"the shards", [](const TwoStamps&) { return fs::path("assets/manifests/shards"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoStamps data;
        auto& harness = data.harness;
        // This leftover and the record after it give store/tmp and the url cache a planned file
        // each. Without them, swapping those two directories would hinder nothing and the status
        // would not be a refusal.
        write_file(harness.data() / "store/tmp/incoming.4242.0.tmp", "half written");
        write_file(
            harness.data() / "assets/urlcache" / digest("r"), record_of(data.first.assets.at("img/old-only.png")));
        // The empty path needs its own branch: joining it would add a trailing slash, and
        // appending .moved would then name something inside the directory, not beside it.
        const auto swapped = c.directory(data).empty() ? harness.data() : harness.data() / c.directory(data);
        const auto moved = fs::path(swapped.string() + ".moved");
        testing::TempDir elsewhere;
        const auto outside = elsewhere / "copy";
        std::map<fs::path, std::string> outside_before;

        std::string asked;
        const auto status = prune_command(
            data.context(), false,
            [&](std::string_view question) {
                asked = question;
                fs::copy(swapped, outside, fs::copy_options::recursive);
                // Taken after the copy and before the link is in place, so it shows the copy as it
                // was before any removal could reach it.
                outside_before = contents_under(outside);
                fs::rename(swapped, moved);
                fs::create_directory_symlink(outside, swapped);
                return true;
            },
            stdout, stderr);

        // Proves that the question was asked and the swap took place; otherwise the comparison
        // below would say nothing.
        ASSERT_THAT(asked, ::testing::HasSubstr("Remove "));
        ASSERT_FALSE(outside_before.empty());
        EXPECT_EQ(contents_under(outside), outside_before);
        if (c.removes_in_place) {
            EXPECT_EQ(status, 0);
            // The files are looked for under the moved name, where the real directory now lies.
            EXPECT_FALSE(fs::exists(moved / "store/tmp/incoming.4242.0.tmp"));
            EXPECT_FALSE(fs::exists(moved / "assets/manifests/index-s1.json"));
        } else {
            // What lay behind the link is reported as not removed.
            EXPECT_EQ(status, kRefused);
        }
    }
}

// Maintenance works only in a data directory of the user it runs as: under sudo with the player's
// HOME it would otherwise remove and write as root in a directory the player controls.
TEST(MaintenanceDataDir, RefusesADirectoryOfAnotherUserOrALink)
{
    // Changing a directory's owner takes root. Root could also read and write the directory
    // regardless, so the refusal has to come from comparing owners and not from a failed access.
    if (::geteuid() != 0)
        KELVANE_SKIP_OR_FAIL_UNDER_CI("giving the data directory to another user needs root");
    struct Case {
        std::string name;
        // The data directory to use; `scratch` is a directory of the case's own.
        std::function<fs::path(const fs::path& data, const fs::path& scratch)> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"another user's",
            [](const fs::path& data, const fs::path&) {
                // EXPECT and not ASSERT, because the lambda returns a value and ASSERT may be used
                // only where the return type is void.
                EXPECT_EQ(::chown(data.c_str(), 65534, 65534), 0);
                return data;
            },
            "belongs to another user (uid 65534)"},
        {"a link to it",
            [](const fs::path& data, const fs::path& scratch) {
                // The directory behind this link still belongs to the current user, so the link
                // itself must be the reason for the refusal.
                const auto link = scratch / "link";
                fs::create_directory_symlink(data, link);
                return link;
            },
            "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoStamps data;
        testing::TempDir scratch;
        auto context = data.context();
        context.data_dir = c.arrange(data.harness.data(), scratch.path());
        const auto before = files_under(data.harness.data());
        // Compared again at the end: a refused command must not have asked the server for
        // anything.
        const auto requests = data.harness.server.requests().size();

        std::FILE* err = std::tmpfile();
        EXPECT_EQ(prune_command(context, true, {}, stdout, err), kRefused);
        // Moves back to the start before reading; the C library also requires such a step when a
        // stream changes from writing to reading.
        std::rewind(err);
        std::string said(4096, '\0');
        // Shrinks the buffer to the number of bytes read, so no padding zeros remain in the text.
        said.resize(std::fread(said.data(), 1, said.size(), err));
        std::fclose(err);
        EXPECT_THAT(said, ::testing::HasSubstr(c.reason));
        auto repaired = repair_command(context, {});
        EXPECT_EQ(repaired.status, kRefused);
        EXPECT_THAT(repaired.text, ::testing::HasSubstr(c.reason));
        EXPECT_EQ(files_under(data.harness.data()), before);
        EXPECT_EQ(data.harness.server.requests().size(), requests);
    }
}

// The removal itself: only regular files strictly under the directory, by a path that stays there.
TEST(MaintenanceDataDir, RemovesOnlyRegularFilesInside)
{
    testing::TempDir dir;
    const auto data = dir / "data";
    write_file(data / "a/file", "inside");
    write_file(dir / "outside", "outside");
    fs::create_symlink(dir / "outside", data / "a/link");
    // Points to the parent of the data directory, so up/outside would reach the outer file without
    // any .. in the path.
    fs::create_directory_symlink(dir.path(), data / "up");
    ASSERT_EQ(::mkfifo((data / "a/fifo").c_str(), 0600), 0);
    auto handle = DataDirHandle::open(data);
    ASSERT_TRUE(handle) << handle.error();

    struct Case {
        fs::path path;
        std::errc error;
    };
    // The first three are refused for the path itself, which leads out of the directory. The
    // others stay inside by name and are refused for what is found there. The error for too many
    // link levels means here that a link was met, not that links form a loop.
    const std::vector<Case> refused = {
        {data / "../outside", std::errc::invalid_argument},
        {"../outside", std::errc::invalid_argument},
        {dir / "outside", std::errc::invalid_argument},
        {data / "a/link", std::errc::too_many_symbolic_link_levels},
        {data / "up/outside", std::errc::too_many_symbolic_link_levels},
        {data / "a/fifo", std::errc::operation_not_permitted},
        {data / "a/missing", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path.string());
        auto removed = handle->remove_file(c.path);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), std::make_error_code(c.error)) << removed.error().message();
    }
    EXPECT_EQ(read_file(dir / "outside"), "outside");
    EXPECT_TRUE(fs::is_symlink(data / "a/link"));
    // Returns the size of the removed file: inside has 6 bytes.
    EXPECT_EQ(handle->remove_file(data / "a/file"), 6u);
    EXPECT_FALSE(fs::exists(data / "a/file"));
}

// What a command writes to its two streams.
struct Written {
    int status = 0;
    std::string out;
    std::string err;
};

Written capture(const std::function<int(std::FILE* out, std::FILE* err)>& command)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The command runs to its end here, before either stream is read; its return value becomes the
    // status.
    Written written{command(out, err), {}, {}};
    // The pairs hold pointers to the two strings, so the loop fills the members of the result and
    // not copies.
    for (auto [stream, text] : {std::pair{out, &written.out}, std::pair{err, &written.err}}) {
        std::rewind(stream);
        // An int is needed to tell EOF from a byte with the value 0xff.
        for (int c; (c = std::fgetc(stream)) != EOF;)
            text->push_back(static_cast<char>(c));
        std::fclose(stream);
    }
    return written;
}

// A missing data directory is not an error: each command gives status 0, says so in its normal
// output and leaves standard error empty.
TEST(MaintenanceCommands, OnAMissingDirectorySaySoAndCreateNothing)
{
    testing::TempDir dir;
    MaintenanceContext context;
    context.data_dir = dir / "data";
    context.seed_dir = dir / "seed";
    context.origin = "http://127.0.0.1:9";
    const auto missing = fmt::format("{} does not exist.\n", context.data_dir.string());
    auto run = repair_command(context, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.text, "Nothing to repair: " + missing);
    auto report = capture([&](std::FILE* out, std::FILE*) { return cache_report_command(context, out); });
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.out, "Nothing to report: " + missing);
    auto prune = capture([&](std::FILE* out, std::FILE* err) { return prune_command(context, true, {}, out, err); });
    EXPECT_EQ(prune.status, 0);
    EXPECT_EQ(prune.out, "Nothing to remove: " + missing);
    EXPECT_EQ(report.err + prune.err, "");
    // Fails if any of the three commands created the directory on its way, for instance to put a
    // lock in it.
    EXPECT_FALSE(fs::exists(dir / "data"));
}

} // namespace
} // namespace kelvane
