#pragma once
// Content-addressed blob store. A blob's name is the lower-case hex of the first 16 bytes of the
// SHA-256 digest of its content; blobs live at <root>/blobs/<first two characters>/<name>.
// Safe to call from any thread; file work and hashing on the read path run on the blocking pool,
// except that `get` reads a small blob verified earlier in the run on the calling task's thread
// when the page cache holds all of it.

#include "runtime/files.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace kelvane {

// The blob name of `bytes`. libcrypto is opened by the first digest of the process (this one or a
// DigestStream's); when it cannot be used, that digest stops the program with the reason.
[[nodiscard]] std::string digest(std::string_view bytes);

// The blob name of a SHA-256 hash computed elsewhere (piece by piece): its first 16 bytes in
// lower-case hexadecimal. `sha256` holds at least 16 bytes.
[[nodiscard]] std::string blob_name_of_sha256(const unsigned char* sha256);

// Exactly 32 characters, each 0-9 or a-f.
[[nodiscard]] bool is_blob_name(std::string_view text);

// A blob that arrives piece by piece, too large to hold in memory: written to a temporary file in
// the store's tmp/ (made at the first piece) and hashed as it goes. `Store::finish` stores it under
// its name; dropped unfinished, it removes its temporary file, except that a resumable writer
// (`Store::resumable_writer`) with an origin keeps its partial file beside a record of that origin
// and the length written, for a later writer of the same blob to continue. Used by one thread at a
// time; it may be handed from one thread to another between calls.
class BlobWriter {
public:
    BlobWriter(BlobWriter&& other) noexcept;
    BlobWriter& operator=(BlobWriter&&) = delete;
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;
    ~BlobWriter();

    // Appends `piece`. After an error nothing more is written and every later call repeats it.
    [[nodiscard]] std::error_code write(std::string_view piece);
    // Drops everything written so far, partial file, record and origin included: the next piece
    // starts the blob again.
    [[nodiscard]] std::error_code reset();
    [[nodiscard]] std::uint64_t size() const { return size_; }

    // What the caller said the bytes come from (opaque to the store; a resumable writer keeps it in
    // its record and restores it); empty when nothing was said.
    [[nodiscard]] const std::string& origin() const { return origin_; }
    // Notes where the bytes from now on come from. Empty, or longer than kLongestOrigin, means the
    // partial file is not kept.
    void set_origin(std::string origin);
    static constexpr std::size_t kLongestOrigin = 4096;

private:
    friend class Store;
    struct Hash;

    BlobWriter(std::filesystem::path temporary_dir, std::string partial_of);
    // Closes and removes the temporary file and the record, if any.
    void discard();
    // Empties the writer, errors included.
    void start_again();
    // For a resumable writer: opens the record and writes it whole; a failure leaves none.
    void write_record();
    void drop_record();
    // Picks up the partial file and record an earlier writer of the same blob left, hashing the
    // partial bytes again; anything that does not agree is removed instead. Blocking file work.
    void restore();

    std::filesystem::path temporary_dir_;
    std::string partial_of_; // the blob a resumable writer is for; empty for others
    std::filesystem::path temporary_;
    int fd_ = -1;
    std::unique_ptr<Hash> hash_;
    std::uint64_t size_ = 0;
    std::uint64_t written_back_ = 0; // bytes whose write-back has been started
    std::error_code failed_;
    std::string origin_;
    int record_fd_ = -1; // open while the record matches what was written
};

// The blob whose partial file (or its record) in tmp/ has this file name, if it is one.
[[nodiscard]] std::optional<std::string> partial_blob_of(std::string_view file_name);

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

    // Stores `bytes` as blob `expected` as put(bytes, SyncDirectory::Later) does, for downloads in
    // the background, or reports `std::errc::illegal_byte_sequence` if they do not match it:
    // the sync that brings the bytes to the disk before their name is shared with the other blobs
    // stored this way at the same time. Each goes to a temporary file; once the syncing task is
    // free, it syncs all that are waiting (one file's own sync, or one sync of the file system for
    // several) and renames them into blobs/. The names reach the disk with the next sync_written.
    // A sync of the file system also writes out other programs' pending writes, which is why the
    // requests a player waits for keep to `put`.
    [[nodiscard]] Task<std::expected<std::string, std::error_code>> put_grouped(
        const Bytes& bytes, std::string expected);

    // Syncs the directories of the blobs put with SyncDirectory::Later, put_grouped or finish since
    // the last call, so that a batch of downloads pays one directory sync per shard directory
    // instead of one per blob.
    [[nodiscard]] Task<std::error_code> sync_written();

    // A writer for a blob whose bytes arrive in pieces; nothing is made on disk until the first one.
    [[nodiscard]] BlobWriter writer() const;

    // A writer for blob `expected` that continues what an earlier writer for it left in tmp/ (in
    // this run or an earlier one): the partial bytes, hashed again on the blocking pool, and their
    // origin. A record that cannot be read, is larger than a record can be, or whose partial file
    // has another length than it says, is removed with that file, and the writer starts empty.
    // Dropped unfinished with an origin, it keeps its partial file and record; `finish` checks the
    // whole content, restored bytes included, against `expected` as for any writer. The caller
    // makes sure that one writer at a time is made for a blob.
    [[nodiscard]] Task<BlobWriter> resumable_writer(std::string expected) const;

    // Stores what `writer` received as blob `expected`, its temporary file synced and renamed as
    // put_grouped does; an existing blob is kept. Content that does not match `expected` is removed
    // and reported as `std::errc::illegal_byte_sequence`. The writer is left empty either way (a
    // resumable writer's partial file and record included) and is borrowed until the task completes. Write failures are
    // logged as `put` logs them.
    [[nodiscard]] Task<std::expected<std::string, std::error_code>> finish(BlobWriter& writer, std::string expected);

    // Logs the first failure of each kind of storing a blob at warn: the store's own writes call it,
    // and so does the user of a BlobWriter whose write failed.
    void note_write_failure(std::error_code error);

    // True if blob `name` is in the store afterwards: already there, or `source` read whole and
    // matching the name was stored.
    [[nodiscard]] Task<bool> import_file(
        std::string name, std::filesystem::path source, SyncDirectory when = SyncDirectory::Now);

    // import_file for many files at once, for a start-up that waits for all of them: each source
    // is read and hashed into a temporary file as it comes, and every `kImportGroup` of them are
    // synced together (GroupSync::EachFile) before their renames, instead of one after another. Returns, for each
    // source in order, whether its blob is in the store afterwards; a source whose name is not a
    // blob name, that is not a regular file or does not match its name is not imported. The
    // names reach the disk with the next sync_written.
    static constexpr std::size_t kImportGroup = 64;
    [[nodiscard]] Task<std::vector<bool>> import_files(
        std::vector<std::pair<std::string, std::filesystem::path>> sources);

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

    // The error a write reports when its blocking job could not run to its end.
    static std::error_code background_task_failed();

    // A blob written to a temporary file, unsynced, waiting for the sync of its group.
    struct GroupedBlob {
        std::string name;
        std::filesystem::path temporary;
        // The descriptor that wrote the temporary file, kept open until its sync, so that the sync
        // reports any write-back error of those writes; closed by the commit.
        std::unique_ptr<FileDescriptor> file;
        // Set by the task that commits the group; read by the blob's own task once it holds the
        // commit lock after that task let it go.
        std::optional<std::expected<std::string, std::error_code>> outcome;
    };

    // Queues `blob` and waits until a group that holds it has been committed; its outcome.
    Task<std::expected<std::string, std::error_code>> commit_in_group(std::shared_ptr<GroupedBlob> blob);
    // How a group's bytes reach the disk: one sync of the file system, or each file's own sync
    // after the write-back of all of them has been started, so that the first sync's journal
    // commit carries the others and they find little left to do. The second is for a start-up
    // that waits: a sync of the file system would also wait for every other program's writes.
    enum class GroupSync { FileSystem, EachFile };
    // Runs on the blocking pool: syncs the group's bytes, then renames each into place.
    void commit_group(const std::vector<std::shared_ptr<GroupedBlob>>& group, GroupSync how = GroupSync::FileSystem);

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
    std::mutex grouped_mutex_;
    std::vector<std::shared_ptr<GroupedBlob>> grouped_waiting_; // guarded by grouped_mutex_
    AsyncMutex group_commit_; // held by the task that commits a group, while it does
};

} // namespace kelvane
