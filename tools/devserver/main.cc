// kelvane-devserver: the development game server as a command. See README.md for the flags.

#include "devserver/devserver.h"
#include "devserver/encoding.h"
#include "devserver/faults.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using kelvane::devserver::Options;

// What the command line asked for. Only `options` is moved into the server; `encodings` and
// `port_file` stay behind because main uses them after the server has been built.
struct Flags {
    Options options;
    std::vector<std::pair<std::string, std::string>> encodings;
    std::filesystem::path port_file;
};

constexpr std::string_view kUsage = R"(usage: kelvane-devserver [flags]
  --root DIR             document root (default: none, API only)
  --host ADDRESS         address to listen on (default 127.0.0.1)
  --port N               port (default 8787; 0 picks a free one)
  --latency-ms N         delay before every answer
  --offline              start refusing connections
  --fault FAULT          KIND:PATTERN[:STATUS|LOCATION][:COUNT], repeatable
  --encode PATTERN:ENC   send matching files gzip- or br-encoded, repeatable
  --attachment PATTERN   send matching files as attachments, repeatable
  --immutable PATTERN    send matching files with a one-year immutable cache policy, repeatable
  --port-file FILE       write the bound port to FILE
)";

// Accepts plain decimal digits up to and including `max`, and gives nullopt for anything else.
// With a max of 65535, "65535" passes while "65536", "+80" and an empty text do not.
std::optional<unsigned long> parse_unsigned(std::string_view text, unsigned long max)
{
    // The digits are checked first because stoul would skip leading spaces, take a sign and stop
    // quietly at the first other character. The length limit keeps the number within a 64-bit
    // unsigned long, so stoul does not throw there.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 10)
        return std::nullopt;
    auto value = std::stoul(std::string(text));
    if (value > max)
        return std::nullopt;
    return value;
}

// Walks the arguments once. A repeated single-value flag overwrites the earlier one, while the
// repeatable flags append. On a bad argument the reason goes to stderr and the result is nullopt;
// --help ends the process right here.
std::optional<Flags> parse_flags(int argc, char** argv)
{
    Flags flags;
    flags.options.port = 8787;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        }
        if (flag == "--offline") {
            flags.options.offline = true;
            continue;
        }
        // Flags without a value were handled above, so whatever arrives here must be followed by
        // one. An unknown flag in last place is therefore reported as needing a value.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kelvane-devserver: %s needs a value\n%s", argv[i], kUsage.data());
            return std::nullopt;
        }
        // The next argument is consumed whatever it looks like: "--root --offline" makes
        // "--offline" the document root.
        std::string_view value = argv[++i];
        // Returns nullopt so that a branch can report and leave in one statement.
        auto fail = [&](std::string_view why) {
            std::fprintf(stderr, "kelvane-devserver: %.*s %.*s: %.*s\n", static_cast<int>(flag.size()), flag.data(),
                static_cast<int>(value.size()), value.data(), static_cast<int>(why.size()), why.data());
            return std::nullopt;
        };
        if (flag == "--root") {
            flags.options.root = value;
        } else if (flag == "--host") {
            flags.options.host = value;
        } else if (flag == "--port") {
            auto port = parse_unsigned(value, 65535);
            if (!port)
                return fail("not a port number");
            flags.options.port = static_cast<std::uint16_t>(*port);
        } else if (flag == "--latency-ms") {
            auto ms = parse_unsigned(value, 3'600'000);
            if (!ms)
                return fail("not a number of milliseconds");
            flags.options.latency = std::chrono::milliseconds(*ms);
        } else if (flag == "--fault") {
            auto fault = kelvane::devserver::parse_fault_spec(value);
            if (!fault)
                return fail(fault.error());
            flags.options.faults.push_back(std::move(*fault));
        } else if (flag == "--encode") {
            // Splitting at the last colon lets the pattern contain colons: "a:b:gzip" gives the
            // pattern "a:b" and the encoding "gzip".
            auto colon = value.rfind(':');
            if (colon == std::string_view::npos || colon == 0
                || !kelvane::devserver::is_supported_encoding(value.substr(colon + 1)))
                return fail("expected PATTERN:gzip or PATTERN:br");
            flags.encodings.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else if (flag == "--attachment") {
            flags.options.attachments.emplace_back(value);
        } else if (flag == "--immutable") {
            flags.options.immutable.emplace_back(value);
        } else if (flag == "--port-file") {
            flags.port_file = value;
        } else {
            // `i` has already moved on to the value, so the flag's name is one place back.
            std::fprintf(stderr, "kelvane-devserver: unknown flag %s\n%s", argv[i - 1], kUsage.data());
            return std::nullopt;
        }
    }
    return flags;
}

// Written through a rename so that a script polling for the file never reads half of it.
bool write_port_file(const std::filesystem::path& file, std::uint16_t port)
{
    // Appending to the full name keeps the temporary file in the target's directory, so the rename
    // stays within one directory and replaces an older port file in one step.
    auto temporary = file;
    temporary += ".tmp";
    {
        // The enclosing block closes the stream, and so flushes the line, before the rename below.
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        if (!out)
            return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    return !error;
}

} // namespace

// Exit status 2 means a bad command line, 1 a failure to start or to write the port file, and 0 a
// stop by SIGINT or SIGTERM.
int main(int argc, char** argv)
{
    auto flags = parse_flags(argc, argv);
    if (!flags)
        return 2;

    // Blocked before the server's threads exist, so that only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit this mask. A thread started with the signals unblocked could receive one
    // and end the process by the default action.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        kelvane::devserver::DevServer server(std::move(flags->options));
        for (auto& [pattern, encoding] : flags->encodings)
            server.encode_matching(std::move(pattern), std::move(encoding));
        // Written only once the constructor has bound the port, so a script that finds the file
        // can connect, and --port 0 yields the port really chosen.
        if (!flags->port_file.empty() && !write_port_file(flags->port_file, server.port())) {
            std::fprintf(stderr, "kelvane-devserver: cannot write %s\n", flags->port_file.c_str());
            return 1;
        }
        std::printf("kelvane-devserver listening on %s\n", server.origin().c_str());
        // A piped stdout is block-buffered; without the flush a waiting script would not see the
        // line while the server runs.
        std::fflush(stdout);

        int received = 0;
        // Sleeps until a stop signal arrives. Leaving the try block then destroys the server,
        // which joins its threads.
        sigwait(&stop_signals, &received);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kelvane-devserver: %s\n", error.what());
        return 1;
    }
    return 0;
}
