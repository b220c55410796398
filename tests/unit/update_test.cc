/*
 * Exercises the desktop updater from its small parsers up to a whole update run against a local
 * server. The signature tests compare the code in both directions with the real minisign command,
 * which must therefore be installed. The flow tests put a package and a signed feed into the
 * server's root, run one check through SelfUpdate, then answer the recorded dialog or imitate the
 * exit, and read what was installed and logged. Dialogs, restart and installation are replaced by
 * recorders there; the last group runs the real install code against shell scripts that write down
 * what they receive.
 */
#include "lib/update/update.h"

#include "devserver/devserver.h"
#include "lib/update/minisign.h"
#include "lib/update/package_install.h"
#include "lib/update/semver.h"
#include "lib/update/update_feed.h"
#include "lib/update/update_http.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// Wraps the text in single quotes, where the shell expands nothing. A single quote cannot be
// escaped inside them, so each one closes the quotes, adds an escaped quote and opens them again:
// it's becomes 'it'\''s'. An empty text gives '', which is still one argument.
std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs the command through the shell and drops its output, so only the exit status and the command
// text show in a failure. The ASSERT returns from this helper alone: the calling test or set-up
// carries on after a failed command, and later checks may then fail as a consequence.
void run_command(const std::string& command)
{
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// --- Semantic versions ---------------------------------------------------------------------------

TEST(SemVerTest, PrecedenceFollowsSemver)
{
    // Each entry is lower than the next.
    const std::vector<std::string> ascending = {"0.1.3", "0.1.4-rc.1", "0.1.4", "0.1.5", "0.1.10", "0.2.0",
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0", "2.0.0", "10.0.0"};
    // Comparing neighbours in both directions covers the whole list if the order is transitive.
    // Some pairs separate numeric from textual comparison: as text, 0.1.10 would sort before 0.1.5
    // and beta.11 before beta.2.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto lower = parse_semver(ascending[i]);
        auto higher = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(lower && higher) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_TRUE(compare_precedence(*lower, *higher) < 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(compare_precedence(*higher, *lower) > 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Two versions that differ only after the plus sign compare as equal, yet the build text is
    // still kept in the parsed value.
    auto a = parse_semver("1.2.3+build.1");
    auto b = parse_semver("1.2.3+other");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare_precedence(*a, *b) == 0) << "build metadata is not part of the precedence";
    EXPECT_EQ(a->build, "build.1");
    // The major number is the largest that 64 bits hold; one more is among the refused texts of
    // the next test. Only the first hyphen starts the pre-release, so "x-y" stays one identifier,
    // and a lone "0" is allowed where "01" is not.
    auto big = parse_semver("18446744073709551615.0.0-x-y.0");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->major, 18446744073709551615ULL);
    EXPECT_THAT(big->pre_release, ElementsAre("x-y", "0"));
}

TEST(SemVerTest, RefusesWhatIsNotASemanticVersion)
{
    // The parser has to consume the whole text: surrounding spaces, a leading "v" and a fourth
    // number are refused like empty identifiers and leading zeros. The last two entries are a
    // major number one above the 64-bit maximum and a pre-release with a non-ASCII letter.
    for (const char* text :
        {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-", "1.2.3-01",
            "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "1.2.-3", "18446744073709551616.0.0", "1.2.3-\xC3\xA9"})
        EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
}

// --- minisign ------------------------------------------------------------------------------------

// Key pairs and signatures made by the minisign command itself.
class MinisignTest : public ::testing::Test {
protected:
    // Runs once for the suite, because each step starts a process. Key a signs the package twice,
    // once in the default prehashed form and once with -l in the legacy form; key b signs nothing
    // and serves as the wrong key. -W makes the secret keys without a password, so no command
    // waits for input and parse_secret_key can read a.key.
    static void SetUpTestSuite()
    {
        dir = new TempDir();
        auto& d = *dir;
        run_command(fmt::format("minisign -G -W -p {} -s {}", (d / "a.pub").string(), (d / "a.key").string()));
        run_command(fmt::format("minisign -G -W -p {} -s {}", (d / "b.pub").string(), (d / "b.key").string()));
        write_file(d / "package", "the package's bytes\n");
        // The comment contains spaces, so without shell_quote the shell would split it into
        // several arguments.
        run_command(fmt::format("minisign -S -s {} -m {} -x {} -t {}", (d / "a.key").string(), (d / "package").string(),
            (d / "prehashed.minisig").string(), shell_quote(kComment)));
        run_command(fmt::format("minisign -S -l -s {} -m {} -x {} -t {}", (d / "a.key").string(),
            (d / "package").string(), (d / "legacy.minisig").string(), shell_quote(kComment)));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    // Reads a key file made by the set-up and passes it through the base64 form that
    // decode_public_key takes. A function that returns a value cannot use ASSERT, so a failure is
    // recorded and an empty key returned for the test to go on with. The message after the check
    // is evaluated only on failure, which matters because error() may not be called on a result
    // that holds a value.
    static minisign::PublicKey key(const char* name)
    {
        auto parsed = minisign::decode_public_key(minisign::base64_encode(read_file(*dir / name)));
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed.value_or(minisign::PublicKey{});
    }
    static minisign::Signature signature(const char* name)
    {
        auto parsed = minisign::parse_signature(read_file(*dir / name));
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed.value_or(minisign::Signature{});
    }

    // Has the shape that trusted_comment builds: product, version, platform and timestamp,
    // separated by single spaces. The set-up signs with it and the tests compare against it, so
    // both sides must use this one constant.
    static constexpr const char* kComment = "kelvane-desktop 0.1.5 linux-x86_64 timestamp:1740830400";
    // Shared by the tests of this suite and valid only between set-up and tear-down. Tests may add
    // files, but changing the keys, the package or the two signatures would alter the input of
    // tests that run later.
    static inline TempDir* dir = nullptr;
};

TEST_F(MinisignTest, VerifiesSignaturesOfTheMinisignCommand)
{
    const std::string file = read_file(*dir / "a.pub");
    // The form used in the settings is the base64 of the entire key file, its untrusted comment
    // line included, not just the key line.
    const std::string config_form = minisign::base64_encode(file);
    auto public_key = minisign::decode_public_key(config_form);
    ASSERT_TRUE(public_key) << public_key.error();
    EXPECT_THAT(file, HasSubstr(minisign::key_id_text(public_key->id)));
    // Writing the key back must reproduce the command's file byte for byte, comment line included.
    // That works only if the comment can be rebuilt from the key id, since the decoded key is all
    // that is passed in.
    EXPECT_EQ(minisign::public_key_file(*public_key), file);
    EXPECT_EQ(minisign::encode_public_key(*public_key), config_form);

    const std::string package = read_file(*dir / "package");
    for (const char* name : {"prehashed.minisig", "legacy.minisig"}) {
        auto parsed = signature(name);
        // The form is read from the signature itself, and verify has to follow it: both files
        // cover the same package bytes but are computed differently.
        EXPECT_EQ(parsed.prehashed, std::string(name) == "prehashed.minisig") << name;
        EXPECT_EQ(parsed.trusted_comment, kComment) << name;
        auto verified = minisign::verify(*public_key, parsed, package);
        EXPECT_TRUE(verified) << name << ": " << verified.error();
        EXPECT_EQ(minisign::signature_file(parsed), read_file(*dir / name)) << name;

        // Carriage returns at a line's end are not part of it, as the minisign command reads it,
        // so a file that went through another system still verifies and writes back the same.
        std::string crlf;
        // Each line gets two carriage returns rather than one, so a parser that strips a single
        // one would leave the other in the trusted comment, and the global signature over that
        // comment would no longer match.
        for (char c : read_file(*dir / name))
            crlf += c == '\n' ? std::string("\r\r\n") : std::string(1, c);
        auto from_crlf = minisign::parse_signature(crlf);
        ASSERT_TRUE(from_crlf) << name << ": " << from_crlf.error();
        EXPECT_EQ(from_crlf->trusted_comment, kComment) << name;
        EXPECT_TRUE(minisign::verify(*public_key, *from_crlf, package)) << name;
        EXPECT_EQ(minisign::signature_file(*from_crlf), read_file(*dir / name)) << name;
    }
}

// The id's bytes are printed from last to first in hexadecimal. 08 04 70 16 E3 3C 29 02 reads
// backwards as 02293CE316700408 and loses its first zero; the zeros inside, as in 04 and 08, stay.
// With A2 as the last byte all 16 digits remain, and an id of zeros still prints one digit.
TEST_F(MinisignTest, KeyIdsArePrintedWithoutLeadingZeros)
{
    // As the minisign command writes them into a public key's comment (seen with a real key).
    EXPECT_EQ(minisign::key_id_text({0x08, 0x04, 0x70, 0x16, 0xE3, 0x3C, 0x29, 0x02}), "2293CE316700408");
    EXPECT_EQ(minisign::key_id_text({0x08, 0x04, 0x70, 0x16, 0xE3, 0x3C, 0x29, 0xA2}), "A2293CE316700408");
    EXPECT_EQ(minisign::key_id_text({}), "0");
}

// The opposite direction of the verification test: the code signs and the minisign command judges.
// A mistake that sign and verify had in common would pass a round trip within the code but not
// this.
TEST_F(MinisignTest, SignaturesMadeHereVerifyWithTheMinisignCommand)
{
    auto secret = minisign::parse_secret_key(read_file(*dir / "a.key"));
    ASSERT_TRUE(secret) << secret.error();
    // The public half is derived from the secret key alone and must give the same file as the
    // command wrote, so that the signatures made below can be checked with a.pub.
    auto derived = minisign::public_key_of(*secret);
    EXPECT_EQ(minisign::public_key_file(derived), read_file(*dir / "a.pub"));
    for (bool prehashed : {true, false}) {
        auto made = minisign::sign(*secret, read_file(*dir / "package"), kComment, prehashed);
        const auto file = *dir / (prehashed ? "ours.minisig" : "ours-legacy.minisig");
        write_file(file, minisign::signature_file(made));
        // With -V the command exits with zero only when the signature verifies, and run_command
        // turns any other status into a test failure.
        run_command(fmt::format(
            "minisign -V -p {} -m {} -x {}", (*dir / "a.pub").string(), (*dir / "package").string(), file.string()));
    }
}

TEST_F(MinisignTest, RefusesWhatDoesNotVerify)
{
    const std::string package = read_file(*dir / "package");
    const auto good = signature("prehashed.minisig");

    // Each variant changes one thing in a pair that verifies, so the expected message shows which
    // check refused it. Flipping one bit is enough: the fourth byte of the package turns from a
    // space into an exclamation mark.
    auto tampered = package;
    tampered[3] ^= 0x01;
    auto wrong_signature = good;
    wrong_signature.signature[10] ^= 0x01;
    auto other_comment = good;
    // The package signature does not cover this comment; the global signature does. The package
    // therefore still matches, and the refusal must come from the check of the comment.
    other_comment.trusted_comment = "kelvane-desktop 9.9.9 linux-x86_64 timestamp:1740830400";
    auto other_id = good;
    // With key b's id on it, the signature gets past the comparison of ids, so the cryptographic
    // check itself has to refuse it.
    other_id.id = key("b.pub").id;

    struct Case {
        const char* name;
        minisign::PublicKey key;
        minisign::Signature signature;
        std::string message;
        const char* error;
    };
    // The two cases with key b differ only in the id the signature carries. With its own id the
    // mismatch is reported as a signature from another key; with the forged one it is reported as
    // not matching the package. The distinction tells a user with an outdated key from one with a
    // damaged download.
    const std::vector<Case> cases = {
        {"tampered package", key("a.pub"), good, tampered, "does not match the package"},
        {"legacy, tampered package", key("a.pub"), signature("legacy.minisig"), tampered, "does not match the package"},
        {"signed by another key", key("b.pub"), good, package, "the signature is from key"},
        {"key id forged", key("b.pub"), other_id, package, "does not match the package"},
        {"signature bytes changed", key("a.pub"), wrong_signature, package, "does not match the package"},
        {"trusted comment changed", key("a.pub"), other_comment, package, "trusted comment"},
    };
    for (const auto& c : cases) {
        auto verified = minisign::verify(c.key, c.signature, c.message);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_THAT(verified.error(), HasSubstr(c.error)) << c.name;
    }
}

TEST_F(MinisignTest, RefusesMalformedFiles)
{
    const std::string pub = read_file(*dir / "a.pub");
    // The key line is 56 characters: the base64 of 42 bytes, made up of a 2-byte algorithm, an
    // 8-byte key id and a 32-byte key. It is cut out by that length, which leaves off its newline.
    const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
    const std::string sig = read_file(*dir / "prehashed.minisig");
    // Splits the signature file into lines without their newlines. The loop depends on the file
    // ending in a newline: a search that found none would give npos, and adding one to it would
    // set start back to zero.
    auto sig_lines = [&] {
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < sig.size();) {
            auto end = sig.find('\n', start);
            lines.push_back(sig.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }();
    auto join = [](std::vector<std::string> lines) {
        std::string text;
        for (auto& line : lines)
            text += line + "\n";
        return text;
    };
    // Works on a copy of the lines and exchanges one of them, so each malformed file is correct
    // everywhere else and its refusal can be put down to that line.
    auto replaced = [&](std::size_t index, std::string line) {
        auto lines = sig_lines;
        lines[index] = std::move(line);
        return join(lines);
    };
    // The decoded line begins with the two algorithm bytes. Changing the second gives an algorithm
    // that does not exist while length and base64 stay correct.
    std::string other_algorithm = *minisign::base64_decode(sig_lines[1]);
    other_algorithm[1] = 'X';

    // The cuts are chosen to reach different checks. 55 characters and an exclamation mark keep
    // the length of 56 but are not base64; 52 characters are sound base64 but give 39 bytes
    // instead of 42. The last entry changes the first characters, which encode the algorithm.
    const std::vector<std::pair<const char*, std::string>> public_keys = {
        {"empty", ""},
        {"key line only", key_line + "\n"},
        {"no untrusted comment", "comment\n" + key_line + "\n"},
        {"three lines", pub + "extra\n"},
        {"key line not base64", "untrusted comment: x\n" + key_line.substr(0, 55) + "!\n"},
        {"key line too short", "untrusted comment: x\n" + key_line.substr(0, 52) + "\n"},
        {"not an Ed25519 key", "untrusted comment: x\nRX" + key_line.substr(2) + "\n"},
    };
    // Each text is refused both as a plain file and in its base64 form, so the settings cannot
    // bring in a key that the file parser would reject.
    for (const auto& [name, text] : public_keys) {
        EXPECT_FALSE(minisign::parse_public_key(text)) << name;
        EXPECT_FALSE(minisign::decode_public_key(minisign::base64_encode(text))) << name;
    }
    // Cutting one character leaves a length that is no multiple of four, a base64 error. Cutting
    // eight keeps the multiple, so the text can still decode and the shortened key line inside has
    // to be noticed. The key line on its own is valid base64 too, but it is not a whole key file.
    const std::string config_form = minisign::base64_encode(pub);
    // The comment's key id has no leading zeros, so the file's length depends on the key.
    for (const auto& bad : {config_form.substr(0, config_form.size() - 1),
             config_form.substr(0, config_form.size() - 8), "!" + config_form.substr(1), config_form + " ", key_line})
        EXPECT_FALSE(minisign::decode_public_key(bad)) << bad;

    // The signature line holds 74 bytes in 100 characters, so its first 96 characters decode to 72
    // bytes. The global signature holds 64 bytes in 88 characters, and 84 of them give 63. Both
    // cuts stay on a group boundary, which leaves the length as the only thing wrong.
    const std::vector<std::pair<const char*, std::string>> signatures = {
        {"three lines", join({sig_lines[0], sig_lines[1], sig_lines[2]})},
        {"five lines", sig + "extra\n"},
        {"no untrusted comment", replaced(0, "signature")},
        {"signature not base64", replaced(1, sig_lines[1].substr(1) + "?")},
        {"signature too short", replaced(1, sig_lines[1].substr(0, 96))},
        {"unknown algorithm", replaced(1, minisign::base64_encode(other_algorithm))},
        {"no trusted comment", replaced(2, "timestamp:1")},
        {"global signature too short", replaced(3, sig_lines[3].substr(0, 84))},
    };
    for (const auto& [name, text] : signatures)
        EXPECT_FALSE(minisign::parse_signature(text)) << name;
    // The control for the cases above: the file they were built from is accepted, so the refusals
    // come from the changes and not from the parser refusing everything.
    EXPECT_TRUE(minisign::parse_signature(sig)) << "the unchanged file";

    // The "Sc" after the signature algorithm marks a secret key encrypted with a password through
    // scrypt. 6 + 152 = 158 bytes is the full length of a decoded minisign secret key, so the
    // refusal must name the encryption and not a wrong size.
    auto encrypted_key = std::string("untrusted comment: x\n")
        + minisign::base64_encode(std::string("EdScB2") + std::string(152, '\0')) + "\n";
    auto refused = minisign::parse_secret_key(encrypted_key);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("encrypted"));
}

// --- Feed and trusted comment --------------------------------------------------------------------

TEST(UpdateFeedTest, ReadsAndWritesTheFeed)
{
    // The unknown member "extra" must be ignored, so that a later feed can carry more than this
    // program knows. One address uses https and the other plain http; the parser takes both.
    const std::string text = R"({"version":"0.1.5","pub_date":"2025-03-01T12:00:00Z","notes":"Faster start",
        "platforms":{"linux-x86_64":{"url":"https://example.test/k.deb","signature":"c2ln"},
                     "linux-aarch64":{"url":"http://example.test/a.deb","signature":"YQ=="}},"extra":1})";
    auto feed = parse_update_feed(text);
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->version, "0.1.5");
    EXPECT_EQ(feed->pub_date, "2025-03-01T12:00:00Z");
    EXPECT_EQ(feed->notes, "Faster start");
    ASSERT_EQ(feed->platforms.size(), 2U);
    EXPECT_EQ(feed->platforms.at("linux-x86_64").url, "https://example.test/k.deb");
    EXPECT_EQ(feed->platforms.at("linux-x86_64").signature, "c2ln");

    // Compares fields after writing and reading again, not the text, since "extra" is not kept and
    // spacing may change.
    auto again = parse_update_feed(write_update_feed(*feed));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->version, feed->version);
    EXPECT_EQ(again->pub_date, feed->pub_date);
    EXPECT_EQ(again->notes, feed->notes);
    EXPECT_EQ(again->platforms.at("linux-aarch64").url, "http://example.test/a.deb");
}

TEST(UpdateFeedTest, RefusesBadFeeds)
{
    const std::string entry = R"({"url":"https://example.test/k.deb","signature":"c2ln"})";
    // Both arguments are pieces of JSON and go in unquoted. A version therefore brings its own
    // quotes, and passing a bare 5 is how the case with a number is made.
    auto feed_with = [&](std::string version, std::string platforms) {
        return R"({"version":)" + version + R"(,"pub_date":"2025-03-01","notes":"","platforms":)" + platforms + "}";
    };
    // Repeated names are refused because JSON readers differ in whether the first or the last one
    // counts, and two readers could otherwise see different versions or packages in one feed.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{"},
        {"an array", "[]"},
        {"text after the document", feed_with(R"("0.1.5")", R"({"linux-x86_64":)" + entry + "}") + "x"},
        {"no version", R"({"platforms":{}})"},
        {"version not semantic", feed_with(R"("0.1")", "{}")},
        {"version a number", feed_with("5", "{}")},
        {"version repeated", R"({"version":"0.1.5","version":"0.1.6","platforms":{}})"},
        {"no platforms", R"({"version":"0.1.5"})"},
        {"platforms an array", feed_with(R"("0.1.5")", "[]")},
        {"platform repeated",
            feed_with(R"("0.1.5")", R"({"linux-x86_64":)" + entry + R"(,"linux-x86_64":)" + entry + "}")},
        {"url missing", feed_with(R"("0.1.5")", R"({"linux-x86_64":{"signature":"c2ln"}})")},
        {"url not http", feed_with(R"("0.1.5")", R"({"linux-x86_64":{"url":"file:///k.deb","signature":"c2ln"}})")},
        {"signature empty", feed_with(R"("0.1.5")", R"({"linux-x86_64":{"url":"https://e.test/k","signature":""}})")},
        {"notes not text", R"({"version":"0.1.5","notes":3,"platforms":{}})"},
    };
    for (const auto& [name, text] : cases)
        EXPECT_FALSE(parse_update_feed(text)) << name;
}

TEST(UpdateFeedTest, TrustedCommentNamesProductVersionPlatformAndTime)
{
    // The timestamp is in seconds since 1970, and the version contains a hyphen to show that only
    // spaces separate the fields.
    const SignedRelease release{"0.1.5-rc.1", "linux-x86_64", 1740830400};
    EXPECT_EQ(trusted_comment(release), "kelvane-desktop 0.1.5-rc.1 linux-x86_64 timestamp:1740830400");
    auto parsed = parse_trusted_comment(trusted_comment(release));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->version, "0.1.5-rc.1");
    EXPECT_EQ(parsed->platform, "linux-x86_64");
    EXPECT_EQ(parsed->timestamp, 1740830400U);
    // The first entry has the shape of the comment minisign writes when none is given, so a
    // package signed without the -t option is refused. The others each break one rule: four
    // fields, a number with nothing before or after it, single spaces, and this product's name.
    for (const char* bad : {"timestamp:1740830400\tfile:kelvane-desktop_0.1.5_amd64.deb\thashed",
             "kelvane-desktop 0.1.5 linux-x86_64", "kelvane-desktop 0.1.5 linux-x86_64 timestamp:",
             "kelvane-desktop 0.1.5 linux-x86_64 timestamp:12x", "kelvane-desktop  0.1.5 linux-x86_64 timestamp:1",
             "other-product 0.1.5 linux-x86_64 timestamp:1", "kelvane-desktop 0.1.5 linux-x86_64 timestamp:1 extra"})
        EXPECT_FALSE(parse_trusted_comment(bad)) << bad;
}

// Gives a feed with only its version set; publish fills in the rest, and the test below needs no
// more than the version.
UpdateFeed feed_of(std::string version)
{
    UpdateFeed feed;
    feed.version = std::move(version);
    return feed;
}

// A later store replaces the earlier pair as a whole, so the version and the bytes taken out
// belong together. Taking empties the slot, which is what keeps an update from being installed
// twice.
TEST(PendingUpdateTest, HoldsTheLatestPairUntilTakenOnce)
{
    auto services = std::make_shared<UpdateServices>();
    PendingUpdate pending;
    EXPECT_FALSE(pending.take());
    pending.store(Update(services, feed_of("0.1.5"), {}), "first");
    pending.store(Update(services, feed_of("0.1.6"), {}), "second");
    auto taken = pending.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->first.version(), "0.1.6");
    EXPECT_EQ(taken->second, "second");
    EXPECT_FALSE(pending.take());
}

// --- The update flow against a local server ------------------------------------------------------

class FakeDialogs final : public Dialogs {
public:
    // Records the dialog and keeps the callback without calling it, as a dialog that stays open.
    // The test decides later through answer_now or settle.
    void ask(MessageDialog dialog, std::move_only_function<void(bool)> answer) override
    {
        std::lock_guard lock(mutex_);
        asked_.push_back(std::move(dialog));
        answer_ = std::move(answer);
    }
    // Treats a dialog that is still open as declined. If it was answered before, the stored
    // callback is empty and only the count changes.
    void settle() override
    {
        ++settled_;
        answer_now(false);
    }
    // Answers like the toolkit does: on a thread of its own, which is waited for here.
    void answer_now(bool accepted)
    {
        // The callback is moved out under the lock and called after it is released. Calling it
        // with the lock held would block for good if it came back into ask or asked, since this
        // mutex is not recursive. The swap also leaves the slot empty, so a second answer does
        // nothing.
        std::move_only_function<void(bool)> answer;
        {
            std::lock_guard lock(mutex_);
            answer.swap(answer_);
        }
        if (answer)
            std::thread([&] { answer(accepted); }).join();
    }
    std::vector<MessageDialog> asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    int settled_ = 0;

private:
    mutable std::mutex mutex_;
    std::vector<MessageDialog> asked_;
    std::move_only_function<void(bool)> answer_;
};

// Counts and records where the real one would end the program's loop or replace the process, so
// the test survives a restart and can look at what was asked for.
class FakeRestart final : public Restart {
public:
    void end_loop() override { ++loop_ends; }
    // Returns an error text because a successful exec does not return at all; SelfUpdate is
    // expected to log this text as a failed restart.
    std::string replace_process(const std::filesystem::path& program) override
    {
        replaced.push_back(program);
        return "no exec in tests";
    }
    // Atomic because the dialog's answer arrives on a thread of its own, and the callback may call
    // end_loop from there.
    std::atomic<int> loop_ends = 0;
    std::vector<std::filesystem::path> replaced;
};

class UpdateFlowTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so options() runs while the server is
    // being initialised and may use only keys and root, which come before it. It also creates
    // good.key, which the body then reads.
    UpdateFlowTest()
        : server(options())
    {
        auto secret = minisign::parse_secret_key(read_file(keys / "good.key"));
        EXPECT_TRUE(secret) << secret.error();
        good_key = secret.value_or(minisign::SecretKey{});
    }

    // Prepares all that must exist before the server starts: the key pairs and the directory it
    // serves. The proxy variables are set so that a proxy configured on the machine does not
    // receive the requests meant for 127.0.0.1.
    devserver::Options options()
    {
        ::setenv("no_proxy", "127.0.0.1", 1);
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        run_command(
            fmt::format("minisign -G -W -p {} -s {}", (keys / "good.pub").string(), (keys / "good.key").string()));
        run_command(
            fmt::format("minisign -G -W -p {} -s {}", (keys / "other.pub").string(), (keys / "other.key").string()));
        std::filesystem::create_directories(root / "desktop");
        devserver::Options made;
        made.root = root.path();
        return made;
    }

    // Publishes `package` under the feed offering `version`, signed with `key` for `signed_version`.
    void publish(const std::string& version, const std::string& package, const minisign::SecretKey& key,
        const std::string& signed_version)
    {
        const std::string name = "kelvane-desktop_" + version + "_amd64.deb";
        write_file(root / "desktop" / name, package);
        // The version in the signed comment is a parameter of its own, so a test can offer 0.1.5
        // with a signature that is valid but made for 0.1.3.
        auto signature = minisign::sign(key, package, trusted_comment({signed_version, "linux-x86_64", 1740830400}));
        UpdateFeed feed = feed_of(version);
        feed.pub_date = "2025-03-01T12:00:00Z";
        // The feed carries the whole signature file in base64. The address needs the server's
        // origin, so publishing is possible only once the server exists.
        feed.platforms["linux-x86_64"] = FeedPackage{
            server.origin() + "/desktop/" + name, minisign::base64_encode(minisign::signature_file(signature))};
        write_file(root / "desktop/latest.json", write_update_feed(feed));
    }
    void publish(const std::string& version) { publish(version, package_bytes, good_key, version); }

    // A working configuration with 0.1.4 as the running version; the versions the tests publish
    // are newer or older relative to that. Tests change single fields of the returned copy.
    UpdateSettings settings()
    {
        UpdateSettings made;
        made.endpoint = server.origin() + "/desktop/latest.json";
        made.public_key = minisign::base64_encode(read_file(keys / "good.pub"));
        made.current_version = "0.1.4";
        made.user_agent = "KelvaneDesktop/0.1.4";
        return made;
    }

    SelfUpdate make_self_update(UpdateSettings made)
    {
        return SelfUpdate(
            dialogs, restart,
            [this, made] {
                // Builds the updater from a copy of the settings, so changes the caller makes
                // afterwards have no effect. The install step runs nothing: it writes down the
                // request and returns install_error if that is set. It takes the mutex because the
                // dialog's answer, and with it an install, can come on another thread.
                return Updater::create(
                    made, http_get, [this](const InstallRequest& request) -> std::expected<void, std::string> {
                        std::lock_guard lock(mutex);
                        installs.emplace_back(request.package);
                        handed_over.emplace_back(request.version, request.signature_file);
                        // Checked only after the request was recorded, so installed() counts
                        // failed attempts as well. The tests use this to show that a failed
                        // install is not tried again.
                        if (install_error)
                            return std::unexpected(*install_error);
                        return {};
                    });
            },
            "/usr/games/kelvane-desktop");
    }

    // Blocks until the check has finished. When an update was found, its package has been
    // downloaded and verified and the question asked by then, but not answered.
    void run_task(SelfUpdate& update) { runtime.block_on(update.check_and_ask(runtime.blocking_executor())); }

    // Keeps only the updater's lines, so that messages other parts log meanwhile do not disturb
    // the comparisons.
    std::vector<std::string> update_lines(const LogCapture& log)
    {
        std::vector<std::string> lines;
        for (auto& line : log.lines())
            if (line.find(" update: ") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    std::vector<std::string> installed()
    {
        std::lock_guard lock(mutex);
        return installs;
    }

    // The directories must stay declared ahead of the server, whose initialiser writes into both.
    TempDir keys;
    TempDir root;
    devserver::DevServer server;
    Runtime runtime{2, 2};
    minisign::SecretKey good_key;
    // 8 bytes of archive header and 300000 of filler, 300008 in all. The expected message for a
    // truncated download contains half of that, so a change of size must be carried over there.
    const std::string package_bytes = std::string("!<arch>\n") + std::string(300000, 'p');
    FakeDialogs dialogs;
    FakeRestart restart;
    std::mutex mutex;
    std::vector<std::string> installs; // guarded by mutex
    std::vector<std::pair<std::string, std::string>> handed_over; // version, signature file; guarded by mutex
    std::optional<std::string> install_error;
};

TEST_F(UpdateFlowTest, LaterKeepsThePackageAndInstallsItAtExit)
{
    publish("0.1.5");
    LogCapture log;
    auto update = make_self_update(settings());
    run_task(update);

    auto asked = dialogs.asked();
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].title, "Update ready");
    EXPECT_EQ(asked[0].message,
        "Kelvane 0.1.5 is ready to install. Restart now? (Otherwise it installs when you close the game.)");
    EXPECT_EQ(asked[0].accept, "Restart now");
    EXPECT_EQ(asked[0].decline, "Later");
    // Exactly two requests in this order, feed and then package: the download is finished before
    // the question, and neither the answer nor the exit fetches anything again.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, "/desktop/latest.json");
    EXPECT_EQ(requests[0].user_agent, "KelvaneDesktop/0.1.4");
    EXPECT_EQ(requests[1].target, "/desktop/kelvane-desktop_0.1.5_amd64.deb");

    dialogs.answer_now(false);
    EXPECT_TRUE(installed().empty()) << "Later installs nothing before the exit";
    update.install_at_exit();
    EXPECT_THAT(installed(), ElementsAre(package_bytes));
    EXPECT_EQ(dialogs.settled_, 1);
    update.install_at_exit();
    EXPECT_EQ(installed().size(), 1U) << "a pending update is installed once";
    update.restart_if_requested();
    EXPECT_TRUE(restart.replaced.empty());
    EXPECT_EQ(restart.loop_ends.load(), 0);
    EXPECT_TRUE(update_lines(log).empty());
}

// The dialog is never answered here. install_at_exit has to settle it first, which the fake turns
// into a "Later", and only then look for a kept package. The version also shows that a pre-release
// is offered when it ranks above 0.1.4.
TEST_F(UpdateFlowTest, ClosingWithTheDialogOpenCountsAsLater)
{
    publish("0.2.0-beta.1");
    auto update = make_self_update(settings());
    run_task(update);
    ASSERT_EQ(dialogs.asked().size(), 1U);
    update.install_at_exit();
    EXPECT_THAT(installed(), ElementsAre(package_bytes));
}

TEST_F(UpdateFlowTest, RestartNowInstallsAndRestartsIntoTheInstalledProgram)
{
    publish("0.1.5");
    LogCapture log;
    auto update = make_self_update(settings());
    run_task(update);
    dialogs.answer_now(true);
    EXPECT_THAT(installed(), ElementsAre(package_bytes));
    {
        // The install helper checks the package again: it gets the signature file and the version.
        std::lock_guard lock(mutex);
        // The block around these checks ends the lock before installed() is called again below;
        // that function locks the same mutex and would otherwise deadlock.
        ASSERT_EQ(handed_over.size(), 1U);
        EXPECT_EQ(handed_over[0].first, "0.1.5");
        auto signature = minisign::parse_signature(handed_over[0].second);
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_TRUE(minisign::verify(minisign::public_key_of(good_key), *signature, package_bytes));
    }
    EXPECT_EQ(restart.loop_ends.load(), 1);
    EXPECT_TRUE(update.restart_requested());
    EXPECT_FALSE(update.pending().take()) << "an accepted update is not kept for the exit";
    update.install_at_exit();
    EXPECT_EQ(installed().size(), 1U);
    // Replacing the process comes last, after the loop was ended and the exit's install step found
    // nothing pending. The fake reports a failure, which is why a single warning is expected.
    update.restart_if_requested();
    EXPECT_THAT(restart.replaced, ElementsAre("/usr/games/kelvane-desktop"));
    EXPECT_THAT(update_lines(log), ElementsAre("WARN update: restart failed (no exec in tests)"));
}

TEST_F(UpdateFlowTest, FailedInstallsAreLoggedAndNotRetried)
{
    publish("0.1.5");
    install_error = "dpkg -i exited with status 1";
    LogCapture log;
    auto update = make_self_update(settings());
    run_task(update);
    dialogs.answer_now(true);
    EXPECT_EQ(restart.loop_ends.load(), 0);
    EXPECT_FALSE(update.restart_requested());
    update.install_at_exit();
    EXPECT_EQ(installed().size(), 1U) << "nothing is left to install at exit";
    EXPECT_THAT(update_lines(log), ElementsAre("WARN update: install failed (dpkg -i exited with status 1)"));

    // A second SelfUpdate takes the other path, an install that fails at exit. Its settings still
    // say 0.1.4, so the same feed is offered again, and the log text differs from the one after
    // "Restart now". The total of two is one attempt for each object.
    LogCapture exit_log;
    auto later = make_self_update(settings());
    run_task(later);
    dialogs.answer_now(false);
    later.install_at_exit();
    EXPECT_EQ(installed().size(), 2U);
    EXPECT_THAT(
        update_lines(exit_log), ElementsAre("WARN update: install on exit failed: dpkg -i exited with status 1"));
}

TEST_F(UpdateFlowTest, NothingNewerMeansNoLineAndNoDownload)
{
    // Covers an equal version, lower ones, a pre-release of the running version, and one that
    // differs only in build metadata and so has equal precedence.
    for (const char* version : {"0.1.4", "0.1.3", "0.1.4-rc.2", "0.0.9", "0.1.4+rebuild"}) {
        publish(version);
        // The server counts across the whole test; without this the request count below would grow
        // with each version.
        server.clear_requests();
        LogCapture log;
        auto update = make_self_update(settings());
        run_task(update);
        EXPECT_TRUE(update_lines(log).empty()) << version;
        EXPECT_TRUE(dialogs.asked().empty()) << version;
        EXPECT_EQ(server.requests().size(), 1U) << version << ": only the feed is read";
    }
}

TEST_F(UpdateFlowTest, CheckFailuresAreOneInfoLine)
{
    struct Case {
        const char* name;
        std::function<void(UpdateSettings&)> arrange;
        const char* line;
    };
    // The lines are compared as prefixes because some end in text from the HTTP library or the key
    // parser. The first case needs no preparation: the loop has already removed the feed, and the
    // server answers 404.
    const std::vector<Case> cases = {
        {"no feed on the server", [](UpdateSettings&) {},
            "INFO update: check failed (Feed request failed with status: 404)"},
        {"nothing listening", [](UpdateSettings& s) { s.endpoint = "http://127.0.0.1:1/desktop/latest.json"; },
            "INFO update: check failed (Failed to connect to 127.0.0.1 port 1"},
        {"not a feed", [this](UpdateSettings&) { write_file(root / "desktop/latest.json", "<html>"); },
            "INFO update: check failed (the feed is not a JSON object)"},
        {"no package for this platform",
            [this](
                UpdateSettings&) { write_file(root / "desktop/latest.json", R"({"version":"0.1.5","platforms":{}})"); },
            "INFO update: check failed (the feed offers 0.1.5 without a package for linux-x86_64)"},
        {"no key built in", [](UpdateSettings& s) { s.public_key.clear(); },
            "INFO update: not configured (no update key was built in)"},
        {"a key that is not one", [](UpdateSettings& s) { s.public_key = "RWQ"; },
            "INFO update: not configured (the update key is not valid: "},
        {"no update endpoint", [](UpdateSettings& s) { s.endpoint.clear(); },
            "INFO update: not configured (no update endpoint)"},
        {"a running version that is not semantic", [](UpdateSettings& s) { s.current_version = "0.1"; },
            "INFO update: not configured (the running version 0.1 is not a semantic version)"},
        {"a feed over its size cap",
            [this](UpdateSettings& s) {
                publish("0.1.5");
                s.max_feed_bytes = 64;
            },
            "INFO update: check failed (the response is larger than 64 bytes)"},
        {"a feed redirected to another scheme",
            [this](UpdateSettings&) {
                publish("0.1.5");
                devserver::Fault moved;
                moved.kind = devserver::FaultKind::Redirect;
                moved.pattern = "/desktop/latest.json";
                moved.location = "file:///etc/hostname";
                server.add_fault(moved);
            },
            "INFO update: check failed (Protocol \"file\" not supported"},
    };
    for (const auto& c : cases) {
        // Faults and feed are cleared before arrange runs, since arrange may add either. In the
        // other order a case would lose its own set-up, and without the clearing it would inherit
        // that of the previous one.
        server.clear_faults();
        std::filesystem::remove(root / "desktop/latest.json");
        auto made = settings();
        c.arrange(made);
        LogCapture log;
        auto update = make_self_update(made);
        run_task(update);
        auto lines = update_lines(log);
        ASSERT_EQ(lines.size(), 1U) << c.name;
        EXPECT_THAT(lines[0], StartsWith(c.line)) << c.name;
        EXPECT_TRUE(dialogs.asked().empty()) << c.name;
    }
}

// The pattern covers packages only, so the feed still arrives unharmed and the failure falls into
// the download step.
devserver::Fault fault(devserver::FaultKind kind)
{
    devserver::Fault made;
    made.kind = kind;
    made.pattern = "/desktop/*.deb";
    return made;
}

TEST_F(UpdateFlowTest, PackagesThatDoNotVerifyAreOneWarnLine)
{
    auto other = minisign::parse_secret_key(read_file(keys / "other.key"));
    ASSERT_TRUE(other);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* line;
        // Empty unless a case needs other settings, hence the test for it in the loop before the
        // call.
        std::function<void(UpdateSettings&)> tweak = nullptr;
    };
    // These cases fail after the feed has offered a newer version, and are logged as warnings
    // where a failed check is only information. The older signature is valid and from the right
    // key; only the version in its signed comment shows that it belongs to another release than
    // the one offered.
    const std::vector<Case> cases = {
        {"signed with another key", [&] { publish("0.1.5", package_bytes, *other, "0.1.5"); },
            "WARN update: download failed (the signature is from key "},
        {"tampered on the way",
            [&] {
                publish("0.1.5");
                server.add_fault(fault(devserver::FaultKind::Corrupt));
            },
            "WARN update: download failed (the signature does not match the package)"},
        {"an older package's signature", [&] { publish("0.1.5", package_bytes, good_key, "0.1.3"); },
            "WARN update: download failed (the package is signed as 0.1.3 for linux-x86_64, the feed offers 0.1.5 for "
            "linux-x86_64)"},
        {"package missing",
            [&] {
                publish("0.1.5");
                std::filesystem::remove(root / "desktop/kelvane-desktop_0.1.5_amd64.deb");
            },
            "WARN update: download failed (Download request failed with status: 404)"},
        {"package cut short",
            [&] {
                // The package is published first and cut by the server on the way: the announced
                // length stays 300008, and with 150004 bytes sent the client misses the other
                // 150004.
                publish("0.1.5");
                server.add_fault(fault(devserver::FaultKind::Truncate));
            },
            "WARN update: download failed (transfer closed with 150004 bytes remaining to read)"}, // half of 300008
        {"package over its size cap", [&] { publish("0.1.5"); },
            "WARN update: download failed (the response is larger than 1000 bytes)",
            [](UpdateSettings& s) { s.max_package_bytes = 1000; }},
        {"package redirected to another scheme",
            [&] {
                publish("0.1.5");
                auto moved = fault(devserver::FaultKind::Redirect);
                moved.location = "file:///etc/hostname";
                server.add_fault(moved);
            },
            "WARN update: download failed (Protocol \"file\" not supported"},
        {"a signature that is not base64",
            [&] {
                publish("0.1.5");
                // Edits the published feed in place, so all but the signature text stays as
                // publish wrote it.
                auto feed = parse_update_feed(read_file(root / "desktop/latest.json"));
                ASSERT_TRUE(feed) << feed.error();
                feed->platforms["linux-x86_64"].signature = "not base64!";
                write_file(root / "desktop/latest.json", write_update_feed(*feed));
            },
            "WARN update: download failed (the package's signature is not base64)"},
    };
    for (const auto& c : cases) {
        server.clear_faults();
        c.arrange();
        LogCapture log;
        auto made = settings();
        if (c.tweak)
            c.tweak(made);
        auto update = make_self_update(made);
        run_task(update);
        auto lines = update_lines(log);
        ASSERT_EQ(lines.size(), 1U) << c.name;
        EXPECT_THAT(lines[0], StartsWith(c.line)) << c.name;
        EXPECT_TRUE(dialogs.asked().empty()) << c.name;
        // A package that was refused must not be left pending either, or the exit would install
        // what the check had turned down.
        update.install_at_exit();
        EXPECT_TRUE(installed().empty()) << c.name;
    }
}

// The update's own HTTP client on its own: a body that stops coming ends at the stall timeout,
// long before the total one, and a redirect never leaves http and https.
TEST(UpdateHttpTest, StallsAndOtherSchemesEndTheTransfer)
{
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    TempDir root;
    write_file(root / "feed.json", std::string(4096, 'f'));
    devserver::Options made;
    made.root = root.path();
    devserver::DevServer server(made);
    HttpGetOptions options;
    options.max_bytes = 1 << 20;
    // One second against five minutes keeps the two limits far apart, so the test ends quickly
    // only if the stall limit is the one that works.
    options.stall_timeout = std::chrono::seconds(1);
    options.total_timeout = std::chrono::minutes(5);

    // Shows that file, server and options work before a fault is added. It is also the first of
    // the three requests counted at the end.
    ASSERT_TRUE(http_get(server.origin() + "/feed.json", options));
    devserver::Fault stall;
    stall.kind = devserver::FaultKind::Stall;
    stall.pattern = "/feed.json";
    server.add_fault(stall);
    auto started = std::chrono::steady_clock::now();
    auto stalled = http_get(server.origin() + "/feed.json", options);
    ASSERT_FALSE(stalled);
    // The stall timer ended it ("too slow"), not the total timeout ("timed out").
    EXPECT_THAT(stalled.error(), StartsWith("Operation too slow"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    server.clear_faults();
    devserver::Fault moved;
    moved.kind = devserver::FaultKind::Redirect;
    moved.pattern = "/feed.json";
    // Points to a file that exists and is readable, so following the redirect would succeed. The
    // failure can therefore only come from refusing the scheme.
    moved.location = "file://" + (root / "feed.json").string();
    server.add_fault(moved);
    auto redirected = http_get(server.origin() + "/feed.json", options);
    ASSERT_FALSE(redirected);
    EXPECT_THAT(redirected.error(), HasSubstr("\"file\" not supported"));
    // One request each for the success, the stall and the redirect: a failed transfer is not
    // repeated.
    EXPECT_EQ(server.count("/feed.json"), 3u);
}

// --- Installing a package ------------------------------------------------------------------------

// Stand-ins for the install helper and pkexec. The helper records its arguments and its standard
// input, prints the line in $dir/answer and exits with the status in $dir/status; with $dir/early
// it exits at once, reading nothing. pkexec records its arguments and runs the rest.
class PackageInstallTest : public ::testing::Test {
protected:
    // Writes both scripts into the test's directory and makes them executable. The text goes
    // through fmt::format, which replaces {0} with that directory, so any literal brace added to a
    // script has to be doubled.
    PackageInstallTest()
    {
        write_file(dir / "kelvane-install-update",
            fmt::format(R"sh(#!/bin/sh
echo "$0 $*" >> {0}/calls
if [ ! -e {0}/early ]; then cat > {0}/request; fi
cat {0}/answer 2>/dev/null
status=$(cat {0}/status 2>/dev/null || echo 0)
[ "$status" != killed ] || kill -KILL $$
exit "$status"
)sh",
                dir.path().string()));
        write_file(
            dir / "pkexec", fmt::format("#!/bin/sh\necho \"$0 $*\" >> {0}/calls\nexec \"$@\"\n", dir.path().string()));
        for (const char* name : {"kelvane-install-update", "pkexec"})
            std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
        // Yields the command for a resource directory, with the helper inside it. Its pkexec is
        // then replaced by the script; otherwise the runs that are not as root would start the
        // system's own and ask for a password.
        command = system_install_command(dir.path());
        command.pkexec = dir / "pkexec";
    }

    std::expected<void, std::string> install()
    {
        return install_update(InstallRequest{"0.1.5", signature, package}, command);
    }

    TempDir dir;
    PackageInstallCommand command;
    const std::string signature = "untrusted comment: x\nsignature\ntrusted comment: y\nglobal\n";
    // Larger than a pipe's buffer, so that a helper that reads nothing breaks the pipe.
    const std::string package = std::string("!<arch>\n") + std::string(std::size_t{2} << 20, '\x01');
};

TEST_F(PackageInstallTest, TheRequestReachesTheHelperThroughItsStandardInput)
{
    EXPECT_EQ(command.helper, dir / "kelvane-install-update") << "the helper lies in the resource directory";
    // A temporary file of the program's would show up here.
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable. The optional keeps "not set" apart from "set but empty", which the
    // restoring code below needs.
    const std::optional<std::string> saved_tmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    for (bool as_root : {true, false}) {
        // The scripts append to this file, so the calls of the previous round have to go first.
        std::filesystem::remove(dir / "calls");
        command.as_root = as_root;
        auto installed = install();
        ASSERT_TRUE(installed) << installed.error();
        const std::string helper = (dir / "kelvane-install-update").string();
        if (as_root) {
            EXPECT_THAT(install_arguments(command), ElementsAre(helper));
            // The script writes its name, a space and its arguments; the space before the newline
            // means that there were none. The request is thus passed on standard input alone.
            EXPECT_EQ(read_file(dir / "calls"), helper + " \n");
        } else {
            EXPECT_THAT(install_arguments(command), ElementsAre(command.pkexec.string(), helper));
            // pkexec writes its line first and then runs the helper, which adds its own, so the
            // order of the two lines shows who started whom.
            EXPECT_EQ(read_file(dir / "calls"), command.pkexec.string() + " " + helper + "\n" + helper + " \n");
        }
        // The header carries both lengths, and signature and package follow without a separator;
        // the lengths are what tells the reader where one ends and the other begins.
        EXPECT_EQ(read_file(dir / "request"),
            install_request_header("0.1.5", signature.size(), package.size()) + signature + package);
    }
    if (saved_tmpdir)
        ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre("calls", "kelvane-install-update", "pkexec", "request")) << "nothing else is written";
}

TEST_F(PackageInstallTest, FailuresGiveTheHelpersReasonOrItsStatus)
{
    struct Case {
        const char* name;
        bool as_root;
        bool early; // the helper reads nothing
        std::string answer;
        int status;
        std::string error;
    };
    // The helper's first line is the reason, with control characters removed: the escape and the
    // carriage return go, the printable "[2J" stays, and the second line is left out. Without an
    // answer the exit status is reported, with pkexec named in front when it was used. The early
    // cases end without reading the 2 MiB request, and the helper's reason must still win over the
    // failed write.
    const Case cases[] = {
        {"refused at once", true, true, "the package is refused: the signature does not match the package\n", 4,
            "the package is refused: the signature does not match the package"},
        {"dpkg failed", false, false, "dpkg -i exited with status 1\n", 6, "dpkg -i exited with status 1"},
        {"control characters and further lines", true, false, "dpkg\x1b[2J failed\r\nsecond line\n", 6,
            "dpkg[2J failed"},
        {"no answer", true, true, "", 3, "kelvane-install-update exited with status 3"},
        {"pkexec refused", false, true, "", 126, "pkexec kelvane-install-update exited with status 126"},
    };
    for (const auto& c : cases) {
        command.as_root = c.as_root;
        write_file(dir / "answer", c.answer);
        write_file(dir / "status", std::to_string(c.status));
        if (c.early)
            write_file(dir / "early", "");
        else
            std::filesystem::remove(dir / "early");
        auto installed = install();
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), c.error) << c.name;
        // Writing to a pipe whose reader has gone raises SIGPIPE. That the test is still running
        // shows the signal did not end it; this shows that none is left pending, to strike once
        // the signal is unblocked.
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << c.name << ": a broken pipe is no signal";
    }

    // The last case of the loop ran through pkexec with the early file in place, so both are reset
    // before the remaining checks.
    command.as_root = true;
    std::filesystem::remove(dir / "early");
    write_file(dir / "answer", "");
    // The script turns this word into a SIGKILL for itself. A process ended by a signal has no
    // exit status, so the message has to give the signal's number, 9.
    write_file(dir / "status", "killed");
    auto killed = install();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "kelvane-install-update was ended by signal 9");

    // With as_root still true the missing helper is started directly, so the failure to start is
    // reported by the install code and not by pkexec.
    command.helper = dir / "missing";
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), HasSubstr("missing cannot be started"));
}

} // namespace
} // namespace kelvane
