#pragma once
// The client build tracking's state in the Shell: the current build (client.json) and the
// progress of the running check. Safe to use from any task.

#include "runtime/sync.h"
#include "runtime/task.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace kelvane {

struct Shell;

struct FileEntry {
    std::string blob;
    std::uint64_t size = 0;
    bool operator==(const FileEntry&) const = default;
};

struct Files {
    std::string build;
    std::map<std::string, FileEntry> files;
    bool operator==(const Files&) const = default;
};

// How far the running check has got with downloading a new build; for the window's progress.
struct BuildProgress {
    bool downloading = false;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_done = 0;
};

class ClientState {
public:
    // Reads `path` (client.json) synchronously; a missing or invalid file gives no build.
    explicit ClientState(std::filesystem::path path);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] Task<std::shared_ptr<const Files>> current_build();
    // Installs `files` only if no build is current; client.json is not written.
    [[nodiscard]] Task<void> adopt_build(Files files);
    [[nodiscard]] BuildProgress progress() const;

private:
    friend Task<std::shared_ptr<const Files>> check_build(std::shared_ptr<Shell> shell);

    std::filesystem::path path_;
    RwCell<std::shared_ptr<const Files>> current_;
    AsyncMutex check_lock_; // held for the whole of one check
    std::atomic<bool> downloading_{false};
    std::atomic<std::uint64_t> files_done_{0};
    std::atomic<std::uint64_t> files_total_{0};
    std::atomic<std::uint64_t> bytes_done_{0};
};

} // namespace kelvane
