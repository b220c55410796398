// kelvane-install-update: installs a Kelvane update package as root. The program starts it through
// pkexec (its own polkit action, org.kelvane.desktop.install-update) or, running as root itself,
// directly, and writes one install request to its standard input. It takes no arguments and no
// paths; it prints one line on standard output and exits with the status of install_helper.h.

#include "update_helper/install_helper.h"

// KELVANE_UPDATE_PUBLIC_KEY, written by the build: the same key the program is built with.
#include "update_build_settings.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using kelvane::install_helper::Outcome;
using kelvane::install_helper::Status;

// Whoever started us chose our descriptors, environment, signals, limits and umask: standard
// descriptors that are closed would be taken by the files opened later, the rest is reset or
// dropped. Returns who asked, by pkexec's word, for the log.
std::string take_over_process()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd)
            std::_Exit(static_cast<int>(Status::usage));
    }
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    std::string caller;
    if (const char* uid = std::getenv("PKEXEC_UID"); uid && *uid && std::strspn(uid, "0123456789") == std::strlen(uid))
        caller = uid;
    ::clearenv();
    kelvane::install_helper::reset_process_state();
    // An answer to a caller that has gone must not end the helper before it cleans up.
    ::signal(SIGPIPE, SIG_IGN);
    if (::chdir("/") != 0)
        std::_Exit(static_cast<int>(Status::usage));
    return caller;
}

void answer(const Outcome& outcome)
{
    const std::string line = outcome.message + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

int main(int argc, char**)
{
    const auto caller = take_over_process();
    Outcome outcome;
    if (argc != 1) {
        outcome
            = {Status::usage, "kelvane-install-update takes no arguments: it reads its request from standard input"};
    } else if (::getuid() != 0 || ::geteuid() != 0) {
        outcome = {Status::usage, "kelvane-install-update must run as root (the program starts it through pkexec)"};
    } else {
        kelvane::install_helper::Settings settings;
        settings.public_key = KELVANE_UPDATE_PUBLIC_KEY;
        settings.own_version = KELVANE_VERSION;
        settings.caller = caller;
        outcome = kelvane::install_helper::run(STDIN_FILENO, settings);
    }
    answer(outcome);
    return static_cast<int>(outcome.status);
}
