#pragma once
// The program's command line: a normal start takes no argument; the maintenance modes each take
// one option. An argument that is no option of the program is ignored, so that a launcher or a
// desktop that passes something extra still starts the game. Pure functions, callable from any
// thread.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

enum class Mode { Start, Repair, CacheReport, Prune, Help, Version };

struct Options {
    Mode mode = Mode::Start;
    bool yes = false; // --prune without asking
    std::vector<std::string> ignored; // the arguments that are no option, in their order
    bool operator==(const Options&) const = default;
};

// `arguments` without the program name. The error (options that do not go together) is one line
// saying what is wrong.
[[nodiscard]] std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments);

// The usage text for --help and, after an error, for standard error.
[[nodiscard]] std::string usage_text();

// The warning line on standard error for an ignored argument.
[[nodiscard]] std::string ignored_text(std::string_view argument);

// "Kelvane desktop <version>".
[[nodiscard]] std::string version_text();

} // namespace kelvane
