#include "runtime/runtime.h"
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

namespace kelvane {

namespace {

std::error_code last_error()
{
    return {errno, std::generic_category()};
}

// Ends in the suffix that scans of the store skip and that --prune removes (is_temporary_name).
std::string grouped_name()
{
    static std::atomic<std::uint64_t> next{0};
    return fmt::format("grouped.{}.{}.tmp", ::getpid(), next.fetch_add(1, std::memory_order_relaxed));
}

// Writes `bytes` to a new file, unsynced, and leaves it open; nothing is left on an error.
std::expected<std::unique_ptr<FileDescriptor>, std::error_code> write_unsynced(
    const std::filesystem::path& file, const Bytes& bytes)
{
    auto fd = std::make_unique<FileDescriptor>(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd->valid())
        return std::unexpected(last_error());
    if (auto error = write_all(fd->get(), bytes)) {
        fd.reset();
        ::unlink(file.c_str());
        return std::unexpected(error);
    }
    return fd;
}

bool regular_file_exists(const std::filesystem::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

void Store::commit_group(const std::vector<std::shared_ptr<GroupedBlob>>& group)
{
    // Every byte of the group is on the disk before any of its names is. A lone blob costs only
    // its own sync; for several, one sync of the file system is far cheaper than one per file.
    const int any = group.front()->file->get();
    std::error_code synced;
    if ((group.size() == 1 ? ::fsync(any) : ::syncfs(any)) != 0)
        synced = last_error();
    for (const auto& blob : group) {
        if (blob->file->close() != 0 && !synced)
            synced = last_error();
        blob->file.reset();
    }
    for (const auto& blob : group) {
        auto fail = [&blob](std::error_code error) {
            ::unlink(blob->temporary.c_str());
            blob->outcome = std::unexpected(error);
        };
        if (synced) {
            fail(synced);
            continue;
        }
        auto path = blob_path(blob->name);
        if (regular_file_exists(path)) {
            ::unlink(blob->temporary.c_str());
            blob->outcome = blob->name;
            continue;
        }
        auto shard_dir = path.parent_path();
        std::error_code error;
        bool created = std::filesystem::create_directories(shard_dir, error);
        if (error) {
            fail(error);
            continue;
        }
        if (::rename(blob->temporary.c_str(), path.c_str()) != 0) {
            fail(last_error());
            continue;
        }
        // The names reach the disk with the next sync_written; a new shard directory's with them.
        std::lock_guard lock(unsynced_mutex_);
        if (created)
            unsynced_.insert(shard_dir.parent_path());
        unsynced_.insert(shard_dir);
        blob->outcome = blob->name;
    }
}

Task<std::expected<std::string, std::error_code>> Store::commit_in_group(std::shared_ptr<GroupedBlob> blob)
{
    {
        std::lock_guard lock(grouped_mutex_);
        grouped_waiting_.push_back(blob);
    }
    // The holder of the lock commits everything waiting at that moment. Blobs that arrive while it
    // syncs wait for the lock; the next holder commits them all, and the others find theirs done.
    auto guard = co_await group_commit_.lock();
    if (!blob->outcome) {
        std::vector<std::shared_ptr<GroupedBlob>> group;
        {
            std::lock_guard lock(grouped_mutex_);
            group.swap(grouped_waiting_);
        }
        try {
            co_await run_blocking(blocking_, [this, &group] { commit_group(group); });
        } catch (...) {
            for (const auto& waiting : group) {
                if (!waiting->outcome) {
                    ::unlink(waiting->temporary.c_str());
                    waiting->outcome = std::unexpected(background_task_failed());
                }
            }
        }
    }
    auto outcome = std::move(*blob->outcome);
    if (!outcome)
        note_write_failure(outcome.error());
    co_return outcome;
}

Task<std::expected<std::string, std::error_code>> Store::put_grouped(const Bytes& bytes, std::string expected)
{
    if (has(expected))
        co_return expected;
    auto temporary = root_ / "tmp" / grouped_name();
    std::expected<std::unique_ptr<FileDescriptor>, std::error_code> written;
    try {
        written = co_await run_blocking(blocking_,
            [&bytes, &expected, &temporary]() -> std::expected<std::unique_ptr<FileDescriptor>, std::error_code> {
                if (digest(bytes) != expected)
                    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
                return write_unsynced(temporary, bytes);
            });
    } catch (...) {
        written = std::unexpected(background_task_failed());
    }
    if (!written) {
        if (written.error() != std::errc::illegal_byte_sequence)
            note_write_failure(written.error());
        co_return std::unexpected(written.error());
    }
    auto blob = std::make_shared<GroupedBlob>();
    blob->name = std::move(expected);
    blob->temporary = std::move(temporary);
    blob->file = std::move(*written);
    co_return co_await commit_in_group(std::move(blob));
}

} // namespace kelvane
