#pragma once
// Game assets by stamp and path: from the blob store when the manifest or the seed names the
// content, from the url cache otherwise, downloading and verifying on a miss with one download
// per asset at a time. Also holds the current stamp (in memory and in stamp.txt) and the seed map.
// Safe to call from any task.

#include "assets/state.h"
#include "runtime/task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

struct Shell;

struct AssetResult {
    enum class Kind { Found, NotFound, DownloadFailed };
    Kind kind = Kind::DownloadFailed;
    Bytes bytes; // for Found

    static AssetResult found(Bytes bytes) { return {Kind::Found, std::move(bytes)}; }
    static AssetResult not_found() { return {Kind::NotFound, {}}; }
    static AssetResult download_failed() { return {Kind::DownloadFailed, {}}; }
};

// The url-cache file name of an asset: the blob name of "{stamp}|{path}" ("" for no stamp).
[[nodiscard]] std::string urlcache_name(const std::optional<std::string>& stamp, std::string_view path);

// A url-cache file's record: the blob holding the asset's bytes and their size.
struct UrlCacheRecord {
    std::string blob;
    std::uint64_t size = 0;
};
// Whether a url-cache file's content is a record, whole or cut short (else it is an earlier
// version's file holding the bytes themselves; an empty file is one of an empty asset).
[[nodiscard]] bool looks_like_urlcache_record(std::string_view text);
// A whole record; none for anything else.
[[nodiscard]] std::optional<UrlCacheRecord> parse_urlcache_record(std::string_view text);

// `stamp` none means the current stamp. `background` downloads throttled and uncounted.
[[nodiscard]] Task<AssetResult> resolve_asset(
    std::shared_ptr<Shell> shell, std::optional<std::string> stamp, std::string path, bool background);

[[nodiscard]] Task<std::optional<std::string>> current_stamp(std::shared_ptr<Shell> shell);
// Makes a valid, new stamp current and writes it to stamp.txt; anything else changes nothing.
[[nodiscard]] Task<void> set_stamp(std::shared_ptr<Shell> shell, std::string stamp);
[[nodiscard]] Task<void> set_seed_files(std::shared_ptr<Shell> shell, std::map<std::string, std::string> files);
// Makes sure the asset is on disk: nothing when its listed blob is stored, else a background
// download straight into the store (a large body never held whole in memory), or, for an asset
// the manifest does not list, a background resolution whose outcome is dropped.
[[nodiscard]] Task<void> prefetch_asset(std::shared_ptr<Shell> shell, std::string stamp, std::string path);

} // namespace kelvane
