#pragma once
// Whole-file reads and writes with errors as values. Blocking: call them from the blocking pool
// (run_blocking) or during start-up.

#include "runtime/task.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace kelvane {

// Owns a POSIX file descriptor and closes it on every path out of a scope. Not thread-safe.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd);
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Closes now, so that a failing close (a write that never reached the disk) can be reported;
    // returns ::close's result.
    int close();

private:
    int fd_;
};

// The whole content of a regular file, or nullopt on any error.
[[nodiscard]] std::optional<Bytes> read_whole_file(const std::filesystem::path& file);

// Creates or truncates `file` and writes `bytes` to it (permission bits 0666 before the umask).
[[nodiscard]] std::error_code write_whole_file(const std::filesystem::path& file, std::string_view bytes);

// Creates `directory` and its missing parents (0777 before the umask); an existing directory is
// not an error.
[[nodiscard]] std::error_code make_directories(const std::filesystem::path& directory);

} // namespace kelvane
