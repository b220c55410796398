/*
 * Builds a small game in memory and writes it to disk as the document root a server would offer.
 * The client files are listed with digest and size, while the assets are spread over 256 manifest
 * slots by their path. Each occupied slot becomes a shard document named by its digest, and the
 * index names the shards in slot order. write_docroot puts these together, and the searches for
 * unlisted paths use the same slot function, so their answers agree with the manifest.
 */
#include "support/game_fixture.h"

#include "manifest/slot.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "json/json.h"

#include <array>

namespace kelvane::testing {

using namespace std::chrono_literals;

GameFixture GameFixture::small()
{
    GameFixture game;
    game.client = {
        {"index.html", "<!doctype html><title>game</title><script src=\"app.js\"></script>"},
        {"app.js", "console.log('game');"},
        {"config.json", R"({"serverName":"Test","debug":true})"},
        {"assets/logo.png", "client-logo-bytes"},
        {"data", "no extension"},
    };
    game.assets = {
        {"img/hero.png", "hero-image-bytes"},
        {"img/tile.png", "tile-image-bytes"},
        {"levels/one.json", R"({"level":1})"},
        {"sounds/a b.ogg", "sound with a space"},
    };
    return game;
}

Files listing_of(const GameFixture& game)
{
    Files files{game.build, {}};
    for (const auto& [path, content] : game.client)
        files.files[path] = FileEntry{digest(content), content.size()};
    return files;
}

Manifest manifest_of(const std::string& stamp, const std::map<std::string, std::string>& assets)
{
    // A slot stays null until a path falls into it, which is how the second loop tells empty slots
    // apart.
    std::array<json::Value, 256> slots;
    for (const auto& [path, content] : assets) {
        auto& shard = slots[shard_slot(path)];
        if (shard.is_null())
            shard = json::Value{{"files", json::Value::object()}};
        shard["files"][path] = json::Value::array({digest(content), content.size()});
    }
    Manifest manifest;
    json::Value names = json::Value::array();
    for (const auto& shard : slots) {
        // An empty slot still takes its place in the list, so the position of a name remains its
        // slot number.
        if (shard.is_null()) {
            names.push_back("");
            continue;
        }
        // The digest is taken over the exact text that is stored, so a reader can check a shard
        // against its name.
        auto text = json::write(shard);
        names.push_back(digest(text));
        manifest.shards[digest(text)] = text;
    }
    manifest.index = json::write(json::Value{{"format", 1}, {"stamp", stamp}, {"shards", names}});
    return manifest;
}

// Tries prefix0, prefix1 and so on until one falls into the slot of the listed path without being
// an asset itself.
std::string unlisted_in_slot_of(const GameFixture& game, const std::string& listed, const std::string& prefix)
{
    for (int i = 0;; ++i) {
        auto candidate = prefix + std::to_string(i);
        if (shard_slot(candidate) == shard_slot(listed) && !game.assets.contains(candidate))
            return candidate;
    }
}

// The game must leave at least one of the 256 slots free, or the search never ends. A candidate in
// an empty slot can't be a listed asset, so that needs no check of its own.
std::string unlisted_in_empty_slot(const GameFixture& game, const std::string& prefix)
{
    for (int i = 0;; ++i) {
        auto candidate = prefix + std::to_string(i);
        bool empty = true;
        for (const auto& [path, content] : game.assets)
            empty = empty && shard_slot(path) != shard_slot(candidate);
        if (empty)
            return candidate;
    }
}

void write_docroot(const std::filesystem::path& root, const GameFixture& game)
{
    for (const auto& [path, content] : game.client)
        write_file(root / path, content);
    write_file(root / "files.json", write_files(listing_of(game)));
    write_file(root / "version.json", json::write(json::Value{{"assets", game.stamp}, {"build", game.build}}));
    auto stamped = root / "assets" / "v1" / ("s." + game.stamp);
    // Each asset is written twice, under the stamped directory and under the plain path; the
    // manifest exists only under the stamped one.
    for (const auto& [path, content] : game.assets) {
        write_file(stamped / path, content);
        write_file(root / "assets" / "v1" / path, content);
    }
    auto manifest = manifest_of(game.stamp, game.assets);
    write_file(stamped / "manifest" / "index.json", manifest.index);
    for (const auto& [name, text] : manifest.shards)
        write_file(stamped / "manifest" / (name + ".json"), text);
}

Timing fast_timing()
{
    Timing timing;
    timing.manifest_retry = 300ms;
    timing.seed_start_delay = 50ms;
    timing.seed_stamp_poll = 20ms;
    timing.seed_stamp_rounds = 5;
    timing.seed_quiet = 300ms;
    return timing;
}

NetSettings fast_net()
{
    NetSettings settings;
    settings.backoff = {5ms, 5ms, 5ms};
    settings.read_timeout = 20s;
    return settings;
}

Request get(std::string path)
{
    return Request{"GET", "kelvane://localhost" + path, {}, {}};
}

} // namespace kelvane::testing
