#pragma once
// The work of `kelvane-install-update`, the program that installs an update package as root: it
// reads one install request (see lib/update/install_request.h) from a descriptor, bounded while it reads,
// verifies the package's minisign signature and signed trusted comment against the key built into
// the helper, writes the verified bytes into a fresh private directory of its own and runs
// `dpkg -i --` on that file. Nothing it reads is trusted before the signature verifies, and no path
// comes from its caller. Blocking (it waits for dpkg); one request per process.

#include "lib/update/install_request.h"
#include "lib/update/update_feed.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane::install_helper {

// The helper's exit status; its one line on standard output says more.
enum class Status : int {
    installed = 0,
    usage = 2, // arguments given, or not run as root
    bad_request = 3, // empty, malformed, cut short, too long or above the bounds
    not_verified = 4, // signature, key, trusted comment, or a version that is not newer
    no_private_file = 5, // the private copy for dpkg could not be made
    dpkg_failed = 6,
};

struct Outcome {
    Status status = Status::installed;
    std::string message;
};

struct Settings {
    std::string public_key; // base64 of the minisign public key file; empty when none was built in
    std::string own_version; // the installed version: only newer packages are installed
    std::string platform = std::string(kUpdatePlatform);
    std::filesystem::path dpkg = "/usr/bin/dpkg";
    // Where the private directory is made: a directory of this process's user that nobody else may
    // write to.
    std::filesystem::path private_root = "/var/cache";
    // dpkg's output is appended here (mode 0600), never to the caller's descriptors: a caller that
    // stops reading its standard error must not stall dpkg halfway through an install.
    std::filesystem::path log = "/var/log/kelvane-update.log";
    // Who asked, for the log only (pkexec's PKEXEC_UID); empty when unknown.
    std::string caller;
};

// Makes this process a clean start for dpkg and its maintainer scripts, whatever the caller left it
// through pkexec: umask 022 (so that what the scripts and triggers create is readable by all, as
// after an install from a root shell), every signal at its default and none blocked (an ignored
// SIGCHLD would also make the wait for dpkg fail), the resource limits of a fresh root session and
// normal priority. Call it first, before any thread starts.
void reset_process_state();

// The whole request on `fd`, read until its end. Refused as soon as what was read is not the start
// of a valid request or exceeds the sizes its header declares, without reading on.
[[nodiscard]] std::expected<std::string, Outcome> read_request(int fd);

// The request in `input` once its package's signature verifies against the key in `settings`, its
// trusted comment names the requested version and this platform, and that version is newer than
// the installed one.
[[nodiscard]] std::expected<InstallRequest, Outcome> verify_request(std::string_view input, const Settings& settings);

// Writes the verified package into a new directory (mode 0700) under settings.private_root as a
// file of mode 0600, runs `dpkg --force-confdef --force-confold -i -- <file>` with a fixed
// environment, standard input from /dev/null and its output appended to settings.log, and removes
// the file and directory again.
[[nodiscard]] Outcome install_package(const InstallRequest& request, const Settings& settings);

// read_request, verify_request and install_package in turn.
[[nodiscard]] Outcome run(int fd, const Settings& settings);

} // namespace kelvane::install_helper
