#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence, pre-release identifiers included
// and build metadata ignored. Pure functions; safe from any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // empty for a release
    std::string build; // after "+", not part of the precedence
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly; nullopt for anything else (leading zeros, empty
// identifiers, a "v" in front, white space).
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers compared numerically, a pre-release before its release, pre-release
// identifiers one by one (numeric below alphanumeric, shorter list first when all else is equal).
[[nodiscard]] std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

} // namespace kelvane
