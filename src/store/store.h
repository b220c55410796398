#pragma once
// Content-addressed blob store. A blob's name is the lower-case hex of the first 16 bytes of the
// SHA-256 digest of its content; blobs live at <root>/blobs/<first two characters>/<name>.
// Safe to call from any thread; file work and hashing on the read path run on the blocking pool,
// except that `get` reads a small blob verified earlier in the run on the calling task's thread
// when the page cache holds all of it.

#include "runtime/files.h"
#include "runtime/task.h"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace kelvane {

// The blob name of `bytes`.
[[nodiscard]] std::string digest(std::string_view bytes);

// Exactly 32 characters, each 0-9 or a-f.
[[nodiscard]] bool is_blob_name(std::string_view text);

class Store {
public:
    // Creates nothing on disk: start-up makes <root>/blobs and <root>/tmp first.
    Store(std::filesystem::path root, Executor blocking);

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // The caller passes a valid blob name.
    [[nodiscard]] std::filesystem::path blob_path(std::string_view name) const;

    // True if `name` is a blob name whose file exists as a regular file; no content check.
    [[nodiscard]] bool has(std::string_view name) const;

    // The blob's bytes, verified against its name (once per run unless the file's size or
    // modification time changes). A damaged blob is logged and deleted.
    [[nodiscard]] Task<std::optional<Bytes>> get(std::string name);

    enum class SyncDirectory {
        Now, // the blob is on the disk when `put` returns
        Later, // its bytes are, its name only after the next sync_written
    };

    // Stores `bytes` under their own name through a synced temporary file in tmp/ and a rename
    // (write_file_durably). An existing blob is trusted and not rewritten. `bytes` is borrowed
    // until the task completes. The first failure of each kind is logged at warn.
    [[nodiscard]] Task<std::expected<std::string, std::error_code>> put(
        const Bytes& bytes, SyncDirectory when = SyncDirectory::Now);

    // Syncs the directories of the blobs put with SyncDirectory::Later since the last call, so that
    // a batch of downloads pays one directory sync per shard directory instead of one per blob.
    [[nodiscard]] Task<std::error_code> sync_written();

    // True if blob `name` is in the store afterwards: already there, or `source` read whole and
    // matching the name was stored.
    [[nodiscard]] Task<bool> import_file(
        std::string name, std::filesystem::path source, SyncDirectory when = SyncDirectory::Now);

private:
    struct FileStamp {
        std::uint64_t size = 0;
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };

    // What the blocking job of `get` found: the bytes if they are sound, and the file's stamp if
    // its modification time is representable.
    struct ReadOutcome {
        std::optional<Bytes> bytes;
        std::optional<FileStamp> stamp;
    };

    // Runs on the blocking pool. Hashes unless `known` matches the file; deletes a damaged blob.
    static ReadOutcome read_and_check(
        const std::filesystem::path& path, const std::string& name, std::optional<FileStamp> known);

    // Runs on the calling thread and never waits for the disk. The outcome for a blob whose stamp
    // was `known` to be verified, or nullopt when the blocking pool must read it: the blob is large,
    // its stamp changed, or some of its bytes are not in the page cache.
    static std::optional<ReadOutcome> read_verified_if_cached(
        const std::filesystem::path& path, const FileStamp& known);

    // `put` under a name the caller has already computed from `bytes`.
    Task<std::expected<std::string, std::error_code>> store_named(
        std::string name, const Bytes& bytes, SyncDirectory when);

    std::filesystem::path root_;
    Executor blocking_;
    std::mutex verified_mutex_;
    std::unordered_map<std::string, FileStamp> verified_; // guarded by verified_mutex_
    std::mutex unsynced_mutex_;
    std::set<std::filesystem::path> unsynced_; // guarded by unsynced_mutex_
    WriteFailures write_failures_;
};

} // namespace kelvane
