/*
 * Turns a JSON message from the page into a PageProblem, formats it as one log line and decides
 * whether such a line may still be written. Parsing checks size, token and kind before it copies
 * the fields, and leaves their text raw. Escaping and cutting happen in page_problem_line, so a
 * field logged by another route has to go through log_safe first. PageProblemLimit keeps its own
 * counts and knows nothing of the text.
 */
#include "window/page_diagnostics.h"

#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvane {

namespace {

std::string string_field(const nlohmann::json& object, const char* name)
{
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number that is missing, not an integer, negative or above 100 million becomes 0, which place()
// takes as unknown.
long number_field(const nlohmann::json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        return 0;
    const auto value = it->get<long long>();
    return value < 0 || value > 100'000'000 ? 0 : static_cast<long>(value);
}

std::string place(const PageProblem& problem)
{
    if (problem.source.empty())
        return {};
    if (problem.line <= 0)
        return fmt::format(" at {}", log_safe(problem.source));
    if (problem.column <= 0)
        return fmt::format(" at {}:{}", log_safe(problem.source), problem.line);
    return fmt::format(" at {}:{}:{}", log_safe(problem.source), problem.line, problem.column);
}

} // namespace

std::optional<PageProblem> parse_page_problem(std::string_view message, std::string_view token)
{
    // The empty token has to be refused here: string_field gives an empty string for a missing
    // token, so the comparison below would match.
    if (message.size() > kPageMessageLimit || token.empty())
        return std::nullopt;
    const auto json = nlohmann::json::parse(message, nullptr, false);
    if (!json.is_object() || string_field(json, "token") != token)
        return std::nullopt;
    const std::string kind = string_field(json, "kind");
    PageProblem problem{PageProblemKind::Error, {}, {}, {}, 0, 0};
    if (kind == "error")
        problem.kind = PageProblemKind::Error;
    else if (kind == "rejection")
        problem.kind = PageProblemKind::Rejection;
    else if (kind == "csp")
        problem.kind = PageProblemKind::PolicyViolation;
    else
        return std::nullopt;
    problem.text = string_field(json, "text");
    problem.blocked = string_field(json, "blocked");
    problem.source = string_field(json, "source");
    problem.line = number_field(json, "line");
    problem.column = number_field(json, "column");
    return problem;
}

std::string log_safe(std::string_view text, std::size_t limit)
{
    return log_value(text, limit);
}

std::string page_problem_line(const PageProblem& problem)
{
    switch (problem.kind) {
    case PageProblemKind::Error:
        return fmt::format("page: uncaught error: {}{}", log_safe(problem.text), place(problem));
    case PageProblemKind::Rejection:
        return fmt::format("page: unhandled promise rejection: {}", log_safe(problem.text));
    case PageProblemKind::PolicyViolation:
        return fmt::format("page: the content security policy ({}) blocked {}{}", log_safe(problem.text),
            problem.blocked.empty() ? std::string("(no address)") : log_safe(problem.blocked), place(problem));
    }
    return {};
}

std::string_view page_problem_words(PageProblemKind kind)
{
    switch (kind) {
    case PageProblemKind::Error:
        return "uncaught errors";
    case PageProblemKind::Rejection:
        return "unhandled promise rejections";
    case PageProblemKind::PolicyViolation:
        return "content security policy violations";
    }
    return {};
}

PageProblemLimit::PageProblemLimit(int per_kind, int per_minute)
    : per_kind_(per_kind)
    , per_minute_(per_minute)
{
}

PageProblemLimit::Verdict PageProblemLimit::admit(PageProblemKind kind, Clock::time_point now)
{
    if (in_minute_ == 0 || now - minute_start_ >= std::chrono::minutes(1)) {
        minute_start_ = now;
        in_minute_ = 0;
    }
    // The enumerator is the index, so a further kind needs a larger seen_.
    int& seen = seen_[static_cast<std::size_t>(kind)];
    // A dropped problem raises neither count, so the minute runs from the first admitted problem.
    if (seen >= per_kind_ || in_minute_ >= per_minute_)
        return Verdict::Drop;
    ++seen;
    ++in_minute_;
    // Tested before the limit per kind, as the wider silence: with the defaults the fifth error of
    // a page load gives LogAndSilenceKind, but LogAndSilenceAll if it is also the thirtieth line
    // of the minute.
    if (in_minute_ == per_minute_)
        return Verdict::LogAndSilenceAll;
    return seen == per_kind_ ? Verdict::LogAndSilenceKind : Verdict::Log;
}

void PageProblemLimit::new_page()
{
    seen_ = {};
}

} // namespace kelvane
