#include "logger/logger.h"
#include "runtime/files.h"
#include "runtime/runtime.h"
#include "store/digest_stream.h"
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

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

// A resumable writer's files in tmp/: "partial.<blob>" and "partial.<blob>.record".
constexpr std::string_view kPartialPrefix = "partial.";
constexpr std::string_view kRecordSuffix = ".record";
// The record: this tag, the length written as 20 digits (rewritten in place after every piece, so
// that it never changes size), a line end, and the origin.
constexpr std::string_view kRecordTag = "kelvane-partial 1\n";
constexpr std::size_t kLengthDigits = 20;
constexpr std::size_t kLongestRecord = kRecordTag.size() + kLengthDigits + 1 + BlobWriter::kLongestOrigin;
constexpr std::size_t kRehashPiece = 1024 * 1024;

std::string length_field(std::uint64_t length)
{
    return fmt::format("{:0{}}", length, kLengthDigits);
}

std::filesystem::path record_path(const std::filesystem::path& partial)
{
    auto path = partial;
    path += kRecordSuffix;
    return path;
}

struct PartialRecord {
    std::uint64_t length = 0;
    std::string origin;
};

// The record at `path`, read only when it is no larger than a record can be.
std::optional<PartialRecord> read_record(const std::filesystem::path& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info { };
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0
        || static_cast<std::uint64_t>(info.st_size) > kLongestRecord)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    auto got = ::pread(file.get(), text.data(), text.size(), 0);
    if (got != static_cast<ssize_t>(text.size()) || !text.starts_with(kRecordTag))
        return std::nullopt;
    std::string_view rest(text);
    rest.remove_prefix(kRecordTag.size());
    if (rest.size() < kLengthDigits + 1 || rest[kLengthDigits] != '\n')
        return std::nullopt;
    auto digits = rest.substr(0, kLengthDigits);
    PartialRecord record;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), record.length);
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    record.origin = std::string(rest.substr(kLengthDigits + 1));
    if (record.origin.empty())
        return std::nullopt;
    return record;
}

// How much of a blob is written before its write-back is started.
constexpr std::uint64_t kWriteBackStep = 1 << 20;

} // namespace

std::optional<std::string> partial_blob_of(std::string_view file_name)
{
    if (!file_name.starts_with(kPartialPrefix))
        return std::nullopt;
    file_name.remove_prefix(kPartialPrefix.size());
    if (file_name.ends_with(kRecordSuffix))
        file_name.remove_suffix(kRecordSuffix.size());
    if (!is_blob_name(file_name))
        return std::nullopt;
    return std::string(file_name);
}

// Incremental SHA-256, so that a blob is named without being held whole.
struct BlobWriter::Hash : DigestStream { };

BlobWriter::BlobWriter(std::filesystem::path temporary_dir, std::string partial_of)
    : temporary_dir_(std::move(temporary_dir))
    , partial_of_(std::move(partial_of))
    , hash_(std::make_unique<Hash>())
{
}

BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : temporary_dir_(std::move(other.temporary_dir_))
    , partial_of_(std::exchange(other.partial_of_, {}))
    , temporary_(std::exchange(other.temporary_, {}))
    , fd_(std::exchange(other.fd_, -1))
    , hash_(std::move(other.hash_))
    , size_(std::exchange(other.size_, 0))
    , written_back_(std::exchange(other.written_back_, 0))
    , failed_(std::exchange(other.failed_, {}))
    , origin_(std::exchange(other.origin_, {}))
    , record_fd_(std::exchange(other.record_fd_, -1))
{
}

BlobWriter::~BlobWriter()
{
    // A partial that its record describes stays for the next writer of the blob.
    if (record_fd_ >= 0 && fd_ >= 0 && size_ > 0 && !failed_) {
        ::close(std::exchange(record_fd_, -1));
        ::close(std::exchange(fd_, -1));
        return;
    }
    discard();
}

void BlobWriter::discard()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        if (!partial_of_.empty())
            drop_record();
    }
    temporary_.clear();
}

void BlobWriter::drop_record()
{
    if (record_fd_ >= 0)
        ::close(std::exchange(record_fd_, -1));
    if (!temporary_.empty())
        ::unlink(record_path(temporary_).c_str());
}

void BlobWriter::write_record()
{
    drop_record();
    if (origin_.empty() || origin_.size() > kLongestOrigin || temporary_.empty())
        return;
    auto path = record_path(temporary_);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return;
    auto text = fmt::format("{}{}\n{}", kRecordTag, length_field(size_), origin_);
    if (write_all(fd, text)) {
        ::close(fd);
        ::unlink(path.c_str());
        return;
    }
    record_fd_ = fd;
}

void BlobWriter::set_origin(std::string origin)
{
    origin_ = std::move(origin);
    if (!partial_of_.empty() && fd_ >= 0)
        write_record();
}

void BlobWriter::restore()
{
    auto partial = temporary_dir_ / fmt::format("{}{}", kPartialPrefix, partial_of_);
    auto record = read_record(record_path(partial));
    // Held by the writer once it agrees with the record, closed here otherwise.
    int fd = ::open(partial.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info { };
    bool agrees = record && fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
        && static_cast<std::uint64_t>(info.st_size) == record->length && record->length > 0;
    auto give_up = [&] {
        if (fd >= 0)
            ::close(fd);
        hash_->restart();
        ::unlink(partial.c_str());
        ::unlink(record_path(partial).c_str());
    };
    if (!agrees) {
        give_up();
        return;
    }
    // Nothing read here is trusted: the whole blob's digest is checked when it is finished.
    std::string piece(kRehashPiece, '\0');
    std::uint64_t hashed = 0;
    while (hashed < record->length) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), record->length - hashed));
        auto got = ::read(fd, piece.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        hash_->update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        hashed += static_cast<std::uint64_t>(got);
    }
    if (hashed != record->length) {
        give_up();
        return;
    }
    fd_ = fd;
    temporary_ = std::move(partial);
    size_ = hashed;
    origin_ = std::move(record->origin);
    record_fd_ = ::open(record_path(temporary_).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
}

std::error_code BlobWriter::write(std::string_view piece)
{
    if (failed_)
        return failed_;
    if (!hash_ || !hash_->valid())
        return failed_ = std::make_error_code(std::errc::not_enough_memory);
    if (fd_ < 0) {
        if (partial_of_.empty()) {
            auto path = temporary_dir_ / incoming_name();
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0)
                return failed_ = last_error();
            temporary_ = std::move(path);
        } else {
            // Replaces whatever an earlier writer of the blob left that did not agree with its record.
            auto path = temporary_dir_ / fmt::format("{}{}", kPartialPrefix, partial_of_);
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd_ < 0)
                return failed_ = last_error();
            temporary_ = std::move(path);
            write_record();
        }
    }
    hash_->update(piece);
    if (auto error = write_all(fd_, piece)) {
        failed_ = error;
        // A full disk gets its room back at once, not when the download gives up.
        discard();
        return failed_;
    }
    size_ += piece.size();
    // The record follows each piece, so that a run killed at any moment leaves a record that
    // names the partial file's length, or one that does not (and is not continued).
    if (record_fd_ >= 0 && !piece.empty()) {
        auto length = length_field(size_);
        if (::pwrite(record_fd_, length.data(), length.size(), static_cast<off_t>(kRecordTag.size()))
            != static_cast<ssize_t>(length.size()))
            drop_record();
    }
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
    origin_.clear();
    written_back_ = 0;
    if (hash_)
        hash_->restart();
}

BlobWriter Store::writer() const
{
    return BlobWriter(root_ / "tmp", {});
}

Task<BlobWriter> Store::resumable_writer(std::string expected) const
{
    BlobWriter writer(root_ / "tmp", expected);
    if (!is_blob_name(expected) || !writer.hash_->valid())
        co_return writer;
    try {
        co_await run_blocking(blocking_, [&writer] { writer.restore(); });
    } catch (...) {
        writer.start_again();
    }
    co_return writer;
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
        // Finished: the partial becomes the blob, and nothing continues it any more.
        writer.drop_record();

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

Task<std::vector<bool>> Store::import_files(std::vector<std::pair<std::string, std::filesystem::path>> sources)
{
    std::vector<bool> present(sources.size(), false);
    for (std::size_t first = 0; first < sources.size(); first += kImportGroup) {
        const std::size_t end = std::min(sources.size(), first + kImportGroup);
        std::vector<std::shared_ptr<GroupedBlob>> group;
        std::vector<std::size_t> members; // the index in `sources` of each blob of `group`
        // Runs on the blocking pool: each source through a writer into its temporary file, kept
        // only when it matches its name.
        auto write_group = [&] {
            for (std::size_t i = first; i < end; ++i) {
                const auto& [name, source] = sources[i];
                if (!is_blob_name(name))
                    continue;
                if (has(name)) {
                    present[i] = true;
                    continue;
                }
                // Without blocking: a FIFO in a seed file's place would otherwise hold the thread.
                FileDescriptor file(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
                struct stat info { };
                if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
                    continue;
                auto blob = writer();
                std::vector<char> piece(std::size_t{1} << 20);
                bool read_all = true;
                for (;;) {
                    auto got = ::read(file.get(), piece.data(), piece.size());
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got <= 0) {
                        read_all = got == 0;
                        break;
                    }
                    if (blob.write({piece.data(), static_cast<std::size_t>(got)}))
                        break;
                }
                if (!read_all || blob.failed_)
                    continue;
                if (blob.fd_ < 0)
                    (void)blob.write({}); // an empty file still names a blob, and needs its file
                if (blob.failed_ || blob.hash_->name() != name)
                    continue;
                auto grouped = std::make_shared<GroupedBlob>();
                grouped->name = name;
                grouped->temporary = std::exchange(blob.temporary_, {});
                grouped->file = std::make_unique<FileDescriptor>(std::exchange(blob.fd_, -1));
                blob.start_again();
                group.push_back(std::move(grouped));
                members.push_back(i);
            }
        };
        try {
            co_await run_blocking(blocking_, std::ref(write_group));
        } catch (...) {
            for (const auto& blob : group)
                ::unlink(blob->temporary.c_str());
            note_write_failure(background_task_failed());
            continue;
        }
        if (group.empty())
            continue;
        auto guard = co_await group_commit_.lock();
        try {
            co_await run_blocking(blocking_, [this, &group] { commit_group(group, GroupSync::EachFile); });
        } catch (...) {
            for (const auto& blob : group)
                if (!blob->outcome) {
                    ::unlink(blob->temporary.c_str());
                    blob->outcome = std::unexpected(background_task_failed());
                }
        }
        for (std::size_t k = 0; k < group.size(); ++k) {
            if (group[k]->outcome && *group[k]->outcome)
                present[members[k]] = true;
            else if (group[k]->outcome)
                note_write_failure(group[k]->outcome->error());
        }
    }
    co_return present;
}

} // namespace kelvane
