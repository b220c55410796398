#pragma once
// Whole-file reads and writes with errors as values. Blocking: call them from the blocking pool
// (run_blocking) or during start-up.

#include "runtime/task.h"

#include <expected>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// The whole content of a regular file, or nullopt on any error. A file larger than `limit` bytes
// is not read (nullopt): its size is checked before anything is allocated, and again as it is read.
[[nodiscard]] std::optional<Bytes> read_whole_file(
    const std::filesystem::path& file, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Creates or truncates `file` and writes `bytes` to it (permission bits 0666 before the umask).
// Not crash-safe: a crash or a full disk can leave the file cut short. Use write_file_durably
// for anything a later start relies on.
[[nodiscard]] std::error_code write_whole_file(const std::filesystem::path& file, std::string_view bytes);

struct DurableWrite {
    // Where the temporary file is made: the target's own directory when empty. It must be on the
    // target's file system.
    std::filesystem::path temporary_dir;
    // False leaves the sync of the target's directory to the caller, who syncs the directories
    // of many writes at once (sync_directory); until then a power cut may lose the new name, never
    // give it partial bytes.
    bool sync_directory = true;
};

// Replaces `file` as a whole, so that after a crash or a power cut at any instant the name holds
// either its old content or all of `bytes`: the bytes go to a temporary file of a name no other
// write uses, which is synced, renamed over `file`, and then the directory is synced. On an error
// the temporary file is removed and `file` is untouched (permission bits 0666 before the umask).
[[nodiscard]] std::error_code write_file_durably(
    const std::filesystem::path& file, std::string_view bytes, const DurableWrite& how = {});

// Writes all of `bytes` to `fd`, again after a short write or an interruption; the error of the
// write that failed, else none.
[[nodiscard]] std::error_code write_all(int fd, std::string_view bytes);

// Syncs a directory, so that the renames and creations made in it reach the disk. A file system
// that cannot sync directories (EINVAL or ENOTSUP) gives no error.
[[nodiscard]] std::error_code sync_directory(const std::filesystem::path& directory);

// The prefix of write_file_durably's temporary names ends in this text, and no final name does:
// scans of a cache directory skip such files.
[[nodiscard]] bool is_temporary_name(std::string_view file_name);

// Remembers the write errors seen, so that a full disk is reported once per kind of failure and
// run instead of once per request. Safe to call from any thread.
class WriteFailures {
public:
    // True the first time `error` is passed to this object.
    [[nodiscard]] bool first(std::error_code error);

private:
    std::mutex mutex_;
    std::set<std::pair<std::string, int>> seen_; // category name and value; guarded by mutex_
};

// Creates `directory` and its missing parents (0777 before the umask); an existing directory is
// not an error.
[[nodiscard]] std::error_code make_directories(const std::filesystem::path& directory);

} // namespace kelvane
