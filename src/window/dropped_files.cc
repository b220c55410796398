#include "window/dropped_files.h"

#include "protocol/responses.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace kelvane {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd)
    {
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// Kernel file systems whose files report sizes that are not their content, or whose reads may
// block or act on the system.
bool kernel_file_system(decltype(statfs::f_type) type)
{
    constexpr std::array<decltype(statfs::f_type), 11> kinds{PROC_SUPER_MAGIC, SYSFS_MAGIC, DEBUGFS_MAGIC,
        TRACEFS_MAGIC, SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC, PSTOREFS_MAGIC,
        EFIVARFS_MAGIC, 0x62656570 /* configfs */};
    for (const auto kind : kinds)
        if (type == kind)
            return true;
    return false;
}

// The whole content of one regular file, if it holds at most `budget` bytes while it is read.
std::optional<Bytes> read_regular_file(const std::filesystem::path& path, std::size_t budget)
{
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0)
        return std::nullopt;
    struct stat status { };
    struct statfs system { };
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || ::fstatfs(file.get(), &system) != 0
        || kernel_file_system(system.f_type))
        return std::nullopt;
    if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > budget)
        return std::nullopt;
    Bytes data;
    data.reserve(static_cast<std::size_t>(status.st_size));
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return data;
        // The file may have grown since fstat: the bound holds for what is read.
        if (static_cast<std::size_t>(got) > budget - data.size())
            return std::nullopt;
        data.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

std::string base64(const Bytes& bytes)
{
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating zero
    return text;
}

} // namespace

std::vector<DroppedFile> read_dropped_files(const std::vector<std::filesystem::path>& paths, std::size_t limit)
{
    std::vector<DroppedFile> files;
    std::size_t used = 0;
    for (const auto& path : paths) {
        auto data = read_regular_file(path, limit - used);
        if (!data)
            continue;
        used += data->size();
        const auto name = path.filename().string();
        files.push_back({name, std::string(content_type_for(name)), std::move(*data)});
    }
    return files;
}

std::string dropped_files_script(const std::vector<DroppedFile>& files)
{
    auto list = nlohmann::json::array();
    for (const auto& file : files)
        list.push_back({{"name", file.name}, {"type", file.type}, {"data", base64(file.data)}});
    // Checked where it runs: the view may have left the program's origin since the drop.
    return "location.protocol === 'kelvane:' && location.host === 'localhost' && window.__kelvaneDroppedFiles && "
           "window.__kelvaneDroppedFiles("
        + list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

} // namespace kelvane
