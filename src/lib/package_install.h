#pragma once
// Installs a downloaded Debian package over the running installation: the bytes go to a private
// temporary file (mode 0600 in a fresh 0700 directory), then `dpkg -i` runs on it, through
// `pkexec` unless the process is root. Arguments are passed as a list, never through a shell.
// Blocking (it waits for dpkg): call it from a thread that may wait. Safe from any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct PackageInstallCommand {
    std::filesystem::path dpkg = "/usr/bin/dpkg";
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    bool as_root = false;
    // Where the private directory is made; empty for the system's temporary directory.
    std::filesystem::path temp_root;
};

// The command of this process: as root when its effective user is root.
[[nodiscard]] PackageInstallCommand system_install_command();

// The argument list run for `package_file`.
[[nodiscard]] std::vector<std::string> install_arguments(
    const PackageInstallCommand& command, const std::filesystem::path& package_file);

// The error names the step that failed: the temporary file, the start of the command, or its
// exit status. The temporary file and directory are removed in every case.
[[nodiscard]] std::expected<void, std::string> install_deb(
    std::string_view package, const PackageInstallCommand& command);

} // namespace kelvane
