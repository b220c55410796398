#include "lib/package_install.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace kelvane {

namespace {

std::string errno_text()
{
    return std::strerror(errno);
}

// The private directory and the package file in it; both removed on destruction.
class PrivateFile {
public:
    ~PrivateFile()
    {
        if (!file_.empty())
            ::unlink(file_.c_str());
        if (!directory_.empty())
            ::rmdir(directory_.c_str());
    }

    std::expected<void, std::string> write(const std::filesystem::path& temp_root, std::string_view bytes)
    {
        std::string directory = (temp_root / "kelvane-update.XXXXXX").string();
        if (!::mkdtemp(directory.data()))
            return std::unexpected(fmt::format("temporary directory: {}", errno_text()));
        directory_ = directory;
        std::string file = (directory_ / "kelvane-desktop.XXXXXX").string();
        const int fd = ::mkstemp(file.data());
        if (fd < 0)
            return std::unexpected(fmt::format("temporary file: {}", errno_text()));
        file_ = file;
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const std::string why = errno_text();
                ::close(fd);
                return std::unexpected(fmt::format("temporary file: {}", why));
            }
            written += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0)
            return std::unexpected(fmt::format("temporary file: {}", errno_text()));
        return {};
    }

    [[nodiscard]] const std::filesystem::path& path() const { return file_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path file_;
};

// Runs `arguments` (the first is an absolute program path) with standard input from /dev/null,
// default signal handling and no blocked signals, and waits for it.
std::expected<int, std::string> run_and_wait(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Threads of the runtime run with signals blocked; the installer must not inherit that.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return std::unexpected(fmt::format("{} cannot be started: {}", arguments[0], std::strerror(error)));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(fmt::format("waiting for {}: {}", arguments[0], errno_text()));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return std::unexpected(fmt::format("{} was ended by signal {}", arguments[0], WTERMSIG(status)));
}

} // namespace

PackageInstallCommand system_install_command()
{
    PackageInstallCommand command;
    command.as_root = ::geteuid() == 0;
    return command;
}

std::vector<std::string> install_arguments(
    const PackageInstallCommand& command, const std::filesystem::path& package_file)
{
    std::vector<std::string> arguments;
    if (!command.as_root)
        arguments.push_back(command.pkexec.string());
    arguments.push_back(command.dpkg.string());
    arguments.push_back("-i");
    arguments.push_back(package_file.string());
    return arguments;
}

std::expected<void, std::string> install_deb(std::string_view package, const PackageInstallCommand& command)
{
    std::error_code error;
    auto temp_root = command.temp_root.empty() ? std::filesystem::temp_directory_path(error) : command.temp_root;
    if (error)
        return std::unexpected(fmt::format("temporary directory: {}", error.message()));
    PrivateFile file;
    if (auto written = file.write(temp_root, package); !written)
        return std::unexpected(written.error());
    auto arguments = install_arguments(command, file.path());
    auto status = run_and_wait(arguments);
    if (!status)
        return std::unexpected(status.error());
    if (*status != 0) {
        const std::string what = command.as_root ? "dpkg -i" : "pkexec dpkg -i";
        return std::unexpected(fmt::format("{} exited with status {}", what, *status));
    }
    return {};
}

} // namespace kelvane
