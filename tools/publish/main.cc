// kelvane-publish: turns a game directory (client/ and assets/) into a document root for the
// game server and, optionally, a seed directory to install with the desktop program.

#include "publish/publish.h"

#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage
    = "usage: kelvane-publish --game DIR --out DIR [--build NAME] [--stamp S] [--seed DIR]\n"
      "                       [--seed-assets GLOB]... [--prefetch GLOB]...\n";

struct Parsed {
    kelvane::publish::Options options;
    bool help = false;
};

std::optional<Parsed> parse_arguments(std::span<char*> arguments, std::string& problem)
{
    Parsed parsed;
    bool have_game = false;
    bool have_out = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            parsed.help = true;
            return parsed;
        }
        std::string_view name = argument;
        std::optional<std::string> value;
        if (auto equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = std::string(argument.substr(equals + 1));
        } else if (i + 1 < arguments.size()) {
            value = std::string(arguments[++i]);
        }
        kelvane::publish::Options& options = parsed.options;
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
        } else {
            known = false;
        }
        if (!known) {
            problem = value ? fmt::format("unknown option {}", name) : fmt::format("{} needs a value", name);
            return std::nullopt;
        }
    }
    if (!have_game || !have_out) {
        problem = "--game and --out are required";
        return std::nullopt;
    }
    return parsed;
}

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
    auto summary = kelvane::publish::publish(parsed->options);
    if (!summary) {
        fmt::print(stderr, "kelvane-publish: {}\n", summary.error());
        return 1;
    }
    fmt::print("published build {}, stamp {}: {} client files, {} assets ({:.1f} MiB) in {} shards\n", summary->build,
        summary->stamp, summary->client_files, summary->assets, static_cast<double>(summary->asset_bytes) / 1048576.0,
        summary->shards);
    if (parsed->options.seed)
        fmt::print("seed: {} assets bundled, {} to prefetch\n", summary->seed_assets, summary->prefetch);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(std::span<char*>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    } catch (const std::exception& error) {
        fmt::print(stderr, "kelvane-publish: {}\n", error.what());
        return 1;
    }
}
