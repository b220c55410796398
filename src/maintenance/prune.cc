/*
 * Decides which files of a data directory can go, then removes them in a separate step. Planning
 * collects the names of the blobs still needed and compares the disk with that set; records,
 * manifest files and temporary files are chosen from what this leaves. Nothing is deleted while
 * planning, and it stops with an error before listing files when the current stamp or its manifest
 * cannot be had. The plan carries paths and totals, so the question can be put to the player
 * before removal.
 */
#include "maintenance/prune.h"

#include "assets/assets.h"
#include "runtime/files.h"
#include "shell/shell.h"
#include "store/store.h"

#include <fmt/format.h>

#include <set>

namespace kelvane {

namespace {

namespace fs = std::filesystem;

// Plans the file even when its size cannot be read, counting it as 0 bytes: file_size then returns
// the largest value of its type, which would wrap the total.
void add(PrunePlan& plan, const fs::directory_entry& entry)
{
    std::error_code error;
    auto size = entry.file_size(error);
    plan.files.push_back(entry.path());
    plan.bytes += error ? 0 : size;
}

} // namespace

std::expected<PrunePlan, std::string> plan_prune(
    std::shared_ptr<Shell> shell, const DataLayout& layout, const Seed& seed)
{
    auto& runtime = shell->runtime;
    auto stamp = runtime.block_on(current_stamp(shell));
    if (!stamp)
        return std::unexpected(std::string(
            "There is no current asset stamp (the game has not been started yet), so nothing tells which files are "
            "still needed; nothing was removed."));
    auto manifest = runtime.block_on(complete_manifest(shell, *stamp));
    if (!manifest)
        return std::unexpected(fmt::format(
            "The asset manifest of the current stamp ({}) is not complete on disk and the game server cannot be "
            "reached, so nothing tells which files are still needed; nothing was removed. Try again when the "
            "server can be reached.",
            *stamp));

    // The union of three sources; being named by one is enough to stay. An old asset that only the
    // seed names is therefore kept.
    std::set<std::string> keep = seed_blobs(seed);
    if (auto build = runtime.block_on(shell->client.current_build()))
        for (const auto& [path, entry] : build->files)
            keep.insert(entry.blob);
    for (const auto& [path, entry] : manifest->files)
        keep.insert(entry.blob);

    PrunePlan plan;
    // `removed` picks the records that go with their blobs; `stored` lets a partial download be
    // dropped once its blob is there whole.
    std::set<std::string> removed;
    std::set<std::string> stored;
    for (const auto& blob : list_blobs(layout)) {
        stored.insert(blob.name);
        if (keep.contains(blob.name))
            continue;
        plan.files.push_back(blob.path);
        plan.bytes += blob.size;
        removed.insert(blob.name);
        ++plan.blobs;
    }
    // A record whose blob goes would only make the game download the asset again.
    for (const auto& file : list_urlcache(layout)) {
        // Tests `removed`, not the absence from `keep`: a record whose blob was already gone
        // before this run stays, and so does a file that holds no whole record.
        if (file.record && removed.contains(file.record->blob)) {
            plan.files.push_back(file.path);
            plan.bytes += file.size;
            ++plan.records;
        }
    }
    const std::set<std::string> shards(manifest->index.shards.begin(), manifest->index.shards.end());
    const auto own_index = fmt::format("index-{}.json", *stamp);
    // With an error_code, a directory that cannot be opened yields an end iterator, so a missing
    // one just skips its loop.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(layout.manifests, error)) {
        auto name = entry.path().filename().string();
        std::error_code kind;
        if (name.starts_with("index-") && name.ends_with(".json") && name != own_index && entry.is_regular_file(kind)) {
            add(plan, entry);
            ++plan.manifest_files;
        }
    }
    for (const auto& entry : fs::directory_iterator(layout.manifests / "shards", error)) {
        auto name = entry.path().filename().string();
        std::error_code kind;
        if (!name.ends_with(".json") || !entry.is_regular_file(kind))
            continue;
        // Cuts the 5 characters of ".json", whose presence was checked above: "abc.json" gives
        // "abc". Names that are no blob name are left alone by this loop.
        auto shard = name.substr(0, name.size() - 5);
        if (is_blob_name(shard) && !shards.contains(shard)) {
            add(plan, entry);
            ++plan.manifest_files;
        }
    }
    // A run killed while writing leaves its temporary file, which nothing else ever removes; no
    // writer runs while the caller holds the instance claim. A partial download that the game
    // still needs, with its record, stays for the game to continue.
    const auto store_tmp = layout.blobs.parent_path() / "tmp";
    // Looks for both the partial file and its ".record", whichever of them is passed in. A partial
    // download without its record cannot be continued and is planned as a leftover.
    auto continued = [&](const fs::path& file) {
        auto blob = partial_blob_of(file.filename().string());
        if (!blob || !keep.contains(*blob) || stored.contains(*blob))
            return false;
        auto partial = store_tmp / ("partial." + *blob);
        std::error_code kind;
        return fs::is_regular_file(partial, kind) && fs::is_regular_file(fs::path(partial) += ".record", kind);
    };
    // None of these listings descends, which is why nested directories are named themselves. In
    // the store's tmp directory a regular file goes whatever its name; elsewhere it needs a
    // temporary name.
    for (const auto& directory : {store_tmp, layout.urlcache, layout.manifests, layout.manifests / "shards",
             layout.data, layout.data / "assets"}) {
        for (const auto& entry : fs::directory_iterator(directory, error)) {
            std::error_code kind;
            if (directory == store_tmp && continued(entry.path()))
                continue;
            if (entry.is_regular_file(kind)
                && (directory == store_tmp || is_temporary_name(entry.path().filename().string()))) {
                add(plan, entry);
                ++plan.leftovers;
            }
        }
    }
    return plan;
}

// A failed removal is counted and the loop goes on. The bytes are the sizes found at removal, so
// they can differ from the total the player was shown.
PruneOutcome carry_out(const DataDirHandle& data_dir, const PrunePlan& plan)
{
    PruneOutcome outcome;
    for (const auto& file : plan.files) {
        if (auto removed = data_dir.remove_file(file)) {
            ++outcome.files;
            outcome.bytes += *removed;
        } else {
            ++outcome.failed;
        }
    }
    return outcome;
}

} // namespace kelvane
