/*
 * Checks how startup picks the data and resource directories, sets the access to the data
 * directory, and words the download progress. The path tests compare returned paths, with
 * environment values handed in through a lookup function. The permission tests work on real
 * directories under a temporary tree: they set a mode, call prepare_data_dir once, then compare
 * its report with the mode that mode_of reads back from disk. One of them switches the effective
 * user and so needs root.
 */
#include "lib/startup.h"

#include "support/ci.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace kelvane {
namespace {

using kelvane::testing::read_file;
using kelvane::testing::TempDir;
using kelvane::testing::write_file;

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
    // Were this account's home /home/p, the password database and HOME would lead to the same
    // path, and the cases could not tell which source was used.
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
        // Reads the case's map, so the process environment stays untouched. An absent name gives
        // nullopt but an empty value gives an empty string, which makes "no home" and "empty home"
        // different inputs with the same expected result.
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
    // The executables are never created; only the directories exist. build holds a seed directory
    // and is the answer itself, while usr/games holds none, so the answer is ../lib/Kelvane as
    // seen from there.
    EXPECT_EQ(resolve_resource_dir(tree / "build" / "kelvane-desktop"), tree / "build");
    EXPECT_EQ(resolve_resource_dir(tree / "usr" / "games" / "kelvane-desktop"), tree / "usr" / "lib" / "Kelvane");
    EXPECT_EQ(resolve_resource_dir("/usr/games/kelvane-desktop"), "/usr/lib/Kelvane");
}

// The permission bits in octal, as ls and chmod write them.
std::string mode_of(const std::filesystem::path& path)
{
    struct stat status { };
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a setgid directory
    // reads as "2700" and not "700".
    return fmt::format("{:o}", status.st_mode & 07777);
}

TEST(Startup, DataDirectoryIsCreatedPrivateWithItsMissingParents)
{
    TempDir tree;
    // The umask can narrow the mode a new directory gets, so 0755 is set explicitly afterwards.
    std::filesystem::create_directory(tree / "home");
    ::chmod((tree / "home").c_str(), 0755);
    const auto data = tree / "home" / ".local" / "share" / "org.kelvane.desktop";

    const DataDirAccess access = prepare_data_dir(data);

    EXPECT_FALSE(access.still_open_mode);
    for (const auto& dir : {data, data.parent_path(), data.parent_path().parent_path()})
        EXPECT_EQ(mode_of(dir), "700") << dir;
    EXPECT_EQ(mode_of(tree / "home"), "755") << "an existing parent is not the program's to change";
}

TEST(Startup, AnExistingDataDirectoryLosesTheAccessOfOtherUsers)
{
    struct Case {
        mode_t before;
        const char* after;
    };
    // 0500: the owner's own restriction stays; only group and others lose access.
    const Case cases[]
        = {{0755, "700"}, {0750, "700"}, {0777, "700"}, {0701, "700"}, {0700, "700"}, {0500, "500"}, {02775, "2700"}};
    for (const auto& c : cases) {
        TempDir tree;
        const auto data = tree / "org.kelvane.desktop";
        std::filesystem::create_directory(data);
        write_file(data / "cookies.sqlite", "session");
        ASSERT_EQ(::chmod(data.c_str(), c.before), 0);

        const DataDirAccess access = prepare_data_dir(data);

        EXPECT_FALSE(access.still_open_mode) << std::oct << c.before;
        // Only the group and other bits go: 02775 without 077 is 02700, setgid kept.
        EXPECT_EQ(mode_of(data), c.after) << std::oct << c.before;
        // The 0700 set after this gives back the write permission that deleting the file needs in
        // the 0500 case.
        EXPECT_EQ(read_file(data / "cookies.sqlite"), "session") << std::oct << c.before;
        ::chmod(data.c_str(), 0700);
    }
}

TEST(Startup, ADataDirectoryOfAnotherOwnerIsReportedStillOpen)
{
    if (::geteuid() != 0)
        KELVANE_SKIP_OR_FAIL_UNDER_CI("needs root, to make a directory that belongs to another user");
    TempDir tree;
    const auto data = tree / "org.kelvane.desktop";
    std::filesystem::create_directory(data);
    // Others need search permission on the parent, or the call made as another user could not
    // reach the directory inside it.
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);

    // As nobody, the directory root made is another user's: its mode cannot be changed.
    ASSERT_EQ(::seteuid(65534), 0);
    // Nothing is asserted until the effective user is root again: a failed ASSERT returns at once
    // and would leave later tests running as the other user.
    const DataDirAccess access = prepare_data_dir(data);
    ASSERT_EQ(::seteuid(0), 0);

    ASSERT_TRUE(access.still_open_mode);
    EXPECT_EQ(*access.still_open_mode, 0755U);
    EXPECT_EQ(access.error, std::errc::operation_not_permitted);
    EXPECT_EQ(mode_of(data), "755");
}

TEST(Startup, ADataDirectoryPathHoldingAFileIsLeftToTheLaterSteps)
{
    TempDir tree;
    write_file(tree / "org.kelvane.desktop", "not a directory");
    ::chmod((tree / "org.kelvane.desktop").c_str(), 0644);

    const DataDirAccess access = prepare_data_dir(tree / "org.kelvane.desktop");

    // A plain file at the path is not reported, although others can read it, and its mode and
    // content stay as they were.
    EXPECT_FALSE(access.still_open_mode);
    EXPECT_EQ(mode_of(tree / "org.kelvane.desktop"), "644");
    EXPECT_EQ(read_file(tree / "org.kelvane.desktop"), "not a directory");
}

TEST(Startup, ProgressIsShownOnlyWhileABuildDownloads)
{
    EXPECT_EQ(progress_text(BuildProgress{}), std::nullopt);
    // Megabytes are decimal: 2,450,000 / 1,000,000 = 2.45, shown as 2.5, where units of 1,048,576
    // would give 2.3.
    BuildProgress running{.downloading = true, .files_done = 3, .files_total = 12, .bytes_done = 2'450'000};
    EXPECT_EQ(progress_text(running), "Downloading Kelvane: 3 of 12 files, 2.5 MB");
}

} // namespace
} // namespace kelvane
