#include "window/window_state.h"

#include "window/permission_policy.h"

#include "runtime/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace kelvane {
namespace {

using testing::TempDir;

constexpr WindowLimits kLimits{1280, 800, 960, 600};

WindowState defaults()
{
    return WindowState{1280, 800, std::nullopt, std::nullopt, false, false, 1.0};
}

TEST(WindowState, SavedStateRoundTrips)
{
    const WindowState states[] = {
        defaults(),
        {1600, 1000, 12, -30, true, false, 1.25},
        {960, 600, std::nullopt, std::nullopt, false, true, 0.5},
    };
    for (const auto& state : states)
        EXPECT_EQ(parse_window_state(window_state_json(state), kLimits), state) << window_state_json(state);
}

TEST(WindowState, DamagedFieldsGiveTheirDefaults)
{
    struct Case {
        const char* text;
        WindowState expected;
    };
    auto with = [](auto change) {
        WindowState state = defaults();
        change(state);
        return state;
    };
    const Case cases[] = {
        {"", defaults()},
        {"{\"width\": 1500, \"height\": 9", defaults()},
        {"[1500, 900]", defaults()},
        {"null", defaults()},
        // Under the minimum, absurd, not whole numbers, or half a size: the default size.
        {R"({"width": 500, "height": 900})", defaults()},
        {R"({"width": 1500, "height": 99999999999})", defaults()},
        {R"({"width": 1500.5, "height": 900})", defaults()},
        {R"({"width": "1500", "height": 900})", defaults()},
        {R"({"width": 1500})", defaults()},
        // One good field survives the others' damage.
        {R"({"width": 1500, "height": 900, "zoom": "big", "maximized": 1, "x": 5})",
            with([](WindowState& s) { s.width = 1500, s.height = 900; })},
        {R"({"zoom": 100})", defaults()},
        {R"({"zoom": 0})", defaults()},
        {R"({"zoom": 1.5, "fullscreen": true})", with([](WindowState& s) { s.zoom = 1.5, s.fullscreen = true; })},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_window_state(c.text, kLimits), c.expected) << c.text;
}

TEST(WindowState, FittedToTheScreen)
{
    struct Case {
        WindowState saved;
        int screen_width, screen_height;
        WindowState fitted;
    };
    const Case cases[] = {
        // Fits: unchanged.
        {{1600, 1000, 100, 50, false, false, 1.0}, 1920, 1080, {1600, 1000, 100, 50, false, false, 1.0}},
        // Saved on a larger screen: clamped to this one, moved in so it is whole.
        {{2500, 1400, 300, 200, false, false, 1.0}, 1920, 1080, {1920, 1080, 0, 0, false, false, 1.0}},
        {{1600, 1000, 1000, 500, false, false, 1.0}, 1920, 1080, {1600, 1000, 320, 80, false, false, 1.0}},
        // A screen under the minimum: the minimum stays.
        {{1280, 800, std::nullopt, std::nullopt, false, false, 1.0}, 800, 500,
            {960, 600, std::nullopt, std::nullopt, false, false, 1.0}},
        // A position off this screen (a monitor since unplugged) is left to the desktop.
        {{1280, 800, 3000, 100, false, false, 1.0}, 1920, 1080,
            {1280, 800, std::nullopt, std::nullopt, false, false, 1.0}},
        {{1280, 800, -50, 100, false, false, 1.0}, 1920, 1080,
            {1280, 800, std::nullopt, std::nullopt, false, false, 1.0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_to_screen(c.saved, kLimits, 0, 0, c.screen_width, c.screen_height), c.fitted)
            << window_state_json(c.saved) << " on " << c.screen_width << "x" << c.screen_height;
    // A work area that does not start at the origin.
    const auto fitted = fit_to_screen({1280, 800, 10, 10, false, false, 1.0}, kLimits, 0, 30, 1920, 1050);
    EXPECT_EQ(fitted.x, std::nullopt);
}

TEST(WindowState, ZoomStepsAndBounds)
{
    EXPECT_DOUBLE_EQ(zoom_in(1.0), 1.1);
    EXPECT_DOUBLE_EQ(zoom_out(1.0), 0.9);
    EXPECT_DOUBLE_EQ(zoom_in(3.0), 3.0);
    EXPECT_DOUBLE_EQ(zoom_out(0.5), 0.5);
    // A level between the steps (a saved 1.3) goes to the next step, not past it.
    EXPECT_DOUBLE_EQ(zoom_in(1.3), 1.5);
    EXPECT_DOUBLE_EQ(zoom_out(1.3), 1.25);
    double zoom = 1.0;
    for (int i = 0; i < 5; ++i)
        zoom = zoom_in(zoom);
    for (int i = 0; i < 5; ++i)
        zoom = zoom_out(zoom);
    EXPECT_DOUBLE_EQ(zoom, 1.0);
}

TEST(WindowState, FileIsReadLeniently)
{
    TempDir dir;
    const auto file = dir.path() / "data" / "window.json";
    EXPECT_EQ(read_window_state(file, kLimits), defaults());
    const WindowState saved{1500, 900, 40, 60, true, false, 1.1};
    ASSERT_FALSE(write_window_state(file, saved));
    EXPECT_EQ(read_window_state(file, kLimits), saved);
    ASSERT_FALSE(write_whole_file(file, "{\"width\": 1500, \"hei"));
    EXPECT_EQ(read_window_state(file, kLimits), defaults());
    // Far larger than any state file: not read.
    ASSERT_FALSE(write_whole_file(file, std::string(100 * 1024, ' ') + window_state_json(saved)));
    EXPECT_EQ(read_window_state(file, kLimits), defaults());
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    EXPECT_EQ(read_window_state(file, kLimits), defaults());
}

long peak_rss_kb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A state file grown to a size no state has (here a sparse file of a terabyte) is given up on from
// its size alone: nothing of it is allocated or read.
TEST(WindowState, HugeStateFilesAreNotRead)
{
    TempDir dir;
    const auto window = dir.path() / "window.json";
    const auto permissions = dir.path() / "permissions.json";
    for (const auto& file : {window, permissions}) {
        ASSERT_FALSE(write_whole_file(file, "{}"));
        ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 40), 0);
    }
    const auto before = peak_rss_kb();
    EXPECT_EQ(read_window_state(window, kLimits), defaults());
    EXPECT_EQ(read_player_permissions(permissions), PlayerPermissions{});
    EXPECT_LT(peak_rss_kb() - before, 64 * 1024);

    // At the bound a file is still read.
    const WindowState saved{1500, 900, 40, 60, true, false, 1.1};
    auto text = window_state_json(saved);
    text.resize(kLargestWindowStateFile, ' ');
    ASSERT_FALSE(write_whole_file(window, text));
    EXPECT_EQ(read_window_state(window, kLimits), saved);
    text.push_back(' ');
    ASSERT_FALSE(write_whole_file(window, text));
    EXPECT_EQ(read_window_state(window, kLimits), defaults());
}

} // namespace
} // namespace kelvane
