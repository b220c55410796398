#pragma once
// The files of one input tree (the game's client/ or assets/), with their paths relative to it.
// Pure file-system reads; safe from any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::publish {

struct TreeFile {
    std::string path; // relative, "/" between segments, valid UTF-8
    std::filesystem::path source; // where to read the bytes (a symbolic link is read through)
};

// Every regular file under `root`, sorted by path (byte order). A symbolic link to a regular file
// inside `boundary` counts as that file; a link that leads outside `boundary`, to a directory or
// nowhere, any other kind of file, and a name that is not UTF-8 or holds a control character are
// refused with a message naming the path.
[[nodiscard]] std::expected<std::vector<TreeFile>, std::string> scan_tree(
    const std::filesystem::path& root, const std::filesystem::path& boundary);

// True if `path` is `directory` or lies under it; both are compared as given, element by element.
[[nodiscard]] bool is_within(const std::filesystem::path& path, const std::filesystem::path& directory);

// Valid UTF-8 without control characters (below 0x20, and 0x7F).
[[nodiscard]] bool is_clean_name(std::string_view text);

} // namespace kelvane::publish
