// kelvane-sign-update: signs a desktop package with the update key and writes the update feed
// (desktop/latest.json) that offers it. The signature's trusted comment names the product, the
// version and the platform, which the program checks against the feed before it installs.

#include "lib/update/minisign.h"
#include "lib/update/update_feed.h"
#include "runtime/files.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kelvane;

// Command-line flags are gathered into one Flags value, which main then carries through a single
// pass: obtain the signature text, parse it, check it if a key is known, build the feed and write
// it. Signing here and reading a signature made elsewhere both end in the same text, so everything
// after that point is shared. The first failure ends the run, and the feed is the last file
// written, so a failure in an earlier step leaves an existing feed untouched.
constexpr std::string_view kUsage
    = R"usage(usage: kelvane-sign-update --package FILE --version VERSION --url URL --feed OUT
                           (--secret-key KEY | --signature SIG) [--public-key PUB]
                           [--platform NAME] [--notes TEXT] [--pub-date DATE] [--legacy]

Signs FILE with the minisign secret key KEY (unencrypted, as `minisign -G -W` makes it) under the
trusted comment "kelvane-desktop VERSION PLATFORM timestamp:<now>", writes the signature to
FILE.minisig, and writes the feed OUT offering VERSION for PLATFORM (default linux-x86_64) at URL.
--signature takes a signature made elsewhere instead, for example with a password-protected key:
  minisign -S -s KEY -m FILE -t "kelvane-desktop VERSION linux-x86_64 timestamp:$(date +%s)"
--public-key (a minisign .pub file) checks the signature and its trusted comment before the feed is
written. --legacy makes a signature of the whole file instead of its BLAKE2b hash.
--pub-date defaults to now (RFC 3339, UTC).
)usage";

// After parse_flags succeeds, package, version, url and feed are non-empty and exactly one of
// secret_key and signature is set; main relies on this when it dereferences signature in its else
// branch.
struct Flags {
    std::filesystem::path package;
    std::string version;
    std::string url;
    std::filesystem::path feed;
    std::optional<std::filesystem::path> secret_key;
    std::optional<std::filesystem::path> signature;
    std::optional<std::filesystem::path> public_key;
    std::string platform = std::string(kUpdatePlatform);
    std::string notes;
    std::optional<std::string> pub_date;
    bool legacy = false;
};

// Returns the exit status so that callers can write "return fail(...)"; 1 means a failed step,
// while main uses 2 for bad arguments. The explicit length is needed because a string_view need
// not end in a null byte.
int fail(std::string_view message)
{
    std::fprintf(stderr, "kelvane-sign-update: %.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

// Prints its own message before returning nullopt, so main only has to exit. A flag given twice
// keeps its last value.
std::optional<Flags> parse_flags(int argc, char** argv)
{
    Flags flags;
    // The handlers write into the local flags by reference, so this map must not outlive the
    // function.
    std::map<std::string_view, std::function<void(std::string_view)>> with_value = {
        {"--package", [&](std::string_view v) { flags.package = v; }},
        {"--version", [&](std::string_view v) { flags.version = v; }},
        {"--url", [&](std::string_view v) { flags.url = v; }},
        {"--feed", [&](std::string_view v) { flags.feed = v; }},
        {"--secret-key", [&](std::string_view v) { flags.secret_key = v; }},
        {"--signature", [&](std::string_view v) { flags.signature = v; }},
        {"--public-key", [&](std::string_view v) { flags.public_key = v; }},
        {"--platform", [&](std::string_view v) { flags.platform = v; }},
        {"--notes", [&](std::string_view v) { flags.notes = v; }},
        {"--pub-date", [&](std::string_view v) { flags.pub_date = std::string(v); }},
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        }
        if (flag == "--legacy") {
            flags.legacy = true;
            continue;
        }
        auto handler = with_value.find(flag);
        // The value is taken whatever it looks like: "--notes --help" sets the notes to "--help".
        // A flag in last place has no value and is refused here, which keeps the ++i below within
        // argv.
        if (handler == with_value.end() || i + 1 >= argc) {
            std::fprintf(stderr, "kelvane-sign-update: unknown flag or missing value: %s\n%s", argv[i], kUsage.data());
            return std::nullopt;
        }
        handler->second(argv[++i]);
    }
    // Equal has_value() results mean both signature sources were given or neither was; either way
    // the choice is unclear and the usage is shown.
    if (flags.package.empty() || flags.version.empty() || flags.url.empty() || flags.feed.empty()
        || flags.secret_key.has_value() == flags.signature.has_value()) {
        std::fputs(kUsage.data(), stderr);
        return std::nullopt;
    }
    return flags;
}

std::string now_rfc3339()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

} // namespace

int main(int argc, char** argv)
{
    auto flags = parse_flags(argc, argv);
    if (!flags)
        return 2;
    // The package is read once and held in memory, so signing and verification work on the same
    // bytes.
    auto package = read_whole_file(flags->package);
    if (!package)
        return fail(fmt::format("cannot read {}", flags->package.string()));

    std::string signature_text;
    std::optional<minisign::PublicKey> check_key;
    if (flags->secret_key) {
        auto key_file = read_whole_file(*flags->secret_key);
        if (!key_file)
            return fail(fmt::format("cannot read {}", flags->secret_key->string()));
        auto secret = minisign::parse_secret_key(*key_file);
        if (!secret)
            return fail(fmt::format("{}: {}", flags->secret_key->string(), secret.error()));
        const auto timestamp = static_cast<std::uint64_t>(std::time(nullptr));
        auto signature = minisign::sign(
            *secret, *package, trusted_comment({flags->version, flags->platform, timestamp}), !flags->legacy);
        signature_text = minisign::signature_file(signature);
        auto signature_path = flags->package;
        // Appends to the file name itself: "app.tar.gz" becomes "app.tar.gz.minisig". Using /=
        // would add a path segment, and replace_extension would drop ".gz".
        signature_path += ".minisig";
        if (auto error = write_whole_file(signature_path, signature_text))
            return fail(fmt::format("{}: {}", signature_path.string(), error.message()));
        // Lets a fresh signature be verified even without --public-key.
        check_key = minisign::public_key_of(*secret);
    } else {
        auto text = read_whole_file(*flags->signature);
        if (!text)
            return fail(fmt::format("cannot read {}", flags->signature->string()));
        signature_text = std::move(*text);
    }
    if (flags->public_key) {
        auto key_file = read_whole_file(*flags->public_key);
        if (!key_file)
            return fail(fmt::format("cannot read {}", flags->public_key->string()));
        auto key = minisign::parse_public_key(*key_file);
        if (!key)
            return fail(fmt::format("{}: {}", flags->public_key->string(), key.error()));
        // Replaces the key derived from the secret key, so signing with a key that doesn't belong
        // to this public key fails verification before the feed is written.
        check_key = *key;
    }

    auto signature = minisign::parse_signature(signature_text);
    if (!signature)
        return fail(signature.error());
    if (check_key) {
        if (auto verified = minisign::verify(*check_key, *signature, *package); !verified)
            return fail(verified.error());
        auto release = parse_trusted_comment(signature->trusted_comment);
        if (!release)
            return fail(release.error());
        // A signature made for 1.4.0 is refused with --version 1.4.1, even though it verifies. The
        // timestamp is not compared.
        if (release->version != flags->version || release->platform != flags->platform)
            return fail(fmt::format("the signature names {} for {}, not {} for {}", release->version, release->platform,
                flags->version, flags->platform));
    }

    // Starts empty and gets one platform; entries in an existing feed file are not read or carried
    // over.
    UpdateFeed feed;
    feed.version = flags->version;
    feed.pub_date = flags->pub_date.value_or(now_rfc3339());
    feed.notes = flags->notes;
    // The feed carries the whole signature file in base64, comments included, not just the
    // signature bytes.
    feed.platforms[flags->platform] = FeedPackage{flags->url, minisign::base64_encode(signature_text)};
    const std::string text = write_update_feed(feed);
    // Reads the text back with the feed parser before writing, so a feed it rejects never reaches
    // the output path.
    if (auto parsed = parse_update_feed(text); !parsed)
        return fail(parsed.error());
    if (auto error = write_whole_file(flags->feed, text + "\n"))
        return fail(fmt::format("{}: {}", flags->feed.string(), error.message()));
    std::printf("%s: %s %s for %s\n", flags->feed.string().c_str(), flags->version.c_str(),
        check_key ? "signed and checked" : "(signature not checked)", flags->platform.c_str());
    return 0;
}
