#include "manifest/slot.h"
#include "publish/glob.h"
#include "publish/publish.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvane::publish {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;
using kelvane::testing::write_file;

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
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
    return files;
}

class PublishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(game / "client/index.html", "<!doctype html><script type=module src=/js/main.js></script>");
        write_file(game / "client/config.json", R"({"serverName":"Test"})");
        write_file(game / "client/js/main.js", "import './lib.js';");
        write_file(game / "client/js/lib.js", "export {};");
        write_file(game / "client/assets/logo.svg", "<svg/>");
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
    for (const auto& [path, entry] : files["files"].items()) {
        client_paths.insert(path);
        std::string bytes = read_file(root / path);
        EXPECT_EQ(entry[0], digest(bytes)) << path;
        EXPECT_EQ(entry[1], bytes.size()) << path;
        EXPECT_EQ(bytes, read_file(game / "client" / path)) << path;
    }
    EXPECT_EQ(client_paths,
        (std::set<std::string>{"assets/logo.svg", "config.json", "index.html", "js/lib.js", "js/main.js"}));
    EXPECT_EQ(read_file(root / "version.json"), R"({"assets":"s1","build":"b1"})");

    fs::path manifest = root / "assets/v1/s.s1/manifest";
    json::Value index = read_json(manifest / "index.json");
    EXPECT_EQ(index["format"], 1);
    EXPECT_EQ(index["stamp"], "s1");
    ASSERT_EQ(index["shards"].size(), 256u);
    std::map<std::string, std::string> listed; // asset path -> blob
    std::size_t named_slots = 0;
    for (unsigned slot = 0; slot < 256; ++slot) {
        std::string name = index["shards"][slot];
        if (name.empty())
            continue;
        ++named_slots;
        std::string text = read_file(manifest / (name + ".json"));
        EXPECT_EQ(digest(text), name) << "slot " << slot;
        json::Value shard = read_json(manifest / (name + ".json"));
        EXPECT_EQ(text, json::write(shard)) << "shard is not compact and sorted";
        for (const auto& [path, entry] : shard["files"].items()) {
            EXPECT_EQ(shard_slot(path), slot) << path;
            listed[path] = entry[0];
        }
    }
    EXPECT_EQ(summary->shards, named_slots);
    ASSERT_EQ(listed.size(), assets.size());
    std::set<unsigned> slots_with_assets;
    for (const auto& [path, bytes] : assets) {
        slots_with_assets.insert(shard_slot(path));
        EXPECT_EQ(listed[path], digest(bytes)) << path;
        EXPECT_EQ(read_file(root / "assets/v1/s.s1" / path), bytes) << path;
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
    EXPECT_EQ(present, wanted);

    // Publishing again with fewer seed assets drops the blobs the seed no longer names.
    chosen.seed_assets = {"a"};
    chosen.prefetch = {"**/*.png", "sounds/*"};
    ASSERT_TRUE(publish(chosen));
    seed = read_json(out / "seed/seed.json");
    EXPECT_EQ(seed["files"].size(), 1u);
    prefetch = seed["prefetch"].get<std::vector<std::string>>();
    EXPECT_EQ(prefetch,
        (std::vector<std::string>{
            "img/hero.png", "img/tiles/grass copy.png", "img/tiles/grass.png", "sounds/hit.wav"}));
    EXPECT_FALSE(fs::exists(out / "seed/blobs" / digest("hero pixels")));
    EXPECT_TRUE(fs::exists(out / "seed/blobs" / digest("x")));
}

TEST_F(PublishTest, DerivedNamesFollowTheContentAndOutputIsDeterministic)
{
    Options derived = options(std::nullopt);
    derived.build.reset();
    derived.seed = out / "seed";
    auto first = publish(derived);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(is_stamp(first->stamp));
    EXPECT_EQ(first->stamp.size(), 8u);

    Options again = derived;
    again.out = out / "again";
    again.seed = out / "seed-again";
    auto second = publish(again);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->stamp, first->stamp);
    EXPECT_EQ(second->build, first->build);
    EXPECT_EQ(tree(out / "root"), tree(out / "again"));
    EXPECT_EQ(tree(out / "seed"), tree(out / "seed-again"));

    write_file(game / "assets/img/hero.png", "new hero pixels");
    auto asset_change = publish(again);
    ASSERT_TRUE(asset_change);
    EXPECT_NE(asset_change->stamp, first->stamp);
    EXPECT_EQ(asset_change->build, first->build);

    write_file(game / "client/js/lib.js", "export const x = 1;");
    auto client_change = publish(again);
    ASSERT_TRUE(client_change);
    EXPECT_NE(client_change->build, first->build);
}

TEST_F(PublishTest, RefusesBadInputWithoutWritingListings)
{
    struct Case {
        std::string name;
        std::function<void(Options&, const fs::path& game)> arrange;
        std::string message_part;
    };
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
        TempDir fresh_game;
        fs::copy(game.path(), fresh_game.path(), fs::copy_options::recursive);
        TempDir fresh_out;
        Options chosen = options();
        chosen.game = fresh_game.path();
        chosen.out = fresh_out / "root";
        c.arrange(chosen, fresh_game.path());
        auto result = publish(chosen);
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().find(c.message_part), std::string::npos) << c.name << ": " << result.error();
        EXPECT_FALSE(fs::exists(fresh_out / "root/version.json")) << c.name;
        EXPECT_FALSE(fs::exists(fresh_out / "root/files.json")) << c.name;
    }
}

TEST_F(PublishTest, LinksInsideTheGameArePublishedAsTheirTarget)
{
    fs::create_symlink("../../client/assets/logo.svg", game / "assets/img/logo.svg");
    auto summary = publish(options());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(read_file(out / "root/assets/v1/s.s1/img/logo.svg"), "<svg/>");
    EXPECT_FALSE(fs::is_symlink(out / "root/assets/v1/s.s1/img/logo.svg"));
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
