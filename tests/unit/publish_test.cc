/*
 * Publishes small games into temporary directories and compares what lands on disk, byte for byte,
 * with the input. The fixtures build on each other: the base one writes a game, one adds a first
 * publish to update from, and one serves a published root so that check_root can download it with
 * faults switched on. Stamped assets, their shards and index, the unstamped copies and the client
 * listings are followed from input to output, including which files are written, linked or kept
 * and in what order. The order matters because version.json and files.json must change only after
 * everything they lead to is in place. Smaller tests at the end of the chain cover hashing,
 * escaping of printed text and glob patterns.
 */
#include "devserver/devserver.h"
#include "manifest/slot.h"
#include "publish/check.h"
#include "publish/glob.h"
#include "publish/hasher.h"
#include "publish/printable.h"
#include "publish/publish.h"
#include "runtime/files.h"
#include "store/store.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::publish {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;
using kelvane::testing::write_file;

// Throws on bad JSON, which googletest reports as a failure of the running test, so callers can
// use the value without checking it.
json::Value read_json(const fs::path& file)
{
    auto document = json::parse(read_file(file));
    if (!document)
        throw std::runtime_error("not JSON: " + file.string());
    return std::move(*document).take_root();
}

// Every regular file under `root` with its content, keyed by relative path.
std::map<std::string, std::string> tree(const fs::path& root)
{
    // Keyed by relative path, so trees under different roots compare equal when names and bytes
    // agree. Directories are not recorded, so an empty one goes unnoticed.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
    return files;
}

// Each test gets its own game and output directories. The assets map is both the source of the
// files and the expectation that the published result is compared with.
class PublishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(game / "client/index.html", "<!doctype html><script type=module src=/js/main.js></script>");
        write_file(game / "client/config.json", R"({"serverName":"Test"})");
        write_file(game / "client/js/main.js", "import './lib.js';");
        write_file(game / "client/js/lib.js", "export {};");
        write_file(game / "client/assets/logo.svg", "<svg/>");
        // The paths are picked for their edge cases: a space, non-ASCII bytes, a one-letter name
        // without a directory, and two paths sharing one content.
        assets = {
            {"img/hero.png", "hero pixels"},
            {"img/tiles/grass.png", "grass pixels"},
            {"img/tiles/grass copy.png", "grass pixels"}, // same content, same blob
            {"sounds/hit.wav", std::string(3000, 'w')},
            {"levels/1.json", R"({"tiles":[1,2,3]})"},
            {"a", "x"},
            {"notes/\xc3\xa9t\xc3\xa9.txt", "summer"},
        };
        for (const auto& [path, bytes] : assets)
            write_file(game / "assets" / path, bytes);
    }

    // Passing std::nullopt leaves the stamp to be derived from the content. The output goes to a
    // subdirectory, so a seed can sit beside the root without being part of it.
    Options options(std::optional<std::string> stamp = "s1") const
    {
        Options result;
        result.game = game.path();
        result.out = out.path() / "root";
        result.build = "b1";
        result.stamp = std::move(stamp);
        return result;
    }

    TempDir game;
    TempDir out;
    std::map<std::string, std::string> assets;
};

TEST_F(PublishTest, ListingsManifestAndBothAssetUrlsMatchTheContent)
{
    auto summary = publish(options());
    ASSERT_TRUE(summary) << summary.error();
    fs::path root = out / "root";

    json::Value files = read_json(root / "files.json");
    EXPECT_EQ(files["build"], "b1");
    std::set<std::string> client_paths;
    // Each entry is an array of digest and size, and both are recomputed here from the published
    // bytes instead of being taken on trust.
    for (const auto& [path, entry] : files["files"].items()) {
        client_paths.insert(path);
        std::string bytes = read_file(root / path);
        EXPECT_EQ(entry[0], digest(bytes)) << path;
        EXPECT_EQ(entry[1], bytes.size()) << path;
        EXPECT_EQ(bytes, read_file(game / "client" / path)) << path;
    }
    EXPECT_EQ(client_paths,
        (std::set<std::string>{"assets/logo.svg", "config.json", "index.html", "js/lib.js", "js/main.js"}));
    // Compared as text, not as parsed JSON, so key order and the absence of spaces are part of the
    // expectation.
    EXPECT_EQ(read_file(root / "version.json"), R"({"assets":"s1","build":"b1"})");

    fs::path manifest = root / "assets/v1/s.s1/manifest";
    json::Value index = read_json(manifest / "index.json");
    EXPECT_EQ(index["format"], 1);
    EXPECT_EQ(index["stamp"], "s1");
    // The shard list has a fixed length, because a client finds the shard of a path by its slot
    // number. A slot without assets stays in the list with an empty name, so later slots do not
    // shift.
    ASSERT_EQ(index["shards"].size(), 256u);
    std::map<std::string, std::string> listed; // asset path -> blob
    std::size_t named_slots = 0;
    for (unsigned slot = 0; slot < 256; ++slot) {
        std::string name = index["shards"][slot];
        if (name.empty())
            continue;
        ++named_slots;
        std::string text = read_file(manifest / (name + ".json"));
        // A shard file is named after the digest of its own text, so a changed shard gets a new
        // name and an unchanged one can be reused by a later stamp.
        EXPECT_EQ(digest(text), name) << "slot " << slot;
        json::Value shard = read_json(manifest / (name + ".json"));
        // Parsing the text and writing it again must give the same bytes. Otherwise equal content
        // could be spelled in two ways and get two digests.
        EXPECT_EQ(text, json::write(shard)) << "shard is not compact and sorted";
        for (const auto& [path, entry] : shard["files"].items()) {
            // A path listed in a slot other than its own could not be found by a reader that
            // computes the slot from the path.
            EXPECT_EQ(shard_slot(path), slot) << path;
            listed[path] = entry[0];
        }
    }
    EXPECT_EQ(summary->shards, named_slots);
    ASSERT_EQ(listed.size(), assets.size());
    std::set<unsigned> slots_with_assets;
    for (const auto& [path, bytes] : assets) {
        slots_with_assets.insert(shard_slot(path));
        // A path missing from the shards gives an empty string here, since operator[] adds one,
        // and that differs from the digest, so the comparison fails with the path named.
        EXPECT_EQ(listed[path], digest(bytes)) << path;
        EXPECT_EQ(read_file(root / "assets/v1/s.s1" / path), bytes) << path;
        // The same bytes must be reachable under the stamp and directly under assets/v1.
        EXPECT_EQ(read_file(root / "assets/v1" / path), bytes) << path;
    }
    EXPECT_EQ(slots_with_assets.size(), named_slots) << "a slot without assets must have an empty name";
}

TEST_F(PublishTest, SeedHoldsTheClientTheChosenAssetsAndTheirBlobs)
{
    Options chosen = options();
    chosen.seed = out / "seed";
    chosen.seed_assets = {"img/**", "a"};
    auto summary = publish(chosen);
    ASSERT_TRUE(summary) << summary.error();

    json::Value seed = read_json(out / "seed/seed.json");
    EXPECT_EQ(seed["stamp"], "s1");
    EXPECT_EQ(seed["client"], read_json(out / "root/files.json"));
    std::map<std::string, std::string> seeded = seed["files"];
    EXPECT_EQ(seeded,
        (std::map<std::string, std::string>{{"a", digest("x")}, {"img/hero.png", digest("hero pixels")},
            {"img/tiles/grass copy.png", digest("grass pixels")}, {"img/tiles/grass.png", digest("grass pixels")}}));
    std::vector<std::string> prefetch = seed["prefetch"];
    EXPECT_EQ(prefetch, (std::vector<std::string>{"levels/1.json", "notes/\xc3\xa9t\xc3\xa9.txt", "sounds/hit.wav"}));

    // Blobs are collected as a set because paths can share content. The four seeded paths need
    // three blobs, as both grass files hold the same bytes, and the five client files add five
    // more, which makes eight.
    std::set<std::string> wanted;
    for (const auto& [path, blob] : seeded)
        wanted.insert(blob);
    for (const auto& [path, entry] : seed["client"]["files"].items())
        wanted.insert(entry[0]);
    auto blobs = tree(out / "seed/blobs");
    std::set<std::string> present;
    for (const auto& [name, bytes] : blobs) {
        present.insert(name);
        EXPECT_EQ(digest(bytes), name);
    }
    // Equality in both directions: a missing blob would leave the seed incomplete, and an extra
    // one would be dead weight in it.
    EXPECT_EQ(present, wanted);

    // Publishing again with fewer seed assets drops the blobs the seed no longer names.
    chosen.seed_assets = {"a"};
    // Explicit patterns replace the default of everything not seeded: levels/1.json and the note
    // match neither pattern and drop out, while the three images and the sound remain.
    chosen.prefetch = {"**/*.png", "sounds/*"};
    ASSERT_TRUE(publish(chosen));
    seed = read_json(out / "seed/seed.json");
    EXPECT_EQ(seed["files"].size(), 1u);
    prefetch = seed["prefetch"].get<std::vector<std::string>>();
    EXPECT_EQ(prefetch,
        (std::vector<std::string>{
            "img/hero.png", "img/tiles/grass copy.png", "img/tiles/grass.png", "sounds/hit.wav"}));
    // No seeded path and no client file has this content any more, while the blob of "a" is still
    // named and must survive the cleanup.
    EXPECT_FALSE(fs::exists(out / "seed/blobs" / digest("hero pixels")));
    EXPECT_TRUE(fs::exists(out / "seed/blobs" / digest("x")));
}

TEST_F(PublishTest, DerivedNamesFollowTheContentAndOutputIsDeterministic)
{
    Options derived = options(std::nullopt);
    // With neither stamp nor build given, both names come from the content.
    derived.build.reset();
    derived.seed = out / "seed";
    auto first = publish(derived);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(is_stamp(first->stamp));
    EXPECT_EQ(first->stamp.size(), 8u);

    Options again = derived;
    // The second run writes to other directories, so equal trees also show that neither the output
    // path nor the time of the run leaks into a published file.
    again.out = out / "again";
    again.seed = out / "seed-again";
    auto second = publish(again);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->stamp, first->stamp);
    EXPECT_EQ(second->build, first->build);
    EXPECT_EQ(tree(out / "root"), tree(out / "again"));
    EXPECT_EQ(tree(out / "seed"), tree(out / "seed-again"));

    // Assets feed the stamp and client files feed the build, separately. This change must move
    // only the stamp, so that clients are not given a new build for a new picture.
    write_file(game / "assets/img/hero.png", "new hero pixels");
    auto asset_change = publish(again);
    ASSERT_TRUE(asset_change);
    EXPECT_NE(asset_change->stamp, first->stamp);
    EXPECT_EQ(asset_change->build, first->build);

    write_file(game / "client/js/lib.js", "export const x = 1;");
    // Now a client file changes, and the build has to follow. The comparison is with the first
    // run, since the asset change left the build as it was.
    auto client_change = publish(again);
    ASSERT_TRUE(client_change);
    EXPECT_NE(client_change->build, first->build);
}

TEST_F(PublishTest, RefusesBadInputWithoutWritingListings)
{
    // arrange may change the options, the copied game or both, and message_part is a piece of the
    // error expected in return, so a case refused for some other reason does not pass.
    struct Case {
        std::string name;
        std::function<void(Options&, const fs::path& game)> arrange;
        std::string message_part;
    };
    // Each stamp breaks one rule only: the long one consists of digits and lower-case letters,
    // which are accepted kinds of character, so its 17 characters are what gets it refused.
    const std::vector<Case> cases = {
        {"empty stamp", [](Options& o, const fs::path&) { o.stamp = ""; }, "invalid stamp"},
        {"upper-case stamp", [](Options& o, const fs::path&) { o.stamp = "S1"; }, "invalid stamp"},
        {"17-character stamp", [](Options& o, const fs::path&) { o.stamp = "0123456789abcdefg"; }, "invalid stamp"},
        {"stamp with a dash", [](Options& o, const fs::path&) { o.stamp = "s-1"; }, "invalid stamp"},
        {"build with a space", [](Options& o, const fs::path&) { o.build = "b 1"; }, "invalid build"},
        {"prefetch without seed", [](Options& o, const fs::path&) { o.prefetch = {"*"}; }, "need --seed"},
        {"no client", [](Options&, const fs::path& g) { fs::remove_all(g / "client"); }, "client"},
        {"no assets", [](Options&, const fs::path& g) { fs::remove_all(g / "assets"); }, "assets"},
        {"no index.html", [](Options&, const fs::path& g) { fs::remove(g / "client/index.html"); }, "index.html"},
        {"reserved client name", [](Options&, const fs::path& g) { write_file(g / "client/version.json", "{}"); },
            "reserved"},
        {"asset under manifest/", [](Options&, const fs::path& g) { write_file(g / "assets/manifest/x.json", "{}"); },
            "reserved"},
        {"asset under a stamp directory",
            [](Options&, const fs::path& g) { write_file(g / "assets/s.old/x.png", "x"); }, "s.<stamp>"},
        {"link out of the game",
            [](Options&, const fs::path& g) { fs::create_symlink("/etc/hostname", g / "assets/escape.txt"); },
            "outside"},
        {"relative link out of the game",
            [](Options&, const fs::path& g) { fs::create_symlink("../../..", g / "assets/up"); }, "outside"},
        {"dangling link", [](Options&, const fs::path& g) { fs::create_symlink("missing.png", g / "assets/gone.png"); },
            "nowhere"},
        {"link to a directory in the game",
            [](Options&, const fs::path& g) { fs::create_directory_symlink("../client", g / "assets/client"); },
            "regular file"},
        {"output inside the input", [](Options& o, const fs::path& g) { o.out = g / "assets/out"; }, "inside"},
    };
    for (const Case& c : cases) {
        // Every case works on its own copy, because several of them delete or add input files that
        // would otherwise change the outcome of the cases after them.
        TempDir fresh_game;
        fs::copy(game.path(), fresh_game.path(), fs::copy_options::recursive);
        TempDir fresh_out;
        Options chosen = options();
        chosen.game = fresh_game.path();
        chosen.out = fresh_out / "root";
        // Runs after the options are filled in, so that a case can override them, the output
        // directory included.
        c.arrange(chosen, fresh_game.path());
        auto result = publish(chosen);
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().find(c.message_part), std::string::npos) << c.name << ": " << result.error();
        // These two documents are what players read first, so a refused publish must not have
        // created either.
        EXPECT_FALSE(fs::exists(fresh_out / "root/version.json")) << c.name;
        EXPECT_FALSE(fs::exists(fresh_out / "root/files.json")) << c.name;
    }
}

TEST_F(PublishTest, LinksInsideTheGameArePublishedAsTheirTarget)
{
    // The target is resolved from the directory of the link: two levels up from assets/img is the
    // game itself, so the link stays inside and is accepted.
    fs::create_symlink("../../client/assets/logo.svg", game / "assets/img/logo.svg");
    auto summary = publish(options());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(read_file(out / "root/assets/v1/s.s1/img/logo.svg"), "<svg/>");
    // The output must hold a regular file, since the relative target would point somewhere else
    // from the published location.
    EXPECT_FALSE(fs::is_symlink(out / "root/assets/v1/s.s1/img/logo.svg"));
}

// Where each file of a tree lives on the disk and when it was last written.
struct FileIdentity {
    // Both fields are needed. Replacing a file by a new one gives another inode, while writing
    // into it keeps the inode but moves the time. Adding a hard link changes neither, so a file
    // that later stamps link to still counts as untouched.
    ino_t inode = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::map<std::string, FileIdentity> identities(const fs::path& root)
{
    std::map<std::string, FileIdentity> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Taken from stat because the inode is needed as well. A file that cannot be examined is
        // left out of the map and so differs from any recorded identity.
        struct stat info { };
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &info) == 0)
            files[entry.path().lexically_relative(root).generic_string()]
                = {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    return files;
}

// Names of the shards a stamp uses, without the empty names of unused slots. As the names are
// digests, comparing two of these sets tells which shards a new stamp can share with an old one.
std::set<std::string> shard_names(const fs::path& root, const std::string& stamp)
{
    std::set<std::string> names;
    json::Value index = read_json(root / "assets/v1" / ("s." + stamp) / "manifest/index.json");
    for (const json::Value& name : index["shards"])
        if (!name.get<std::string>().empty())
            names.insert(name.get<std::string>());
    return names;
}

// Starts each test from a root on which s1 and b1 are already out, and keeps the listings and the
// stamp's tree as they were, to tell later what a second publish touched.
class IncrementalPublishTest : public PublishTest {
protected:
    void SetUp() override
    {
        PublishTest::SetUp();
        auto first = publish(options("s1"));
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can rely on
        // the first publish having worked.
        ASSERT_TRUE(first) << first.error();
        root = out / "root";
        files_a = read_file(root / "files.json");
        version_a = read_file(root / "version.json");
        stamp_a = tree(root / "assets/v1/s.s1");
    }

    // The game of stamp s2 and build b2: one asset and one client file changed, one asset added.
    void change_game()
    {
        write_file(game / "assets/img/hero.png", "new hero pixels");
        write_file(game / "assets/img/new.png", "new pixels");
        write_file(game / "client/js/lib.js", "export const changed = true;");
    }

    // When placed is given, it collects every file the publish reports, in order and relative to
    // root. The callback keeps the pointer, so the vector must outlive the publish.
    Options options_b(std::vector<std::pair<std::string, Placed>>* placed = nullptr) const
    {
        Options b = options("s2");
        b.build = "b2";
        if (placed)
            b.on_placed = [this, placed](const fs::path& file, Placed how) {
                placed->emplace_back(file.lexically_relative(root).generic_string(), how);
            };
        return b;
    }

    fs::path root;
    std::string files_a;
    std::string version_a;
    std::map<std::string, std::string> stamp_a;
};

TEST_F(IncrementalPublishTest, ANewStampRewritesOnlyWhatChangedAndSwitchesPlayersLast)
{
    // Must be taken before the second publish, as it is the only record of the inodes and times
    // that should stay.
    auto before = identities(root);
    change_game();
    std::vector<std::pair<std::string, Placed>> placed;
    auto summary = publish(options_b(&placed));
    ASSERT_TRUE(summary) << summary.error();

    // Unchanged files keep their inode and time; the earlier stamp is untouched and still whole.
    auto after = identities(root);
    // The complete list of existing files that may be replaced. The stamped hero.png of s1 is not
    // in it, because the new picture goes to s2 and to the unstamped path.
    const std::set<std::string> replaced = {"files.json", "version.json", "js/lib.js", "assets/v1/img/hero.png"};
    for (const auto& [path, identity] : before) {
        if (replaced.contains(path))
            EXPECT_NE(after[path], identity) << path;
        else
            EXPECT_EQ(after[path], identity) << path << " was rewritten";
    }
    EXPECT_EQ(tree(root / "assets/v1/s.s1"), stamp_a);
    EXPECT_EQ(read_file(root / "assets/v1/s.s1/img/hero.png"), "hero pixels");
    // Both URLs show the new game, while the assertion above still finds the old picture under s1,
    // so a player on the earlier stamp keeps a consistent set.
    for (const char* base : {"assets/v1/s.s2/", "assets/v1/"}) {
        EXPECT_EQ(read_file(root / (std::string(base) + "img/hero.png")), "new hero pixels") << base;
        EXPECT_EQ(read_file(root / (std::string(base) + "img/new.png")), "new pixels") << base;
        EXPECT_EQ(read_file(root / (std::string(base) + "sounds/hit.wav")), std::string(3000, 'w')) << base;
    }
    EXPECT_EQ(read_file(root / "version.json"), R"({"assets":"s2","build":"b2"})");

    // Only new content is written: the new stamp's unchanged assets and shards are links to the
    // earlier stamp's files, and a changed asset is written once for both of its URLs.
    std::set<std::string> written;
    for (const auto& [path, how] : placed)
        if (how == Placed::Written)
            written.insert(path);
    // The changed and the added asset appear under the stamp only; their unstamped paths are links
    // to these files and so are not reported as written.
    std::set<std::string> expected_written = {"assets/v1/s.s2/img/hero.png", "assets/v1/s.s2/img/new.png",
        "assets/v1/s.s2/manifest/index.json", "js/lib.js", "version.json", "files.json"};
    auto old_shards = shard_names(root, "s1");
    // A shard whose name already exists under s1 has the same content and is linked; only shards
    // with a new name need writing.
    for (const std::string& name : shard_names(root, "s2"))
        if (!old_shards.contains(name))
            expected_written.insert("assets/v1/s.s2/manifest/" + name + ".json");
    EXPECT_EQ(written, expected_written);
    EXPECT_EQ(summary->written, expected_written.size());
    // The six unchanged assets linked into s2 and the two unstamped links for hero.png and new.png
    // make eight, already more than the seven original assets, before any shared shard is counted.
    EXPECT_GT(summary->linked, assets.size());

    // The order: the new stamp's files, then its index, then the unstamped and client files, and
    // last the version document and then the listing.
    std::vector<std::string> order;
    for (const auto& [path, how] : placed)
        if (how != Placed::Kept)
            order.push_back(path);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[order.size() - 2], "version.json");
    EXPECT_EQ(order.back(), "files.json");
    // If the index were missing, this would be the length of the list, and each unstamped file
    // would then fail the comparison below.
    auto index_at = std::ranges::find(order, "assets/v1/s.s2/manifest/index.json") - order.begin();
    for (std::size_t i = 0; i < order.size(); ++i) {
        bool stamped = order[i].starts_with("assets/v1/s.s2/");
        // The index is left out of its own comparison. It has to come after everything it leads
        // to, so that a reader who finds it also finds the shards and assets.
        if (stamped && order[i] != "assets/v1/s.s2/manifest/index.json") {
            EXPECT_LT(static_cast<std::ptrdiff_t>(i), index_at) << order[i] << " after the index";
        } else if (!stamped) {
            EXPECT_GT(static_cast<std::ptrdiff_t>(i), index_at) << order[i] << " before the index";
        }
    }

    // The same publish again writes nothing at all.
    auto settled = identities(root);
    placed.clear();
    auto again = publish(options_b(&placed));
    ASSERT_TRUE(again) << again.error();
    // Neither writes nor links are allowed in a repeated run, and the identities below confirm on
    // disk what the counters claim.
    EXPECT_EQ(again->written + again->linked, 0u);
    EXPECT_TRUE(std::ranges::all_of(placed, [](const auto& p) { return p.second == Placed::Kept; }));
    EXPECT_EQ(identities(root), settled);
}

TEST_F(IncrementalPublishTest, FilesAreComparedByContentNotByTime)
{
    fs::path damaged = root / "assets/v1/s.s1/sounds/hit.wav";
    fs::path touched = root / "assets/v1/s.s1/img/hero.png";
    // Saved first and put back after the write, so that size and time both match the intact file
    // and only reading the bytes reveals the damage: 2999 characters and one more are again 3000.
    auto written_at = fs::last_write_time(damaged);
    write_file(damaged, std::string(2999, 'w') + "x"); // same size, same time, other bytes
    fs::last_write_time(damaged, written_at);
    fs::last_write_time(touched, written_at + std::chrono::hours(1)); // other time, same bytes
    // Recorded after the time was moved. The file must keep this identity, since rewriting it for
    // a different time alone would cost a write and break its sharing.
    auto touched_identity = identities(root)["assets/v1/s.s1/img/hero.png"];

    auto summary = publish(options("s1"));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(read_file(damaged), std::string(3000, 'w'));
    EXPECT_EQ(identities(root)["assets/v1/s.s1/img/hero.png"], touched_identity);
    EXPECT_EQ(tree(root / "assets/v1/s.s1"), stamp_a);
}

TEST_F(IncrementalPublishTest, ADamagedFileIsNeverLinkedFrom)
{
    // Written in place, so every name of that content is damaged, the unstamped one too.
    write_file(root / "assets/v1/s.s1/sounds/hit.wav", std::string(2999, 'w') + "x");
    // Publishing s2 now looks for existing copies of hit.wav, which did not change in the game.
    // Taking the name in the old listing as proof of the content would carry the damage into the
    // new stamp.
    change_game();
    auto summary = publish(options_b());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(read_file(root / "assets/v1/s.s2/sounds/hit.wav"), std::string(3000, 'w'));
    // The unstamped path shares the damaged file, so it has to be replaced here and not kept.
    EXPECT_EQ(read_file(root / "assets/v1/sounds/hit.wav"), std::string(3000, 'w'));
}

TEST_F(IncrementalPublishTest, AFailedPublishLeavesWhatPlayersAreOn)
{
    // As in the test for bad input, but arrange also receives the copied root, so that a case can
    // put an obstacle into the output.
    struct Case {
        std::string name;
        std::function<void(Options&, const fs::path& game, const fs::path& root)> arrange;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"missing asset",
            [](Options&, const fs::path& g, const fs::path&) {
                fs::create_symlink("gone.png", g / "assets/img/missing.png");
            },
            "nowhere"},
        {"directory in the way of an asset after others were written",
            [](Options&, const fs::path&, const fs::path& r) {
                // A directory sits where the new stamp's file belongs, so this publish fails while
                // placing files rather than while examining the input.
                fs::create_directories(r / "assets/v1/s.s2/sounds/hit.wav");
            },
            "in the way"},
        {"the stamp is out with other assets", [](Options& o, const fs::path&, const fs::path&) { o.stamp = "s1"; },
            "already published"},
    };
    for (const Case& c : cases) {
        TempDir fresh_game;
        fs::copy(game.path(), fresh_game.path(), fs::copy_options::recursive);
        TempDir fresh_out;
        // Copying turns files that shared an inode into separate ones, so whatever a case does to
        // this root cannot reach the fixture's own.
        fs::copy(root, fresh_out / "root", fs::copy_options::recursive);
        change_game();
        // The first copy was made before change_game(), at least in the first round.
        // overwrite_existing is needed because fs::copy otherwise reports an error for files that
        // are already there.
        fs::copy(
            game / "assets", fresh_game / "assets", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy(
            game / "client", fresh_game / "client", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        Options b = options_b();
        b.game = fresh_game.path();
        b.out = fresh_out / "root";
        c.arrange(b, fresh_game.path(), b.out);

        auto result = publish(b);
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().find(c.message_part), std::string::npos) << c.name << ": " << result.error();
        // The earlier listings, version document and stamp must be as before, so players stay on
        // s1 and b1 whichever step failed.
        EXPECT_EQ(read_file(b.out / "files.json"), files_a) << c.name;
        EXPECT_EQ(read_file(b.out / "version.json"), version_a) << c.name;
        EXPECT_EQ(tree(b.out / "assets/v1/s.s1"), stamp_a) << c.name;
    }
}

TEST_F(IncrementalPublishTest, ASecondPublishIntoTheSameRootIsRefusedWhileOneRuns)
{
    // A flock lock belongs to the open file description, not to the process. The publish opens the
    // root for itself, so it meets this lock as if another process held it. The lock goes away
    // when held is destroyed at the end of the test, so publish has to refuse instead of waiting.
    FileDescriptor held(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    change_game();
    auto result = publish(options_b());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("another kelvane-publish"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(root / "version.json"), version_a);
    // The refusal must come before the first file is placed; not even the directory of the new
    // stamp may appear.
    EXPECT_FALSE(fs::exists(root / "assets/v1/s.s2"));
}

TEST(Hasher, PiecesGiveTheNameOfTheWhole)
{
    std::string bytes = kelvane::testing::random_bytes(300'000, 7);
    Hasher hasher;
    // The pieces do not divide the input evenly: four of 65,537 bytes cover 262,148, and substr
    // cuts the fifth down to the remaining 37,852.
    for (std::size_t at = 0; at < bytes.size(); at += 65'537)
        hasher.update(std::string_view(bytes).substr(at, 65'537));
    EXPECT_EQ(hasher.size(), bytes.size());
    EXPECT_EQ(hasher.finish(), digest(bytes));
    // finish() also resets the hasher, so a second call without new input gives the digest of no
    // bytes.
    EXPECT_EQ(hasher.finish(), digest(""));

    TempDir dir;
    write_file(dir / "file", bytes);
    auto found = file_digest(dir / "file", Links::Follow);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->blob, digest(bytes));
    EXPECT_EQ(found->size, bytes.size());
    // A missing file and a directory both give an error rather than the digest of nothing, which
    // would look like an empty file.
    EXPECT_FALSE(file_digest(dir / "missing", Links::Follow));
    EXPECT_FALSE(file_digest(dir.path(), Links::Follow));
}

// A published root served by the dev server on 127.0.0.1, with faults switched on per case.
class CheckTest : public PublishTest {
protected:
    // The order counts: the root must be published before the server starts on it, and the large
    // asset must be written before the publish, as it is not part of the assets map.
    void SetUp() override
    {
        PublishTest::SetUp();
        write_file(game / "assets/big/level.bin", kelvane::testing::random_bytes(3 << 20, 11));
        auto summary = publish(options("s1"));
        ASSERT_TRUE(summary) << summary.error();
        // The number of files a complete check downloads. The unstamped copies are not included,
        // nor are the listings and the index that lead to the files.
        files = summary->client_files + summary->shards + summary->assets;
        devserver::Options server_options;
        server_options.root = out / "root";
        server.emplace(server_options);
    }

    // Turns an error into an exception, so the tests using it deal only with finished reports.
    // Progress is appended to the fixture's vector; a test that checks more than once clears it in
    // between.
    CheckReport check(std::size_t jobs = 4)
    {
        CheckOptions check_options;
        check_options.root_url = server->origin() + "/";
        check_options.jobs = jobs;
        check_options.on_progress = [this](std::size_t checked, std::size_t total, std::size_t bad) {
            progress.push_back({checked, total, bad});
        };
        auto report = check_root(check_options);
        if (!report)
            throw std::runtime_error(report.error());
        return std::move(*report);
    }

    // Gives the path as the server sees it, with a leading slash, so that it can serve as a
    // fault's path and be compared with a reported one.
    std::string shard_path_of(const std::string& asset)
    {
        json::Value index = read_json(out / "root/assets/v1/s.s1/manifest/index.json");
        return "/assets/v1/s.s1/manifest/" + index["shards"][shard_slot(asset)].get<std::string>() + ".json";
    }

    struct Progress {
        std::size_t checked, total, bad;
    };
    std::size_t files = 0;
    std::optional<devserver::DevServer> server;
    std::vector<Progress> progress;
};

TEST_F(CheckTest, ASoundRootPassesWithEveryFileDownloaded)
{
    // Digests and sizes in the listings are those of the plain bytes, so JSON served compressed
    // must be decoded before it is compared.
    server->encode_matching("*.json", "gzip");
    CheckReport report = check();
    // googletest evaluates the message only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(report.bad.empty()) << report.bad.front().path << ": " << report.bad.front().problem;
    EXPECT_EQ(report.build, "b1");
    EXPECT_EQ(report.stamp, "s1");
    EXPECT_EQ(report.checked, files);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().checked, files);
    EXPECT_EQ(progress.back().total, files);
    // The request path carries each UTF-8 byte percent-encoded, so the two bytes of one accented
    // letter become %C3%A9. A count of one also shows that no file is fetched twice.
    EXPECT_EQ(server->count("/assets/v1/s.s1/notes/%C3%A9t%C3%A9.txt"), 1u);
    EXPECT_EQ(server->count("/assets/v1/s.s1/big/level.bin"), 1u);
}

TEST_F(CheckTest, EveryMissingOrMismatchingFileIsNamed)
{
    using devserver::FaultKind;
    struct Case {
        std::string name;
        std::function<void(devserver::DevServer&, const fs::path& root)> arrange;
        std::set<std::string> bad;
        std::size_t unchecked = 0; // files that a bad shard hides
    };
    // In the server error cases the last field of the fault sets how often it strikes: with 2 the
    // third request succeeds and nothing is reported, so the check must retry; left empty, the
    // error stays and the file is named.
    const std::vector<Case> cases = {
        {"corrupt asset",
            [](devserver::DevServer& server, const fs::path&) {
                server.add_fault({FaultKind::Corrupt, "/assets/v1/s.s1/big/level.bin", 0, {}, {}});
            },
            {"/assets/v1/s.s1/big/level.bin"}},
        {"truncated asset",
            [](devserver::DevServer& server, const fs::path&) {
                server.add_fault({FaultKind::Truncate, "/assets/v1/s.s1/sounds/hit.wav", 0, {}, {}});
            },
            {"/assets/v1/s.s1/sounds/hit.wav"}},
        {"missing client file and asset",
            [](devserver::DevServer&, const fs::path& root) {
                fs::remove(root / "js/lib.js");
                // Only this name is removed. The other path with the same content is still there,
                // so the check must judge by path and not by blob.
                fs::remove(root / "assets/v1/s.s1/img/tiles/grass copy.png");
            },
            {"/js/lib.js", "/assets/v1/s.s1/img/tiles/grass%20copy.png"}},
        {"client file of other content",
            [](devserver::DevServer&, const fs::path& root) {
                write_file(root / "js/main.js", "import './other.js';");
            },
            {"/js/main.js"}},
        {"server error that goes away",
            [](devserver::DevServer& server, const fs::path&) {
                server.add_fault({FaultKind::Status, "/assets/v1/s.s1/a", 503, {}, 2});
            },
            {}},
        {"server error that stays",
            [](devserver::DevServer& server, const fs::path&) {
                server.add_fault({FaultKind::Status, "/assets/v1/s.s1/a", 503, {}, {}});
            },
            {"/assets/v1/s.s1/a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults and progress are shared through the fixture and would otherwise carry over from
        // the case before.
        server->clear_faults();
        progress.clear();
        c.arrange(*server, out / "root");
        CheckReport report = check();
        std::set<std::string> bad;
        for (const BadFile& file : report.bad)
            bad.insert(file.path);
        EXPECT_EQ(bad, c.bad);
        // A bad file counts as checked too; only files that could not be learned of are
        // subtracted.
        EXPECT_EQ(report.checked, files - c.unchecked);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().bad, c.bad.size());
        // Put back what the case removed.
        publish(options("s1")).value();
    }
}

TEST_F(CheckTest, ACorruptShardIsNamedAndItsAssetsCannotBeChecked)
{
    std::string shard = shard_path_of("img/hero.png");
    // Read from the disk, where the shard is still intact: the fault alters only what the server
    // sends. These are the assets that the check cannot learn about.
    auto listed = read_json(out / ("root" + shard))["files"];
    server->add_fault({devserver::FaultKind::Corrupt, shard, 0, {}, {}});
    CheckReport report = check(1);
    ASSERT_EQ(report.bad.size(), 1u);
    EXPECT_EQ(report.bad[0].path, shard);
    EXPECT_NE(report.bad[0].problem.find("digest"), std::string::npos) << report.bad[0].problem;
    // The shard itself was downloaded and counts as checked, so only the assets it lists are
    // missing from the total.
    EXPECT_EQ(report.checked, files - listed.size());
}

TEST_F(CheckTest, UnreadableListingsStopTheCheck)
{
    // Without one of these three documents there is no list to check against, so the result is an
    // error and not a report with bad files.
    struct Case {
        std::string name;
        std::string path;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"no version document", "/version.json", "/version.json: HTTP 404"},
        {"no listing", "/files.json", "/files.json: HTTP 404"},
        {"no index", "/assets/v1/s.s1/manifest/index.json", "index.json: HTTP 404"},
    };
    for (const Case& c : cases) {
        server->clear_faults();
        server->add_fault({devserver::FaultKind::Status, c.path, 404, {}, {}});
        CheckOptions check_options;
        // Given without the trailing slash that check() adds; both forms of the root URL are
        // accepted.
        check_options.root_url = server->origin();
        auto report = check_root(check_options);
        ASSERT_FALSE(report) << c.name;
        EXPECT_NE(report.error().find(c.message_part), std::string::npos) << c.name << ": " << report.error();
    }
    server->clear_faults();
    // The document arrives and is valid JSON, but a stamp must not contain upper-case letters, so
    // the check stops before building a path from it.
    write_file(out / "root/version.json", R"({"assets":"S1"})");
    CheckOptions check_options;
    check_options.root_url = server->origin();
    auto report = check_root(check_options);
    ASSERT_FALSE(report);
    EXPECT_NE(report.error().find("no valid stamp"), std::string::npos) << report.error();
}

// What --check prints of a server's text: nothing that a terminal acts on passes unescaped.
TEST(Printable, EscapesWhatATerminalWouldActOn)
{
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Bytes that do not form valid UTF-8 are escaped one by one, such as the lone \xc3 at the end
    // of one row. Literals are split after some hex escapes because the digits that follow would
    // be read as part of the escape, and the row with a NUL gives its length of 5, since the text
    // would otherwise end at the NUL.
    const Case cases[] = {
        {"img/hero.png", "img/hero.png"},
        {"été ★ 日本", "été ★ 日本"}, // UTF-8 beyond the controls passes
        {"a\x1b]0;title\x07z", "a\\x1b]0;title\\x07z"}, // escape sequence setting the window title
        {"line\r\nnext\tx\x7f", "line\\x0d\\x0anext\\x09x\\x7f"},
        {"\xc2\x9b"
         "31m",
            "\\xc2\\x9b31m"}, // C1 CSI as UTF-8
        {"\x9b"
         "31m",
            "\\x9b31m"}, // C1 CSI as a raw byte
        {"safe\xe2\x80\xae"
         "exe.txt",
            "safe\\xe2\\x80\\xaeexe.txt"}, // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9 \\xe2\\x80\\x8f"}, // isolates, RLM
        {"back\\x1b", "back\\x5cx1b"}, // a backslash cannot forge an escape
        {"\xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xc3",
            "\\xe0\\x80\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xc3"},
        {std::string_view("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(GlobMatch, Patterns)
{
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"img/*.png", "img/hero.png", true},
        {"img/*.png", "img/tiles/grass.png", false},
        {"img/**", "img/tiles/grass.png", true},
        {"img/**", "imgx/a.png", false},
        {"**/*.png", "hero.png", true},
        {"**/*.png", "img/tiles/grass.png", true},
        {"**/*.png", "img/tiles/grass.wav", false},
        {"**.png", "img/a.png", true},
        {"sounds/sfx-??.wav", "sounds/sfx-01.wav", true},
        {"sounds/sfx-??.wav", "sounds/sfx-1.wav", false},
        {"a?b", "a/b", false},
        {"*", "a/b", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"levels/1.json", "levels/1.json", true},
        {"levels/1.json", "levels/1.jsonx", false},
        {"**/tiles/**", "img/tiles/x/y.png", true},
        {"**/tiles/**", "img/tilesx/y.png", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
}

} // namespace
} // namespace kelvane::publish
