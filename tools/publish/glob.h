#pragma once
// Path patterns for choosing assets on the command line: "*" matches a run of characters within
// one path segment, "?" one character other than "/", "**" any run including "/", and "**/" any
// number of whole leading segments, none included. Everything else matches itself.
// Pure function; safe from any thread.

#include <string_view>

namespace kelvane::publish {

[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view path);

} // namespace kelvane::publish
