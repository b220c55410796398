#include "seed/seed.h"

#include "assets/assets.h"
#include "logger/logger.h"
#include "runtime/files.h"
#include "shell/shell.h"
#include "store/store.h"
#include "json/json.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace kelvane {

// All or nothing: one member of the wrong type rejects the whole text, so no caller sees a
// half-filled Seed. An absent member leaves its field empty. A null does the same for `stamp` and
// `client`, but `"files": null` or `"prefetch": null` fails the type check and gives nullopt.
std::optional<Seed> parse_seed(std::string_view text)
{
    auto document = json::parse(text);
    if (!document)
        return std::nullopt;
    auto members = json::record_members(*document, document->root(), {"stamp", "client", "files", "prefetch"}, 0);
    if (!members)
        return std::nullopt;
    auto [stamp, client, files, prefetch] = std::tuple((*members)[0], (*members)[1], (*members)[2], (*members)[3]);
    Seed seed;
    if (stamp != nullptr && !stamp->is_null()) {
        seed.stamp = json::read_string(*stamp);
        if (!seed.stamp)
            return std::nullopt;
    }
    if (client != nullptr && !client->is_null()) {
        seed.client = read_files(*document, *client);
        if (!seed.client)
            return std::nullopt;
    }
    if (files != nullptr) {
        if (!files->is_object())
            return std::nullopt;
        for (const auto& [path, blob] : files->items()) {
            auto name = json::read_string(blob);
            if (!name)
                return std::nullopt;
            seed.files[path] = std::move(*name);
        }
    }
    if (prefetch != nullptr) {
        if (!prefetch->is_array())
            return std::nullopt;
        for (const auto& entry : *prefetch) {
            auto path = json::read_string(entry);
            if (!path)
                return std::nullopt;
            seed.prefetch.push_back(std::move(*path));
        }
    }
    return seed;
}

// Never fails: a file that cannot be read gives an empty Seed silently, and one that does not
// parse gives an empty Seed with a warning.
Seed read_seed(const std::filesystem::path& seed_json)
{
    auto bytes = read_whole_file(seed_json);
    if (!bytes)
        return {};
    auto seed = parse_seed(*bytes);
    if (!seed) {
        // A package without a seed has no seed.json; one that is there and unreadable is damaged.
        log_warn(targets::seed, "seed: {} is damaged; starting without the seed", seed_json.string());
        return {};
    }
    return std::move(*seed);
}

Task<void> apply_seed(std::shared_ptr<Shell> shell, std::filesystem::path seed_dir, const Seed& seed)
{
    std::vector<std::string> names;
    for (const auto& [path, blob] : seed.files)
        names.push_back(blob);
    if (seed.client)
        for (const auto& [path, entry] : seed.client->files)
            names.push_back(entry.blob);

    // Each name once, in the order above; the window waits for these imports, so they share
    // their syncs (one per group) instead of paying one each.
    std::vector<std::pair<std::string, std::filesystem::path>> sources;
    std::set<std::string> seen;
    for (const auto& name : names) {
        if (!seen.insert(name).second || shell->store.has(name))
            continue;
        // Only blob names reach the file system: anything else could name a path outside blobs/.
        if (!is_blob_name(name))
            continue;
        sources.emplace_back(name, seed_dir / "blobs" / name);
    }
    auto present = co_await shell->store.import_files(std::move(sources));
    const auto imported = static_cast<std::size_t>(std::ranges::count(present, true));
    if (imported > 0) {
        auto synced = co_await shell->store.sync_written();
        (void)synced; // an import that does not reach the disk is made again at the next start
    }
    if (imported > 0)
        log_info(targets::seed, "seed: imported {} bundled files", imported);

    co_await set_seed_files(shell, seed.files);
    if (seed.client)
        co_await shell->client.adopt_build(*seed.client);
    if (!seed.stamp)
        co_return;
    auto current = co_await current_stamp(shell);
    if (!current)
        co_await set_stamp(shell, *seed.stamp);
}

Task<void> first_launch_downloads(std::shared_ptr<Shell> shell, std::vector<std::string> prefetch)
{
    if (prefetch.empty())
        co_return;
    const auto& timing = shell->timing;
    co_await sleep_for(timing.seed_start_delay);
    auto stamp = co_await current_stamp(shell);
    // With `seed_stamp_rounds` at 3, the stamp is looked up at most four times: once above, then
    // after each of three polls.
    for (int round = 0; !stamp && round < timing.seed_stamp_rounds; ++round) {
        co_await sleep_for(timing.seed_stamp_poll);
        stamp = co_await current_stamp(shell);
    }
    if (!stamp)
        co_return;
    for (auto& path : prefetch) {
        co_await shell->net->wait_idle(timing.seed_quiet);
        co_await prefetch_asset(shell, *stamp, std::move(path));
        // One at a time, as these are, the asset's name is on the disk as soon as its bytes.
        (void)co_await shell->store.sync_written();
    }
    log_info(targets::seed, "seed: first-launch downloads done");
}

} // namespace kelvane
