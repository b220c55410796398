#pragma once
// Cleanup of a data directory: the blobs that neither the current client build, nor the current
// stamp's complete manifest, nor the installed seed name, the url-cache records naming them, the
// manifest files of other stamps and the temporary files an interrupted run left behind. Planned first, removed once
// the player agrees. Works on the data directory of a stopped program; the caller holds the instance claim. Call from
// one thread, not a task of the shell's runtime.

#include "maintenance/data_dir.h"
#include "maintenance/inventory.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

struct Shell;

struct PrunePlan {
    std::vector<std::filesystem::path> files;
    std::uint64_t bytes = 0;
    std::uint64_t blobs = 0;
    std::uint64_t records = 0;
    std::uint64_t manifest_files = 0;
    std::uint64_t leftovers = 0; // temporary files of an interrupted run
};

// What prune would remove. Refuses (the error is the text for the player) when there is no
// current stamp, or when the current stamp's manifest is neither complete on disk nor obtainable
// from the server: without it nothing tells which blobs are still needed. Downloading the missing
// parts of that manifest keeps them on disk, as the game would.
[[nodiscard]] std::expected<PrunePlan, std::string> plan_prune(
    std::shared_ptr<Shell> shell, const DataLayout& layout, const Seed& seed);

struct PruneOutcome {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t failed = 0; // files that could not be removed
};

// Removes the plan's files through `data_dir`, the handle of the directory the plan was made for.
[[nodiscard]] PruneOutcome carry_out(const DataDirHandle& data_dir, const PrunePlan& plan);

} // namespace kelvane
