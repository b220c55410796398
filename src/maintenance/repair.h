#pragma once
// Repair of a data directory: hashes every blob and checks every url-cache record, removes what
// is damaged, and downloads again what the current client build and the current stamp's manifest
// need, with the program's own fetch, check and store code. Works on the data directory of a
// stopped program; the caller holds the instance claim. Call from one thread, not a task of the
// shell's runtime (it blocks on it).

#include "maintenance/data_dir.h"
#include "maintenance/inventory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelvane {

struct Shell;

struct RepairProgress {
    enum class Phase { Checking, Downloading };
    Phase phase = Phase::Checking;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
// Called on the repairing thread, after each file.
using RepairProgressSink = std::function<void(const RepairProgress&)>;

struct RepairSummary {
    std::uint64_t checked = 0; // blobs hashed and url-cache files read
    std::uint64_t damaged = 0; // of them, removed
    bool server_reached = false;
    std::uint64_t downloaded = 0;
    std::uint64_t not_downloaded = 0; // needed, and not downloaded (server unreachable or failed)
    // Removed url-cache records whose asset is not named by the current manifest or the seed: the
    // game downloads it again when the page asks for it.
    std::uint64_t untraced = 0;
};

// Checks the files of `layout` (the shell's own data directory, held open as `data_dir`, through
// which damaged files are removed); `seed` is the installed seed, whose paths help tie url-cache
// records to assets.
[[nodiscard]] RepairSummary repair(std::shared_ptr<Shell> shell, const DataDirHandle& data_dir,
    const DataLayout& layout, const Seed& seed, const RepairProgressSink& progress);

// The closing lines for the player.
[[nodiscard]] std::string format_repair_summary(const RepairSummary& summary);

} // namespace kelvane
