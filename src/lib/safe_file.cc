/*
 * Swaps new content in under an existing name, returning the first error met. The order of steps
 * carries the guarantee: syncing the data before the rename keeps the name from pointing at
 * unwritten content, and syncing the directory afterwards makes the rename itself last.
 */
#include "lib/safe_file.h"

#include "runtime/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <random>

namespace kelvane {

namespace {

std::error_code last_error()
{
    return {errno, std::generic_category()};
}

std::error_code write_all(int fd, std::string_view bytes)
{
    // One write may take fewer bytes than offered, so the loop continues with the remainder; a
    // call interrupted by a signal is repeated.
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

} // namespace

std::error_code replace_file(const std::filesystem::path& file, std::string_view bytes)
{
    const auto directory = file.parent_path();
    if (auto error = make_directories(directory))
        return error;
    std::random_device random;
    const auto temporary = directory / fmt::format(".{}.{:08x}.tmp", file.filename().string(), random());
    // O_EXCL makes a name already in use an error instead of overwriting that file.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return last_error();
    std::error_code error = write_all(fd.get(), bytes);
    if (!error && ::fsync(fd.get()) != 0)
        error = last_error();
    // Closed by hand before the rename, because close can still report a failed write.
    if (!error && fd.close() != 0)
        error = last_error();
    if (!error && ::rename(temporary.c_str(), file.c_str()) != 0)
        error = last_error();
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0)
        return last_error();
    return {};
}

} // namespace kelvane
