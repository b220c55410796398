#include "assets/assets.h"

#include "logger/logger.h"
#include "manifest/manifest.h"
#include "runtime/files.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace kelvane {

namespace {

// Downloads in the background hold a body up to this size in memory; a longer one goes to the
// store's tmp/ as it arrives, so that a dozen large assets at once cost no more than this each.
constexpr std::size_t kHeldInMemory = 256 * 1024;

std::string download_path_of(const std::optional<std::string>& stamp, const std::string& path)
{
    return stamp ? fmt::format("/assets/v1/s.{}/{}", *stamp, encode_path(path))
                 : fmt::format("/assets/v1/{}", encode_path(path));
}

// Writes a body that outgrew memory straight into a blob of the store. The writer's origin names
// the download path and the first answer's validator and length, so that a download cut off, in
// this run or an earlier one, asks for the rest of that same answer only.
class BlobSink final : public BodySink {
public:
    BlobSink(BlobWriter blob_writer, std::string path)
        : writer(std::move(blob_writer))
        , download_path(std::move(path))
    {
        // What another address left, or what cannot be continued, is not part of this download.
        if (writer.size() > 0 && !resume_point())
            (void)writer.reset();
    }
    std::error_code write(std::string_view piece) override { return writer.write(piece); }
    std::error_code reset() override { return writer.reset(); }

    std::optional<ResumePoint> resume_point() const override
    {
        // "<download path>\n<whole length>\n<If-Range validator>"
        std::string_view origin = writer.origin();
        auto first = origin.find('\n');
        auto second = first == std::string_view::npos ? first : origin.find('\n', first + 1);
        if (writer.size() == 0 || second == std::string_view::npos || origin.substr(0, first) != download_path)
            return std::nullopt;
        auto digits = origin.substr(first + 1, second - first - 1);
        ResumePoint point{writer.size(), {std::string(origin.substr(second + 1)), 0}};
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), point.validator.total);
        if (error != std::errc{} || end != digits.data() + digits.size() || point.validator.if_range.empty()
            || point.offset > point.validator.total)
            return std::nullopt;
        return point;
    }

    std::error_code begin(const std::optional<BodyValidator>& validator) override
    {
        bool printable
            = validator && std::ranges::all_of(validator->if_range, [](char c) { return c >= 0x20 && c <= 0x7e; });
        writer.set_origin(printable ? fmt::format("{}\n{}\n{}", download_path, validator->total, validator->if_range)
                                    : std::string());
        return {};
    }

    BlobWriter writer;
    const std::string download_path;
};

// Stores blob `name` from the server, in the background, without holding it whole; nothing when
// it is stored already. What does not match the name is dropped; a download cut off leaves its
// partial file for the next attempt to continue.
Task<void> fetch_blob(
    std::shared_ptr<Shell> shell, const std::string& name, const std::string& asset_path, std::string download_path)
{
    auto key_guard = co_await shell->assets.download_locks.lock(name);
    if (shell->store.has(name))
        co_return;
    BlobSink sink(co_await shell->store.resumable_writer(name), download_path);
    auto fetched = co_await shell->net->fetch_to(
        std::move(download_path), sink, kHeldInMemory, shell->timing.background_limit, false);
    if (!fetched) {
        if (auto error = fetched.error().write_error)
            shell->store.note_write_failure(error);
        co_return; // downloaded again when it is asked for
    }
    std::expected<std::string, std::error_code> stored;
    if (fetched->in_sink)
        stored = co_await shell->store.finish(sink.writer, name);
    else
        stored = co_await shell->store.put_grouped(fetched->body, name);
    // A blob that could not be kept is downloaded again when it is asked for.
    bool matches = stored || stored.error() != std::errc::illegal_byte_sequence;
    if (!matches)
        log_warn(targets::assets, "assets: {} does not match the manifest", asset_path);
}

Task<FetchResult<Bytes>> download(Shell& shell, const std::string& path, bool background)
{
    if (background)
        co_return co_await shell.net->get_background(path, shell.timing.background_limit);
    co_return co_await shell.net->get_counted(path);
}

AssetResult failure(const FetchError& error)
{
    return error.kind == FetchError::Kind::Status ? AssetResult::not_found() : AssetResult::download_failed();
}

Task<AssetResult> from_blob(std::shared_ptr<Shell> shell, const std::string& name, const std::string& asset_path,
    const std::string& download_path, bool background)
{
    if (auto bytes = co_await shell->store.get(name))
        co_return AssetResult::found(std::move(*bytes));
    // Held across the download: concurrent requests for this blob wait and then find it stored.
    auto key_guard = co_await shell->assets.download_locks.lock(name);
    if (auto bytes = co_await shell->store.get(name))
        co_return AssetResult::found(std::move(*bytes));
    auto fetched = co_await download(*shell, download_path, background);
    if (!fetched)
        co_return failure(fetched.error());
    if (digest(*fetched) == name) {
        auto stored = co_await shell->store.put(*fetched);
        (void)stored; // served either way; a failed put is downloaded again next time
    } else {
        log_warn(targets::assets, "assets: {} does not match the manifest", asset_path);
    }
    co_return AssetResult::found(std::move(*fetched));
}

// A url-cache file is a one-line record naming the asset's bytes in the blob store, which checks
// them on every first read; a file cut short or damaged is thus never served. Files of earlier
// versions hold the bytes themselves, unchecked: they are used only when the server cannot be
// reached.
constexpr std::string_view kRecordTag = "kelvane-urlcache 1 ";

struct UrlCacheLook {
    enum class Kind {
        Missing,
        Found, // `bytes` are the asset, checked against the record
        Damaged, // a record that cannot be read, or names bytes the store no longer has
        Unchecked, // a file of an earlier version: `bytes` as it holds them
    };
    Kind kind = Kind::Missing;
    Bytes bytes;
    bool record_unreadable = false;
};

} // namespace

// A record cut short still begins like one; the bytes of an asset practically never do. An empty
// file is an earlier version's empty asset: records are written whole, and an empty one would be
// no record at all.
bool looks_like_urlcache_record(std::string_view text)
{
    if (text.empty())
        return false;
    return text.size() < kRecordTag.size() ? kRecordTag.starts_with(text) : text.starts_with(kRecordTag);
}

std::optional<UrlCacheRecord> parse_urlcache_record(std::string_view text)
{
    if (!text.starts_with(kRecordTag) || !text.ends_with('\n'))
        return std::nullopt;
    text.remove_prefix(kRecordTag.size());
    text.remove_suffix(1);
    auto space = text.find(' ');
    if (space == std::string_view::npos || !is_blob_name(text.substr(0, space)))
        return std::nullopt;
    auto digits = text.substr(space + 1);
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    return UrlCacheRecord{std::string(text.substr(0, space)), size};
}

namespace {

Task<UrlCacheLook> look_up_urlcache(Shell& shell, const std::filesystem::path& file)
{
    auto content = co_await run_blocking(shell.runtime.blocking_executor(), [&file] { return read_whole_file(file); });
    if (!content)
        co_return UrlCacheLook{};
    if (!looks_like_urlcache_record(*content))
        co_return UrlCacheLook{UrlCacheLook::Kind::Unchecked, std::move(*content), false};
    auto record = parse_urlcache_record(*content);
    if (!record)
        co_return UrlCacheLook{UrlCacheLook::Kind::Damaged, {}, true};
    auto bytes = co_await shell.store.get(record->blob);
    if (!bytes || bytes->size() != record->size)
        co_return UrlCacheLook{UrlCacheLook::Kind::Damaged, {}, false};
    co_return UrlCacheLook{UrlCacheLook::Kind::Found, std::move(*bytes), false};
}

Task<AssetResult> from_urlcache(std::shared_ptr<Shell> shell, const std::optional<std::string>& stamp,
    const std::string& asset_path, const std::string& download_path, bool background)
{
    auto name = urlcache_name(stamp, asset_path);
    auto file = shell->assets.urlcache_dir / name;
    if (auto look = co_await look_up_urlcache(*shell, file); look.kind == UrlCacheLook::Kind::Found)
        co_return AssetResult::found(std::move(look.bytes));
    auto key_guard = co_await shell->assets.download_locks.lock(name);
    auto look = co_await look_up_urlcache(*shell, file);
    if (look.kind == UrlCacheLook::Kind::Found)
        co_return AssetResult::found(std::move(look.bytes));
    if (look.record_unreadable)
        log_warn(
            targets::assets, "assets: url-cache entry {} for {} is damaged; downloading it again", name, asset_path);
    auto fetched = co_await download(*shell, download_path, background);
    if (!fetched) {
        if (look.kind == UrlCacheLook::Kind::Unchecked && fetched.error().kind == FetchError::Kind::Failed)
            co_return AssetResult::found(std::move(look.bytes));
        co_return failure(fetched.error());
    }
    // The blob is on the disk before the record that names it; a store that cannot keep the bytes
    // (it logs why) leaves the old file, which is not served while the server answers.
    auto stored = co_await shell->store.put(*fetched);
    if (stored) {
        auto record = fmt::format("{}{} {}\n", kRecordTag, *stored, fetched->size());
        auto written = co_await run_blocking(
            shell->runtime.blocking_executor(), [&file, &record] { return write_file_durably(file, record); });
        if (written && shell->assets.urlcache_write_failures.first(written))
            log_warn(targets::assets,
                "assets: cannot write the url cache ({}); assets are downloaded again later. Further failures of "
                "this kind are not logged",
                written.message());
    }
    co_return AssetResult::found(std::move(*fetched));
}

} // namespace

bool is_valid_stamp(std::string_view text)
{
    if (text.empty() || text.size() > 16)
        return false;
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

std::string urlcache_name(const std::optional<std::string>& stamp, std::string_view path)
{
    return digest(fmt::format("{}|{}", stamp.value_or(""), path));
}

Task<AssetResult> resolve_asset(
    std::shared_ptr<Shell> shell, std::optional<std::string> stamp, std::string path, bool background)
{
    if (!stamp)
        stamp = co_await current_stamp(shell);
    auto download_path = download_path_of(stamp, path);
    // Without any stamp there is no manifest to ask.
    auto listing = ManifestLookup::unavailable();
    if (stamp)
        listing = co_await lookup(shell, *stamp, path);
    switch (listing.kind) {
    case ManifestLookup::Kind::Listed:
        co_return co_await from_blob(shell, listing.blob, path, download_path, background);
    case ManifestLookup::Kind::Unavailable: {
        auto seed_files = co_await shell->assets.seed_files.get();
        if (auto found = seed_files.find(path); found != seed_files.end())
            co_return co_await from_blob(shell, found->second, path, download_path, background);
        co_return co_await from_urlcache(shell, stamp, path, download_path, background);
    }
    case ManifestLookup::Kind::Unlisted:
        break;
    }
    co_return co_await from_urlcache(shell, stamp, path, download_path, background);
}

Task<std::optional<std::string>> current_stamp(std::shared_ptr<Shell> shell)
{
    co_return co_await shell->assets.stamp.get();
}

Task<void> set_stamp(std::shared_ptr<Shell> shell, std::string stamp)
{
    if (!is_valid_stamp(stamp))
        co_return;
    // The file is written under the write lock, so memory and file never disagree on the order of
    // two changes.
    co_await shell->assets.stamp.update([&](std::optional<std::string>& current) -> Task<void> {
        // A stamp whose write failed (a full disk) is written again when the server names it next.
        if (current == stamp && !shell->assets.stamp_unsaved)
            co_return;
        current = stamp;
        auto written = co_await run_blocking(
            shell->runtime.blocking_executor(), [&] { return write_file_durably(shell->assets.stamp_path, stamp); });
        shell->assets.stamp_unsaved = static_cast<bool>(written);
        // The new stamp is in force in memory all the same.
        if (written && shell->metadata_write_failures.first(written))
            log_warn(targets::assets, "assets: cannot write {} ({}); the stamp is kept in memory",
                shell->assets.stamp_path.string(), written.message());
    });
}

Task<void> set_seed_files(std::shared_ptr<Shell> shell, std::map<std::string, std::string> files)
{
    co_await shell->assets.seed_files.update([&files](std::map<std::string, std::string>& value) -> Task<void> {
        value = std::move(files);
        co_return;
    });
}

Task<void> prefetch_asset(std::shared_ptr<Shell> shell, std::string stamp, std::string path)
{
    auto listing = co_await lookup(shell, stamp, path);
    if (listing.kind == ManifestLookup::Kind::Listed) {
        if (!shell->store.has(listing.blob))
            co_await fetch_blob(shell, listing.blob, path, download_path_of(stamp, path));
        co_return;
    }
    auto ignored = co_await resolve_asset(shell, std::move(stamp), std::move(path), true);
    (void)ignored;
}

} // namespace kelvane
