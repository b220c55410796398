#include "store/store.h"

#include "logger/logger.h"
#include "runtime/files.h"
#include "runtime/runtime.h"
#include "store/cached_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace kelvane {

namespace {

class StoreErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kelvane.store"; }
    std::string message(int) const override { return "background task failed"; }
};

const std::error_category& store_error_category()
{
    static const StoreErrorCategory category;
    return category;
}

// Above this size a copy costs more than the trip through the blocking pool that reading on the
// task's own thread saves, and it would hold up the other tasks of that thread.
constexpr std::uint64_t kLargestReadOnTaskThread = 2 * 1024 * 1024;

// Reads the `size` bytes that the file's metadata reported; fewer if the file has shrunk since.
// Blobs are replaced by renames, never rewritten in place, so an open blob does not grow, and a
// read that stops at `size` saves the call that would only find the end.
std::optional<Bytes> read_content(int fd, std::size_t size)
{
    Bytes bytes;
    bool failed = false;
    bytes.resize_and_overwrite(size, [fd, &failed](char* data, std::size_t capacity) {
        std::size_t filled = 0;
        while (filled < capacity) {
            auto got = ::read(fd, data + filled, capacity - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                failed = true;
            if (got <= 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    });
    if (failed)
        return std::nullopt;
    return bytes;
}

std::error_code write_blob_file(const std::filesystem::path& blob, const std::filesystem::path& temporary_dir,
    const Bytes& bytes, bool sync_directory_now)
{
    std::error_code error;
    auto shard_dir = blob.parent_path();
    bool created = std::filesystem::create_directories(shard_dir, error);
    if (error)
        return error;
    // A new shard directory is itself a name in blobs/, which must reach the disk before the
    // blobs inside it are relied on.
    if (created) {
        if (auto synced = sync_directory(shard_dir.parent_path()))
            return synced;
    }
    return write_file_durably(blob, bytes, {.temporary_dir = temporary_dir, .sync_directory = sync_directory_now});
}

// The whole content of `source` if it has the blob name `name`.
std::optional<Bytes> read_matching(const std::filesystem::path& source, const std::string& name)
{
    // Without blocking: a FIFO in a blob's place would otherwise hold the thread until a writer came.
    FileDescriptor file(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info { };
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    auto content = read_content(file.get(), static_cast<std::size_t>(info.st_size));
    if (!content || digest(*content) != name)
        return std::nullopt;
    return content;
}

} // namespace

std::error_code Store::background_task_failed()
{
    return {1, store_error_category()};
}

Store::Store(std::filesystem::path root, Executor blocking)
    : root_(std::move(root))
    , blocking_(std::move(blocking))
{
}

std::filesystem::path Store::blob_path(std::string_view name) const
{
    return root_ / "blobs" / name.substr(0, 2) / name;
}

bool Store::has(std::string_view name) const
{
    if (!is_blob_name(name))
        return false;
    struct stat info { };
    return ::stat(blob_path(name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Store::ReadOutcome Store::read_and_check(
    const std::filesystem::path& path, const std::string& name, std::optional<FileStamp> known)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid())
        return {};
    struct stat info { };
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    std::optional<FileStamp> stamp;
    if (info.st_mtim.tv_nsec >= 0 && info.st_mtim.tv_nsec <= 999'999'999)
        stamp = FileStamp{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    auto bytes = read_content(file.get(), static_cast<std::size_t>(info.st_size));
    if (!bytes)
        return {};
    if (!(stamp && known && *stamp == *known) && digest(*bytes) != name) {
        log_warn(targets::store, "store: {} is damaged or was modified; dropping it", name);
        ::unlink(path.c_str());
        return {};
    }
    return {std::move(bytes), stamp};
}

std::optional<Store::ReadOutcome> Store::read_verified_if_cached(
    const std::filesystem::path& path, const FileStamp& known)
{
    if (known.size > kLargestReadOnTaskThread)
        return std::nullopt;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid())
        return ReadOutcome{};
    struct stat info { };
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return ReadOutcome{};
    if (FileStamp{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec} != known)
        return std::nullopt;
    auto bytes = read_if_cached(file.get(), static_cast<std::size_t>(known.size));
    if (!bytes)
        return std::nullopt;
    return ReadOutcome{std::move(bytes), known};
}

Task<std::optional<Bytes>> Store::get(std::string name)
{
    if (!is_blob_name(name))
        co_return std::nullopt;
    auto path = blob_path(name);
    std::optional<FileStamp> known;
    {
        std::lock_guard lock(verified_mutex_);
        if (auto entry = verified_.find(name); entry != verified_.end())
            known = entry->second;
    }
    if (known) {
        if (auto warm = read_verified_if_cached(path, *known))
            co_return std::move(warm->bytes);
    }
    ReadOutcome outcome;
    try {
        // Jobs capture only references into this frame, which outlives the await: g++ 12 destroys
        // a closure with owning captures twice when it appears in a co_await expression.
        outcome
            = co_await run_blocking(blocking_, [&path, &name, &known] { return read_and_check(path, name, known); });
    } catch (...) {
        co_return std::nullopt;
    }
    if (outcome.bytes && outcome.stamp) {
        std::lock_guard lock(verified_mutex_);
        verified_.insert_or_assign(std::move(name), *outcome.stamp);
    }
    co_return std::move(outcome.bytes);
}

Task<std::expected<std::string, std::error_code>> Store::put(const Bytes& bytes, SyncDirectory when)
{
    auto name = digest(bytes);
    co_return co_await store_named(std::move(name), bytes, when);
}

Task<std::error_code> Store::sync_written()
{
    std::set<std::filesystem::path> directories;
    {
        std::lock_guard lock(unsynced_mutex_);
        directories.swap(unsynced_);
    }
    std::error_code error;
    try {
        error = co_await run_blocking(blocking_, [&directories] {
            std::error_code first;
            for (const auto& directory : directories) {
                if (auto synced = sync_directory(directory); synced && !first)
                    first = synced;
            }
            return first;
        });
    } catch (...) {
        error = background_task_failed();
    }
    co_return error;
}

Task<std::expected<std::string, std::error_code>> Store::store_named(
    std::string name, const Bytes& bytes, SyncDirectory when)
{
    auto path = blob_path(name);
    struct stat info { };
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        co_return name;
    auto temporary_dir = root_ / "tmp";
    std::error_code error;
    try {
        error = co_await run_blocking(blocking_, [this, &bytes, &path, &temporary_dir, when] {
            auto written = write_blob_file(path, temporary_dir, bytes, when == SyncDirectory::Now);
            if (!written && when == SyncDirectory::Later) {
                std::lock_guard lock(unsynced_mutex_);
                unsynced_.insert(path.parent_path());
            }
            return written;
        });
    } catch (...) {
        error = background_task_failed();
    }
    if (error) {
        note_write_failure(error);
        co_return std::unexpected(error);
    }
    co_return name;
}

void Store::note_write_failure(std::error_code error)
{
    if (write_failures_.first(error))
        log_warn(targets::store,
            "store: cannot store blobs ({}); they are served from memory and downloaded "
            "again later. Further failures of this kind are not logged",
            error.message());
}

Task<bool> Store::import_file(std::string name, std::filesystem::path source, SyncDirectory when)
{
    if (has(name))
        co_return true;
    std::optional<Bytes> bytes;
    try {
        // The source is hashed where it is read, so that storing it need not hash it again.
        bytes = co_await run_blocking(blocking_, [&source, &name] { return read_matching(source, name); });
    } catch (...) {
        co_return false;
    }
    if (!bytes)
        co_return false;
    auto stored = co_await store_named(std::move(name), *bytes, when);
    co_return stored.has_value();
}

} // namespace kelvane
