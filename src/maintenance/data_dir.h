#pragma once
// The data directory as maintenance removes files from it: held open from the start of a run, and
// every removal walks down from that descriptor one directory at a time, never following a
// symbolic link and accepting only directories of the effective user. A directory swapped for a
// link to somewhere else between the plan and the removal (while the player is asked, say) makes
// that removal fail instead of reaching outside the data directory. Move-only; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelvane {

class DataDirHandle {
public:
    // Opens `data_dir` for removals. Refused (the error is the text for the player) when it is
    // not a directory of its own (a symbolic link is refused too), or when it belongs to another
    // user than the effective one: a maintenance run under sudo with the player's HOME would
    // otherwise work as root in a directory the player controls.
    [[nodiscard]] static std::expected<DataDirHandle, std::string> open(const std::filesystem::path& data_dir);

    DataDirHandle(DataDirHandle&& other) noexcept;
    DataDirHandle& operator=(DataDirHandle&& other) noexcept;
    DataDirHandle(const DataDirHandle&) = delete;
    DataDirHandle& operator=(const DataDirHandle&) = delete;
    ~DataDirHandle();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Removes `file`, a path under path() (absolute, or relative to it), when it is still a
    // regular file and every directory on the way is a directory of the effective user; returns
    // the size it had. Symbolic links on the way give std::errc::too_many_symbolic_link_levels, a
    // file of another kind std::errc::operation_not_permitted, a path outside path()
    // std::errc::invalid_argument.
    [[nodiscard]] std::expected<std::uint64_t, std::error_code> remove_file(const std::filesystem::path& file) const;

private:
    DataDirHandle(int fd, std::filesystem::path path)
        : fd_(fd)
        , path_(std::move(path))
    {
    }
    int fd_ = -1;
    std::filesystem::path path_;
};

} // namespace kelvane
