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
