/*
 * Reads the data directory and sums its contents by kind. data_layout fixes the paths, and the
 * listing and reading functions take that layout and give plain values back, with a missing
 * directory listed as empty and an unusable file given as nullopt or passed over. cache_report
 * joins those values by blob name, and format_report turns the sums into text. Nothing is cached
 * between calls, so each call reads the disk again.
 */
#include "maintenance/inventory.h"

#include "runtime/files.h"
#include "store/store.h"

#include <fmt/format.h>

#include <system_error>

namespace kelvane {

namespace {

namespace fs = std::filesystem;

// Gives 0 both for other kinds of file and for a size that cannot be read. On failure file_size
// returns the largest value of its type, which would wrap a total if it were added.
std::uint64_t regular_size(const fs::directory_entry& entry)
{
    std::error_code error;
    if (!entry.is_regular_file(error))
        return 0;
    auto size = entry.file_size(error);
    return error ? 0 : size;
}

} // namespace

DataLayout data_layout(const fs::path& data_dir)
{
    // The values are matched to the fields of DataLayout by position. All are paths, so two of
    // them swapped would still compile.
    return DataLayout{data_dir, data_dir / "store" / "blobs", data_dir / "assets" / "urlcache",
        data_dir / "assets" / "manifests", data_dir / "client.json", data_dir / "assets" / "stamp.txt",
        data_dir / "webview"};
}

std::vector<BlobFile> list_blobs(const DataLayout& layout)
{
    std::vector<BlobFile> blobs;
    std::error_code error;
    // With an error code the iterator of a directory that cannot be opened equals the end, so a
    // data directory without blobs gives an empty list.
    for (const auto& shard : fs::directory_iterator(layout.blobs, error)) {
        std::error_code inner;
        if (!shard.is_directory(inner))
            continue;
        const auto prefix = shard.path().filename().string();
        for (const auto& entry : fs::directory_iterator(shard.path(), inner)) {
            auto name = entry.path().filename().string();
            std::error_code kind;
            // The name must also begin with its directory's name: in a directory "ab" a blob whose
            // name begins with "cd" is passed over.
            if (!is_blob_name(name) || !name.starts_with(prefix) || !entry.is_regular_file(kind))
                continue;
            blobs.push_back(BlobFile{std::move(name), entry.path(), regular_size(entry)});
        }
    }
    return blobs;
}

std::vector<UrlCacheFile> list_urlcache(const DataLayout& layout)
{
    std::vector<UrlCacheFile> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(layout.urlcache, error)) {
        std::error_code kind;
        if (!is_blob_name(entry.path().filename().string()) || !entry.is_regular_file(kind))
            continue;
        UrlCacheFile file{entry.path(), regular_size(entry), false, std::nullopt};
        // A file that cannot be read is still listed with its size, with record_like false and no
        // record. A record cut short has record_like true and no record, which is how repair
        // recognises a damaged one.
        if (auto content = read_whole_file(entry.path())) {
            file.record_like = looks_like_urlcache_record(*content);
            file.record = parse_urlcache_record(*content);
        }
        files.push_back(std::move(file));
    }
    return files;
}

std::optional<std::string> read_current_stamp(const DataLayout& layout)
{
    auto bytes = read_whole_file(layout.stamp_txt);
    if (!bytes)
        return std::nullopt;
    constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
    std::string_view text = *bytes;
    auto first = text.find_first_not_of(kWhiteSpace);
    // A file of white space alone counts as no stamp. The return is also needed for the next step,
    // as substr throws when it starts at npos.
    if (first == std::string_view::npos)
        return std::nullopt;
    // For two spaces, "abc" and a newline, first is 2 and the last match is 4, so the length is 4
    // - 2 + 1 = 3.
    text = text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
    if (!is_valid_stamp(text))
        return std::nullopt;
    return std::string(text);
}

std::optional<Files> read_client_build(const DataLayout& layout)
{
    auto bytes = read_whole_file(layout.client_json);
    if (!bytes)
        return std::nullopt;
    return parse_files(*bytes);
}

std::map<std::string, DiskManifest> read_disk_manifests(const DataLayout& layout)
{
    std::map<std::string, DiskManifest> manifests;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(layout.manifests, error)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with("index-") || !name.ends_with(".json"))
            continue;
        // Cuts the 6 characters of "index-" and the 5 of ".json": "index-abc.json" has 14, which
        // leaves 3, "abc". The two parts cannot overlap, so the length does not go below 0.
        auto stamp = name.substr(6, name.size() - 6 - 5);
        auto bytes = read_whole_file(entry.path());
        if (!bytes)
            continue;
        auto index = parse_index(*bytes);
        if (!index || index->stamp != stamp)
            continue;
        // The index is moved into the manifest here, so the loop below must read manifest.index.
        // The manifest starts as complete, and the first shard that cannot be used clears that for
        // good.
        DiskManifest manifest{std::move(*index), {}, true};
        for (const auto& shard_name : manifest.index.shards) {
            if (shard_name.empty())
                continue;
            std::optional<Shard> shard;
            if (is_blob_name(shard_name)) {
                auto text = read_whole_file(layout.manifests / "shards" / (shard_name + ".json"));
                // A shard file is named by the digest of its text, so a file that was changed or
                // cut short fails the comparison and is not parsed.
                if (text && digest(*text) == shard_name)
                    shard = parse_shard(*text);
            }
            if (!shard) {
                manifest.complete = false;
                continue;
            }
            // When two shards list the same path, the entry of the later shard replaces the
            // earlier one.
            for (auto& [path, file] : shard->files)
                manifest.files[path] = std::move(file);
        }
        manifests.emplace(std::move(stamp), std::move(manifest));
    }
    return manifests;
}

std::set<std::string> seed_blobs(const Seed& seed)
{
    std::set<std::string> names;
    for (const auto& [path, blob] : seed.files)
        names.insert(blob);
    if (seed.client)
        for (const auto& [path, entry] : seed.client->files)
            names.insert(entry.blob);
    return names;
}

std::uint64_t tree_size(const fs::path& root)
{
    std::uint64_t total = 0;
    std::error_code error;
    // Links to directories are not followed. An error during the walk ends it, and the sum so far
    // is returned.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error))
        total += regular_size(*it);
    return total;
}

std::string human_size(std::uint64_t bytes)
{
    constexpr double kKiB = 1024.0;
    const auto value = static_cast<double>(bytes);
    if (bytes < 1024)
        return fmt::format("{} B", bytes);
    // The bounds are strict, so exactly 1048576 bytes are not below 1 MiB and come out as "1.0
    // MiB".
    if (value < kKiB * kKiB)
        return fmt::format("{:.1f} KiB", value / kKiB);
    if (value < kKiB * kKiB * kKiB)
        return fmt::format("{:.1f} MiB", value / (kKiB * kKiB));
    return fmt::format("{:.2f} GiB", value / (kKiB * kKiB * kKiB));
}

CacheReport cache_report(const DataLayout& layout, const Seed& seed)
{
    CacheReport report;
    report.stamp = read_current_stamp(layout);
    std::set<std::string> client;
    if (auto build = read_client_build(layout))
        for (const auto& [path, entry] : build->files)
            client.insert(entry.blob);
    std::set<std::string> current;
    std::set<std::string> older;
    for (const auto& [stamp, manifest] : read_disk_manifests(layout)) {
        // Without a current stamp this is false for every manifest, so all their blobs go to the
        // older set and current_manifest_complete stays false.
        const bool is_current = stamp == report.stamp;
        if (is_current)
            report.current_manifest_complete = manifest.complete;
        for (const auto& [path, entry] : manifest.files)
            (is_current ? current : older).insert(entry.blob);
    }
    const auto seeded = seed_blobs(seed);
    std::set<std::string> recorded;
    for (const auto& file : list_urlcache(layout)) {
        report.urlcache += file.size;
        if (file.record)
            recorded.insert(file.record->blob);
    }
    // The order of the tests decides the kind: a blob that both the client build and the seed name
    // counts as client build. One that matches no set is added nowhere and reaches the report
    // through "other" below.
    for (const auto& blob : list_blobs(layout)) {
        if (client.contains(blob.name))
            report.client_build += blob.size;
        else if (current.contains(blob.name))
            report.current_assets += blob.size;
        else if (seeded.contains(blob.name))
            report.seed += blob.size;
        else if (older.contains(blob.name))
            report.older_assets += blob.size;
        else if (recorded.contains(blob.name))
            report.urlcache += blob.size;
    }
    report.manifests = tree_size(layout.manifests);
    report.web_storage = tree_size(layout.web_storage);
    report.total = tree_size(layout.data);
    const auto named = report.client_build + report.current_assets + report.seed + report.older_assets + report.urlcache
        + report.manifests + report.web_storage;
    // The total and the parts come from separate walks of the disk, so the parts can exceed the
    // total. With 100 in all and 90 named the rest is 10; with 100 and 105 the unsigned difference
    // would wrap, so it is 0.
    report.other = report.total > named ? report.total - named : 0;
    return report;
}

std::string format_report(const CacheReport& report, const fs::path& data_dir)
{
    std::string text = fmt::format("{}: {} in all\n", data_dir.string(), human_size(report.total));
    auto line = [&text](std::string_view kind, std::uint64_t bytes) {
        text += fmt::format("  {:<34} {:>10}\n", kind, human_size(bytes));
    };
    line("client build", report.client_build);
    line(report.stamp ? fmt::format("assets of the current stamp ({})", *report.stamp)
                      : std::string("assets of the current stamp (none)"),
        report.current_assets);
    line("assets of older stamps only", report.older_assets);
    line("installed seed only", report.seed);
    line("url cache", report.urlcache);
    line("manifests", report.manifests);
    line("web storage", report.web_storage);
    line("other (unnamed blobs, log, state)", report.other);
    // Without a stamp the flag is false as well, but there is then no manifest to warn about.
    if (report.stamp && !report.current_manifest_complete)
        text += "The current stamp's manifest is not complete on disk: some of its assets may be counted as older or "
                "other.\n";
    return text;
}

} // namespace kelvane
