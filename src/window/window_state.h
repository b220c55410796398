#pragma once
// What the main window remembers across runs (size, position, maximized and fullscreen state,
// page zoom) and its small file in the data directory: read leniently (a damaged field gives
// its default, a damaged file all defaults), written safely (a temporary file, synced, renamed
// over the old one, the directory synced). Toolkit-free; the file functions block briefly and
// may be called from any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvane {

struct WindowState {
    int width = 0;
    int height = 0;
    std::optional<int> x; // where the desktop allows a position
    std::optional<int> y;
    bool maximized = false;
    bool fullscreen = false;
    double zoom = 1.0;

    bool operator==(const WindowState&) const = default;
};

struct WindowLimits {
    int default_width;
    int default_height;
    int min_width;
    int min_height;
};

// The state in `text`, each field that is absent or not sane replaced by its default.
[[nodiscard]] WindowState parse_window_state(std::string_view text, const WindowLimits& limits);
[[nodiscard]] std::string window_state_json(const WindowState& state);

// The state fitted to a screen (its work area) of `screen_width` × `screen_height` at
// (`screen_x`, `screen_y`): the size no larger than the screen yet never under the minimum, and a
// position that would put the window's top left corner off the screen dropped.
[[nodiscard]] WindowState fit_to_screen(
    WindowState state, const WindowLimits& limits, int screen_x, int screen_y, int screen_width, int screen_height);

// The zoom levels Ctrl+Plus and Ctrl+Minus step through; 1 is Ctrl+0.
[[nodiscard]] double zoom_in(double zoom);
[[nodiscard]] double zoom_out(double zoom);

// A window.json larger than this is not read: it holds no state the program wrote.
inline constexpr std::size_t kLargestWindowStateFile = 64 * 1024;

// The state in `file`: defaults when it is absent, unreadable or larger than the bound above.
[[nodiscard]] WindowState read_window_state(const std::filesystem::path& file, const WindowLimits& limits);
// Replaces `file` as a whole or not at all.
[[nodiscard]] std::error_code write_window_state(const std::filesystem::path& file, const WindowState& state);

} // namespace kelvane
