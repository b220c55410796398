/*
 * Checks the install helper in three stages: judging a request already in memory, reading one from
 * a descriptor, and handing a verified package to dpkg. Signed requests are built with throwaway
 * minisign keys, so a case can spoil one property and expect the matching refusal. Reading is
 * tried over a socket pair fed by a writer thread, which shows how much input was taken before a
 * refusal. Installing runs a shell script in place of dpkg inside a temporary directory, and the
 * tests then read the files that script left. One of these runs takes place in a forked child,
 * because it changes signal and limit state of the whole process.
 */
#include "update_helper/install_helper.h"

#include "lib/update/install_request.h"
#include "lib/update/minisign.h"
#include "lib/update/update_feed.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::install_helper {
namespace {

using kelvane::testing::read_file;
using kelvane::testing::TempDir;
using kelvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Gives a fresh key pair with a random id at each call, so two keys in one test differ in their id
// as well as in their key bytes.
minisign::SecretKey make_key()
{
    // libsodium wants sodium_init before its other functions are used; the static runs it once, at
    // the first key made. The variable exists for that side effect, hence maybe_unused.
    [[maybe_unused]] static const int ready = sodium_init();
    minisign::SecretKey key;
    // crypto_sign_keypair must be given room for the public key, but the copy can be dropped:
    // libsodium's Ed25519 secret key holds the public key in its last 32 bytes.
    std::array<std::uint8_t, 32> public_key{};
    crypto_sign_keypair(public_key.data(), key.key.data());
    randombytes_buf(key.id.data(), key.id.size());
    return key;
}

// Signs the package and the trusted comment together and returns the text of a signature file. The
// comment is passed through as given, so a test can sign a wrong version, platform or product with
// a valid key.
std::string signature_for(const minisign::SecretKey& key, std::string_view package, std::string_view comment)
{
    return minisign::signature_file(minisign::sign(key, package, comment));
}

// The time is fixed, so the same version and platform give the same comment in each run.
std::string comment_for(std::string_view version, std::string_view platform = kUpdatePlatform)
{
    return trusted_comment({std::string(version), std::string(platform), 1740830400});
}

// Joins header, signature and package in the order a request holds them. The header declares the
// sizes of the very parts that follow, so a request that disagrees with its header has to be made
// by cutting or extending the result.
std::string request_of(std::string_view version, std::string_view signature, std::string_view package)
{
    return install_request_header(version, signature.size(), package.size()) + std::string(signature)
        + std::string(package);
}

// --- The request and its verification ------------------------------------------------------------

class VerifyRequestTest : public ::testing::Test {
protected:
    VerifyRequestTest()
    {
        // The members declared below are initialised before this body runs, so the key already
        // exists here.
        settings.public_key = minisign::encode_public_key(minisign::public_key_of(key));
        // Every version in the cases is judged against this one: 0.1.5 is newer, 0.1.4 is equal
        // and 0.1.3 is older.
        settings.own_version = "0.1.4";
    }

    std::string good_request()
    {
        return request_of("0.1.5", signature_for(key, package, comment_for("0.1.5")), package);
    }

    minisign::SecretKey key = make_key();
    // Its public half is not put into the settings, so what it signs is well formed but comes from
    // a key the helper does not know.
    minisign::SecretKey other_key = make_key();
    Settings settings;
    // The first 8 bytes are the magic of an ar archive, the container of a .deb; with the filler
    // the package is 100008 bytes long.
    const std::string package = std::string("!<arch>\n") + std::string(100000, 'p');
};

// Runs a table of refused requests first, then one good request, then that same good request
// without a key. Each refusal is checked by status and by message, so that a request refused for
// another reason than the intended one fails the test.
TEST_F(VerifyRequestTest, AcceptsOnlyANewerPackageSignedWithTheBuiltInKeyForTheRequestedVersion)
{
    const std::string good_signature = signature_for(key, package, comment_for("0.1.5"));
    std::string tampered = package;
    // Flips the lowest bit of one filler byte, turning 'p' into 'q'. The length stays as declared,
    // which leaves the signature as the thing that no longer fits.
    tampered[5000] ^= 1;
    // Keeps both signatures and replaces the comment they came with. The case below also requests
    // 0.1.6, so comment and request agree on the version and the signature over the comment has to
    // reveal the change.
    auto comment_changed = minisign::parse_signature(good_signature).value();
    comment_changed.trusted_comment = comment_for("0.1.6");

    struct Case {
        const char* name;
        std::string input;
        Status status;
        std::string message; // the start of the refusal
    };
    // The package above the bound is declared in the header but not supplied: 536870913 bytes are
    // announced and the input ends after the signature, so the test needs no half gigabyte of
    // memory. The equal and older versions are signed for the version they request, which leaves
    // the comparison with the installed 0.1.4 to refuse them.
    const Case cases[] = {
        {"empty input", "", Status::bad_request, "the install request is refused: it is empty"},
        {"not a request", "GET / HTTP/1.1\r\n\r\n", Status::bad_request,
            "the install request is refused: it is not an install request"},
        {"package above the bound",
            install_request_header("0.1.5", good_signature.size(), kMaxUpdatePackageBytes + 1) + good_signature,
            Status::bad_request, "the install request is refused: its package is larger than 536870912 bytes"},
        {"signature above the bound", request_of("0.1.5", std::string(kMaxSignatureFileBytes + 1, 's'), package),
            Status::bad_request, "the install request is refused: its signature is larger than 16384 bytes"},
        {"empty package", request_of("0.1.5", good_signature, ""), Status::bad_request,
            "the install request is refused: its signature or package is empty"},
        {"no semantic version", request_of("v0.1.5", good_signature, package), Status::bad_request,
            "the install request is refused: it names no semantic version"},
        {"cut short", good_request().substr(0, good_request().size() - 1), Status::bad_request,
            "the install request is refused: it ends after"},
        {"longer than declared", good_request() + "x", Status::bad_request,
            "the install request is refused: it holds more bytes than its header declares"},
        {"bad signature", request_of("0.1.5", good_signature, tampered), Status::not_verified,
            "the package is refused: the signature does not match the package"},
        {"another key", request_of("0.1.5", signature_for(other_key, package, comment_for("0.1.5")), package),
            Status::not_verified, "the package is refused: the signature is from key "},
        {"trusted comment changed after signing",
            request_of("0.1.6", minisign::signature_file(comment_changed), package), Status::not_verified,
            "the package is refused: the signature of the trusted comment does not match"},
        {"wrong version in the trusted comment",
            request_of("0.1.5", signature_for(key, package, comment_for("0.1.3")), package), Status::not_verified,
            "the package is refused: it is signed as 0.1.3 for linux-x86_64, the request names 0.1.5 for "
            "linux-x86_64"},
        {"another platform in the trusted comment",
            request_of("0.1.5", signature_for(key, package, comment_for("0.1.5", "linux-aarch64")), package),
            Status::not_verified, "the package is refused: it is signed as 0.1.5 for linux-aarch64"},
        {"another product in the trusted comment",
            request_of("0.1.5", signature_for(key, package, "other-program 0.1.5 linux-x86_64 timestamp:1"), package),
            Status::not_verified, "the package is refused: the signed comment"},
        {"the installed version", request_of("0.1.4", signature_for(key, package, comment_for("0.1.4")), package),
            Status::not_verified, "the package is refused: version 0.1.4 is not newer than the installed 0.1.4"},
        {"an older version", request_of("0.1.3", signature_for(key, package, comment_for("0.1.3")), package),
            Status::not_verified, "the package is refused: version 0.1.3 is not newer than the installed 0.1.4"},
    };
    for (const auto& c : cases) {
        auto verified = verify_request(c.input, settings);
        // An accepted request ends the test here, because the lines below read error(), which must
        // not be called on a result that holds a value.
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().status, c.status) << c.name;
        EXPECT_THAT(verified.error().message, StartsWith(c.message)) << c.name;
    }

    // This signs the package a second time, yet the result can be compared with good_signature
    // below: Ed25519 signing is deterministic and the comment holds a fixed time.
    const std::string good = good_request();
    auto verified = verify_request(good, settings);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->version, "0.1.5");
    EXPECT_EQ(verified->package, package);
    EXPECT_EQ(verified->signature_file, good_signature);

    // The request is the one just accepted, so the cleared key is the sole difference. An empty
    // key must refuse the package, not skip the check.
    Settings no_key = settings;
    no_key.public_key.clear();
    auto refused = verify_request(good, no_key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, Status::not_verified);
    EXPECT_EQ(refused.error().message, "the package is refused: no update key was built into the install helper");
}

// --- Reading the request -------------------------------------------------------------------------

// A stream for read_request: the test writes `input` from a thread of its own into one end of a
// socket pair, and read_request reads the other, given 20 seconds: a reader that waits for an end
// that never comes fails the test instead of hanging it.
class Stream {
public:
    // With `then_close` the reader meets the end of input after the last byte; without it the
    // connection stays open, so a reader that asks for more than it needs would block.
    Stream(std::string input, bool then_close)
    {
        int fds[2];
        // An ASSERT returns from the function it stands in and cannot be used in a constructor,
        // hence EXPECT.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reader_ = fds[0];
        writer_ = fds[1];
        // The closure owns the input, so the view taken from it stays valid for as long as the
        // thread runs. The thread starts last, when both descriptors are set.
        writing_ = std::thread([this, input = std::move(input), then_close] {
            std::string_view rest = input;
            while (!rest.empty()) {
                // send may take just a part of the rest, hence the loop. Once finish() has shut
                // the reading end, send fails with EPIPE; without MSG_NOSIGNAL it would raise
                // SIGPIPE and end the test program.
                const ssize_t n = ::send(writer_, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent_ += static_cast<std::size_t>(n);
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            if (then_close)
                ::shutdown(writer_, SHUT_WR);
        });
    }
    // The writer thread holds `this`, and the object owns two descriptors, so it must be neither
    // copied nor moved.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream()
    {
        // The thread has to be joined before the descriptors are closed; otherwise it could still
        // send on a closed number, or on one reused by then, and destroying a joinable thread ends
        // the program.
        finish();
        ::close(reader_);
        ::close(writer_);
    }

    std::expected<std::string, Outcome> read_in_time()
    {
        // The explicit async policy matters: a deferred task would not start until get(), and the
        // wait below could not time it.
        auto reading = std::async(std::launch::async, [this] { return read_request(reader_); });
        if (reading.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
            ADD_FAILURE() << "read_request waited for more input";
            ::shutdown(writer_, SHUT_RDWR);
        }
        // After a timeout this still returns, since shutting the writing end down gives
        // read_request the end of input it was waiting for.
        return reading.get();
    }

    // Ends the writer (what it still sends fails) and returns how much it sent.
    std::size_t finish()
    {
        ::shutdown(reader_, SHUT_RDWR);
        // A test may call finish() itself and the destructor calls it again; the second call finds
        // nothing to join.
        if (writing_.joinable())
            writing_.join();
        // Counts the bytes the socket accepted, including those still in its buffer, so it is an
        // upper bound on what the reader took. After the join it no longer changes.
        return sent_.load();
    }

private:
    int reader_ = -1;
    int writer_ = -1;
    std::atomic<std::size_t> sent_ = 0;
    std::thread writing_;
};

TEST(ReadRequestTest, ReadsAWholeRequestUntilItsEnd)
{
    // The package is 3145728 bytes, far more than a socket buffer holds by default, so the request
    // arrives in many pieces that read_request has to put together.
    const std::string request = request_of("0.1.5", "signature", std::string(3 << 20, 'p'));
    Stream stream(request, true);
    auto read = stream.read_in_time();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, request);
}

TEST(ReadRequestTest, StopsReadingAsSoonAsTheInputCannotBeARequest)
{
    struct Case {
        const char* name;
        std::string input;
        bool then_close;
        std::string message;
    };
    // The header without end is 339 bytes long, 25 and 14 for its two lines and 300 of filler, and
    // so passes the bound of 256. The literal starting with \x7f is split because a hex escape
    // takes in every hex digit that follows, and the E of ELF is one.
    const Case cases[] = {
        {"empty", "", true, "the install request is refused: it is empty"},
        {"header cut short", "kelvane-install-update 1\nversion 0.1.5\n", true,
            "the install request is refused: it ends inside its header"},
        // The streams below stay open: what was sent is enough to refuse.
        {"package above the bound", install_request_header("0.1.5", 10, kMaxUpdatePackageBytes + 1), false,
            "the install request is refused: its package is larger than"},
        {"not a request",
            "\x7f"
            "ELF and so on",
            false, "the install request is refused: it is not an install request"},
        {"header without end", "kelvane-install-update 1\nversion 0.1.5\n" + std::string(300, 'x'), false,
            "the install request is refused: its header is longer than 256 bytes"},
        {"far more than declared",
            request_of("0.1.5", "signature", std::string(1000, 'p')) + std::string(std::size_t{64} << 20, 'x'), false,
            "the install request is refused: it holds more bytes than its header declares"},
    };
    for (const auto& c : cases) {
        Stream stream(c.input, c.then_close);
        auto read = stream.read_in_time();
        // Either stage may refuse: an error from reading is carried over, and input that was read
        // goes on to verify_request. Both must give the same status and wording for input that is
        // not a proper request.
        std::expected<InstallRequest, Outcome> verified
            = read ? verify_request(*read, Settings{}) : std::unexpected(read.error());
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().status, Status::bad_request) << c.name;
        EXPECT_THAT(verified.error().message, StartsWith(c.message)) << c.name;
        // finish() stops the writer first, so the count is final. It tells most in the last case,
        // where 64 MiB of surplus are offered: a reader that drained the stream would push the
        // count far past the 16 MiB allowed here.
        EXPECT_LT(stream.finish(), std::size_t{16} << 20) << c.name << ": the reader took what it did not need";
    }
}

// --- Installing the verified package -------------------------------------------------------------

// A stand-in for dpkg: records its arguments, its environment, the permissions and owners of the
// file it is given and of that file's directory, copies the file, writes to its standard output
// and exits with the status in $dir/status.
class InstallPackageTest : public ::testing::Test {
protected:
    InstallPackageTest()
    {
        // The `for last` loop does nothing but leave the final argument, the package path, in
        // $last. A missing status file counts as 0, so dpkg succeeds unless a test writes one. The
        // script copies the package because the private file is gone by the time the test looks.
        write_file(dir / "dpkg",
            fmt::format(R"sh(#!/bin/sh
echo "$0 $*" > {0}/arguments
env > {0}/environment
for last; do :; done
stat -c '%a %u' "$(dirname "$last")" "$last" > {0}/modes
cp "$last" {0}/copy
echo "dpkg talks on its standard output"
exit "$(cat {0}/status 2>/dev/null || echo 0)"
)sh",
                dir.path().string()));
        // The helper executes this file, so it needs the execute bit.
        std::filesystem::permissions(dir / "dpkg", std::filesystem::perms::owner_all);
        std::filesystem::create_directory(dir / "cache");
        // The private root has to be a directory that others cannot write to, or install_package
        // refuses it, as the last test shows.
        std::filesystem::permissions(dir / "cache", std::filesystem::perms::owner_all);
        settings.dpkg = dir / "dpkg";
        settings.private_root = dir / "cache";
        settings.log = dir / "dpkg.log";
        // Ends up in the log line as "for uid 1000".
        settings.caller = "1000";
    }

    // install_package with standard output captured: the helper's answer channel.
    Outcome install_capturing_stdout()
    {
        // Empties stdio's buffer before the switch; text still waiting in it could otherwise land
        // in the captured file.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        // O_CLOEXEC applies to this descriptor, not to the duplicate dup2 makes of it. Standard
        // output therefore stays open in a started program, and dpkg output that is not redirected
        // would show up in the file.
        const int file = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
        auto outcome = install_package(InstallRequest{"0.1.5", "signature", package}, settings);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        return outcome;
    }

    TempDir dir;
    Settings settings;
    const std::string package = std::string("!<arch>\n") + std::string(70000, '\x01');
};

// Plants two variables in the test's own environment around the call and removes them right after,
// so that later tests do not inherit them. The files left by the script then show what dpkg was
// given.
TEST_F(InstallPackageTest, DpkgInstallsAPrivateCopyWithAFixedEnvironment)
{
    ::setenv("LD_PRELOAD", "/tmp/evil.so", 1);
    ::setenv("KELVANE_CALLER", "hostile", 1);
    auto outcome = install_capturing_stdout();
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("KELVANE_CALLER");
    EXPECT_EQ(outcome.status, Status::installed) << outcome.message;
    EXPECT_EQ(outcome.message, "installed kelvane-desktop 0.1.5");

    const std::string root = (dir / "cache").string();
    // The script writes $0 and its arguments, so this fixes the whole command line: the options,
    // the -- before the path, a directory with six random characters and a file name built from
    // the version.
    EXPECT_THAT(read_file(dir / "arguments"),
        MatchesRegex((dir / "dpkg").string() + " --force-confdef --force-confold -i -- " + root
            + "/kelvane-update\\.[A-Za-z0-9]{6}/kelvane-desktop_0\\.1\\.5\\.deb\n"));
    const std::string owner = std::to_string(::geteuid());
    // The directory comes first, then the file, in the order the script passes them to stat. Run
    // by uid 1000 the text is "700 1000" and "600 1000", each on its own line.
    EXPECT_EQ(read_file(dir / "modes"), fmt::format("700 {0}\n600 {0}\n", owner));
    EXPECT_EQ(read_file(dir / "copy"), package);
    const std::string environment = read_file(dir / "environment");
    EXPECT_THAT(environment, HasSubstr("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"));
    EXPECT_THAT(environment, Not(HasSubstr("LD_PRELOAD")));
    EXPECT_THAT(environment, Not(HasSubstr("KELVANE_CALLER")));
    EXPECT_EQ(read_file(dir / "stdout"), "") << "dpkg's output must not mix with the helper's answer";
    // The match covers the whole log, so it also fixes the order: the helper's opening line,
    // dpkg's own output, then the exit status.
    EXPECT_THAT(read_file(dir / "dpkg.log"),
        MatchesRegex("[-0-9T:]+Z kelvane-install-update: installing kelvane-desktop 0\\.1\\.5 for uid 1000\n"
                     "dpkg talks on its standard output\n"
                     "[-0-9T:]+Z kelvane-install-update: dpkg exited with status 0\n"));
    struct stat log { };
    ASSERT_EQ(::stat((dir / "dpkg.log").c_str(), &log), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(log.st_mode & 07777, 0600u);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "cache")) << "the private copy is removed";
}

// The caller reaches the helper through pkexec with its umask, signal dispositions, signal mask
// and resource limits; none of them may reach dpkg, and an ignored SIGCHLD must not hide dpkg's
// exit status. Run in a child process, whose state the test may spoil.
TEST_F(InstallPackageTest, DpkgStartsCleanWhateverTheCallerLeft)
{
    // Doubled braces are fmt's escape for single ones, so the shell sees a { } group whose output
    // goes to one file. The exit status 7 is there to be found again in the outcome.
    write_file(dir / "dpkg",
        fmt::format(R"sh(#!/bin/sh
# Builtins only: while the shell starts a child it blocks its signals for a moment, and a child
# reading the shell's status could see that instead of what the shell was given.
{{ umask
  while read -r line; do case $line in SigBlk:* | SigIgn:*) echo "$line" ;; esac; done < /proc/$$/status
  ulimit -f; ulimit -n; }} > {0}/state
exit 7
)sh",
            dir.path().string()));
    std::filesystem::permissions(dir / "dpkg", std::filesystem::perms::owner_all);
    // Results of gtest checks made in the child would be lost with it, so the child sends its
    // outcome back as text through this pipe.
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(answer[0]);
        ::umask(077);
        ::signal(SIGCHLD, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
        ::signal(SIGXFSZ, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        // Soft limits: an ordinary caller may lower the hard ones too, which only root with
        // CAP_SYS_RESOURCE (the helper under pkexec, not root in a container) can raise again.
        for (const auto& [resource, soft] :
            {std::pair{RLIMIT_FSIZE, rlim_t{4096}}, std::pair{RLIMIT_NOFILE, rlim_t{32}}}) {
            rlimit limit{};
            ::getrlimit(resource, &limit);
            // The limit was read first, so that the hard value is written back unchanged and the
            // soft one can be raised again.
            limit.rlim_cur = soft;
            ::setrlimit(resource, &limit);
        }
        // Has to come before install_package, for it undoes the state set up above. With SIGCHLD
        // still ignored the kernel would reap dpkg by itself, and waiting for it would fail
        // without an exit status.
        reset_process_state();
        auto outcome = install_package(InstallRequest{"0.1.5", "signature", package}, settings);
        const auto text = fmt::format("{} {}", static_cast<int>(outcome.status), outcome.message);
        (void)!::write(answer[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string said(512, '\0');
    // The parent has closed its own writing end, so a child that dies without an answer yields 0
    // bytes here instead of a read that blocks.
    const auto got = ::read(answer[0], said.data(), said.size());
    said.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    // The leading 6 is the outcome's status converted to a number.
    EXPECT_EQ(said, "6 dpkg -i exited with status 7");
    // umask, SigBlk, SigIgn, the file size limit in blocks, the descriptor limit.
    std::istringstream state(read_file(dir / "state"));
    // The lines are read in the order the script prints them; changing one side means changing the
    // other.
    std::string umask, blocked, ignored, file_size, descriptors;
    std::getline(state, umask);
    std::getline(state, blocked);
    std::getline(state, ignored);
    std::getline(state, file_size);
    std::getline(state, descriptors);
    EXPECT_EQ(umask, "0022");
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    // This prefix is 8 characters long, which is why the number below is taken from position 8.
    ASSERT_TRUE(ignored.starts_with("SigIgn:\t")) << ignored;
    // Signals 32 and 33 are the C library's own: posix_spawn from a process with threads leaves them
    // ignored in the child, whose C library then takes them over.
    EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
    // The child had lowered this to 4096 bytes and the descriptor limit to 32. A soft limit cannot
    // exceed the hard one, so these two checks need a test environment whose hard limits allow the
    // expected values.
    EXPECT_EQ(file_size, "unlimited");
    EXPECT_EQ(descriptors, "1024");
}

// Goes through a dpkg that fails, one that cannot be started and private roots that are refused.
// The status tells the last group from the first two, and the directories must be empty
// afterwards.
TEST_F(InstallPackageTest, FailuresNameTheStepAndLeaveNothingBehind)
{
    // The script exits with the number in this file.
    write_file(dir / "status", "2");
    auto outcome = install_package(InstallRequest{"0.1.5", "signature", package}, settings);
    EXPECT_EQ(outcome.status, Status::dpkg_failed);
    EXPECT_EQ(outcome.message, "dpkg -i exited with status 2");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "cache"));

    Settings missing = settings;
    missing.dpkg = dir / "no-dpkg";
    outcome = install_package(InstallRequest{"0.1.5", "signature", package}, missing);
    EXPECT_EQ(outcome.status, Status::dpkg_failed);
    EXPECT_THAT(outcome.message, HasSubstr("cannot be started"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "cache"));

    // A directory others may write to, or a link, is no place for the private copy.
    std::filesystem::remove(dir / "arguments");
    std::filesystem::create_directory(dir / "shared");
    std::filesystem::permissions(dir / "shared", std::filesystem::perms::all);
    std::filesystem::create_directory_symlink(dir / "cache", dir / "link");
    // "link" points to the cache directory, which is accepted under its own name, so being a link
    // is what rules it out; "none" does not exist.
    for (const char* root : {"shared", "link", "none"}) {
        Settings unsafe = settings;
        unsafe.private_root = dir / root;
        outcome = install_package(InstallRequest{"0.1.5", "signature", package}, unsafe);
        EXPECT_EQ(outcome.status, Status::no_private_file) << root;
        EXPECT_THAT(outcome.message, StartsWith("the package cannot be stored for dpkg: ")) << root;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "shared"));
    // The record of the earlier run was removed above, so this file would exist again if the
    // script had been started for a refused root.
    EXPECT_FALSE(std::filesystem::exists(dir / "arguments")) << "dpkg ran";
}

} // namespace
} // namespace kelvane::install_helper
