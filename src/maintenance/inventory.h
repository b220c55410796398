#pragma once
// What a data directory holds, read from the disk alone: the blobs, the url-cache files, the
// client build, the current stamp and the manifests kept on disk; and the cache report built from
// them. Blocking and read-only; callable from any thread on a directory no program changes.

#include "assets/assets.h"
#include "client/client.h"
#include "manifest/manifest.h"
#include "seed/seed.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvane {

struct DataLayout {
    std::filesystem::path data;
    std::filesystem::path blobs; // store/blobs
    std::filesystem::path urlcache; // assets/urlcache
    std::filesystem::path manifests; // assets/manifests, index-<stamp>.json and shards/
    std::filesystem::path client_json;
    std::filesystem::path stamp_txt;
    std::filesystem::path web_storage; // the web view's storage and cache
};

[[nodiscard]] DataLayout data_layout(const std::filesystem::path& data_dir);

struct BlobFile {
    std::string name;
    std::filesystem::path path;
    std::uint64_t size = 0;
};
// The regular files under blobs/ named as blobs, in the directory of their first two characters.
[[nodiscard]] std::vector<BlobFile> list_blobs(const DataLayout& layout);

struct UrlCacheFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    bool record_like = false; // a record, whole or cut short; else an earlier version's bytes
    std::optional<UrlCacheRecord> record; // when whole
};
// The regular files of the url cache named as url-cache entries (temporary files are skipped).
[[nodiscard]] std::vector<UrlCacheFile> list_urlcache(const DataLayout& layout);

[[nodiscard]] std::optional<std::string> read_current_stamp(const DataLayout& layout);
[[nodiscard]] std::optional<Files> read_client_build(const DataLayout& layout);

struct DiskManifest {
    Index index;
    std::map<std::string, FileEntry> files; // from the shards found sound on disk
    bool complete = false; // every shard the index names is on disk and sound
};
// The manifests on disk by stamp: index-<stamp>.json files that name their own stamp.
[[nodiscard]] std::map<std::string, DiskManifest> read_disk_manifests(const DataLayout& layout);

// Every blob the seed names, its assets and its client build.
[[nodiscard]] std::set<std::string> seed_blobs(const Seed& seed);

// The size of every regular file under `root` (0 when it does not exist).
[[nodiscard]] std::uint64_t tree_size(const std::filesystem::path& root);

// 512 B, 1.5 KiB, 20.0 MiB, 2.00 GiB.
[[nodiscard]] std::string human_size(std::uint64_t bytes);

// Bytes by kind; each blob is counted once, in the first kind that names it in this order.
struct CacheReport {
    std::uint64_t total = 0; // every file of the data directory
    std::uint64_t client_build = 0;
    std::uint64_t current_assets = 0;
    std::uint64_t seed = 0; // named by the installed seed only
    std::uint64_t older_assets = 0; // named only by manifests of other stamps
    std::uint64_t urlcache = 0; // record files, and blobs named only by them
    std::uint64_t manifests = 0;
    std::uint64_t web_storage = 0;
    std::uint64_t other = 0; // blobs nothing on disk names, the log, window state, ...
    std::optional<std::string> stamp;
    bool current_manifest_complete = false;
};

[[nodiscard]] CacheReport cache_report(const DataLayout& layout, const Seed& seed);
[[nodiscard]] std::string format_report(const CacheReport& report, const std::filesystem::path& data_dir);

} // namespace kelvane
