#pragma once
// Client build tracking: which build of the web client is served, bringing a newer build's files
// into the blob store before switching to it, and single files of a build for the router.
// Safe to call from any task; checks run one at a time under the check lock.

#include "runtime/sync.h"
#include "runtime/task.h"
#include "json/json.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Reads a listing ("/files.json", client.json, the seed's client) under the JSON reading rules.
[[nodiscard]] std::optional<Files> parse_files(std::string_view text);
// The same for a listing inside another document.
[[nodiscard]] std::optional<Files> read_files(const json::Document& document, const json::Value& value);
// A map of paths to [blob name, size] entries; a path given twice keeps its later entry.
[[nodiscard]] std::optional<std::map<std::string, FileEntry>> read_file_map(const json::Value& value);
// The compact JSON form written to client.json.
[[nodiscard]] std::string write_files(const Files& files);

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

// One check of the server's listing; returns the build current when it ends. Never fails.
[[nodiscard]] Task<std::shared_ptr<const Files>> check_build(std::shared_ptr<Shell> shell);

// The bytes of `name` in `build`, from the store or downloaded and verified; none on any failure.
[[nodiscard]] Task<std::optional<Bytes>> client_file(
    std::shared_ptr<Shell> shell, std::shared_ptr<const Files> build, std::string name);

} // namespace kelvane
