/*
 * Checks the stored blobs and url-cache records, removes the damaged ones and downloads what is
 * needed again. Blobs are checked first, because the check of a record relies on its blob's state
 * afterwards. The removals are then turned into a list of jobs, using the client build, the
 * manifest and the seed to find which path each lost file belonged to. `scheduled` is shared by
 * the steps that add jobs, so a known blob is requested once. Without the server the list is still
 * built, but only to be counted.
 */
#include "maintenance/repair.h"

#include "assets/assets.h"
#include "runtime/files.h"
#include "shell/shell.h"
#include "store/digest_stream.h"
#include "store/store.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

namespace kelvane {

namespace {

// One download that repair asks for: a client file, or an asset by stamp and path.
struct Job {
    // Chooses the download route: client_file with the current build, or resolve_asset with stamp
    // and path.
    bool client = false;
    std::string path;
    // Empty for client files, and for assets when there is no current stamp.
    std::optional<std::string> stamp;
    std::optional<std::string> blob; // the blob that must be stored afterwards, when known
};

} // namespace

RepairSummary repair(std::shared_ptr<Shell> shell, const DataDirHandle& data_dir, const DataLayout& layout,
    const Seed& seed, const RepairProgressSink& progress)
{
    RepairSummary summary;
    const auto blobs = list_blobs(layout);
    const auto records = list_urlcache(layout);
    RepairProgress step{RepairProgress::Phase::Checking, 0, blobs.size() + records.size()};
    // Refers to `step` itself, so assigning a new value for the download phase restarts the count
    // with the same lambda.
    auto advance = [&] {
        ++step.done;
        if (progress)
            progress(step);
    };

    std::set<std::string> removed_blobs;
    for (const auto& blob : blobs) {
        ++summary.checked;
        auto found = file_digest(blob.path, Links::Refuse);
        // A blob is named by its digest, so a mismatch means changed content; one that cannot be
        // read is treated alike. `damaged` counts only files that were really removed.
        if ((!found || found->blob != blob.name) && data_dir.remove_file(blob.path)) {
            ++summary.damaged;
            removed_blobs.insert(blob.name);
        }
        advance();
    }
    // A record is sound when it names a blob of its size; an earlier version's file holds the
    // bytes themselves with nothing to check them against, and is left as it is.
    std::set<std::string> removed_records;
    for (const auto& file : records) {
        ++summary.checked;
        bool damaged = file.record_like && !file.record;
        if (file.record) {
            std::error_code error;
            // Fails for a blob the loop above has just removed, so its record is removed in the
            // same run. The order of the two loops matters for this.
            auto size = std::filesystem::file_size(shell->store.blob_path(file.record->blob), error);
            damaged = error || size != file.record->size;
        }
        if (damaged && data_dir.remove_file(file.path)) {
            ++summary.damaged;
            removed_records.insert(file.path.filename().string());
        }
        advance();
    }

    auto& runtime = shell->runtime;
    auto reached = runtime.block_on(shell->net->get_fresh("/files.json", shell->timing.files_timeout));
    // An error of kind Status still counts as reached: the server answered, if only to refuse.
    summary.server_reached = reached || reached.error().kind == FetchError::Kind::Status;

    std::vector<Job> jobs;
    std::set<std::string> scheduled;
    auto build = runtime.block_on(shell->client.current_build());
    if (build)
        for (const auto& [path, entry] : build->files)
            if (!shell->store.has(entry.blob) && scheduled.insert(entry.blob).second)
                jobs.push_back(Job{true, path, std::nullopt, entry.blob});

    auto stamp = runtime.block_on(current_stamp(shell));
    std::optional<CompleteManifest> manifest;
    if (stamp && summary.server_reached) {
        manifest = runtime.block_on(complete_manifest(shell, *stamp));
    } else if (stamp) {
        // Without the server what the disk holds still ties records to assets, for the summary.
        auto on_disk = read_disk_manifests(layout);
        if (auto found = on_disk.find(*stamp); found != on_disk.end())
            manifest = CompleteManifest{std::move(found->second.index), std::move(found->second.files)};
    }
    if (manifest)
        for (const auto& [path, entry] : manifest->files)
            if (removed_blobs.contains(entry.blob) && !shell->store.has(entry.blob)
                && scheduled.insert(entry.blob).second)
                jobs.push_back(Job{false, path, stamp, entry.blob});

    // Url-cache names are digests of stamp and path: the paths the manifest and the seed name are
    // the ones that can be found again.
    std::map<std::string, std::string> traced;
    // A digest cannot be turned back into a path, so the names are computed forwards for known
    // paths and looked up. Each path is entered with the stamp and without; when there is no stamp
    // both names are equal and the second emplace changes nothing.
    auto trace = [&](const std::string& path) {
        traced.emplace(urlcache_name(stamp, path), path);
        traced.emplace(urlcache_name(std::nullopt, path), path);
    };
    if (manifest)
        for (const auto& [path, entry] : manifest->files)
            trace(path);
    for (const auto& [path, blob] : seed.files)
        trace(path);
    for (const auto& name : removed_records) {
        auto found = traced.find(name);
        if (found == traced.end()) {
            ++summary.untraced;
            continue;
        }
        std::optional<std::string> blob;
        if (manifest)
            if (auto listed = manifest->files.find(found->second); listed != manifest->files.end())
                blob = listed->second.blob;
        // Skips a blob that is stored or already has a job. When the manifest does not list the
        // path, no blob is known to test, so the job is added anyway.
        if (blob && (shell->store.has(*blob) || !scheduled.insert(*blob).second))
            continue;
        jobs.push_back(Job{false, found->second, stamp, blob});
    }

    if (!summary.server_reached) {
        summary.not_downloaded = jobs.size();
        return summary;
    }
    step = RepairProgress{RepairProgress::Phase::Downloading, 0, jobs.size()};
    // Reports 0 done at once, so the change of phase shows before the first download ends.
    if (progress && !jobs.empty())
        progress(step);
    for (const auto& job : jobs) {
        bool got = false;
        if (job.client) {
            got = runtime.block_on(client_file(shell, build, job.path)).has_value();
        } else {
            auto result = runtime.block_on(resolve_asset(shell, job.stamp, job.path, false));
            got = result.kind == AssetResult::Kind::Found;
        }
        // A successful call is not enough when the expected blob is known: other content under the
        // same path counts as not downloaded.
        if (got && job.blob)
            got = shell->store.has(*job.blob);
        // The conditional picks one of the two counters and the increment applies to that one.
        ++(got ? summary.downloaded : summary.not_downloaded);
        advance();
    }
    return summary;
}

namespace {

// Gives "1 file", but "0 files" and "2 files".
std::string files(std::uint64_t count)
{
    return fmt::format("{} file{}", count, count == 1 ? "" : "s");
}

} // namespace

// Lines appear only where they apply. With the server reached, 3 downloads done and 1 failed, the
// text has the checked line, "Downloaded again: 3." and the line about the 1 failure; without the
// server the "Downloaded again" line is left out.
std::string format_repair_summary(const RepairSummary& summary)
{
    std::string text = fmt::format("Checked {}: {} damaged and removed.\n", files(summary.checked), summary.damaged);
    if (summary.server_reached)
        text += fmt::format("Downloaded again: {}.\n", summary.downloaded);
    if (summary.not_downloaded > 0)
        text += summary.server_reached
            ? fmt::format(
                "{} could not be downloaded; the game tries again when it needs them.\n", summary.not_downloaded)
            : fmt::format("The game server could not be reached: {} downloaded again when the game next needs "
                          "them.\n",
                files(summary.not_downloaded));
    else if (!summary.server_reached)
        text += "The game server could not be reached; nothing needed downloading.\n";
    if (summary.untraced > 0)
        text += fmt::format(
            "{} removed url-cache entries are downloaded again when the game asks for them.\n", summary.untraced);
    return text;
}

} // namespace kelvane
