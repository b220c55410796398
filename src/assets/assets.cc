#include "assets/assets.h"

#include "lib/shell.h"
#include "logger/logger.h"
#include "manifest/manifest.h"
#include "runtime/files.h"
#include "runtime/runtime.h"
#include "store/store.h"

#include <fmt/format.h>

#include <filesystem>

namespace kelvane {

namespace {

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
    auto key_guard = co_await shell->download_locks.lock(name);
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

Task<AssetResult> from_urlcache(std::shared_ptr<Shell> shell, const std::optional<std::string>& stamp,
    const std::string& asset_path, const std::string& download_path, bool background)
{
    auto name = urlcache_name(stamp, asset_path);
    auto file = shell->urlcache_dir / name;
    auto blocking = shell->runtime.blocking_executor();
    if (auto bytes = co_await run_blocking(blocking, [&file] { return read_whole_file(file); }))
        co_return AssetResult::found(std::move(*bytes));
    auto key_guard = co_await shell->download_locks.lock(name);
    if (auto bytes = co_await run_blocking(blocking, [&file] { return read_whole_file(file); }))
        co_return AssetResult::found(std::move(*bytes));
    auto fetched = co_await download(*shell, download_path, background);
    if (!fetched)
        co_return failure(fetched.error());
    co_await run_blocking(blocking, [&file, &fetched] {
        auto temporary = file;
        temporary += ".tmp";
        if (!write_whole_file(temporary, *fetched)) {
            std::error_code ignored;
            std::filesystem::rename(temporary, file, ignored);
        }
        return true;
    });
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
    auto download_path = stamp ? fmt::format("/assets/v1/s.{}/{}", *stamp, encode_path(path))
                               : fmt::format("/assets/v1/{}", encode_path(path));
    // Without any stamp there is no manifest to ask.
    auto listing = ManifestLookup::unavailable();
    if (stamp)
        listing = co_await lookup(shell, *stamp, path);
    switch (listing.kind) {
    case ManifestLookup::Kind::Listed:
        co_return co_await from_blob(shell, listing.blob, path, download_path, background);
    case ManifestLookup::Kind::Unavailable: {
        auto seed_files = co_await shell->seed_files.get();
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
    co_return co_await shell->stamp.get();
}

Task<void> set_stamp(std::shared_ptr<Shell> shell, std::string stamp)
{
    if (!is_valid_stamp(stamp))
        co_return;
    // The file is written under the write lock, so memory and file never disagree on the order of
    // two changes.
    co_await shell->stamp.update([&](std::optional<std::string>& current) -> Task<void> {
        if (current == stamp)
            co_return;
        current = stamp;
        auto written = co_await run_blocking(
            shell->runtime.blocking_executor(), [&] { return write_whole_file(shell->stamp_path, stamp); });
        (void)written; // the new stamp is in force in memory all the same
    });
}

Task<void> set_seed_files(std::shared_ptr<Shell> shell, std::map<std::string, std::string> files)
{
    co_await shell->seed_files.update([&files](std::map<std::string, std::string>& value) -> Task<void> {
        value = std::move(files);
        co_return;
    });
}

Task<void> prefetch_asset(std::shared_ptr<Shell> shell, std::string stamp, std::string path)
{
    auto listing = co_await lookup(shell, stamp, path);
    if (listing.kind == ManifestLookup::Kind::Listed && shell->store.has(listing.blob))
        co_return;
    auto ignored = co_await resolve_asset(shell, std::move(stamp), std::move(path), true);
    (void)ignored;
}

} // namespace kelvane
