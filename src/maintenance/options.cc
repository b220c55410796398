/*
 * Turns the command-line arguments into one mode with its flag, and builds the texts printed about
 * them. Arguments are matched whole and collected in a single pass; whether the options fit
 * together is judged partly during the pass and partly after it.
 */
#include "maintenance/options.h"

#include "logger/logger.h"
#include "shell/shell.h"

#include <fmt/format.h>

namespace kelvane {

// The place of --yes does not matter: it is only remembered in the loop and checked at the end, so
// "--yes --prune" equals "--prune --yes".
std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments)
{
    Options options;
    bool yes = false;
    for (auto argument : arguments) {
        Mode mode = Mode::Start;
        if (argument == "--repair")
            mode = Mode::Repair;
        else if (argument == "--cache-report")
            mode = Mode::CacheReport;
        else if (argument == "--prune")
            mode = Mode::Prune;
        else if (argument == "--help" || argument == "-h")
            mode = Mode::Help;
        else if (argument == "--version")
            mode = Mode::Version;
        else if (argument == "--yes" || argument == "-y") {
            yes = true;
            continue;
        } else {
            // Copied into a std::string, so the result does not depend on the caller's views.
            // "--prune=now" also ends up here, as only exact spellings match.
            options.ignored.emplace_back(argument);
            continue;
        }
        // Only two different modes clash: "--repair --repair" passes, "--repair --prune" is an
        // error. `mode` is never Start here, because arguments that set none have already
        // continued.
        if (options.mode != Mode::Start && options.mode != mode)
            return std::unexpected(std::string("give one of --repair, --cache-report, --prune, --help, --version"));
        options.mode = mode;
    }
    // Also refuses --yes alone, where the mode is still Start, rather than starting the game as an
    // unknown argument would.
    if (yes && options.mode != Mode::Prune)
        return std::unexpected(std::string("--yes goes with --prune only"));
    options.yes = yes;
    return options;
}

std::string usage_text()
{
    return fmt::format("Usage: kelvane-desktop [OPTION]\n"
                       "Starts {0} without an option; an argument it does not know is ignored, with a warning.\n"
                       "With one of these options, works on the game's files while {0} is closed:\n"
                       "\n"
                       "  --repair        check every stored file, remove the damaged ones and download again\n"
                       "                  what the game needs\n"
                       "  --cache-report  show how much disk space the game's files take, by kind\n"
                       "  --prune [--yes] remove files that neither the current game nor the installed seed\n"
                       "                  needs; asks first unless --yes is given\n"
                       "  --help          show this text\n"
                       "  --version       show the program's version\n",
        kProductName);
}

std::string ignored_text(std::string_view argument)
{
    // Escaped as in the log: whatever launched the program chose the argument, not the player.
    return fmt::format("kelvane-desktop: warning: unknown argument '{}' ignored\n", log_value(argument, 300));
}

std::string version_text()
{
    return fmt::format("{} desktop {}", kProductName, kVersion);
}

} // namespace kelvane
