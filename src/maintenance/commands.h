#pragma once
// The three maintenance commands as the program runs them: each works on the data directory of a
// stopped program (the caller holds the instance claim) and returns the process exit status. They
// write to the given streams and nothing to desktop.log, which keeps the last game run's log.
// Call from one thread.

#include "maintenance/repair.h"
#include "shell/shell.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

struct MaintenanceContext {
    std::filesystem::path data_dir;
    std::filesystem::path seed_dir; // the resource directory's seed/
    std::string origin;
    Timing timing = {};
    NetSettings net = {};
};

// The exit status of a refusal (running game, nothing known to keep, the player said no).
inline constexpr int kRefused = 1;

// The cache report on `out`, or that the data directory does not exist.
[[nodiscard]] int cache_report_command(const MaintenanceContext& context, std::FILE* out);

struct RepairRun {
    int status = 0;
    std::string text; // the summary, or why nothing was done
};
[[nodiscard]] RepairRun repair_command(const MaintenanceContext& context, const RepairProgressSink& progress);

// The terminal line for a progress step, without its carriage return.
[[nodiscard]] std::string progress_line(const RepairProgress& progress);

// Asks the player a yes-or-no question; empty when there is no terminal to ask on.
using Confirm = std::function<bool(std::string_view question)>;

// Plans, asks through `confirm` unless `yes` (refusing at once without either), removes, and
// writes the outcome to `out` (refusals to `err`).
[[nodiscard]] int prune_command(
    const MaintenanceContext& context, bool yes, const Confirm& confirm, std::FILE* out, std::FILE* err);

} // namespace kelvane
