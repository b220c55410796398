#include "logger/logger.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Logger, FormatsAndFiltersRecords)
{
    struct Case {
        Level level;
        std::string_view target;
        bool accepted;
        std::string_view line; // for the message "m"
    };
    const Case cases[] = {
        {Level::Error, targets::lib, true, "ERROR m"},
        {Level::Warn, targets::store, true, "WARN m"},
        {Level::Info, targets::seed, true, "INFO m"},
        {Level::Info, "kelvane_desktop", true, "INFO m"},
        {Level::Warn, "kelvane_desktopish::anything", true, "WARN m"},
        {Level::Error, "reqwest::connect", false, "ERROR m"},
        {Level::Error, "kelvane", false, "ERROR m"},
        {Level::Error, "Kelvane_desktop_lib", false, "ERROR m"},
        {Level::Error, "", false, "ERROR m"},
        {Level::Debug, targets::lib, false, "DEBUG m"},
        {Level::Trace, targets::client, false, "TRACE m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepts(c.level, c.target), c.accepted) << level_word(c.level) << " " << c.target;
        EXPECT_EQ(format_line(c.level, "m"), c.line) << level_word(c.level);
    }
    EXPECT_EQ(format_line(Level::Info, ""), "INFO ");
}

// A value from outside (a decoded request path, a server's text) can neither end its line nor
// write one of its own: control characters are written as \xHH, everything else as it is.
TEST(Logger, ControlCharactersAreEscaped)
{
    struct Case {
        std::string_view message;
        std::string_view line;
    };
    const Case cases[] = {
        {"assets: /a\nINFO client: now on build evil", "WARN assets: /a\\x0aINFO client: now on build evil"},
        {"two\r\nlines", "WARN two\\x0d\\x0alines"},
        {"\x1b[2Kbell\x07", "WARN \\x1b[2Kbell\\x07"},
        {std::string_view("nul\0del\x7f", 8), "WARN nul\\x00del\\x7f"},
        {"tab\tend", "WARN tab\\x09end"},
        {"caf\xc3\xa9 \\x0a ~", "WARN caf\xc3\xa9 \\x0a ~"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_line(Level::Warn, c.message), c.line) << c.message;
}

// Characters that a terminal takes as controls or that reorder what it shows around them are
// escaped too: C1 controls, line and paragraph separators, bidirectional marks and overrides, and
// bytes that are not UTF-8 (which a terminal may read as C1). Other characters stay as they are.
TEST(Logger, C1AndBidirectionalCharactersAreEscaped)
{
    struct Case {
        std::string_view message;
        std::string_view line;
    };
    const Case cases[] = {
        {"next\xc2\x85line", "WARN next\\u0085line"},
        {"csi\xc2\x9b"
         "2J",
            "WARN csi\\u009b2J"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "WARN \\u0080\\u009f\xc2\xa0"},
        {"file \xe2\x80\xaegnp.exe", "WARN file \\u202egnp.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "WARN \\u202a\\u202b\\u202c\\u202d"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "WARN \\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "WARN \\u200e\\u200f\\u061c"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
            "WARN a\\u2028b\\u2029c"},
        {"latin1 \x85 \xe9", "WARN latin1 \\x85 \\xe9"},
        {"cut \xe2\x80", "WARN cut \\xe2\\x80"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "WARN overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "WARN surrogate \\xed\\xa0\\x80"},
        {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
            "WARN \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_line(Level::Warn, c.message), c.line) << c.message;
}

// A value inside a message escapes its backslashes too, so that the line's escapes are all the
// logger's, and is cut before the character or escape that would pass its limit.
TEST(Logger, ValuesEscapeBackslashesAndAreCutWhole)
{
    struct Case {
        std::string_view value;
        std::size_t limit;
        std::string_view out;
    };
    const Case cases[] = {
        {"forged \\x0a\n", std::string::npos, "forged \\x5cx0a\\x0a"},
        {"csi\xc2\x9b \xe2\x80\xae \xe9", std::string::npos, "csi\\u009b \\u202e \\xe9"},
        {"abc\ndef", 5, "abc…"},
        {"ab\xc3\xa9\xc3\xa9", 5, "ab\xc3\xa9…"},
        {"abcd", 4, "abcd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_value(c.value, c.limit), c.out) << c.value;
}

// Installing is once per process, so each case runs in a child of its own (this binary installs
// nothing in the parent). The child reports the first mismatch on standard error.
[[noreturn]] void finish_child(const std::string& failure)
{
    if (!failure.empty()) {
        std::fputs(("child: " + failure + "\n").c_str(), stderr);
        std::_Exit(1);
    }
    std::_Exit(0);
}

TEST(LoggerDeathTest, InstallTruncatesOnceAndWritesOnlyOwnRecords)
{
    TempDir dir;
    const auto file = dir / "data" / "desktop.log";
    const auto other = dir / "other.log";
    write_file(file, "WARN a line of the previous run\n");
    auto child = [&] {
        if (!install_logger(file))
            finish_child("first install refused");
        if (read_file(file) != "")
            finish_child("file not truncated: " + read_file(file));
        log_info(targets::lib, "Kelvane {} starting", "0.1.4");
        log_warn(targets::store, "store: {} is damaged", "ab");
        log_error("reqwest::connect", "foreign {}", 1);
        log(Level::Debug, targets::lib, "debug {}", 2);
        log_record(Level::Debug, targets::lib, "debug record");
        log_error(targets::seed, "seed: two\nlines");
        if (install_logger(other))
            finish_child("second install accepted");
        if (fs::exists(other))
            finish_child("second install created its file");
        log_info(targets::client, "client: after the second install");
        const std::string expected = "INFO Kelvane 0.1.4 starting\n"
                                     "WARN store: ab is damaged\n"
                                     "ERROR seed: two\\x0alines\n"
                                     "INFO client: after the second install\n";
        auto written = read_file(file);
        finish_child(written == expected ? "" : "file holds:\n" + written);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "WARN store: ab is damaged");
}

TEST(LoggerDeathTest, UnusableFileLeavesStandardErrorOnly)
{
    TempDir dir;
    write_file(dir / "not-a-directory", "");
    const auto file = dir / "not-a-directory" / "data" / "desktop.log";
    auto child = [&] {
        if (!install_logger(file))
            finish_child("install refused");
        log_warn(targets::store, "store: still logging");
        finish_child(fs::exists(file) ? "file appeared" : "");
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "WARN store: still logging");
}

} // namespace
} // namespace kelvane
