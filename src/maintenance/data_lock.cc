/*
 * Opens the directory, asks flock for a non-blocking shared or exclusive lock, and keeps the
 * descriptor in the object, so that closing it in the destructor or on move assignment gives the
 * lock up.
 */
#include "maintenance/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelvane {

std::expected<DataDirLock, std::error_code> DataDirLock::take(const std::filesystem::path& data_dir, Kind kind)
{
    // O_CLOEXEC keeps a started program from inheriting the descriptor, and the lock with it.
    int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    const int operation = (kind == Kind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int result = 0;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // The error is saved before close can overwrite errno.
        const int error = errno == EWOULDBLOCK ? EAGAIN : errno;
        ::close(fd);
        return std::unexpected(std::error_code(error, std::generic_category()));
    }
    return DataDirLock(fd);
}

// The source is left with -1, so its destructor closes nothing.
DataDirLock::DataDirLock(DataDirLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
{
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DataDirLock::~DataDirLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace kelvane
