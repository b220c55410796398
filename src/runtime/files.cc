#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelvane {

FileDescriptor::FileDescriptor(int fd)
    : fd_(fd)
{
}

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int FileDescriptor::close()
{
    int result = ::close(fd_);
    fd_ = -1;
    return result;
}

namespace {

std::error_code last_error()
{
    return {errno, std::generic_category()};
}

} // namespace

std::optional<Bytes> read_whole_file(const std::filesystem::path& file, std::size_t limit)
{
    // Without blocking: a FIFO in the file's place would otherwise hold the thread until a writer came.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return std::nullopt;
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > limit)
        return std::nullopt;
    Bytes bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // The size is a hint: the file may grow or shrink while it is read.
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() + 64 * 1024);
        auto got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
        if (filled > limit)
            return std::nullopt;
    }
    bytes.resize(filled);
    return bytes;
}

std::error_code write_whole_file(const std::filesystem::path& file, std::string_view bytes)
{
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid())
        return last_error();
    if (auto error = write_all(fd.get(), bytes))
        return error;
    if (fd.close() != 0)
        return last_error();
    return {};
}

std::error_code write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

// Unique within this process by the serial and across processes by the process id, so that two
// writers of one name never share a temporary file.
std::string temporary_name(const std::filesystem::path& file)
{
    static std::atomic<std::uint64_t> next_write{0};
    auto serial = next_write.fetch_add(1, std::memory_order_relaxed);
    return fmt::format("{}.{}.{}{}", file.filename().string(), ::getpid(), serial, kTemporarySuffix);
}

} // namespace

std::error_code sync_directory(const std::filesystem::path& directory)
{
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return last_error();
    // Some network and FUSE file systems cannot sync a directory and say so with EINVAL or
    // ENOTSUP; their renames are as durable as they get, so that counts as done (as in other
    // durable stores). Only for directories: a file's failed sync leaves its bytes unsafe.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        return last_error();
    if (fd.close() != 0)
        return last_error();
    return {};
}

bool is_temporary_name(std::string_view file_name)
{
    return file_name.ends_with(kTemporarySuffix);
}

std::error_code write_file_durably(const std::filesystem::path& file, std::string_view bytes, const DurableWrite& how)
{
    auto directory = file.parent_path();
    if (directory.empty())
        directory = ".";
    auto temporary = (how.temporary_dir.empty() ? directory : how.temporary_dir) / temporary_name(file);
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid())
        return last_error();
    auto discard = [&temporary](std::error_code cause) {
        ::unlink(temporary.c_str());
        return cause;
    };
    // The bytes reach the disk before the name does: a rename that survives a power cut while
    // the data did not would leave the name on an empty or partial file.
    if (auto error = write_all(fd.get(), bytes))
        return discard(error);
    if (::fsync(fd.get()) != 0)
        return discard(last_error());
    if (fd.close() != 0)
        return discard(last_error());
    if (::rename(temporary.c_str(), file.c_str()) != 0)
        return discard(last_error());
    if (how.sync_directory)
        return sync_directory(directory);
    return {};
}

bool WriteFailures::first(std::error_code error)
{
    std::lock_guard lock(mutex_);
    return seen_.emplace(error.category().name(), error.value()).second;
}

std::error_code make_directories(const std::filesystem::path& directory)
{
    std::error_code error;
    // The directories made here hold state a later start relies on, so each new name is synced
    // into its parent.
    std::vector<std::filesystem::path> missing;
    for (auto path = directory; !path.empty() && !std::filesystem::exists(path, error); path = path.parent_path()) {
        missing.push_back(path);
        if (path == path.parent_path())
            break;
    }
    std::filesystem::create_directories(directory, error);
    if (error)
        return error;
    if (!std::filesystem::is_directory(directory, error))
        return error ? error : std::make_error_code(std::errc::not_a_directory);
    for (const auto& made : missing) {
        if (auto synced = sync_directory(made.has_parent_path() ? made.parent_path() : "."))
            return synced;
    }
    return {};
}

} // namespace kelvane
