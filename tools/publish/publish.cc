#include "publish/publish.h"

#include "manifest/slot.h"
#include "publish/glob.h"
#include "publish/tree.h"
#include "store/store.h"
#include "json/json.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

namespace kelvane::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSlots = 256;
constexpr std::size_t kDerivedNameLength = 8;

struct Entry {
    std::string path;
    fs::path source;
    std::string blob;
    std::uint64_t size = 0;
};

std::expected<std::string, std::string> read_whole(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open())
        return std::unexpected(fmt::format("{}: cannot open", file.string()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected(fmt::format("{}: cannot read", file.string()));
    return bytes;
}

// Through a temporary file and a rename, so that a server reading `file` meanwhile sees the old or
// the new content, never a part.
std::expected<void, std::string> write_whole(const fs::path& file, std::string_view bytes)
{
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return std::unexpected(fmt::format("{}: {}", file.parent_path().string(), error.message()));
    fs::path temporary = file;
    temporary += ".publish-tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            return std::unexpected(fmt::format("{}: cannot write", temporary.string()));
    }
    fs::rename(temporary, file, error);
    if (error) {
        fs::remove(temporary, error);
        return std::unexpected(fmt::format("{}: cannot write", file.string()));
    }
    return {};
}

std::expected<std::vector<Entry>, std::string> hash_files(std::vector<TreeFile> files)
{
    std::vector<Entry> entries;
    entries.reserve(files.size());
    for (TreeFile& file : files) {
        auto bytes = read_whole(file.source);
        if (!bytes)
            return std::unexpected(bytes.error());
        entries.push_back({std::move(file.path), std::move(file.source), digest(*bytes), bytes->size()});
    }
    return entries;
}

// The bytes of `entry` again, refused if the file changed since it was listed.
std::expected<std::string, std::string> reread(const Entry& entry)
{
    auto bytes = read_whole(entry.source);
    if (bytes && digest(*bytes) != entry.blob)
        return std::unexpected(fmt::format("{}: changed while publishing", entry.source.string()));
    return bytes;
}

json::Value listing(const std::vector<Entry>& entries)
{
    json::Value files = json::Value::object();
    for (const Entry& entry : entries)
        files[entry.path] = json::Value::array({entry.blob, entry.size});
    return files;
}

std::string derived_name(const json::Value& listing)
{
    return digest(json::write(listing)).substr(0, kDerivedNameLength);
}

bool matches_any(const std::vector<std::string>& globs, std::string_view path)
{
    return std::ranges::any_of(globs, [&](const std::string& glob) { return glob_match(glob, path); });
}

std::expected<void, std::string> check_client_names(const std::vector<Entry>& client)
{
    if (!std::ranges::any_of(client, [](const Entry& entry) { return entry.path == "index.html"; }))
        return std::unexpected("client/index.html is missing");
    for (const Entry& entry : client) {
        if (entry.path == "files.json" || entry.path == "version.json")
            return std::unexpected(
                fmt::format("client/{}: the name is reserved for the published listing", entry.path));
        if (entry.path.starts_with("assets/v1/"))
            return std::unexpected(fmt::format("client/{}: assets/v1/ is reserved for the game's assets", entry.path));
    }
    return {};
}

std::expected<void, std::string> check_asset_names(const std::vector<Entry>& assets)
{
    for (const Entry& entry : assets) {
        std::string_view first = std::string_view(entry.path).substr(0, entry.path.find('/'));
        if (entry.path.starts_with("manifest/"))
            return std::unexpected(fmt::format("assets/{}: manifest/ is reserved for the asset manifest", entry.path));
        if (first.starts_with("s.") && is_stamp(first.substr(2)) && first.size() < entry.path.size())
            return std::unexpected(
                fmt::format("assets/{}: a first directory named s.<stamp> would hide a stamp's URLs", entry.path));
    }
    return {};
}

struct Manifest {
    std::string index;
    std::map<std::string, std::string> shards; // name -> document
};

Manifest build_manifest(const std::string& stamp, const std::vector<Entry>& assets)
{
    std::array<json::Value, kSlots> slot_files;
    for (const Entry& entry : assets) {
        json::Value& files = slot_files[shard_slot(entry.path)];
        if (files.is_null())
            files = json::Value::object();
        files[entry.path] = json::Value::array({entry.blob, entry.size});
    }
    Manifest manifest;
    json::Value names = json::Value::array();
    for (json::Value& files : slot_files) {
        if (files.is_null()) {
            names.push_back("");
            continue;
        }
        json::Value shard = json::Value::object();
        shard["files"] = std::move(files);
        std::string text = json::write(shard);
        std::string name = digest(text);
        names.push_back(name);
        manifest.shards.emplace(std::move(name), std::move(text));
    }
    json::Value index = json::Value::object();
    index["format"] = 1;
    index["stamp"] = stamp;
    index["shards"] = std::move(names);
    manifest.index = json::write(index);
    return manifest;
}

std::expected<void, std::string> write_assets(
    const fs::path& out, const std::string& stamp, const std::vector<Entry>& assets, const Manifest& manifest)
{
    fs::path unstamped = out / "assets" / "v1";
    fs::path stamped = unstamped / ("s." + stamp);
    for (const Entry& entry : assets) {
        auto bytes = reread(entry);
        if (!bytes)
            return std::unexpected(bytes.error());
        for (const fs::path& base : {stamped, unstamped})
            if (auto written = write_whole(base / entry.path, *bytes); !written)
                return written;
    }
    for (const auto& [name, text] : manifest.shards)
        if (auto written = write_whole(stamped / "manifest" / (name + ".json"), text); !written)
            return written;
    return write_whole(stamped / "manifest" / "index.json", manifest.index);
}

std::expected<void, std::string> write_client(const fs::path& out, const std::vector<Entry>& client)
{
    for (const Entry& entry : client) {
        auto bytes = reread(entry);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (auto written = write_whole(out / entry.path, *bytes); !written)
            return written;
    }
    return {};
}

// Blobs of an earlier seed that this one does not name are removed; other files are left alone.
std::expected<void, std::string> write_seed(
    const fs::path& seed, const std::string& seed_json, const std::vector<const Entry*>& blobs)
{
    fs::path blob_dir = seed / "blobs";
    std::set<std::string> wanted;
    for (const Entry* entry : blobs)
        wanted.insert(entry->blob);

    std::error_code error;
    bool earlier_seed = fs::is_directory(blob_dir, error);
    error.clear();
    if (earlier_seed) {
        std::vector<fs::path> stale;
        for (fs::directory_iterator it(blob_dir, error); !error && it != fs::directory_iterator();
             it.increment(error)) {
            std::string name = it->path().filename().string();
            if (is_blob_name(name) && !wanted.contains(name))
                stale.push_back(it->path());
        }
        for (const fs::path& file : stale)
            fs::remove(file, error);
    }
    if (error)
        return std::unexpected(fmt::format("{}: {}", blob_dir.string(), error.message()));

    std::set<std::string> written_blobs;
    for (const Entry* entry : blobs) {
        if (!written_blobs.insert(entry->blob).second)
            continue;
        auto bytes = reread(*entry);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (auto written = write_whole(blob_dir / entry->blob, *bytes); !written)
            return written;
    }
    return write_whole(seed / "seed.json", seed_json);
}

std::expected<void, std::string> check_options(const Options& options)
{
    if (options.stamp && !is_stamp(*options.stamp))
        return std::unexpected(
            fmt::format("invalid stamp \"{}\": 1 to 16 characters, each 0-9 or a-z", *options.stamp));
    if (options.build && !is_build_name(*options.build))
        return std::unexpected(
            fmt::format("invalid build name \"{}\": 1 to 64 visible ASCII characters, no space", *options.build));
    if (!options.seed && (!options.seed_assets.empty() || !options.prefetch.empty()))
        return std::unexpected("--seed-assets and --prefetch need --seed");
    std::error_code error;
    for (const char* part : {"client", "assets"})
        if (!fs::is_directory(options.game / part, error))
            return std::unexpected(fmt::format("{}: missing or not a directory", (options.game / part).string()));
    if (options.out.empty())
        return std::unexpected("no output directory given");
    if (fs::exists(options.out, error) && !fs::is_directory(options.out, error))
        return std::unexpected(fmt::format("{}: exists and is not a directory", options.out.string()));
    fs::path out = fs::weakly_canonical(fs::absolute(options.out, error), error);
    for (const char* part : {"client", "assets"}) {
        fs::path input = fs::canonical(options.game / part, error);
        if (!error && is_within(out, input))
            return std::unexpected(fmt::format(
                "{}: the output lies inside the input {}", options.out.string(), (options.game / part).string()));
    }
    return {};
}

} // namespace

bool is_stamp(std::string_view text)
{
    return !text.empty() && text.size() <= 16
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

bool is_build_name(std::string_view text)
{
    return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) { return c > ' ' && c <= '~'; });
}

std::expected<Summary, std::string> publish(const Options& options)
{
    if (auto checked = check_options(options); !checked)
        return std::unexpected(checked.error());

    auto client_tree = scan_tree(options.game / "client", options.game);
    if (!client_tree)
        return std::unexpected(client_tree.error());
    auto asset_tree = scan_tree(options.game / "assets", options.game);
    if (!asset_tree)
        return std::unexpected(asset_tree.error());
    auto client = hash_files(std::move(*client_tree));
    if (!client)
        return std::unexpected(client.error());
    auto assets = hash_files(std::move(*asset_tree));
    if (!assets)
        return std::unexpected(assets.error());
    if (auto checked = check_client_names(*client); !checked)
        return std::unexpected(checked.error());
    if (auto checked = check_asset_names(*assets); !checked)
        return std::unexpected(checked.error());

    json::Value client_files = listing(*client);
    json::Value asset_files = listing(*assets);
    Summary summary;
    summary.build = options.build.value_or(derived_name(client_files));
    summary.stamp = options.stamp.value_or(derived_name(asset_files));
    summary.client_files = client->size();
    summary.assets = assets->size();
    for (const Entry& entry : *assets)
        summary.asset_bytes += entry.size;

    json::Value files_doc = json::Value::object();
    files_doc["build"] = summary.build;
    files_doc["files"] = client_files;
    json::Value version_doc = json::Value::object();
    version_doc["assets"] = summary.stamp;
    version_doc["build"] = summary.build;

    Manifest manifest = build_manifest(summary.stamp, *assets);
    summary.shards = manifest.shards.size();

    if (auto written = write_assets(options.out, summary.stamp, *assets, manifest); !written)
        return std::unexpected(written.error());
    if (auto written = write_client(options.out, *client); !written)
        return std::unexpected(written.error());

    if (options.seed) {
        std::vector<const Entry*> blobs;
        json::Value seed_files = json::Value::object();
        json::Value prefetch = json::Value::array();
        for (const Entry& entry : *assets) {
            bool seeded = options.seed_assets.empty() || matches_any(options.seed_assets, entry.path);
            if (seeded) {
                seed_files[entry.path] = entry.blob;
                blobs.push_back(&entry);
                ++summary.seed_assets;
            }
            if (options.prefetch.empty() ? !seeded : matches_any(options.prefetch, entry.path)) {
                prefetch.push_back(entry.path);
                ++summary.prefetch;
            }
        }
        for (const Entry& entry : *client)
            blobs.push_back(&entry);
        json::Value seed_doc = json::Value::object();
        seed_doc["stamp"] = summary.stamp;
        seed_doc["client"] = files_doc;
        seed_doc["files"] = std::move(seed_files);
        seed_doc["prefetch"] = std::move(prefetch);
        if (auto written = write_seed(*options.seed, json::write(seed_doc), blobs); !written)
            return std::unexpected(written.error());
    }

    if (auto written = write_whole(options.out / "files.json", json::write(files_doc)); !written)
        return std::unexpected(written.error());
    if (auto written = write_whole(options.out / "version.json", json::write(version_doc)); !written)
        return std::unexpected(written.error());
    return summary;
}

} // namespace kelvane::publish
