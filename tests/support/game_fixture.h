#pragma once
// Small game documents for tests: a client build and an asset build written as a game server's
// document root (listings, manifest index and shards), and a shell over a fresh data directory
// with the waits shortened.

#include "client/client.h"
#include "protocol/http.h"
#include "shell/shell.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace kelvane::testing {

struct GameFixture {
    std::string build = "b1";
    std::map<std::string, std::string> client; // relative path -> content
    std::string stamp = "s1";
    std::map<std::string, std::string> assets; // asset path -> content

    static GameFixture small();
};

[[nodiscard]] Files listing_of(const GameFixture& game);
// The manifest index and shards of `assets` for `stamp`: shard name -> document, and the index.
struct Manifest {
    std::string index;
    std::map<std::string, std::string> shards;
};
[[nodiscard]] Manifest manifest_of(const std::string& stamp, const std::map<std::string, std::string>& assets);

// Asset paths that `game` does not list, named `prefix` + a number: one that shares its manifest
// slot with `listed` (the shard has to be read to answer for it), and one whose slot is empty.
[[nodiscard]] std::string unlisted_in_slot_of(
    const GameFixture& game, const std::string& listed, const std::string& prefix);
[[nodiscard]] std::string unlisted_in_empty_slot(const GameFixture& game, const std::string& prefix);

// Writes the whole document root: client files, files.json, version.json, assets under both URL
// forms, the manifest.
void write_docroot(const std::filesystem::path& root, const GameFixture& game);

// Waits short enough for tests; the index wait stays at its real 3 s.
[[nodiscard]] Timing fast_timing();
[[nodiscard]] NetSettings fast_net();

[[nodiscard]] Request get(std::string path);

} // namespace kelvane::testing
