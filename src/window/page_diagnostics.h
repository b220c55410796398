#pragma once
// What the game's page reports of its own faults (uncaught errors, unhandled promise rejections,
// content security policy violations), made into log lines: the page's words are untrusted, so a
// message is bounded, its control characters escaped, and a page load logs at most a few lines of
// each kind. Not thread-safe: one owner, one thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

enum class PageProblemKind { Error, Rejection, PolicyViolation };

struct PageProblem {
    PageProblemKind kind;
    std::string text; // the error's message, the rejection's reason, the violated directive
    std::string blocked; // a policy violation: the blocked address
    std::string source; // the script, if known
    long line = 0;
    long column = 0;
};

// Messages longer than this are dropped unread.
inline constexpr std::size_t kPageMessageLimit = 16 * 1024;
// Each field is cut to this many bytes in the log.
inline constexpr std::size_t kPageFieldLimit = 300;

// The problem in a message of the page script: JSON with the channel's `token`, `kind` ("error",
// "rejection", "csp") and the kind's fields. None for anything else, a wrong token included.
[[nodiscard]] std::optional<PageProblem> parse_page_problem(std::string_view message, std::string_view token);

// The log line of a problem (without the level word).
[[nodiscard]] std::string page_problem_line(const PageProblem& problem);

// Text from a page as it may go into the log (the logger's `log_value`), cut to `limit` bytes.
[[nodiscard]] std::string log_safe(std::string_view text, std::size_t limit = kPageFieldLimit);

// How many problems a page may log: a few of each kind per page load, and a few in any minute
// whatever the kind, so that a page that reloads itself in a loop cannot flood the log either.
class PageProblemLimit {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict {
        Log,
        LogAndSilenceKind, // write it, and say further ones of its kind on this page load are not logged
        LogAndSilenceAll, // write it, and say nothing more is logged for the rest of the minute
        Drop,
    };

    explicit PageProblemLimit(int per_kind = 5, int per_minute = 30);

    [[nodiscard]] Verdict admit(PageProblemKind kind, Clock::time_point now);
    // A new page load: the counts per kind start again (the count per minute goes on).
    void new_page();

private:
    int per_kind_;
    int per_minute_;
    std::array<int, 3> seen_{};
    Clock::time_point minute_start_{};
    int in_minute_ = 0;
};

[[nodiscard]] std::string_view page_problem_words(PageProblemKind kind);

} // namespace kelvane
