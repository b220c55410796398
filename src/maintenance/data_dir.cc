/*
 * Opens the data directory once and removes files strictly below it. The handle keeps the
 * descriptor from the opening, and each removal walks down from it one directory at a time,
 * refusing symbolic links and directories of another user. Because the steps start from open
 * descriptors and not from full paths, renaming or replacing the directory's path in the meantime
 * does not redirect a removal.
 */
#include "maintenance/data_dir.h"

#include "runtime/files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace kelvane {

namespace {

// The default argument is evaluated at each call, so it must be called before anything else can
// change errno.
std::error_code errno_code(int error = errno)
{
    return {error, std::generic_category()};
}

// A directory below `parent`, never through a symbolic link; -1 with errno ELOOP when `name` is one
// (O_DIRECTORY | O_NOFOLLOW alone says ENOTDIR for a link).
int open_directory_at(int parent, const char* name)
{
    int fd = -1;
    do
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // ENOTDIR may mean a link or a plain file; looking at the name itself tells them apart. errno
    // is set in both branches because fstatat may have changed it.
    if (fd < 0 && errno == ENOTDIR) {
        struct stat status { };
        if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
    }
    return fd;
}

bool owned_by_us(int fd)
{
    struct stat status { };
    // Asks the open descriptor, not a path, and a failed query counts as not ours.
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

} // namespace

std::expected<DataDirHandle, std::string> DataDirHandle::open(const std::filesystem::path& data_dir)
{
    // Only the last component may not be a link; links higher up in the path are followed.
    const int fd = open_directory_at(AT_FDCWD, data_dir.c_str());
    if (fd < 0) {
        // Saved at once, since building the message may overwrite errno.
        const int error = errno;
        if (error == ELOOP)
            return std::unexpected(fmt::format("{} is a symbolic link; maintenance works only on the data directory "
                                               "itself (set XDG_DATA_HOME to where it lies instead).",
                data_dir.string()));
        return std::unexpected(fmt::format("{} cannot be opened: {}.", data_dir.string(), std::strerror(error)));
    }
    struct stat status { };
    if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(fmt::format("{} belongs to another user (uid {}); run the maintenance as that user, not "
                                           "as uid {}.",
            data_dir.string(), status.st_uid, ::geteuid()));
    }
    return DataDirHandle(fd, data_dir);
}

DataDirHandle::DataDirHandle(DataDirHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , path_(std::move(other.path_))
{
}

DataDirHandle& DataDirHandle::operator=(DataDirHandle&& other) noexcept
{
    // Without this check, assigning a handle to itself would close its own descriptor.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

DataDirHandle::~DataDirHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<std::uint64_t, std::error_code> DataDirHandle::remove_file(const std::filesystem::path& file) const
{
    // Worked out from the text alone: under /d/app, /d/app/blobs/x becomes blobs/x, while /d/other
    // becomes ../other and is refused below for its "..".
    const auto relative = (file.is_absolute() ? file.lexically_relative(path_) : file).lexically_normal();
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        const auto text = part.string();
        // A trailing slash leaves an empty last part, so a path written as a directory is refused
        // too.
        if (text.empty() || text == "." || text == ".." || text == "/")
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        parts.push_back(text);
    }
    if (parts.empty())
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));

    // The data directory itself is checked again: its owner is what the run was allowed on.
    if (!owned_by_us(fd_))
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    int directory = fd_;
    std::optional<FileDescriptor> held;
    // Stops before the last part, the file's name; a file directly in the data directory needs no
    // descent.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = open_directory_at(directory, parts[i].c_str());
        if (next < 0)
            return std::unexpected(errno_code());
        // Lets go of the previous level's directory, which the open above has already used.
        held.emplace(next);
        if (!owned_by_us(next))
            return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
        directory = next;
    }
    const auto& name = parts.back();
    struct stat status { };
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno_code());
    // Refused although unlinkat would remove only the link: a planned file that is now a link is
    // not what was planned.
    if (S_ISLNK(status.st_mode))
        return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    if (::unlinkat(directory, name.c_str(), 0) != 0)
        return std::unexpected(errno_code());
    // The size seen just before the removal, for the caller's total.
    return static_cast<std::uint64_t>(status.st_size);
}

} // namespace kelvane
