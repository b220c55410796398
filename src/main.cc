/*
 * Reads the command line, then prints a text, runs one maintenance command or starts the desktop
 * program. Repair, cache report and prune go through maintain, which takes the instance claim
 * before it touches the game's files. A repair reports its progress in a window or on the
 * terminal, depending on how it was launched.
 */
#include "lib/startup.h"
#include "maintenance/commands.h"
#include "maintenance/options.h"
#include "platform/dialog.h"
#include "platform/gtk_desktop.h"
#include "platform/maintenance.h"
#include "platform/restart.h"
#include "shell/shell.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kelvane::Mode;

// A mode without its own case is named as prune, here as in doing and in the last switch of
// maintain; a new maintenance mode needs a case in all three.
std::string_view option_name(Mode mode)
{
    switch (mode) {
    case Mode::Repair:
        return "--repair";
    case Mode::CacheReport:
        return "--cache-report";
    default:
        return "--prune";
    }
}

// The phrase completes "files are ..." in the busy message of maintain.
std::string_view doing(Mode mode)
{
    switch (mode) {
    case Mode::Repair:
        return "being repaired";
    case Mode::CacheReport:
        return "being measured";
    default:
        return "being cleaned up";
    }
}

// A progress line that the next one overwrites, written only when it changes.
class TerminalProgress {
public:
    void operator()(const kelvane::RepairProgress& progress)
    {
        auto line = kelvane::progress_line(progress);
        if (line == last_)
            return;
        // Pads to the previous line's length so that no old text stays visible: after a line of 12
        // characters, one of 9 is followed by three spaces.
        std::fputs(fmt::format("\r{:<{}}", line, last_.size()).c_str(), stdout);
        // Without a line end, buffered output might not appear until much later.
        std::fflush(stdout);
        last_ = std::move(line);
    }
    // Moves off the progress line; prints nothing if no progress was ever drawn.
    void end()
    {
        if (!last_.empty())
            std::fputs("\n", stdout);
    }

private:
    std::string last_;
};

// `work` runs once the claim is held; the claim is given back when it returns.
int maintain(const kelvane::Options& options)
{
    auto directories = kelvane::system_directories();
    auto data_dir = directories.data();
    if (!data_dir) {
        std::fputs(fmt::format("kelvane-desktop: {}\n", data_dir.error()).c_str(), stderr);
        return 1;
    }
    kelvane::MaintenanceContext context;
    context.data_dir = *data_dir;
    context.origin = kelvane::server_origin();
    // Without a resource directory the seed directory stays unset and the command still runs.
    if (auto resources = directories.resources())
        context.seed_dir = *resources / "seed";

    const auto option = option_name(options.mode);
    const auto running = fmt::format(
        "{} is running; close the game first, then run kelvane-desktop {} again.", kelvane::kProductName, option);
    const auto busy = fmt::format("{}'s files are {} (kelvane-desktop {}); try again when that has finished.",
        kelvane::kProductName, doing(options.mode), option);

    // The desktop entry's action starts a repair without a terminal: it shows its progress in a window.
    if (options.mode == Mode::Repair && !isatty(STDIN_FILENO) && !isatty(STDOUT_FILENO) && kelvane::open_display()) {
        // Reached only if neither standard input nor output is a terminal and a display opens; any
        // other repair takes the text path below.
        const auto title = fmt::format("Repair {} game files", kelvane::kProductName);
        // The callback's return value is the window's text, so the exit status leaves through this
        // captured variable.
        int status = 0;
        kelvane::run_progress_window(title, [&](const kelvane::WindowProgress& report) {
            // Taken inside the callback, so that it is held for just as long as the repair runs.
            auto claim = kelvane::claim_instance(kelvane::kAppId, *data_dir, busy, running);
            if (!claim) {
                status = kelvane::kRefused;
                return claim.error();
            }
            int last = -1;
            auto run = kelvane::repair_command(context, [&](const kelvane::RepairProgress& progress) {
                // With nothing to do the bar shows full, and the division by zero is avoided.
                const double fraction = progress.total == 0
                    ? 1.0
                    : static_cast<double>(progress.done) / static_cast<double>(progress.total);
                // Limits reports to whole percent steps. 37 of 200 gives 18, or 1018 while
                // downloading; the offset keeps the phases apart, so a change of phase at the same
                // percentage is still reported.
                const int percent = static_cast<int>(fraction * 100.0)
                    + (progress.phase == kelvane::RepairProgress::Phase::Downloading ? 1000 : 0);
                if (percent != last)
                    report(fraction, kelvane::progress_line(progress));
                last = percent;
            });
            status = run.status;
            return run.text;
        });
        return status;
    }

    // Must stay in this scope: it covers whichever command the switch runs.
    auto claim = kelvane::claim_instance(kelvane::kAppId, *data_dir, busy, running);
    if (!claim) {
        std::fputs(fmt::format("{}\n", claim.error()).c_str(), stderr);
        return kelvane::kRefused;
    }
    switch (options.mode) {
    case Mode::CacheReport:
        return kelvane::cache_report_command(context, stdout);
    case Mode::Repair: {
        TerminalProgress line;
        // Redirected output gets only the final text, without the carriage returns of the progress
        // line.
        const bool terminal = isatty(STDOUT_FILENO);
        auto run = kelvane::repair_command(context, [&](const kelvane::RepairProgress& progress) {
            if (terminal)
                line(progress);
        });
        line.end();
        std::fputs(run.text.c_str(), run.status == 0 ? stdout : stderr);
        return run.status;
    }
    default: {
        // Stays empty when standard input is not a terminal, as nobody could answer the question.
        kelvane::Confirm confirm;
        if (isatty(STDIN_FILENO))
            confirm = [](std::string_view question) {
                std::fputs(fmt::format("{} [y/N] ", question).c_str(), stdout);
                std::fflush(stdout);
                std::string answer;
                std::getline(std::cin, answer);
                // Anything else means no, including "Yes", an empty line and end of input.
                return answer == "y" || answer == "Y" || answer == "yes";
            };
        return kelvane::prune_command(context, options.yes, confirm, stdout, stderr);
    }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Skips the program name; with an argc of 0 the range is empty instead of starting past its
    // end.
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    auto options = kelvane::parse_options(arguments);
    if (!options) {
        std::fputs(fmt::format("kelvane-desktop: {}\n{}", options.error(), kelvane::usage_text()).c_str(), stderr);
        return 2;
    }
    // Ignored arguments are only reported; the chosen mode still runs.
    for (const auto& argument : options->ignored)
        std::fputs(kelvane::ignored_text(argument).c_str(), stderr);
    // Every mode but Start returns from this switch, so help, version and maintenance never create
    // the desktop objects below.
    switch (options->mode) {
    case Mode::Start:
        break;
    case Mode::Help:
        std::fputs(kelvane::usage_text().c_str(), stdout);
        return 0;
    case Mode::Version:
        std::fputs(fmt::format("{}\n", kelvane::version_text()).c_str(), stdout);
        return 0;
    default:
        return maintain(*options);
    }
    // These three are owned here and outlive the call to run, which gets them by reference.
    auto desktop = kelvane::make_gtk_desktop();
    auto dialogs = kelvane::make_gtk_dialogs();
    auto restart = kelvane::make_gtk_restart();
    kelvane::run(*desktop, *dialogs, *restart);
}
