#pragma once
// Small state files that must survive a crash or power loss whole: the new content goes to a
// temporary file beside the old one, is synced, renamed over it, and the directory is synced.
// Blocking; any thread.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kelvane {

// Replaces `file` (created with mode 0600, its directory made if missing) as a whole or not at
// all; no temporary file is left behind on failure.
[[nodiscard]] std::error_code replace_file(const std::filesystem::path& file, std::string_view bytes);

} // namespace kelvane
