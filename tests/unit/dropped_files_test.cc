/*
 * Tests how dropped paths become file records and how those records become a script for the page.
 * The first two tests write real files to a temporary directory and read them through a helper
 * with a ten-second deadline, then compare the names in order and the contents. The last test
 * starts from records built in memory, takes the generated script apart and decodes its base64
 * back to the original bytes.
 */
#include "window/dropped_files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace kelvane {
namespace {

using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_of(const std::vector<DroppedFile>& files)
{
    std::vector<std::string> names;
    for (const auto& file : files)
        names.push_back(file.name);
    return names;
}

// Reads on a thread of its own, so that a read that blocks fails the test instead of hanging it.
std::vector<DroppedFile> read_within_seconds(const std::vector<std::filesystem::path>& paths, std::size_t limit)
{
    auto promise = std::make_shared<std::promise<std::vector<DroppedFile>>>();
    auto result = promise->get_future();
    // The thread holds its own copies of the arguments and shares ownership of the promise, so
    // nothing it uses depends on this function's stack. Being detached, it is not waited for when
    // the deadline passes.
    std::thread([promise, paths, limit] { promise->set_value(read_dropped_files(paths, limit)); }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "reading the dropped files blocked";
        // A blocked reader cannot be stopped or joined, so the whole process ends here, without
        // running destructors or later tests.
        std::_Exit(1);
    }
    return result.get();
}

TEST(DroppedFiles, OnlyRegularFilesOnDiskFileSystemsAreRead)
{
    TempDir dir;
    // The explicit length of 7 keeps the leading zero byte; built from the bare literal, the
    // string would end there and be empty.
    write_file(dir / "save 01.bin", std::string("\0\1\2save", 7));
    write_file(dir / "replay.txt", "turn 1: north\n");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "replay.txt", dir / "link.txt");

    // Opening a pipe that has no writer blocks, and /dev/zero never ends. The /proc and /sys
    // entries report themselves as regular files, so the file type alone does not rule them out.
    const std::vector<std::filesystem::path> paths{dir / "save 01.bin", dir / "folder", dir / "pipe", "/dev/zero",
        "/dev/null", "/proc/self/status", "/sys/kernel/mm/transparent_hugepage/enabled", dir / "missing",
        dir / "replay.txt", dir / "link.txt"};
    const auto files = read_within_seconds(paths, kLargestDrop);

    // The link is what the player dropped; it is read as the file it names.
    EXPECT_EQ(names_of(files), (std::vector<std::string>{"save 01.bin", "replay.txt", "link.txt"}));
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].data, std::string("\0\1\2save", 7));
    EXPECT_EQ(files[1].data, "turn 1: north\n");
    EXPECT_EQ(files[1].type, "text/plain; charset=utf-8");
    EXPECT_EQ(files[2].data, "turn 1: north\n");
}

TEST(DroppedFiles, TheLimitHoldsForAllFilesTogether)
{
    TempDir dir;
    write_file(dir / "a", std::string(60, 'a'));
    write_file(dir / "b", std::string(50, 'b'));
    write_file(dir / "c", std::string(40, 'c'));
    write_file(dir / "empty", "");
    struct Case {
        std::size_t limit;
        std::vector<std::string> read;
    };
    // The limit is inclusive: 60 + 50 + 40 is exactly 150. A file that does not fit is skipped
    // without ending the pass, so at 100 the 40 bytes left after a go to c. An empty file costs
    // nothing and is read even at 0.
    const Case cases[] = {
        {150, {"a", "b", "c", "empty"}},
        {149, {"a", "b", "empty"}}, // c no longer fits after a and b
        {100, {"a", "c", "empty"}}, // b does not fit after a; c still does
        {90, {"a", "empty"}}, // after a, 30 are left: neither b nor c fits
        {59, {"b", "empty"}}, // a alone is too large; c does not fit after b
        {0, {"empty"}},
    };
    for (const auto& [limit, read] : cases) {
        const auto files = read_within_seconds({dir / "a", dir / "b", dir / "c", dir / "empty"}, limit);
        std::size_t total = 0;
        for (const auto& file : files)
            total += file.data.size();
        EXPECT_LE(total, limit) << "limit " << limit;
        EXPECT_EQ(names_of(files), read) << "limit " << limit;
    }
}

TEST(DroppedFiles, TheScriptCarriesNamesTypesAndBytesAndChecksTheOrigin)
{
    ASSERT_GE(sodium_init(), 0);
    // The name holds characters that need escaping in a script, and the second content is not
    // valid UTF-8, so it survives only if encoded.
    const std::vector<DroppedFile> files{
        {"quote\" and </script>\n.txt", "text/plain; charset=utf-8", "line\n"},
        {"bytes.bin", "application/octet-stream", std::string("\0\xff\x80 ", 4)},
    };
    const auto script = dropped_files_script(files);
    EXPECT_TRUE(script.starts_with("location.protocol === 'kelvane:' && location.host === 'localhost' && "));
    const auto open = script.find("window.__kelvaneDroppedFiles([");
    ASSERT_NE(open, std::string::npos);
    ASSERT_TRUE(script.ends_with(");"));
    const auto argument_at = open + std::string_view("window.__kelvaneDroppedFiles(").size();
    // Cuts from the opening bracket up to the closing ");": with the argument at 100 in a script
    // of 150 characters, 48 are parsed.
    const auto list = nlohmann::json::parse(script.substr(argument_at, script.size() - 2 - argument_at));
    ASSERT_EQ(list.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(list[i]["name"], files[i].name);
        EXPECT_EQ(list[i]["type"], files[i].type);
        const auto text = list[i]["data"].get<std::string>();
        std::string decoded(files[i].data.size() + 8, '\0');
        std::size_t length = 0;
        // With no end pointer passed, decoding also fails if characters are left over after the
        // base64.
        ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(),
                      text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
        decoded.resize(length);
        EXPECT_EQ(decoded, files[i].data) << files[i].name;
    }
    EXPECT_NE(dropped_files_script({}).find("window.__kelvaneDroppedFiles([]);"), std::string::npos);
}

} // namespace
} // namespace kelvane
