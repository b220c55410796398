#pragma once
// Installs a downloaded update over the running installation through the install helper
// (`kelvane-install-update` in the program's resource directory), which runs as root: through
// `pkexec` unless this process is root already. The package, its signature file and the version
// go to the helper's standard input through a pipe; the helper checks them again against its own
// built-in key and installs only what it verified, from a private copy of its own. Nothing is
// written to disk here. Arguments are passed as a list, never through a shell.
// Blocking (it waits for the helper, and so for dpkg and the password prompt): call it from a
// thread that may wait. Safe from any thread.

#include "lib/update/install_request.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane {

struct PackageInstallCommand {
    std::filesystem::path helper; // absolute
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    bool as_root = false;
};

// The command of this process: the helper in `resource_dir`, as root when its effective user is
// root.
[[nodiscard]] PackageInstallCommand system_install_command(const std::filesystem::path& resource_dir);

// The argument list that starts the helper.
[[nodiscard]] std::vector<std::string> install_arguments(const PackageInstallCommand& command);

// The error is the helper's own line when it gave one (why it refused, or how dpkg failed),
// otherwise what went wrong starting it or the exit status of it or of pkexec.
[[nodiscard]] std::expected<void, std::string> install_update(
    const InstallRequest& request, const PackageInstallCommand& command);

} // namespace kelvane
