#include "logger/logger.h"
#include "runtime/runtime.h"
#include "store/digest_stream.h"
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

// How much of a blob is written before its write-back is started.
constexpr std::uint64_t kWriteBackStep = 1 << 20;

} // namespace

// Incremental SHA-256, so that a blob is named without being held whole.
struct BlobWriter::Hash : DigestStream { };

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
    , written_back_(std::exchange(other.written_back_, 0))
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
    if (!hash_ || !hash_->valid())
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
    // A large blob's write-back runs while the rest of it still arrives, so that the disk keeps up
    // with the download and its group's sync has only the tail to wait for.
    if (size_ - written_back_ >= kWriteBackStep) {
        (void)::sync_file_range(
            fd_, static_cast<off_t>(written_back_), static_cast<off_t>(size_ - written_back_), SYNC_FILE_RANGE_WRITE);
        written_back_ = size_;
    }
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
    written_back_ = 0;
    if (hash_)
        hash_->restart();
}

BlobWriter Store::writer() const
{
    return BlobWriter(root_ / "tmp");
}

Task<std::expected<std::string, std::error_code>> Store::finish(BlobWriter& writer, std::string expected)
{
    // Runs on the blocking pool, where the rest of the store's file work runs.
    auto checked = [&writer, &expected]() -> std::expected<std::shared_ptr<GroupedBlob>, std::error_code> {
        if (!writer.failed_ && writer.fd_ < 0)
            (void)writer.write({}); // an empty body still names a blob, and needs its file
        if (writer.failed_)
            return std::unexpected(writer.failed_);
        auto name = writer.hash_->name();
        if (name != expected) {
            writer.start_again();
            return std::unexpected(content_mismatch());
        }
        // Its write-back starts now, while other blobs still arrive, so that the group's sync finds
        // little left to wait for. Only a start: the sync of the group is what makes the bytes durable.
        (void)::sync_file_range(writer.fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        auto blob = std::make_shared<GroupedBlob>();
        blob->name = std::move(name);
        blob->temporary = std::exchange(writer.temporary_, {});
        blob->file = std::make_unique<FileDescriptor>(std::exchange(writer.fd_, -1));
        writer.start_again();
        return blob;
    };
    std::expected<std::shared_ptr<GroupedBlob>, std::error_code> ready;
    try {
        ready = co_await run_blocking(blocking_, std::ref(checked));
    } catch (...) {
        writer.start_again();
        ready = std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    if (!ready) {
        if (ready.error() != content_mismatch())
            note_write_failure(ready.error());
        co_return std::unexpected(ready.error());
    }
    co_return co_await commit_in_group(std::move(*ready));
}

} // namespace kelvane
