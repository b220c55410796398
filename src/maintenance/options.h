#pragma once
// The program's command line: a normal start takes no argument; the maintenance modes each take
// one option. Pure functions, callable from any thread.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

enum class Mode { Start, Repair, CacheReport, Prune, Help, Version };

struct Options {
    Mode mode = Mode::Start;
    bool yes = false; // --prune without asking
    bool operator==(const Options&) const = default;
};

// `arguments` without the program name. The error is one line saying what is wrong.
[[nodiscard]] std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments);

// The usage text for --help and, after an error, for standard error.
[[nodiscard]] std::string usage_text();

// "Kelvane desktop <version>".
[[nodiscard]] std::string version_text();

} // namespace kelvane
