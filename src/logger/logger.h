#pragma once
// The program's log: one line per message ("LEVEL message"), to standard error and to the log
// file of the current run. Only the program's own targets at error, warn and info are written.
// Any thread may log; the file is written unbuffered under a thread lock, one line at a time.

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane {

enum class Level { Error, Warn, Info, Debug, Trace };

namespace targets {
inline constexpr std::string_view lib = "kelvane_desktop_lib";
inline constexpr std::string_view store = "kelvane_desktop_lib::store";
inline constexpr std::string_view assets = "kelvane_desktop_lib::assets";
inline constexpr std::string_view client = "kelvane_desktop_lib::client";
inline constexpr std::string_view manifest = "kelvane_desktop_lib::manifest";
inline constexpr std::string_view seed = "kelvane_desktop_lib::seed";
} // namespace targets

[[nodiscard]] std::string_view level_word(Level level);

// The line written for a record: the level word, a space and the message (no line end). Control
// characters of the message (U+0000 to U+001F and U+007F) and bytes that are not UTF-8 are written
// as \xHH, C1 controls (U+0080 to U+009F), the line and paragraph separators and the
// bidirectional marks, embeddings, overrides and isolates as \uHHHH (lower-case hex), so that a
// value from outside (a request path, a server's text) can neither end the line, forge the next,
// nor change how a terminal or an editor shows it.
[[nodiscard]] std::string format_line(Level level, std::string_view message);

// A value from outside (a page's text, an address) as it may go into a message: escaped as
// format_line escapes, and its backslashes too (as \x5c), so that every escape in the line is the
// logger's own. At most `limit` bytes: a longer value is cut before the character or escape that
// would pass the limit, and ends in "…".
[[nodiscard]] std::string log_value(std::string_view text, std::size_t limit = std::string::npos);

// Whether the sink writes a record of this level and target.
[[nodiscard]] bool accepts(Level level, std::string_view target);

// Opens (creates or truncates) the log file, creating its parent directory, and installs the
// process-wide sink. Only the first call installs; later calls return false and change nothing.
// A file that cannot be opened leaves logging on standard error only.
bool install_logger(const std::filesystem::path& file);

// Passes one record to the installed sink (standard error only if none is installed yet).
void log_record(Level level, std::string_view target, std::string_view message);

namespace detail {
// Records above this level are dropped before their message is formatted.
extern std::atomic<Level> max_level;
} // namespace detail

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (level > detail::max_level.load(std::memory_order_relaxed))
        return;
    log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args> void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args> void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args> void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    log(Level::Info, target, format, std::forward<Args>(args)...);
}

} // namespace kelvane
