/*
 * Turns a game's client and assets directories into a published tree and, on request, a seed
 * directory. publish() checks the options, scans and hashes both inputs, checks their names and
 * builds the listings and manifest in memory before it locks the output root. From then on files
 * go through a single Output, whose Placer remembers what it placed, so content written for the
 * stamped assets can be linked for the unstamped paths and the seed. Helpers return an error text
 * in std::expected, and publish() stops at the first one. It ends with a sync, then version.json,
 * then files.json.
 */
#include "publish/publish.h"

#include "manifest/slot.h"
#include "publish/glob.h"
#include "publish/hasher.h"
#include "publish/tree.h"
#include "runtime/files.h"
#include "store/store.h"
#include "json/json.h"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <ranges>
#include <set>
#include <system_error>

namespace kelvane::publish {

namespace fs = std::filesystem;

namespace {

// Number of names in the manifest's index. Results of shard_slot() index an array of this size
// unchecked, so they have to stay below it.
constexpr std::size_t kSlots = 256;
// Has to stay within 16, the longest stamp that is_stamp() accepts, because a derived stamp is
// read back through that check on the next publish.
constexpr std::size_t kDerivedNameLength = 8;

// One input file: `path` is its name in the listings and below the output directories, `source` is
// where its bytes are read, and `blob` and `size` describe the content at the time of hashing.
struct Entry {
    std::string path;
    fs::path source;
    std::string blob;
    std::uint64_t size = 0;
};

// The hashes are a snapshot. If a source changes before its bytes are copied, Placer::write()
// finds that they no longer match and refuses the file.
std::expected<std::vector<Entry>, std::string> hash_files(std::vector<TreeFile> files)
{
    std::vector<Entry> entries;
    entries.reserve(files.size());
    for (TreeFile& file : files) {
        auto found = file_digest(file.source, Links::Follow);
        if (!found)
            return std::unexpected(fmt::format("{}: cannot read", file.source.string()));
        entries.push_back({std::move(file.path), std::move(file.source), std::move(found->blob), found->size});
    }
    return entries;
}

Content content_of(const Entry& entry)
{
    return {entry.blob, entry.size, entry.source};
}

Content content_of(std::string_view document)
{
    // The result borrows `document`, so the text has to outlive the call that the Content is
    // passed to.
    return {digest(document), document.size(), document};
}

// Counts what the placer did, for the summary.
struct Counts {
    std::size_t kept = 0;
    std::size_t linked = 0;
    std::size_t written = 0;
};

class Output {
public:
    // The wrapped observer counts first and then passes the file on. It holds a reference to
    // `counts`, which therefore has to outlive this Output. Calls made straight on placer() are
    // counted too, since the Placer itself reports them.
    Output(Placer::Observer observer, Counts& counts)
        : placer_([observer = std::move(observer), &counts](const fs::path& file, Placed how) {
            ++(how == Placed::Kept ? counts.kept : how == Placed::Linked ? counts.linked : counts.written);
            if (observer)
                observer(file, how);
        })
    {
    }

    Placer& placer() { return placer_; }

    // Drops the Placed value, which the observer has already counted, so callers handle only
    // success or an error text.
    std::expected<void, std::string> place(const fs::path& target, const Content& content)
    {
        auto placed = placer_.place(target, content);
        if (!placed)
            return std::unexpected(placed.error());
        return {};
    }

private:
    Placer placer_;
};

// A 120-byte file at "ui/a.png" becomes the member "ui/a.png" with the array of its blob name and
// 120.
json::Value listing(const std::vector<Entry>& entries)
{
    json::Value files = json::Value::object();
    for (const Entry& entry : entries)
        files[entry.path] = json::Value::array({entry.blob, entry.size});
    return files;
}

// Takes the start of the digest of the written listing, so the same listing text gives the same
// name again, and a changed path, blob or size gives a different one unless the shortened digests
// collide.
std::string derived_name(const json::Value& listing)
{
    return digest(json::write(listing)).substr(0, kDerivedNameLength);
}

bool matches_any(const std::vector<std::string>& globs, std::string_view path)
{
    return std::ranges::any_of(globs, [&](const std::string& glob) { return glob_match(glob, path); });
}

// Paths are compared in full, so "files.json" is refused but "docs/files.json" passes. A client
// file under a reserved name would be replaced by the documents that publish() writes last.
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
        // Without a slash find() gives npos, and `first` is then the whole path.
        std::string_view first = std::string_view(entry.path).substr(0, entry.path.find('/'));
        // In the stamped tree the index and the shards live under manifest/, where an asset could
        // otherwise take the name of one of them.
        if (entry.path.starts_with("manifest/"))
            return std::unexpected(fmt::format("assets/{}: manifest/ is reserved for the asset manifest", entry.path));
        // The size test asks for something after the first segment. "s.k3/a.png" is refused,
        // because its unstamped copy would land in the tree of stamp k3; "s.K3/a.png" passes,
        // because a capital letter cannot be part of a stamp.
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

// Sorts the assets into slots and writes one document for each slot in use. Three assets in slots
// 5, 5 and 200 give two shards and an index of 256 names, 254 of them empty.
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
            // The position in this array is the slot number, so an unused slot still needs an
            // entry; leaving it out would shift the names after it.
            names.push_back("");
            continue;
        }
        json::Value shard = json::Value::object();
        shard["files"] = std::move(files);
        // The shard text leaves the stamp out. With the stamp in it, the name would differ from
        // one stamp to the next and no shard could be linked from the stamp before.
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

// Held for the whole publish, so that two publishes into one root never interleave their writes.
class OutputLock {
public:
    static std::expected<OutputLock, std::string> take(const fs::path& out)
    {
        std::error_code error;
        fs::create_directories(out, error);
        if (error)
            return std::unexpected(fmt::format("{}: {}", out.string(), error.message()));
        // The directory itself is locked, so no lock file appears in the published tree. Sharing
        // the descriptor lets the OutputLock travel into the std::expected result without giving
        // up the lock.
        auto fd = std::make_shared<FileDescriptor>(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd->valid())
            return std::unexpected(fmt::format("{}: {}", out.string(), std::strerror(errno)));
        // LOCK_NB makes a second publish fail at once instead of waiting for the first to end.
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return std::unexpected(fmt::format("{}: another kelvane-publish is writing there", out.string()));
            return std::unexpected(fmt::format("{}: cannot lock ({})", out.string(), std::strerror(errno)));
        }
        return OutputLock(std::move(fd));
    }

private:
    explicit OutputLock(std::shared_ptr<FileDescriptor> fd)
        : fd_(std::move(fd))
    {
    }
    std::shared_ptr<FileDescriptor> fd_; // the lock goes with the descriptor
};

// An unreadable file and a malformed one look the same to the caller. That suits its uses here,
// which only look for files to link from.
std::optional<json::Value> read_json(const fs::path& file)
{
    auto bytes = read_whole_file(file);
    if (!bytes)
        return std::nullopt;
    auto document = json::parse(*bytes);
    if (!document)
        return std::nullopt;
    return std::move(*document).take_root();
}

// The stamp that the root's "/version.json" names now, if any.
std::optional<std::string> published_stamp(const fs::path& out)
{
    auto version = read_json(out / "version.json");
    if (!version || !version->is_object() || !version->contains("assets") || !(*version)["assets"].is_string())
        return std::nullopt;
    std::string stamp = (*version)["assets"];
    // The stamp becomes part of a path in offer_published_stamp(), so text that does not have the
    // form of a stamp counts as none.
    return is_stamp(stamp) ? std::optional(stamp) : std::nullopt;
}

// A relative path that stays inside the directory it is joined to.
bool is_plain_path(std::string_view path)
{
    // An empty text has no segments that could fail in the loop, so it is refused here.
    if (path.empty() || !is_clean_name(path))
        return false;
    // A leading, doubled or trailing slash shows up as an empty segment, so "/a", "a//b" and "a/"
    // are refused along with "../a" and "a/./b".
    for (const auto& segment : std::views::split(path, '/')) {
        std::string_view name(segment.begin(), segment.end());
        if (name.empty() || name == "." || name == "..")
            return false;
    }
    return true;
}

// The files of the stamp that players are on now, as link sources: a new stamp mostly repeats
// their content, and a shard that did not change keeps its name.
void offer_published_stamp(Placer& placer, const fs::path& out, const std::string& new_stamp)
{
    auto stamp = published_stamp(out);
    // When the same stamp is published again, its files are the targets themselves, and place()
    // checks them there.
    if (!stamp || *stamp == new_stamp)
        return;
    fs::path stamped = out / "assets" / "v1" / ("s." + *stamp);
    auto index = read_json(stamped / "manifest" / "index.json");
    if (!index || !index->is_object() || !(*index)["shards"].is_array())
        return;
    for (const json::Value& name : (*index)["shards"]) {
        // Entries that do not fit are skipped, not reported. An offer only saves copying, and the
        // Placer hashes a file before linking from it, so a missing or wrong entry costs a write
        // at most.
        if (!name.is_string() || !is_blob_name(name.get<std::string>()))
            continue;
        fs::path shard_file = stamped / "manifest" / (name.get<std::string>() + ".json");
        placer.offer(shard_file, name);
        auto shard = read_json(shard_file);
        if (!shard || !shard->is_object() || !(*shard)["files"].is_object())
            continue;
        for (const auto& [path, entry] : (*shard)["files"].items()) {
            if (entry.is_array() && !entry.empty() && entry[0].is_string() && is_plain_path(path))
                placer.offer(stamped / path, entry[0]);
        }
    }
}

// A stamp's URLs are served as immutable: once its index is out, the stamp may be published
// again only with the same assets.
std::expected<void, std::string> check_stamp_unused(
    const fs::path& out, const std::string& stamp, const std::string& index)
{
    fs::path file = out / "assets" / "v1" / ("s." + stamp) / "manifest" / "index.json";
    auto present = read_whole_file(file);
    // The index names its shards by digest, so comparing its text also compares the paths, blobs
    // and sizes behind it. An identical index lets an interrupted publish be run again under the
    // same stamp.
    if (present && *present != index)
        return std::unexpected(fmt::format(
            "stamp {} is already published in {} with other assets; publish under a new stamp", stamp, out.string()));
    return {};
}

// The new stamp's files, its shards and last its index; then the unstamped URLs.
std::expected<void, std::string> write_assets(Output& output, const fs::path& out, const std::string& stamp,
    const std::vector<Entry>& assets, const Manifest& manifest)
{
    fs::path unstamped = out / "assets" / "v1";
    fs::path stamped = unstamped / ("s." + stamp);
    for (const Entry& entry : assets)
        if (auto placed = output.place(stamped / entry.path, content_of(entry)); !placed)
            return placed;
    for (const auto& [name, text] : manifest.shards)
        if (auto placed = output.place(stamped / "manifest" / (name + ".json"), content_of(text)); !placed)
            return placed;
    if (auto placed = output.place(stamped / "manifest" / "index.json", content_of(manifest.index)); !placed)
        return placed;
    // By now the Placer knows a file for each of these blobs from the stamped tree, so these paths
    // are normally linked rather than copied.
    for (const Entry& entry : assets)
        if (auto placed = output.place(unstamped / entry.path, content_of(entry)); !placed)
            return placed;
    return {};
}

std::expected<void, std::string> write_client(Output& output, const fs::path& out, const std::vector<Entry>& client)
{
    // check_client_names() has kept files.json, version.json and assets/v1/ out of this list, so
    // nothing here lands on them.
    for (const Entry& entry : client)
        if (auto placed = output.place(out / entry.path, content_of(entry)); !placed)
            return placed;
    return {};
}

// Blobs of an earlier seed that this one does not name are removed; other files are left alone.
std::expected<void, std::string> write_seed(
    Output& output, const fs::path& seed, const std::string& seed_json, const std::vector<const Entry*>& blobs)
{
    fs::path blob_dir = seed / "blobs";
    std::set<std::string> wanted;
    for (const Entry* entry : blobs)
        wanted.insert(entry->blob);

    std::error_code error;
    bool earlier_seed = fs::is_directory(blob_dir, error);
    // On a first seed the directory does not exist, and the query may report that as an error.
    // Clearing it keeps the check after the sweep from failing such a run.
    error.clear();
    if (earlier_seed) {
        // Collected first and removed afterwards, because whether an iterator still shows entries
        // removed during the walk is unspecified.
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
        // Files with equal content share one blob file. Without this skip the second one would be
        // placed again and counted as kept.
        if (!written_blobs.insert(entry->blob).second)
            continue;
        if (auto placed = output.place(blob_dir / entry->blob, content_of(*entry)); !placed)
            return placed;
    }
    // Comes after the blobs it names, so a run that stops earlier does not leave a new seed.json
    // naming blobs that were not placed.
    return output.place(seed / "seed.json", content_of(seed_json));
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
    // weakly_canonical() accepts an output that does not exist yet. Both sides are resolved so
    // that a symbolic link does not hide an overlap; an output inside an input would be scanned as
    // input by the next publish.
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

// The small alphabet lets a stamp stand in a directory name without bringing in a slash or a dot.
// "k3f9" passes; an empty text, "K3" and a text of 17 characters do not.
bool is_stamp(std::string_view text)
{
    return !text.empty() && text.size() <= 16
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

bool is_build_name(std::string_view text)
{
    // Bytes above 0x7E fail whether char is signed or not: as negative values they fail the first
    // comparison, as large ones the second.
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
    // The name checks run before the lock is taken, which is the step that may create the output
    // directory, so a refused name leaves the output as it was.
    if (auto checked = check_client_names(*client); !checked)
        return std::unexpected(checked.error());
    if (auto checked = check_asset_names(*assets); !checked)
        return std::unexpected(checked.error());

    json::Value client_files = listing(*client);
    json::Value asset_files = listing(*assets);
    Summary summary;
    // A given name wins over a derived one. The build derives from the client listing and the
    // stamp from the asset listing, so a change to the client alone leaves a derived stamp as it
    // was.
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

    auto lock = OutputLock::take(options.out);
    if (!lock)
        return std::unexpected(lock.error());
    // Done under the lock, so that no other publish can bring out the same stamp between this
    // check and the writes below.
    if (auto unused = check_stamp_unused(options.out, summary.stamp, manifest.index); !unused)
        return std::unexpected(unused.error());

    Counts counts;
    Output output(options.on_placed, counts);
    // Has to come before the first place(), because source_for() sees only the offers made by
    // then.
    offer_published_stamp(output.placer(), options.out, summary.stamp);
    if (auto written = write_assets(output, options.out, summary.stamp, *assets, manifest); !written)
        return std::unexpected(written.error());
    if (auto written = write_client(output, options.out, *client); !written)
        return std::unexpected(written.error());

    if (options.seed) {
        // Points into *assets and *client, which must not change while `blobs` is in use.
        std::vector<const Entry*> blobs;
        json::Value seed_files = json::Value::object();
        json::Value prefetch = json::Value::array();
        for (const Entry& entry : *assets) {
            // With no --seed-assets patterns every asset is seeded.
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
        // Copied, not moved, because files_doc is written out once more as files.json.
        seed_doc["client"] = files_doc;
        seed_doc["files"] = std::move(seed_files);
        seed_doc["prefetch"] = std::move(prefetch);
        if (auto written = write_seed(output, *options.seed, json::write(seed_doc), blobs); !written)
            return std::unexpected(written.error());
    }

    // Players switch to the new stamp and build only through these two documents, so everything
    // they name reaches the disk first; the stamp goes before the build, so that the build
    // that players switch to never runs against a stamp that is not out yet.
    if (auto synced = output.placer().sync_written(); !synced)
        return std::unexpected(synced.error());
    if (auto placed = output.placer().place_durably(options.out / "version.json", json::write(version_doc)); !placed)
        return std::unexpected(placed.error());
    if (auto placed = output.placer().place_durably(options.out / "files.json", json::write(files_doc)); !placed)
        return std::unexpected(placed.error());
    // Read only now, because the two place_durably() calls above are counted as well.
    summary.kept = counts.kept;
    summary.linked = counts.linked;
    summary.written = counts.written;
    return summary;
}

} // namespace kelvane::publish
