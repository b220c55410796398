/*
 * Runs the cache report, repair and prune on one data directory and turns their results into
 * player text and an exit status. A missing directory counts as success with nothing to do. Repair
 * and prune open the directory handle first, then start a Runtime and build a Shell on it; the
 * report reads the disk alone. Both shut the runtime down once the work that blocks on it is
 * finished, and errors arrive as std::expected values that become messages here.
 */
#include "maintenance/commands.h"

#include "maintenance/prune.h"

#include <fmt/format.h>

#include <system_error>

namespace kelvane {

namespace {

// The error_code overload does not throw: a path that cannot be examined is answered as false,
// like a missing one.
bool directory_exists(const std::filesystem::path& directory)
{
    std::error_code error;
    return std::filesystem::is_directory(directory, error);
}

// Reduces a build failure to its text. Callers declare the Runtime before the shell, so at scope
// end their shell pointer is released before the runtime is destroyed.
std::expected<std::shared_ptr<Shell>, std::string> open_shell(Runtime& runtime, const MaintenanceContext& context)
{
    auto shell = build_shell(runtime, context.data_dir, context.origin, context.timing, context.net);
    if (!shell)
        return std::unexpected(shell.error().text);
    return *shell;
}

void put(std::FILE* stream, std::string_view text)
{
    // The size is passed because a string_view need not end in a null character. The flush keeps
    // text on `out` and `err` in the order it was written.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

int cache_report_command(const MaintenanceContext& context, std::FILE* out)
{
    if (!directory_exists(context.data_dir)) {
        put(out, fmt::format("Nothing to report: {} does not exist.\n", context.data_dir.string()));
        return 0;
    }
    const auto layout = data_layout(context.data_dir);
    const auto report = cache_report(layout, read_seed(context.seed_dir / "seed.json"));
    put(out, format_report(report, context.data_dir));
    return 0;
}

RepairRun repair_command(const MaintenanceContext& context, const RepairProgressSink& progress)
{
    if (!directory_exists(context.data_dir))
        return {0, fmt::format("Nothing to repair: {} does not exist.\n", context.data_dir.string())};
    // Opened before the shell is built, so a directory the handle refuses ends the run before
    // build_shell is given its path.
    auto data_dir = DataDirHandle::open(context.data_dir);
    if (!data_dir)
        return {kRefused, fmt::format("Nothing was repaired: {}\n", data_dir.error())};
    Runtime runtime;
    auto shell = open_shell(runtime, context);
    if (!shell)
        return {kRefused, fmt::format("Cannot open the game's files: {}\n", shell.error())};
    const auto layout = data_layout(context.data_dir);
    auto summary = repair(*shell, *data_dir, layout, read_seed(context.seed_dir / "seed.json"), progress);
    runtime.shutdown();
    return {0, format_repair_summary(summary)};
}

std::string progress_line(const RepairProgress& progress)
{
    // An empty total gives 100 instead of dividing by zero. The division rounds down: 199 of 200
    // shows 99%, so with a nonzero total 100% waits for the last file.
    const auto percent = progress.total == 0 ? 100 : progress.done * 100 / progress.total;
    return fmt::format("{} {} of {} files ({}%)",
        progress.phase == RepairProgress::Phase::Checking ? "Checking" : "Downloading again", progress.done,
        progress.total, percent);
}

int prune_command(const MaintenanceContext& context, bool yes, const Confirm& confirm, std::FILE* out, std::FILE* err)
{
    if (!yes && !confirm) {
        put(err,
            "--prune asks before removing anything, and there is no terminal to ask on; run it with --yes to "
            "remove without asking.\n");
        return kRefused;
    }
    if (!directory_exists(context.data_dir)) {
        put(out, fmt::format("Nothing to remove: {} does not exist.\n", context.data_dir.string()));
        return 0;
    }
    // Held from before the plan: what is removed is decided in this directory, whatever its path
    // leads to by the time the player has answered.
    auto data_dir = DataDirHandle::open(context.data_dir);
    if (!data_dir) {
        put(err, fmt::format("Nothing was removed: {}\n", data_dir.error()));
        return kRefused;
    }
    Runtime runtime;
    auto shell = open_shell(runtime, context);
    if (!shell) {
        put(err, fmt::format("Cannot open the game's files: {}\n", shell.error()));
        return kRefused;
    }
    const auto layout = data_layout(context.data_dir);
    auto plan = plan_prune(*shell, layout, read_seed(context.seed_dir / "seed.json"));
    // Planning was the last step that needs the runtime. The plan holds plain paths and counts, so
    // nothing runs on it while the player thinks about the question.
    runtime.shutdown();
    if (!plan) {
        put(err, plan.error() + "\n");
        return kRefused;
    }
    if (plan->files.empty()) {
        put(out, "Nothing to remove: every stored file is still needed.\n");
        return 0;
    }
    const auto question = fmt::format(
        "Remove {} files ({}): {} stored files no longer needed, {} url-cache entries "
        "naming them, {} manifest files of other stamps, {} temporary files of an interrupted run?",
        plan->files.size(), human_size(plan->bytes), plan->blobs, plan->records, plan->manifest_files, plan->leftovers);
    if (!yes) {
        // `confirm` can be called here, since the first check refused an empty one without `yes`.
        // A "no" gives kRefused, which lets a script tell it from a finished prune.
        if (!confirm(question)) {
            put(out, "Nothing was removed.\n");
            return kRefused;
        }
    }
    auto outcome = carry_out(*data_dir, *plan);
    put(out, fmt::format("Removed {} files, {}.\n", outcome.files, human_size(outcome.bytes)));
    if (outcome.failed > 0) {
        put(err, fmt::format("{} files could not be removed.\n", outcome.failed));
        return kRefused;
    }
    return 0;
}

} // namespace kelvane
