/*
 * Carries the window's size, position, mode and zoom through a JSON file, and steps the zoom along
 * a fixed ladder. Parsing checks the values against plausible ranges but knows no screen, so a
 * parsed position may lie outside the screen until fit_to_screen has adapted it. Parsing and
 * writing keep both coordinates or neither.
 */
#include "window/window_state.h"

#include "runtime/files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace kelvane {

namespace {

// Must stay ascending: the zoom steps search it in order, and parsing takes its two ends as the
// range of a valid zoom.
constexpr std::array kZoomLevels{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// A window larger than any screen is a damaged file, not a wish.
constexpr int kLargestSide = 100'000;

// A value out of range is refused, not clamped, and so is 800.0, which JSON parsing makes a float.
// The range is checked before the narrowing, so that 4294967296 cannot turn into 0.
std::optional<int> int_field(const nlohmann::json& object, const char* name, int low, int high)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    const auto value = it->get<long long>();
    if (value < low || value > high)
        return std::nullopt;
    return static_cast<int>(value);
}

bool bool_field(const nlohmann::json& object, const char* name)
{
    const auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

WindowState parse_window_state(std::string_view text, const WindowLimits& limits)
{
    WindowState state;
    state.width = limits.default_width;
    state.height = limits.default_height;
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return state;
    const auto width = int_field(json, "width", limits.min_width, kLargestSide);
    const auto height = int_field(json, "height", limits.min_height, kLargestSide);
    // A size is kept only whole: a width without its height is no size the player chose.
    if (width && height) {
        state.width = *width;
        state.height = *height;
    }
    state.x = int_field(json, "x", -kLargestSide, kLargestSide);
    state.y = int_field(json, "y", -kLargestSide, kLargestSide);
    if (!state.x || !state.y) {
        state.x.reset();
        state.y.reset();
    }
    state.maximized = bool_field(json, "maximized");
    state.fullscreen = bool_field(json, "fullscreen");
    if (const auto it = json.find("zoom"); it != json.end() && it->is_number()) {
        const double zoom = it->get<double>();
        // A zoom between two levels is kept as it is; the next step brings it back onto the
        // ladder.
        if (std::isfinite(zoom) && zoom >= kZoomLevels.front() && zoom <= kZoomLevels.back())
            state.zoom = zoom;
    }
    return state;
}

std::string window_state_json(const WindowState& state)
{
    nlohmann::json json{{"width", state.width}, {"height", state.height}, {"maximized", state.maximized},
        {"fullscreen", state.fullscreen}, {"zoom", state.zoom}};
    if (state.x && state.y) {
        json["x"] = *state.x;
        json["y"] = *state.y;
    }
    return json.dump(2) + "\n";
}

WindowState fit_to_screen(
    WindowState state, const WindowLimits& limits, int screen_x, int screen_y, int screen_width, int screen_height)
{
    // The minimum is applied last and wins over the screen: a minimum of 800 on a screen 600 wide
    // gives 800.
    state.width = std::max(std::min(state.width, screen_width), limits.min_width);
    state.height = std::max(std::min(state.height, screen_height), limits.min_height);
    if (state.x && state.y) {
        // The top left corner alone decides: on a screen that starts at 0, a window at x = -10
        // loses its position though most of it might show.
        const bool on_screen = *state.x >= screen_x && *state.y >= screen_y && *state.x < screen_x + screen_width
            && *state.y < screen_y + screen_height;
        if (!on_screen) {
            state.x.reset();
            state.y.reset();
        } else {
            // Moved in so that the whole window is on the screen where it fits.
            state.x = std::max(screen_x, std::min(*state.x, screen_x + screen_width - state.width));
            // On a screen from 0 to 1080, a window 800 high at y = 500 moves to 280. One higher
            // than the screen starts at its top edge, because the max is applied last.
            state.y = std::max(screen_y, std::min(*state.y, screen_y + screen_height - state.height));
        }
    }
    return state;
}

double zoom_in(double zoom)
{
    // The margin keeps a rounding error from counting as a step: a zoom a hair below 1.1 goes on
    // to 1.25, not to 1.1.
    for (const double level : kZoomLevels)
        if (level > zoom + 1e-6)
            return level;
    return kZoomLevels.back();
}

double zoom_out(double zoom)
{
    // Searched from the top, so the first match is the nearest smaller level: 1.05 gives 1.0, and
    // 0.5 stays 0.5.
    for (auto it = kZoomLevels.rbegin(); it != kZoomLevels.rend(); ++it)
        if (*it < zoom - 1e-6)
            return *it;
    return kZoomLevels.front();
}

WindowState read_window_state(const std::filesystem::path& file, const WindowLimits& limits)
{
    // Far larger than any state: not read as one, nor read at all.
    const auto bytes = read_whole_file(file, kLargestWindowStateFile);
    // Empty text is not valid JSON, so this gives the default size from the limits.
    if (!bytes)
        return parse_window_state({}, limits);
    return parse_window_state(*bytes, limits);
}

std::error_code write_window_state(const std::filesystem::path& file, const WindowState& state)
{
    if (auto made = make_directories(file.parent_path()))
        return made;
    return write_file_durably(file, window_state_json(state));
}

} // namespace kelvane
