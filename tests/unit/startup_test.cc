#include "lib/startup.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <map>

namespace kelvane {
namespace {

using kelvane::testing::TempDir;

TEST(Startup, DataDirectoryFollowsXdgDataHomeThenHome)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string expected;
    };
    // Without HOME the password database names the home directory.
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::string from_passwd = std::string(user->pw_dir) + "/.local/share/org.kelvane.desktop";
    ASSERT_NE(std::string(user->pw_dir), "/home/p");
    const Case cases[] = {
        {"no home", {}, from_passwd},
        {"empty home", {{"HOME", ""}}, from_passwd},
        {"no home, relative xdg", {{"XDG_DATA_HOME", "rel"}}, from_passwd},
        {"xdg", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/p"}}, "/x/data/org.kelvane.desktop"},
        {"home", {{"HOME", "/home/p"}}, "/home/p/.local/share/org.kelvane.desktop"},
        {"relative xdg ignored", {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/p"}},
            "/home/p/.local/share/org.kelvane.desktop"},
        {"empty xdg ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/p"}}, "/home/p/.local/share/org.kelvane.desktop"},
    };
    for (const auto& c : cases) {
        auto getenv = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        auto dir = resolve_data_dir(getenv, "org.kelvane.desktop");
        ASSERT_TRUE(dir) << c.name;
        EXPECT_EQ(dir->string(), c.expected) << c.name;
    }
}

TEST(Startup, ResourceDirectoryIsTheBuildTreeWithASeedElseTheInstalledPlace)
{
    TempDir tree;
    std::filesystem::create_directories(tree / "build" / "seed");
    std::filesystem::create_directories(tree / "usr" / "games");
    EXPECT_EQ(resolve_resource_dir(tree / "build" / "kelvane-desktop"), tree / "build");
    EXPECT_EQ(resolve_resource_dir(tree / "usr" / "games" / "kelvane-desktop"), tree / "usr" / "lib" / "Kelvane");
    EXPECT_EQ(resolve_resource_dir("/usr/games/kelvane-desktop"), "/usr/lib/Kelvane");
}

TEST(Startup, ProgressIsShownOnlyWhileABuildDownloads)
{
    EXPECT_EQ(progress_text(BuildProgress{}), std::nullopt);
    BuildProgress running{.downloading = true, .files_done = 3, .files_total = 12, .bytes_done = 2'450'000};
    EXPECT_EQ(progress_text(running), "Downloading Kelvane: 3 of 12 files, 2.5 MB");
}

} // namespace
} // namespace kelvane
