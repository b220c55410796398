/*
 * Checks the path from a raw JSON message sent by a page to a log line. parse_page_problem accepts
 * or refuses the message against a token, page_problem_line renders the result, and log_safe
 * escapes and shortens text. PageProblemLimit is tested apart from these: its caller passes in the
 * time and announces page loads with new_page, so the tests need no sleeping.
 */
#include "window/page_diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

// The messages below spell this value out inside their JSON, so changing it here means changing
// them too.
constexpr std::string_view kToken = "0123456789abcdef";

TEST(PageDiagnostics, MessagesOfEachKindBecomeOneLine)
{
    struct Case {
        std::string message;
        std::string line;
    };
    // Missing fields shorten the line: without a source there is no " at" part, and without a
    // column the position ends after the line number, as in ":9".
    const Case cases[] = {
        {R"({"token":"0123456789abcdef","kind":"error","text":"Uncaught TypeError: x is null",
             "source":"kelvane://localhost/js/main.js","line":12,"column":7})",
            "page: uncaught error: Uncaught TypeError: x is null at kelvane://localhost/js/main.js:12:7"},
        {R"({"token":"0123456789abcdef","kind":"rejection","text":"Error: no level"})",
            "page: unhandled promise rejection: Error: no level"},
        {R"({"token":"0123456789abcdef","kind":"csp","text":"script-src-elem","blocked":"inline",
             "source":"kelvane://localhost/","line":9})",
            "page: the content security policy (script-src-elem) blocked inline at kelvane://localhost/:9"},
        // A line number that is not a sane number is left out rather than trusted.
        {R"({"token":"0123456789abcdef","kind":"error","text":"e","source":"s","line":-4,"column":1.5})",
            "page: uncaught error: e at s"},
    };
    for (const auto& c : cases) {
        const auto problem = parse_page_problem(c.message, kToken);
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(problem) << c.message;
        EXPECT_EQ(page_problem_line(*problem), c.line);
    }
}

TEST(PageDiagnostics, ForeignOrMalformedMessagesAreDropped)
{
    // Well formed and carrying the right token, so its length alone is the reason to refuse it:
    // the text fills kPageMessageLimit and the JSON around it goes over.
    const std::string too_long
        = R"({"token":"0123456789abcdef","kind":"error","text":")" + std::string(kPageMessageLimit, 'a') + R"("})";
    const std::string messages[] = {
        R"({"kind":"error","text":"no token"})",
        R"({"token":"0123456789abcdeF","kind":"error","text":"wrong token"})",
        R"({"token":12,"kind":"error"})",
        R"({"token":"0123456789abcdef","kind":"debug","text":"unknown kind"})",
        R"({"token":"0123456789abcdef","kind":"error")",
        R"(["0123456789abcdef","error"])",
        "",
        too_long,
    };
    // substr keeps a failure on the oversized message from printing all of it.
    for (const auto& message : messages)
        EXPECT_FALSE(parse_page_problem(message, kToken)) << message.substr(0, 80);
    EXPECT_FALSE(parse_page_problem(R"({"token":"","kind":"error"})", ""));
}

TEST(PageDiagnostics, PageTextCannotWriteLinesOrFloodTheLog)
{
    // A newline in the page's words would start a line of its own choosing in the log.
    EXPECT_EQ(log_safe("one\nWARN forged\r\x1b[2J\\"), "one\\x0aWARN forged\\x0d\\x1b[2J\\x5c");
    EXPECT_EQ(log_safe(std::string(1000, 'x')), std::string(kPageFieldLimit, 'x') + "…");
    // Cut on a character boundary: "é" is two bytes; ten of them leave the cut mid-character.
    std::string accents;
    for (int i = 0; i < 10; ++i)
        accents += "é";
    // Five bytes hold two whole characters (four bytes) and half of the third, which is dropped.
    // The limit counts bytes and excludes the ellipsis.
    EXPECT_EQ(log_safe(accents, 5), "éé…");
    // Exactly 20 bytes fit a limit of 20, so nothing is cut and no ellipsis is added.
    EXPECT_EQ(log_safe(accents, 20), accents);

    const auto problem = parse_page_problem(
        R"({"token":"0123456789abcdef","kind":"error","text":")" + std::string(5000, 'y') + R"(\nforged"})", kToken);
    // Holds only while kPageMessageLimit leaves room for 5000 characters plus the JSON around
    // them.
    ASSERT_TRUE(problem);
    const auto line = page_problem_line(*problem);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The prefix takes 22 bytes and the ellipsis 3, so kPageFieldLimit can grow to 374 before this
    // fails.
    EXPECT_LT(line.size(), 400u);
}

TEST(PageDiagnostics, EachKindLogsAFewLinesPerPageLoad)
{
    using Verdict = PageProblemLimit::Verdict;
    using namespace std::chrono_literals;
    PageProblemLimit limit(3, 100);
    const PageProblemLimit::Clock::time_point t{};
    EXPECT_EQ(limit.admit(PageProblemKind::Error, t), Verdict::Log);
    EXPECT_EQ(limit.admit(PageProblemKind::Error, t), Verdict::Log);
    // The third line uses up the allowance of 3. It is still logged, and its verdict tells the
    // caller that this kind now goes quiet.
    EXPECT_EQ(limit.admit(PageProblemKind::Error, t), Verdict::LogAndSilenceKind);
    EXPECT_EQ(limit.admit(PageProblemKind::Error, t), Verdict::Drop);
    // Time alone does not lift the limit of a page load.
    EXPECT_EQ(limit.admit(PageProblemKind::Error, t + 10min), Verdict::Drop);
    // Other kinds have limits of their own.
    EXPECT_EQ(limit.admit(PageProblemKind::PolicyViolation, t), Verdict::Log);
    EXPECT_EQ(limit.admit(PageProblemKind::Rejection, t), Verdict::Log);
    limit.new_page();
    EXPECT_EQ(limit.admit(PageProblemKind::Error, t + 10min), Verdict::Log);
}

TEST(PageDiagnostics, APageReloadingInALoopCannotFloodTheLog)
{
    using Verdict = PageProblemLimit::Verdict;
    using namespace std::chrono_literals;
    PageProblemLimit limit(5, 30);
    const PageProblemLimit::Clock::time_point t{};
    int logged = 0;
    // Each load may log 5 lines, so the sixth load, at 500ms, reaches the shared limit of 30. The
    // remaining loads end within 10 seconds, inside the same minute, and add nothing although
    // new_page renews their allowance per kind.
    for (int load = 0; load < 100; ++load) {
        limit.new_page();
        for (int i = 0; i < 10; ++i) {
            const auto verdict = limit.admit(PageProblemKind::Error, t + load * 100ms);
            // Adds one for any verdict that produces a line, including those that announce
            // silence.
            logged += verdict != Verdict::Drop;
            if (logged == 30) {
                EXPECT_NE(verdict, Verdict::Log) << "the last line of the minute says so";
            }
        }
    }
    EXPECT_EQ(logged, 30);
    // A minute after the first line, lines are taken again.
    limit.new_page();
    EXPECT_EQ(limit.admit(PageProblemKind::Error, t + 61s), Verdict::Log);
}

} // namespace
} // namespace kelvane
