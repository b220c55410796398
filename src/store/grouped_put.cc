#include "runtime/runtime.h"
#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane {

namespace {

std::error_code last_error()
{
    return {errno, std::generic_category()};
}

} // namespace

void Store::commit_group(const std::vector<std::shared_ptr<GroupedBlob>>& group, GroupSync how)
{
    // Every byte of the group is on the disk before any of its names is. A lone blob costs only
    // its own sync; for several, one sync of the file system is far cheaper than one per file.
    const int any = group.front()->file->get();
    std::error_code synced;
    if (how == GroupSync::EachFile && group.size() > 1) {
        for (const auto& blob : group)
            (void)::sync_file_range(blob->file->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        for (const auto& blob : group)
            if (::fsync(blob->file->get()) != 0 && !synced)
                synced = last_error();
    } else if ((group.size() == 1 ? ::fsync(any) : ::syncfs(any)) != 0) {
        synced = last_error();
    }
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
        if (has(blob->name)) {
            ::unlink(blob->temporary.c_str());
            blob->outcome = blob->name;
            continue;
        }
        auto path = blob_path(blob->name);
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
    // Written as a streamed blob is, on the blocking pool with the rest of the store's file work;
    // `finish` checks it against `expected` and commits it with its group.
    auto blob = writer();
    try {
        co_await run_blocking(blocking_, [&blob, &bytes] { (void)blob.write(bytes); });
    } catch (...) {
        note_write_failure(background_task_failed());
        co_return std::unexpected(background_task_failed());
    }
    co_return co_await finish(blob, std::move(expected));
}

} // namespace kelvane
