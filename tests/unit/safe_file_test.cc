/*
 * Runs replace_file on real temporary directories, where a result that tests true means failure.
 * One test replaces a file repeatedly; the other blocks the rename, then puts a symbolic link in
 * the way. Both count directory entries to catch leftovers.
 */
#include "lib/safe_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>

namespace kelvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::ptrdiff_t entries(const std::filesystem::path& directory)
{
    // The empty braces make the end iterator; subdirectories count as one entry and are not
    // entered.
    return std::distance(std::filesystem::directory_iterator(directory), {});
}

TEST(SafeFile, ReplacesTheWholeFileAndLeavesNothingBeside)
{
    TempDir dir;
    const auto file = dir.path() / "made" / "state.json";
    // "made" does not exist yet, so this call has to create it.
    ASSERT_FALSE(replace_file(file, "first"));
    EXPECT_EQ(read_file(file), "first");
    ASSERT_FALSE(replace_file(file, "second, longer"));
    // Shorter than the text before it, so an overwrite without truncation would leave old bytes
    // behind.
    ASSERT_FALSE(replace_file(file, "3"));
    EXPECT_EQ(read_file(file), "3");
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(file.parent_path()), 1);
}

TEST(SafeFile, FailureKeepsTheOldStateAndNoTemporaryFile)
{
    TempDir dir;
    // A directory in the file's place: the rename fails.
    const auto file = dir.path() / "state.json";
    std::filesystem::create_directories(file / "inside");
    EXPECT_TRUE(replace_file(file, "new"));
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
    // Only state.json itself counts here, as "inside" lies one level down.
    EXPECT_EQ(entries(dir.path()), 1);

    // A link planted in the file's place is replaced, not written through.
    const auto target = dir.path() / "elsewhere.txt";
    write_file(target, "keep");
    const auto linked = dir.path() / "linked.json";
    std::filesystem::create_symlink(target, linked);
    ASSERT_FALSE(replace_file(linked, "new"));
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(linked));
    EXPECT_EQ(read_file(linked), "new");
}

} // namespace
} // namespace kelvane
