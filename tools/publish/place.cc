/*
 * Decides for one target at a time whether to keep, link or copy, trying the cheapest way first.
 * place() checks the target itself, then link_from_known() asks source_for() for a verified file,
 * and write() copies and hashes the bytes when neither helps. placed() ends the successful paths
 * of place(): it remembers the target as a source for later calls and notes its file system, which
 * sync_written() flushes later. Checks of targets and of sources both go through blob_of() and
 * share its cache.
 */
#include "publish/place.h"

#include "publish/hasher.h"
#include "runtime/files.h"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace kelvane::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

std::string errno_text()
{
    return std::strerror(errno);
}

// Unique within the process by the serial and across processes by the process id.
fs::path temporary_for(const fs::path& target)
{
    static std::atomic<std::uint64_t> serial{0};
    // For /out/a.png in process 1234, serial 0 gives /out/.a.png.1234.0.publish-tmp. Staying in
    // the target's directory keeps the later rename within one file system.
    return target.parent_path()
        / fmt::format(".{}.{}.{}.publish-tmp", target.filename().string(), ::getpid(), serial.fetch_add(1));
}

std::expected<void, std::string> make_parent(const fs::path& target)
{
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error)
        return std::unexpected(fmt::format("{}: {}", target.parent_path().string(), error.message()));
    return {};
}

} // namespace

Placer::Placer(Observer observer)
    : observer_(std::move(observer))
{
}

void Placer::offer(const fs::path& file, const std::string& blob)
{
    // Several candidates may be kept for one blob, so a stale one does not hide a good one. No
    // file is opened until source_for() needs the content.
    offered_.emplace(blob, file);
}

std::optional<std::string> Placer::blob_of(const fs::path& file, std::uint64_t size)
{
    struct stat info { };
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size)
        return std::nullopt;
    // Whole nanoseconds: 5 s and 20 ns become 5'000'000'020.
    std::int64_t modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    // Keyed by inode rather than path, so names hard-linked to one file share one hash.
    auto key = std::make_pair(info.st_dev, info.st_ino);
    if (auto it = checked_.find(key);
        it != checked_.end() && it->second.size == size && it->second.modified_ns == modified_ns)
        return it->second.blob;
    auto found = file_digest(file, Links::Follow);
    if (!found || found->size != size)
        return std::nullopt;
    checked_[key] = {size, modified_ns, found->blob};
    return found->blob;
}

std::optional<fs::path> Placer::source_for(const Content& content)
{
    if (auto it = known_.find(content.blob); it != known_.end()) {
        // A known file may have been replaced since it was recorded, for instance by a later
        // place() at the same path, so it is checked again and forgotten if it no longer matches.
        if (blob_of(it->second, content.size) == content.blob)
            return it->second;
        known_.erase(it);
    }
    std::optional<fs::path> found;
    auto [begin, end] = offered_.equal_range(content.blob);
    for (auto it = begin; it != end && !found; ++it)
        if (blob_of(it->second, content.size) == content.blob)
            found = it->second;
    // One search uses up the offers for this blob: a match moves to known_. `found` holds its own
    // copy of the path, so the erase does not touch it.
    offered_.erase(content.blob);
    if (found)
        known_.emplace(content.blob, *found);
    return found;
}

bool Placer::link_from_known(const fs::path& target, const Content& content)
{
    auto source = source_for(content);
    if (!source)
        return false;
    // link() refuses a name that exists, so the link is made under a temporary name and rename()
    // then replaces the target in one step.
    fs::path temporary = temporary_for(target);
    // A failed link (another file system, no hard links there, too many links) falls back to a copy.
    if (::link(source->c_str(), temporary.c_str()) != 0)
        return false;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::expected<void, std::string> Placer::write(const fs::path& target, const Content& content)
{
    fs::path temporary = temporary_for(target);
    FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out.valid())
        return std::unexpected(fmt::format("{}: {}", temporary.string(), errno_text()));
    // The message is built before this is called, so unlink() cannot disturb the errno it quotes.
    auto discard = [&temporary](std::string message) -> std::expected<void, std::string> {
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(message));
    };

    Hasher hasher;
    if (const auto* bytes = std::get_if<std::string_view>(&content.bytes)) {
        hasher.update(*bytes);
        if (auto error = write_all(out.get(), *bytes))
            return discard(fmt::format("{}: {}", target.string(), error.message()));
    } else {
        const fs::path& source = std::get<fs::path>(content.bytes);
        // O_NONBLOCK keeps the open from waiting for a writer if the source has become a FIFO.
        FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!in.valid())
            return discard(fmt::format("{}: {}", source.string(), errno_text()));
        std::vector<char> buffer(kCopyChunk);
        for (;;) {
            auto got = ::read(in.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return discard(fmt::format("{}: {}", source.string(), errno_text()));
            if (got == 0)
                break;
            std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
            hasher.update(piece);
            if (auto error = write_all(out.get(), piece))
                return discard(fmt::format("{}: {}", target.string(), error.message()));
        }
    }
    // Read before finish(), which sets the size back to 0.
    std::uint64_t size = hasher.size();
    if (size != content.size || hasher.finish() != content.blob) {
        const auto* source = std::get_if<fs::path>(&content.bytes);
        return discard(fmt::format("{}: changed while publishing", source ? source->string() : target.string()));
    }
    // close() can report a write error that was held back until then, so it has to succeed before
    // the file gets its real name.
    if (out.close() != 0)
        return discard(fmt::format("{}: {}", target.string(), errno_text()));
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return discard(fmt::format("{}: {}", target.string(), errno_text()));
    return {};
}

void Placer::placed(const fs::path& target, const std::string& blob, Placed how)
{
    known_.insert_or_assign(blob, target);
    if (how != Placed::Kept) {
        struct stat info { };
        if (::stat(target.parent_path().c_str(), &info) == 0)
            written_devices_.try_emplace(info.st_dev, target.parent_path());
    }
    if (observer_)
        observer_(target, how);
}

std::expected<Placed, std::string> Placer::place(const fs::path& target, const Content& content)
{
    struct stat info { };
    // lstat() does not follow links: a symbolic link at the target is not kept even if it leads to
    // the right content, and the rename replaces the link itself, not the file it points to.
    if (::lstat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return std::unexpected(fmt::format("{}: a directory is in the way", target.string()));
        if (S_ISREG(info.st_mode) && blob_of(target, content.size) == content.blob) {
            placed(target, content.blob, Placed::Kept);
            return Placed::Kept;
        }
    }
    if (auto made = make_parent(target); !made)
        return std::unexpected(made.error());
    if (link_from_known(target, content)) {
        placed(target, content.blob, Placed::Linked);
        return Placed::Linked;
    }
    if (auto written = write(target, content); !written)
        return std::unexpected(written.error());
    placed(target, content.blob, Placed::Written);
    return Placed::Written;
}

std::expected<void, std::string> Placer::sync_written()
{
    for (const auto& [device, directory] : written_devices_) {
        FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid() || ::syncfs(fd.get()) != 0)
            return std::unexpected(fmt::format("{}: cannot sync ({})", directory.string(), errno_text()));
    }
    // Reached only when every device was synced; after a failure the list stays, and another call
    // starts over with all of it.
    written_devices_.clear();
    return {};
}

std::expected<Placed, std::string> Placer::place_durably(const fs::path& target, std::string_view bytes)
{
    // Works apart from known_ and written_devices_: the file is synced on its own, so the observer
    // is told directly and not through placed().
    if (auto present = read_whole_file(target); present && *present == bytes) {
        if (observer_)
            observer_(target, Placed::Kept);
        return Placed::Kept;
    }
    if (auto made = make_parent(target); !made)
        return std::unexpected(made.error());
    if (auto error = write_file_durably(target, bytes))
        return std::unexpected(fmt::format("{}: {}", target.string(), error.message()));
    if (observer_)
        observer_(target, Placed::Written);
    return Placed::Written;
}

} // namespace kelvane::publish
