// kelvane-publish: turns a game directory (client/ and assets/) into a document root for the
// game server and, optionally, a seed directory to install with the desktop program; or, with
// --check, verifies what a live server serves of such a root.

#include "publish/check.h"
#include "publish/printable.h"
#include "publish/publish.h"

#include <fmt/core.h>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage
    = "usage: kelvane-publish --game DIR --out DIR [--build NAME] [--stamp S] [--seed DIR]\n"
      "                       [--seed-assets GLOB]... [--prefetch GLOB]...\n"
      "       kelvane-publish --check ROOT_URL [--jobs N]\n";

constexpr std::size_t kMostJobs = 64;

// A set `check` selects checking, and `options` is then not used.
struct Parsed {
    kelvane::publish::Options options;
    std::optional<kelvane::publish::CheckOptions> check;
    bool help = false;
};

// Takes "--name value" and "--name=value". A repeated option replaces its earlier value, except
// --seed-assets and --prefetch, which collect. On nullopt, `problem` holds the message.
std::optional<Parsed> parse_arguments(std::span<char*> arguments, std::string& problem)
{
    Parsed parsed;
    bool have_game = false;
    bool have_out = false;
    // Kept apart from `parsed.check` because --jobs may come before the --check it belongs to.
    std::optional<std::size_t> jobs;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // Ends parsing at once, so help works without the required options. It is seen only where
        // an option name is expected: in "--out --help" it is the value of --out.
        if (argument == "--help" || argument == "-h") {
            parsed.help = true;
            return parsed;
        }
        std::string_view name = argument;
        std::optional<std::string> value;
        // Splits at the first "=", so "--build=a=b" gives the value "a=b", and "--build=" gives an
        // empty value that still counts as present. Otherwise the next argument is consumed,
        // whatever it looks like.
        if (auto equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = std::string(argument.substr(equals + 1));
        } else if (i + 1 < arguments.size()) {
            value = std::string(arguments[++i]);
        }
        kelvane::publish::Options& options = parsed.options;
        // Without a value the chain is skipped through its empty first branch, since the others
        // dereference `value`.
        bool known = value.has_value();
        if (!known) {
        } else if (name == "--game") {
            options.game = *value;
            have_game = true;
        } else if (name == "--out") {
            options.out = *value;
            have_out = true;
        } else if (name == "--build") {
            options.build = *value;
        } else if (name == "--stamp") {
            options.stamp = *value;
        } else if (name == "--seed") {
            options.seed = *value;
        } else if (name == "--seed-assets") {
            options.seed_assets.push_back(*value);
        } else if (name == "--prefetch") {
            options.prefetch.push_back(*value);
        } else if (name == "--check") {
            parsed.check.emplace();
            parsed.check->root_url = *value;
        } else if (name == "--jobs") {
            std::size_t number = 0;
            auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
            // The end must be reached as well, because from_chars stops quietly at the first
            // non-digit: "8x" would otherwise pass as 8. A sign, an empty value or an overflow
            // comes back as an error.
            if (error != std::errc() || end != value->data() + value->size() || number == 0 || number > kMostJobs) {
                problem = fmt::format("--jobs takes a number from 1 to {}", kMostJobs);
                return std::nullopt;
            }
            jobs = number;
        } else {
            known = false;
        }
        if (!known) {
            problem = value ? fmt::format("unknown option {}", name) : fmt::format("{} needs a value", name);
            return std::nullopt;
        }
    }
    // Which options go together can be judged only after the loop, as they may come in any order.
    if (parsed.check) {
        if (have_game || have_out) {
            problem = "--check takes no --game or --out";
            return std::nullopt;
        }
        if (jobs)
            parsed.check->jobs = *jobs;
        return parsed;
    }
    if (jobs) {
        problem = "--jobs goes with --check";
        return std::nullopt;
    }
    if (!have_game || !have_out) {
        problem = "--game and --out are required";
        return std::nullopt;
    }
    return parsed;
}

// A progress line that rewrites itself on a terminal, at most ten times a second; nothing when
// standard error is not a terminal. Bad files go to standard output, each on a line of its own.
class CheckOutput {
public:
    CheckOutput()
        : terminal_(::isatty(STDERR_FILENO) == 1)
    {
    }

    // `last` bypasses the time limit, so the final counts are shown even right after another
    // update, and ends the line.
    void progress(std::size_t checked, std::size_t total, std::size_t bad, bool last = false)
    {
        if (!terminal_)
            return;
        auto now = std::chrono::steady_clock::now();
        if (!last && now - shown_at_ < std::chrono::milliseconds(100))
            return;
        shown_at_ = now;
        // Returns to the start of the line and clears it, so that a shorter text leaves no tail of
        // a longer one.
        fmt::print(stderr, "\r\033[Kchecked {}/{} files, {} bad", checked, total, bad);
        if (last)
            fmt::print(stderr, "\n");
        std::fflush(stderr);
        // After the final newline there is no open progress line left for bad() to erase.
        line_shown_ = !last;
    }

    void bad(const kelvane::publish::BadFile& file)
    {
        // Both streams may share one terminal. The progress line is cleared and flushed first, or
        // the report would be printed onto its end.
        if (line_shown_) {
            fmt::print(stderr, "\r\033[K");
            std::fflush(stderr);
        }
        fmt::print("bad: {}: {}\n", kelvane::publish::printable(file.path), kelvane::publish::printable(file.problem));
        std::fflush(stdout);
        // Lets the next progress call redraw the cleared line without waiting out the 100 ms.
        shown_at_ = {};
    }

private:
    bool terminal_;
    bool line_shown_ = false;
    std::chrono::steady_clock::time_point shown_at_{};
};

// Takes the options by value because it installs callbacks that refer to locals here; they stay
// valid since check_root returns only when it is done.
int run_check(kelvane::publish::CheckOptions options)
{
    CheckOutput output;
    // The report carries no total, so the last one seen by the callback is kept for the closing
    // line.
    std::size_t total = 0;
    options.on_progress = [&](std::size_t checked, std::size_t known, std::size_t bad) {
        total = known;
        output.progress(checked, known, bad);
    };
    options.on_bad = [&](const kelvane::publish::BadFile& file) { output.bad(file); };
    auto report = kelvane::publish::check_root(options);
    if (!report) {
        fmt::print(stderr, "kelvane-publish: {}\n", kelvane::publish::printable(report.error()));
        return 1;
    }
    output.progress(report->checked, total, report->bad.size(), true);
    fmt::print("checked {} files of build {}, stamp {}: {} bad\n", report->checked,
        kelvane::publish::printable(report->build), kelvane::publish::printable(report->stamp), report->bad.size());
    // Bad files give the same exit status as an unreadable listing, so a script can test for 0
    // alone.
    return report->bad.empty() ? 0 : 1;
}

// Exit status 0 is success, 1 a failed run and 2 a command line that could not be understood,
// which also prints the usage.
int run(std::span<char*> arguments)
{
    std::string problem;
    auto parsed = parse_arguments(arguments, problem);
    if (!parsed) {
        fmt::print(stderr, "kelvane-publish: {}\n{}", problem, kUsage);
        return 2;
    }
    if (parsed->help) {
        fmt::print("{}", kUsage);
        return 0;
    }
    if (parsed->check)
        return run_check(std::move(*parsed->check));
    auto summary = kelvane::publish::publish(parsed->options);
    if (!summary) {
        fmt::print(stderr, "kelvane-publish: {}\n", summary.error());
        return 1;
    }
    // The division turns bytes into MiB: 5'242'880 bytes print as 5.0.
    fmt::print("published build {}, stamp {}: {} client files, {} assets ({:.1f} MiB) in {} shards\n", summary->build,
        summary->stamp, summary->client_files, summary->assets, static_cast<double>(summary->asset_bytes) / 1048576.0,
        summary->shards);
    fmt::print("files: {} written, {} linked to files with the same content, {} already in place\n", summary->written,
        summary->linked, summary->kept);
    if (parsed->options.seed)
        fmt::print("seed: {} assets bundled, {} to prefetch\n", summary->seed_assets, summary->prefetch);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Turns an exception, such as running out of memory, into a message and status 1 instead of an
    // abrupt termination. With argc at 0 the span is empty, where argc - 1 would convert to a huge
    // size.
    try {
        return run(std::span<char*>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    } catch (const std::exception& error) {
        fmt::print(stderr, "kelvane-publish: {}\n", error.what());
        return 1;
    }
}
