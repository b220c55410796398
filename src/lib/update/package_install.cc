#include "lib/update/package_install.h"

#include "lib/update/spawn.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kelvane {

namespace {

// The helper answers in one line; more than this is not read.
constexpr std::size_t kMaxAnswerBytes = 4096;
constexpr std::size_t kMaxReasonBytes = 512;

std::string errno_text(int error = errno)
{
    return std::strerror(error);
}

class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

std::expected<void, std::string> make_pipe(Pipe& pipe)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("pipe: {}", errno_text()));
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return {};
}

// While it lives, a write to a pipe whose reader is gone fails with EPIPE instead of ending the
// process; the SIGPIPE such a write raised is taken back before the thread's mask is restored.
class PipeSignalBlock {
public:
    PipeSignalBlock()
    {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
    }
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;
    ~PipeSignalBlock()
    {
        if (broken_ && !was_pending_) {
            const timespec no_wait{};
            while (sigtimedwait(&pipe_signal_, nullptr, &no_wait) < 0 && errno == EINTR) { }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void broken() { broken_ = true; }

private:
    sigset_t pipe_signal_;
    sigset_t previous_;
    bool was_pending_ = false;
    bool broken_ = false;
};

// False once the reader is gone; the caller then reads its answer.
bool write_all(int fd, std::string_view bytes, PipeSignalBlock& block)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (errno == EPIPE)
                block.broken();
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything until the end, keeping at most kMaxAnswerBytes.
std::string read_answer(int fd)
{
    std::string answer;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const auto room = kMaxAnswerBytes - answer.size();
        answer.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    return answer;
}

// The helper's first line, without control characters, as the reason of a failure.
std::string reason_of(std::string_view answer)
{
    answer = answer.substr(0, answer.find('\n'));
    std::string reason;
    for (char c : answer.substr(0, kMaxReasonBytes)) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            reason += c;
    }
    return reason;
}

} // namespace

PackageInstallCommand system_install_command(const std::filesystem::path& resource_dir)
{
    PackageInstallCommand command;
    command.helper = resource_dir / kInstallHelperName;
    command.as_root = ::geteuid() == 0;
    return command;
}

std::vector<std::string> install_arguments(const PackageInstallCommand& command)
{
    std::vector<std::string> arguments;
    if (!command.as_root)
        arguments.push_back(command.pkexec.string());
    arguments.push_back(command.helper.string());
    return arguments;
}

std::expected<void, std::string> install_update(const InstallRequest& request, const PackageInstallCommand& command)
{
    Pipe input;
    Pipe output;
    if (auto made = make_pipe(input); !made)
        return std::unexpected(made.error());
    if (auto made = make_pipe(output); !made)
        return std::unexpected(made.error());

    const auto arguments = install_arguments(command);
    const auto pid = spawn_program(arguments, environ, [&input, &output](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    });
    if (!pid)
        return std::unexpected(fmt::format("{} cannot be started: {}", arguments[0], errno_text(pid.error())));
    input.read.reset();
    output.write.reset();

    {
        PipeSignalBlock block;
        const auto header
            = install_request_header(request.version, request.signature_file.size(), request.package.size());
        for (std::string_view part : {std::string_view(header), request.signature_file, request.package}) {
            if (!write_all(input.write.get(), part, block))
                break;
        }
        input.write.reset();
    }
    const std::string reason = reason_of(read_answer(output.read.get()));

    const auto waited = wait_for(*pid);
    if (!waited)
        return std::unexpected(fmt::format("waiting for {}: {}", arguments[0], errno_text(waited.error())));
    const int status = *waited;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (!reason.empty())
        return std::unexpected(reason);
    const std::string what
        = command.as_root ? std::string(kInstallHelperName) : fmt::format("pkexec {}", kInstallHelperName);
    if (WIFEXITED(status))
        return std::unexpected(fmt::format("{} exited with status {}", what, WEXITSTATUS(status)));
    return std::unexpected(fmt::format("{} was ended by signal {}", what, WTERMSIG(status)));
}

} // namespace kelvane
