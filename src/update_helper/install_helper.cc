#include "update_helper/install_helper.h"

#include "lib/update/minisign.h"
#include "lib/update/semver.h"
#include "lib/update/spawn.h"
#include "runtime/files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace kelvane::install_helper {

namespace {

// The most that one read asks for, 65536 bytes. The input string grows by no more than this before
// a read and is cut back to what arrived.
constexpr std::size_t kReadChunk = std::size_t{1} << 16;

// dpkg and its maintainer scripts get this environment and nothing of the caller's.
constexpr const char* kDpkgEnvironment[] = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "DEBIAN_FRONTEND=noninteractive",
    nullptr,
};

// The limits of a fresh root session on Debian; what a caller lowered (a file size limit that
// cuts dpkg's unpacking short, a handful of descriptors) or raised does not reach dpkg.
struct LimitSetting {
    int resource;
    rlim_t soft;
    rlim_t hard;
};
constexpr rlim_t kUnlimited = RLIM_INFINITY;
constexpr rlim_t kMiB = rlim_t{1} << 20;
// Each entry is applied on its own, so their order has no meaning. In every pair the soft value
// must not exceed the hard one, or setrlimit rejects the pair.
constexpr LimitSetting kLimits[] = {
    {RLIMIT_CPU, kUnlimited, kUnlimited},
    {RLIMIT_FSIZE, kUnlimited, kUnlimited},
    {RLIMIT_DATA, kUnlimited, kUnlimited},
    {RLIMIT_STACK, 8 * kMiB, kUnlimited},
    {RLIMIT_CORE, 0, kUnlimited},
    {RLIMIT_RSS, kUnlimited, kUnlimited},
    {RLIMIT_NOFILE, 1024, 524288},
    {RLIMIT_AS, kUnlimited, kUnlimited},
    {RLIMIT_NPROC, kUnlimited, kUnlimited},
    {RLIMIT_MEMLOCK, 8 * kMiB, 8 * kMiB},
    {RLIMIT_LOCKS, kUnlimited, kUnlimited},
    {RLIMIT_MSGQUEUE, 819200, 819200},
    {RLIMIT_RTTIME, kUnlimited, kUnlimited},
};

// The default argument is evaluated anew at each call, so errno_text() describes the errno of that
// moment and belongs directly after the call that failed. The parameter serves functions such as
// posix_spawn that return their error instead of setting errno.
std::string errno_text(int error = errno)
{
    return std::strerror(error);
}

// Best effort: an error drops the rest of the text without a report, so a full disk costs log
// lines but does not stop the install.
void append(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // A write may take only part of the text: if 60 of 100 bytes were taken, the next pass
        // offers the other 40.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The log for dpkg's output, opened for appending; /dev/null when it is anything but a regular
// file of this process's user that others cannot write to. The caller owns the descriptor.
int open_log(const std::filesystem::path& log)
{
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_CREAT with
    // 0600 applies only to a file that did not exist yet.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat status { };
    // The checks look at the open descriptor, not at the path, so they describe the very file that
    // will be written to. Mode 0644 passes; 0664 does not, because the group may write.
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// The text is empty if the time cannot be broken down; otherwise a four-digit year gives 20
// characters, well within the buffer.
std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = {};
    if (::gmtime_r(&now, &parts))
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// std::unexpected<Outcome> converts to an expected of any value type, which lets read_request and
// verify_request return the same refusals although their results differ.
std::unexpected<Outcome> refuse(Status status, std::string message)
{
    return std::unexpected(Outcome{status, std::move(message)});
}

std::unexpected<Outcome> bad_request(std::string_view why)
{
    return refuse(Status::bad_request, fmt::format("the install request is refused: {}", why));
}

// Also used when the helper's own key or version is unusable, since no package can be verified
// then.
std::unexpected<Outcome> not_verified(std::string_view why)
{
    return refuse(Status::not_verified, fmt::format("the package is refused: {}", why));
}

// The private directory and the package file in it, removed on destruction.
class PrivateCopy {
public:
    PrivateCopy() = default;
    // Two owners would both remove the same file, the first of them perhaps while dpkg still needs
    // it. Declaring the copy operations also leaves the class without moves.
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    // The file goes first because rmdir removes only an empty directory. An empty path means that
    // write() did not get as far as creating that item.
    ~PrivateCopy()
    {
        if (!file_.empty())
            ::unlink(file_.c_str());
        if (!directory_.empty())
            ::rmdir(directory_.c_str());
    }

    // Each path is stored in its member as soon as the item exists, so the destructor cleans up
    // after a failure at any later point. Call it once per object: a second call would replace the
    // paths, and the first directory would stay behind.
    std::expected<void, std::string> write(
        const std::filesystem::path& root, std::string_view version, std::string_view bytes)
    {
        // A root that others may write to would let them move our directory away under us.
        struct stat root_status { };
        // lstat does not follow a link in the last component, so a root that is itself a symbolic
        // link fails the directory test below.
        if (::lstat(root.c_str(), &root_status) != 0)
            return std::unexpected(fmt::format("{}: {}", root.string(), errno_text()));
        if (!S_ISDIR(root_status.st_mode) || root_status.st_uid != ::geteuid()
            || (root_status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return std::unexpected(
                fmt::format("{} is not a directory that only this process's user may write to", root.string()));

        std::string directory = (root / "kelvane-update.XXXXXX").string();
        // mkdtemp replaces the six X in place, hence the modifiable string, and creates the
        // directory with mode 0700.
        if (!::mkdtemp(directory.data()))
            return std::unexpected(fmt::format("private directory: {}", errno_text()));
        directory_ = directory;
        // The version is a semantic version, so the name holds no slash.
        const auto file = directory_ / fmt::format("kelvane-desktop_{}.deb", version);
        // O_EXCL insists on creating the file, so nothing that already has this name is opened or
        // overwritten.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(fmt::format("private file: {}", errno_text()));
        file_ = file;
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // The text is taken before close, which may change errno.
                const std::string why = errno_text();
                ::close(fd);
                return std::unexpected(fmt::format("private file: {}", why));
            }
            written += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so an error here counts as a
        // failed copy and dpkg is not started on it.
        if (::close(fd) != 0)
            return std::unexpected(fmt::format("private file: {}", errno_text()));
        return {};
    }

    // Names a complete package only after write() succeeded, and only as long as this object
    // lives.
    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path file_;
};

// Runs dpkg on `file` with its output on `log` and waits for it: its exit status, or the reason it
// has none.
std::expected<int, std::string> run_dpkg(const std::filesystem::path& dpkg, const std::filesystem::path& file, int log)
{
    // Nothing may ask a question: there is no one to answer it. A configuration file the
    // administrator changed is kept.
    const std::vector<std::string> arguments
        = {dpkg.string(), "--force-confdef", "--force-confold", "-i", "--", file.string()};
    const auto pid = spawn_program(
        arguments, const_cast<char* const*>(kDpkgEnvironment), [log](posix_spawn_file_actions_t& actions) {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            // Standard output carries the helper's own answer to its caller; dpkg talks to the log.
            posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
        });
    if (!pid)
        return std::unexpected(fmt::format("{} cannot be started: {}", dpkg.string(), errno_text(pid.error())));

    const auto waited = wait_for(*pid);
    if (!waited)
        return std::unexpected(fmt::format("waiting for dpkg: {}", errno_text(waited.error())));
    const int status = *waited;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return std::unexpected(fmt::format("dpkg -i was ended by signal {}", WTERMSIG(status)));
}

} // namespace

void reset_process_state()
{
    ::umask(022);
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // NSIG is one more than the highest signal number. The kernel lets no process change SIGKILL
    // or SIGSTOP.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &action, nullptr); // the C library's own signals refuse; they stay as they are
    }
    // The mask is cleared after the handlers are reset, so a signal that was blocked and pending
    // meets its default action and not a setting left by the caller.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& limit : kLimits) {
        const rlimit wanted{limit.soft, limit.hard};
        rlimit current{};
        // For descriptors, 1024 and 524288 are tried first. If that fails under a hard limit of
        // 4096, the result is 1024 and 4096; under a hard limit of 512 it is 512 for both.
        if (::setrlimit(limit.resource, &wanted) != 0 && ::getrlimit(limit.resource, &current) == 0) {
            // Without CAP_SYS_RESOURCE (root in a container) a lowered hard limit cannot be raised
            // again: the soft one goes as far as it may.
            const rlimit within{std::min(limit.soft, current.rlim_max), current.rlim_max};
            ::setrlimit(limit.resource, &within);
        }
    }
    ::setpriority(PRIO_PROCESS, 0, 0);
}

// The header is parsed again after each read until it is complete. An input that ends early is
// returned as it stands; judging it is left to the full parse in verify_request.
std::expected<std::string, Outcome> read_request(int fd)
{
    std::string input;
    std::optional<InstallRequestHeader> header;
    for (;;) {
        // Before the header is known, at most its bound; after, one byte more than it declares, so
        // that a longer input shows without reading all of it.
        const std::size_t limit = header ? header->total_bytes() + 1 : kMaxInstallHeaderBytes;
        // With a declared total of 100000 the limit is 100001, so after 65536 bytes the next read
        // asks for 34465. The subtraction cannot wrap: the loop goes on only while the input is
        // within the bound in force.
        const std::size_t room = std::min(kReadChunk, limit - input.size());
        const std::size_t start = input.size();
        input.resize(start + room);
        const ssize_t n = ::read(fd, input.data() + start, room);
        if (n < 0 && errno == EINTR) {
            // Takes back the growth, or the zero bytes added for this read would count as input.
            input.resize(start);
            continue;
        }
        if (n < 0)
            return bad_request(fmt::format("reading it failed: {}", errno_text()));
        input.resize(start + static_cast<std::size_t>(n));
        if (!header) {
            auto parsed = parse_install_request_header(input);
            if (!parsed)
                return bad_request(parsed.error());
            // The outer level tells a malformed header from an acceptable start; the inner one is
            // empty while more bytes are needed.
            if (*parsed) {
                header = std::move(**parsed);
                input.reserve(header->total_bytes() + 1);
            }
        }
        // Stands before the end-of-input test and also covers the pass in which the header was
        // found, as that read may already have brought too much.
        if (header && input.size() > header->total_bytes())
            return bad_request("it holds more bytes than its header declares");
        if (n == 0)
            break;
    }
    if (input.empty())
        return bad_request("it is empty");
    return input;
}

std::expected<InstallRequest, Outcome> verify_request(std::string_view input, const Settings& settings)
{
    auto request = parse_install_request(input);
    if (!request)
        return bad_request(request.error());
    if (settings.public_key.empty())
        return not_verified("no update key was built into the install helper");
    auto key = minisign::decode_public_key(settings.public_key);
    if (!key)
        return not_verified(fmt::format("the built-in update key is not valid: {}", key.error()));
    auto signature = minisign::parse_signature(request->signature_file);
    if (!signature)
        return not_verified(fmt::format("its signature cannot be read: {}", signature.error()));
    // Covers the package bytes. The trusted comment is not interpreted until this has succeeded.
    if (auto verified = minisign::verify(*key, *signature, request->package); !verified)
        return not_verified(verified.error());
    auto release = parse_trusted_comment(signature->trusted_comment);
    if (!release)
        return not_verified(release.error());
    // The version in the request is only the sender's claim. A package signed as 1.4.0 but
    // requested as 1.5.0 is refused, as is one for another platform.
    if (release->version != request->version || release->platform != settings.platform)
        return not_verified(fmt::format("it is signed as {} for {}, the request names {} for {}", release->version,
            release->platform, request->version, settings.platform));
    auto offered = parse_semver(release->version);
    auto installed = parse_semver(settings.own_version);
    if (!offered || !installed)
        return not_verified(fmt::format("{} or {} is not a semantic version", release->version, settings.own_version));
    // Equal precedence is refused too. With 2.1.0 installed, 2.1.0, 2.0.9 and the pre-release
    // 2.1.0-beta.1 are turned down, while 2.1.1 passes.
    if (compare_precedence(*offered, *installed) <= 0)
        return not_verified(
            fmt::format("version {} is not newer than the installed {}", release->version, settings.own_version));
    return *request;
}

Outcome install_package(const InstallRequest& request, const Settings& settings)
{
    // Lives until this function returns, so the file is there for the whole dpkg run and is
    // removed on every return path.
    PrivateCopy copy;
    if (auto written = copy.write(settings.private_root, request.version, request.package); !written)
        return Outcome{
            Status::no_private_file, fmt::format("the package cannot be stored for dpkg: {}", written.error())};
    FileDescriptor log(open_log(settings.log));
    // Written before dpkg starts, so its output follows this line and a run that was cut short
    // still leaves a trace.
    append(log.get(),
        fmt::format("{} kelvane-install-update: installing {} {}{}\n", utc_now(), kUpdateProduct, request.version,
            settings.caller.empty() ? std::string() : fmt::format(" for uid {}", settings.caller)));
    auto status = run_dpkg(settings.dpkg, copy.file(), log.get());
    // Both outcomes get a closing line, with dpkg's exit status or the reason there is none.
    append(log.get(),
        fmt::format("{} kelvane-install-update: {}\n", utc_now(),
            status ? fmt::format("dpkg exited with status {}", *status) : status.error()));
    if (!status)
        return Outcome{Status::dpkg_failed, status.error()};
    if (*status != 0)
        return Outcome{Status::dpkg_failed, fmt::format("dpkg -i exited with status {}", *status)};
    return Outcome{Status::installed, fmt::format("installed {} {}", kUpdateProduct, request.version)};
}

Outcome run(int fd, const Settings& settings)
{
    // These bytes stay in scope until the install has ended, so the request may refer into them.
    auto input = read_request(fd);
    if (!input)
        return input.error();
    auto request = verify_request(*input, settings);
    if (!request)
        return request.error();
    return install_package(*request, settings);
}

} // namespace kelvane::install_helper
