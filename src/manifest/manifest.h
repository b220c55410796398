#pragma once
// Asset manifests: for a stamp and an asset path, whether the manifest lists the path and under
// which blob name. Loads, verifies and caches the index and the shards it needs, in memory, on
// disk under the manifest directory and from the server. Safe to call from any task.

#include "client/client.h"
#include "runtime/task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct Shell;

struct Index {
    std::uint32_t format = 0;
    std::string stamp;
    std::vector<std::string> shards;
};

struct Shard {
    std::map<std::string, FileEntry> files;
};

[[nodiscard]] std::optional<Index> parse_index(std::string_view text);
[[nodiscard]] std::optional<Shard> parse_shard(std::string_view text);

struct ManifestLookup {
    enum class Kind {
        Listed, // `blob` names the content
        Unlisted, // the manifest is known and does not list the path, or is for another stamp
        Unavailable, // no usable index or shard could be obtained
    };
    Kind kind = Kind::Unavailable;
    std::string blob;

    static ManifestLookup listed(std::string blob) { return {Kind::Listed, std::move(blob)}; }
    static ManifestLookup unlisted() { return {Kind::Unlisted, {}}; }
    static ManifestLookup unavailable() { return {Kind::Unavailable, {}}; }
};

// `stamp` must be a valid stamp; it goes into file names and request paths unchanged.
[[nodiscard]] Task<ManifestLookup> lookup(std::shared_ptr<Shell> shell, std::string stamp, std::string path);

// A stamp's whole manifest: its index and the entries of all its shards.
struct CompleteManifest {
    Index index;
    std::map<std::string, FileEntry> files;
};

// Loads the index and every shard of `stamp` (from memory, the disk or the server, keeping what it
// downloads on disk as lookups do); none as soon as one of them cannot be obtained.
[[nodiscard]] Task<std::optional<CompleteManifest>> complete_manifest(std::shared_ptr<Shell> shell, std::string stamp);

// Entries the shard cache holds before it is emptied.
inline constexpr std::size_t kShardCacheLimit = 512;

} // namespace kelvane
