#pragma once
// A lock on the data directory itself (flock on the directory, so no file is written): the game
// holds it shared while it runs, a maintenance run exclusively. It backs up the single-instance
// name of the session bus, which a session without a bus does not have. Move-only; released when
// destroyed or when the process ends. Any thread.

#include <expected>
#include <filesystem>
#include <system_error>

namespace kelvane {

class DataDirLock {
public:
    enum class Kind { Shared, Exclusive };

    // Never waits: a lock held the other way gives std::errc::resource_unavailable_try_again.
    [[nodiscard]] static std::expected<DataDirLock, std::error_code> take(
        const std::filesystem::path& data_dir, Kind kind);

    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&& other) noexcept;
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;
    ~DataDirLock();

private:
    explicit DataDirLock(int fd)
        : fd_(fd)
    {
    }
    int fd_ = -1;
};

} // namespace kelvane
