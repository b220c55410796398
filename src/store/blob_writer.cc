#include "logger/logger.h"
#include "runtime/runtime.h"
#include "store/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace kelvane {

namespace {

std::error_code last_error()
{
    return {errno, std::generic_category()};
}

std::error_code content_mismatch()
{
    return std::make_error_code(std::errc::illegal_byte_sequence);
}

// Unique within this process by the serial and across processes by the process id; the suffix is
// the one that scans of the store skip (is_temporary_name).
std::string incoming_name()
{
    static std::atomic<std::uint64_t> next{0};
    return fmt::format("incoming.{}.{}.tmp", ::getpid(), next.fetch_add(1, std::memory_order_relaxed));
}

bool regular_file_exists(const std::filesystem::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

// Incremental SHA-256, so that a blob is named without being held whole.
struct BlobWriter::Hash {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};

    Hash() { restart(); }

    void restart()
    {
        if (context)
            EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    }

    void update(std::string_view piece)
    {
        if (context)
            EVP_DigestUpdate(context.get(), piece.data(), piece.size());
    }

    // The blob name of everything passed to `update`, as `digest` gives it; empty without a context.
    std::string name()
    {
        std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
        unsigned int length = 0;
        if (!context || EVP_DigestFinal_ex(context.get(), hash.data(), &length) != 1)
            return {};
        return blob_name_of_sha256(hash.data());
    }
};

BlobWriter::BlobWriter(std::filesystem::path temporary_dir)
    : temporary_dir_(std::move(temporary_dir))
    , hash_(std::make_unique<Hash>())
{
}

BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : temporary_dir_(std::move(other.temporary_dir_))
    , temporary_(std::exchange(other.temporary_, {}))
    , fd_(std::exchange(other.fd_, -1))
    , hash_(std::move(other.hash_))
    , size_(std::exchange(other.size_, 0))
    , failed_(std::exchange(other.failed_, {}))
{
}

BlobWriter::~BlobWriter()
{
    discard();
}

void BlobWriter::discard()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
}

std::error_code BlobWriter::write(std::string_view piece)
{
    if (failed_)
        return failed_;
    if (!hash_ || !hash_->context)
        return failed_ = std::make_error_code(std::errc::not_enough_memory);
    if (fd_ < 0) {
        auto path = temporary_dir_ / incoming_name();
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0)
            return failed_ = last_error();
        temporary_ = std::move(path);
    }
    hash_->update(piece);
    if (auto error = write_all(fd_, piece)) {
        failed_ = error;
        // A full disk gets its room back at once, not when the download gives up.
        discard();
        return failed_;
    }
    size_ += piece.size();
    return {};
}

std::error_code BlobWriter::reset()
{
    start_again();
    return {};
}

void BlobWriter::start_again()
{
    discard();
    failed_ = {};
    size_ = 0;
    if (hash_)
        hash_->restart();
}

BlobWriter Store::writer() const
{
    return BlobWriter(root_ / "tmp");
}

Task<std::expected<std::string, std::error_code>> Store::finish(
    BlobWriter& writer, std::string expected, SyncDirectory when)
{
    // Runs on the blocking pool: the syncs and the rename wait for the disk.
    auto commit = [this, &writer, &expected, when]() -> std::expected<std::string, std::error_code> {
        if (!writer.failed_ && writer.fd_ < 0)
            (void)writer.write({}); // an empty body still names a blob, and needs its file
        if (writer.failed_)
            return std::unexpected(writer.failed_);
        auto name = writer.hash_->name();
        if (name != expected) {
            writer.start_again();
            return std::unexpected(content_mismatch());
        }
        auto fail = [&writer](std::error_code error) -> std::expected<std::string, std::error_code> {
            writer.start_again();
            return std::unexpected(error);
        };
        // The bytes reach the disk before the name does.
        if (::fsync(writer.fd_) != 0)
            return fail(last_error());
        if (::close(std::exchange(writer.fd_, -1)) != 0)
            return fail(last_error());
        auto path = blob_path(name);
        if (regular_file_exists(path)) {
            writer.start_again();
            return name;
        }
        std::error_code error;
        auto shard_dir = path.parent_path();
        bool created = std::filesystem::create_directories(shard_dir, error);
        if (error)
            return fail(error);
        // A new shard directory is itself a name in blobs/, which must reach the disk first.
        if (created) {
            if (auto synced = sync_directory(shard_dir.parent_path()))
                return fail(synced);
        }
        if (::rename(writer.temporary_.c_str(), path.c_str()) != 0)
            return fail(last_error());
        writer.temporary_.clear();
        writer.start_again();
        if (when == SyncDirectory::Now) {
            if (auto synced = sync_directory(shard_dir))
                return std::unexpected(synced);
        } else {
            std::lock_guard lock(unsynced_mutex_);
            unsynced_.insert(shard_dir);
        }
        return name;
    };
    std::expected<std::string, std::error_code> stored;
    try {
        stored = co_await run_blocking(blocking_, std::ref(commit));
    } catch (...) {
        writer.start_again();
        stored = std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    if (!stored && stored.error() != content_mismatch())
        note_write_failure(stored.error());
    co_return stored;
}

} // namespace kelvane
