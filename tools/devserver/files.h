#pragma once
// The document root: which file a request path names, and with which content type it is sent.
// Pure functions of their arguments and the file system; callable from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvane::devserver {

// Percent-escapes decoded; nullopt for a malformed escape or an encoded NUL.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

// The request target without its query.
[[nodiscard]] std::string_view path_of(std::string_view target);

[[nodiscard]] std::string_view content_type_for(const std::filesystem::path& file);

struct BadPath { }; // malformed, or a ".." segment after decoding
struct NotFound { };
struct OutsideRoot { }; // a symbolic link leads out of the root
using FileLookup = std::variant<std::filesystem::path, BadPath, NotFound, OutsideRoot>;

// The regular file that `target` names under `root` (a directory names its index.html).
// `root` must be canonical.
[[nodiscard]] FileLookup find_file(const std::filesystem::path& root, std::string_view target);

[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& file);

} // namespace kelvane::devserver
