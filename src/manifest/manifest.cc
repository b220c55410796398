/*
 * Answers whether a stamp's manifest lists an asset path by going from index to shard to entry,
 * and can also merge all shards of a stamp into one map. Index and shards each go through the same
 * layers: the in-memory map in the Shell, then the file on disk, then the server, whose answer is
 * written to disk and cached. A per-key lock is held across each load, while the map mutexes are
 * taken only briefly around map access. An index is accepted by its stamp, a shard by the digest
 * of its bytes. Failures come back as null or nullopt, and lookup turns them into Unavailable or,
 * for a stamp recorded as bad, Unlisted.
 */
#include "manifest/manifest.h"

#include "logger/logger.h"
#include "manifest/slot.h"
#include "runtime/files.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "store/store.h"
#include "json/json.h"

#include <fmt/format.h>

namespace kelvane {

namespace {

constexpr std::size_t kShardCount = 256;

std::filesystem::path index_file(const Shell& shell, std::string_view stamp)
{
    return shell.manifest.manifests_dir / fmt::format("index-{}.json", stamp);
}

// The path carries no stamp: a shard is named by the digest of its content, so stamps whose
// indexes name the same shard share one file.
std::filesystem::path shard_file(const Shell& shell, std::string_view name)
{
    return shell.manifest.manifests_dir / "shards" / fmt::format("{}.json", name);
}

// A copy that cannot be written is simply fetched again next run.
Task<void> keep_on_disk(Shell& shell, std::filesystem::path file, const Bytes& bytes)
{
    // The lambda borrows `file` and `bytes`; awaiting it here, and the caller awaiting this
    // coroutine, keeps both alive until the write is over.
    auto error = co_await run_blocking(
        shell.runtime.blocking_executor(), [&file, &bytes] { return write_file_durably(file, bytes); });
    if (error && shell.metadata_write_failures.first(error))
        log_warn(targets::manifest, "manifest: cannot write {} ({}); it is downloaded again next time", file.string(),
            error.message());
}

// The exact shard count is what lets lookup index `shards` without a bounds check: shard_slot
// yields 0 to 255, so a list of 255 names would be read past its end for slot 255.
bool usable(const Index& index, std::string_view stamp)
{
    return index.format == 1 && index.shards.size() == kShardCount && index.stamp == stamp;
}

// Checks only that the text parses and carries the right stamp; obtain_index applies usable() to
// the result. A missing file goes straight to the server, an unparsable or mismatched one is
// logged first and then replaced by the download.
Task<std::optional<Index>> load_index(std::shared_ptr<Shell> shell, const std::string& stamp)
{
    auto blocking = shell->runtime.blocking_executor();
    auto file = index_file(*shell, stamp);
    auto on_disk = co_await run_blocking(blocking, [&file] { return read_whole_file(file); });
    if (on_disk) {
        if (auto index = parse_index(*on_disk); index && index->stamp == stamp)
            co_return index;
        log_warn(targets::manifest, "manifest: {} is damaged; loading it again", file.string());
    }
    auto fetched = co_await shell->net->get_document(fmt::format("/assets/v1/s.{}/manifest/index.json", stamp));
    if (!fetched) {
        if (fetched.error().kind == FetchError::Kind::Status)
            log_info(targets::manifest, "no asset manifest for stamp {}", stamp);
        else
            log_warn(targets::manifest, "asset manifest for {}: {}", stamp, fetched.error().to_string());
        co_return std::nullopt;
    }
    auto index = parse_index(*fetched);
    if (!index)
        co_return std::nullopt;
    if (index->stamp != stamp) {
        log_warn(targets::manifest, "asset manifest on the server is not for stamp {}", stamp);
        // Remembered because this is a definite answer rather than an outage: lookup reports
        // Unlisted for such a stamp, where other failures to get an index give Unavailable.
        auto guard = co_await shell->manifest.bad_stamps_mutex.lock();
        shell->manifest.bad_stamps.insert(stamp);
        co_return std::nullopt;
    }
    co_await keep_on_disk(*shell, index_file(*shell, stamp), *fetched);
    co_return index;
}

// Returns null when no usable index can be had. The result is cached either way, but only a null
// entry ages: within `manifest_retry` it is returned at once, after that the next caller loads
// again.
Task<std::shared_ptr<const Index>> obtain_index(std::shared_ptr<Shell> shell, const std::string& stamp)
{
    {
        auto guard = co_await shell->manifest.index_cache_mutex.lock();
        if (auto found = shell->manifest.index_cache.find(stamp); found != shell->manifest.index_cache.end()) {
            if (found->second.index)
                co_return found->second.index;
            if (Clock::now() - found->second.stored < shell->timing.manifest_retry)
                co_return nullptr;
        }
    }
    // Held across the load so that concurrent lookups of one stamp share a single download.
    const auto asked = Clock::now();
    // The prefix keeps index and shard keys apart in the one set of locks. The map mutex was
    // released before this wait, so lookups of other stamps go on during a slow download.
    auto key_guard = co_await shell->manifest.key_locks.lock("index:" + stamp);
    {
        auto guard = co_await shell->manifest.index_cache_mutex.lock();
        if (auto found = shell->manifest.index_cache.find(stamp); found != shell->manifest.index_cache.end()) {
            // A failure stored while this lookup waited is the outcome of the load it waited for:
            // trying again at once would make one attempt per waiting request.
            if (found->second.index || found->second.stored >= asked)
                co_return found->second.index;
        }
    }
    std::shared_ptr<const Index> index;
    if (auto candidate = co_await load_index(shell, stamp); candidate && usable(*candidate, stamp))
        index = std::make_shared<const Index>(std::move(*candidate));
    auto guard = co_await shell->manifest.index_cache_mutex.lock();
    // Stored while the key lock is still held, so the next waiter finds the entry. The time is
    // taken after the load: if A asks at 0 and fails at 5, B, who asked at 1 and waited, sees 5 >=
    // 1 and takes the null.
    shell->manifest.index_cache[stamp] = IndexCacheEntry{index, Clock::now()};
    co_return index;
}

// Lets the lookups already waiting for this load take its failure; later ones try again.
Task<void> note_shard_failure(Shell& shell, const std::string& name)
{
    // Called with the shard's key lock held, so the time is in place before the next waiter gets
    // that lock and looks for it.
    auto guard = co_await shell.manifest.shard_cache_mutex.lock();
    shell.manifest.shard_failures[name] = Clock::now();
}

// GCC 12 takes Asio's coroutine frame, allocated with aligned_alloc and released by the frame's own
// operator delete, for a mismatched pair once this coroutine is no longer inlined into a single
// caller (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::shared_ptr<const Shard>> obtain_shard(
    std::shared_ptr<Shell> shell, const std::string& stamp, const std::string& name)
{
    {
        auto guard = co_await shell->manifest.shard_cache_mutex.lock();
        if (auto found = shell->manifest.shard_cache.find(name); found != shell->manifest.shard_cache.end())
            co_return found->second;
    }
    // Must be read before waiting for the key lock. Taken afterwards, it would be later than a
    // failure noted during the wait, and each waiter would download again in turn.
    const auto asked = Clock::now();
    auto key_guard = co_await shell->manifest.key_locks.lock("shard:" + name);
    {
        auto guard = co_await shell->manifest.shard_cache_mutex.lock();
        if (auto found = shell->manifest.shard_cache.find(name); found != shell->manifest.shard_cache.end())
            co_return found->second;
        // Unlike an index failure, a shard failure holds back no later callers: one noted at 5
        // answers a lookup that asked at 1, while one asking at 6 tries again.
        if (auto failed = shell->manifest.shard_failures.find(name);
            failed != shell->manifest.shard_failures.end() && failed->second >= asked)
            co_return nullptr;
    }
    auto blocking = shell->runtime.blocking_executor();
    auto file = shard_file(*shell, name);
    bool damaged = false;
    // Reading and hashing run on the blocking executor to keep the runtime's tasks free. `damaged`
    // is set only if the file was read and its digest differs, so an absent file causes no
    // warning.
    auto bytes = co_await run_blocking(blocking, [&file, &name, &damaged]() -> std::optional<Bytes> {
        auto content = read_whole_file(file);
        if (content && digest(*content) == name)
            return content;
        damaged = content.has_value();
        return std::nullopt;
    });
    if (damaged)
        log_warn(targets::manifest, "manifest: {} is damaged; loading it again", file.string());
    if (!bytes) {
        auto fetched = co_await shell->net->get_document(fmt::format("/assets/v1/s.{}/manifest/{}.json", stamp, name));
        if (!fetched) {
            log_warn(targets::manifest, "manifest shard {}: {}", name, fetched.error().to_string());
            co_await note_shard_failure(*shell, name);
            co_return nullptr;
        }
        // The download must pass the same digest test as the file before it is written or parsed,
        // since both the file and the cache entry are found by that digest from then on.
        auto matches = co_await run_blocking(blocking, [&fetched, &name] { return digest(*fetched) == name; });
        if (!matches) {
            log_warn(targets::manifest, "manifest shard {}: content does not match its name", name);
            co_await note_shard_failure(*shell, name);
            co_return nullptr;
        }
        co_await keep_on_disk(*shell, shard_file(*shell, name), *fetched);
        // Moved only after the write has been awaited, because keep_on_disk reads the same buffer
        // by reference.
        bytes = std::move(*fetched);
    }
    std::optional<Shard> parsed;
    // An exception while parsing counts as an unobtainable shard, so callers get null instead of
    // the exception.
    try {
        parsed = co_await run_blocking(blocking, [&bytes] { return parse_shard(*bytes); });
    } catch (const std::exception&) {
        parsed.reset();
    }
    if (!parsed)
        co_return nullptr;
    auto shard = std::make_shared<const Shard>(std::move(*parsed));
    auto guard = co_await shell->manifest.shard_cache_mutex.lock();
    // Emptied at once instead of evicting single entries: shards are cheap to parse again.
    if (shell->manifest.shard_cache.size() >= kShardCacheLimit)
        shell->manifest.shard_cache.clear();
    // Callers hold shards by shared_ptr, so emptying the map does not invalidate one still in use.
    // With the limit at 512, the map has room for two complete manifests of 256 distinct shards.
    shell->manifest.shard_cache[name] = shard;
    co_return shard;
}
#pragma GCC diagnostic pop

} // namespace

// Checks the form only: the number of shards, the supported format and the shape of the shard
// names are left to usable() and to the callers' is_blob_name test.
std::optional<Index> parse_index(std::string_view text)
{
    auto document = json::parse(text);
    if (!document)
        return std::nullopt;
    auto members = json::record_members(*document, document->root(), {"format", "stamp", "shards"}, 3);
    if (!members)
        return std::nullopt;
    auto [format_value, stamp_value, shards_value] = std::tuple((*members)[0], (*members)[1], (*members)[2]);
    if (format_value == nullptr || shards_value == nullptr || !shards_value->is_array())
        return std::nullopt;
    auto format = json::read_size(*format_value);
    // Without this bound the cast below would wrap: 4294967297 would become 1 and pass usable() as
    // the supported format.
    if (!format || *format > 0xffffffffu)
        return std::nullopt;
    Index index;
    index.format = static_cast<std::uint32_t>(*format);
    // A null stamp does not fail the parse, unlike a null format or shard list; load_index
    // compares the stamp afterwards.
    if (stamp_value != nullptr) {
        auto stamp = json::read_string(*stamp_value);
        if (!stamp)
            return std::nullopt;
        index.stamp = std::move(*stamp);
    }
    for (const auto& entry : *shards_value) {
        auto name = json::read_string(entry);
        if (!name)
            return std::nullopt;
        index.shards.push_back(std::move(*name));
    }
    return index;
}

std::optional<Shard> parse_shard(std::string_view text)
{
    auto document = json::parse(text);
    if (!document)
        return std::nullopt;
    auto members = json::record_members(*document, document->root(), {"files"}, 1);
    if (!members || (*members)[0] == nullptr)
        return std::nullopt;
    auto files = read_file_map(*(*members)[0]);
    if (!files)
        return std::nullopt;
    return Shard{std::move(*files)};
}

// Takes its strings by value: they live in this coroutine's frame, and the helpers it awaits
// borrow them by reference.
Task<ManifestLookup> lookup(std::shared_ptr<Shell> shell, std::string stamp, std::string path)
{
    auto index = co_await obtain_index(shell, stamp);
    if (!index) {
        auto guard = co_await shell->manifest.bad_stamps_mutex.lock();
        co_return shell->manifest.bad_stamps.contains(stamp) ? ManifestLookup::unlisted()
                                                             : ManifestLookup::unavailable();
    }
    // The slot is the low byte of the path's hash: a hash of 0x1234562A gives 0x2A, so
    // `shards[42]`. An empty name there means that no path of this slot is listed, which is an
    // answer and needs no download.
    const auto& name = index->shards[shard_slot(path)];
    if (name.empty())
        co_return ManifestLookup::unlisted();
    // Tested before the name goes into a file name and a request path. A malformed name says
    // nothing about the path, hence Unavailable and not Unlisted.
    if (!is_blob_name(name))
        co_return ManifestLookup::unavailable();
    auto shard = co_await obtain_shard(shell, stamp, name);
    if (!shard)
        co_return ManifestLookup::unavailable();
    if (auto found = shard->files.find(path); found != shard->files.end())
        co_return ManifestLookup::listed(found->second.blob);
    co_return ManifestLookup::unlisted();
}

// All or nothing: a partial map would make the paths of a failed shard look unlisted. Shards are
// loaded one after the other, and those obtained before a failure stay cached for the next
// attempt.
Task<std::optional<CompleteManifest>> complete_manifest(std::shared_ptr<Shell> shell, std::string stamp)
{
    auto index = co_await obtain_index(shell, stamp);
    if (!index)
        co_return std::nullopt;
    // Copies the index and, below, the entries, because the cached objects are shared and const;
    // the caller owns the result outright.
    CompleteManifest manifest{*index, {}};
    for (const auto& name : index->shards) {
        if (name.empty())
            continue;
        if (!is_blob_name(name))
            co_return std::nullopt;
        auto shard = co_await obtain_shard(shell, stamp, name);
        if (!shard)
            co_return std::nullopt;
        for (const auto& [path, entry] : shard->files)
            manifest.files[path] = entry;
    }
    co_return manifest;
}

} // namespace kelvane
