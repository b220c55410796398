#pragma once
// The one record shared by every request and background task, and its construction from the
// data directory. Built once per process; held through a shared handle; never replaced.

#include "assets/state.h"
#include "client/state.h"
#include "manifest/state.h"
#include "net/net.h"
#include "runtime/files.h"
#include "runtime/join.h"
#include "runtime/runtime.h"
#include "store/store.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane {

inline constexpr std::string_view kProductName = "Kelvane";
// Defined in lib/version.cc, alone, so that a build of another version relinks only that.
extern const std::string_view kVersion;
inline constexpr std::string_view kAppId = "org.kelvane.desktop";

// The game server origin this build was configured with.
[[nodiscard]] std::string server_origin();

// Waits and periods of the cache logic. Tests shorten them; the program uses the defaults.
struct Timing {
    Clock::duration index_wait = std::chrono::seconds(3);
    Clock::duration version_timeout = std::chrono::seconds(8);
    Clock::duration files_timeout = std::chrono::seconds(10);
    Clock::duration manifest_retry = std::chrono::seconds(60);
    Clock::duration seed_start_delay = std::chrono::seconds(20);
    Clock::duration seed_stamp_poll = std::chrono::seconds(2);
    int seed_stamp_rounds = 60;
    Clock::duration seed_quiet = std::chrono::seconds(3);
    std::uint64_t background_limit = 262144; // bytes per second
};

struct Shell {
    Shell(Runtime& runtime, std::unique_ptr<Net> net, const std::filesystem::path& data_dir,
        std::optional<std::string> stamp, Timing timing);

    Runtime& runtime;
    Timing timing;
    std::unique_ptr<Net> net;
    Store store;
    ClientState client;
    ManifestState manifest;
    AssetState assets;

    // client.json, stamp.txt and manifest files: a full disk is logged once, not per write.
    WriteFailures metadata_write_failures;

    // The build check that start-up begins just before the window opens (start_first_check), so
    // that its read of the server's listing overlaps the web view's own start; the first request
    // for the entry document waits for it instead of starting another. Guarded by its mutex.
    std::mutex first_check_mutex;
    std::optional<JoinHandle<std::shared_ptr<const Files>>> first_check;
};

// Start-up steps after the log exists: builds the HTTP client, creates the store, url-cache and
// manifest directories under `data_dir`, reads client.json and stamp.txt, and builds the Shell.
// A directory that cannot be created is returned as its error; a client that cannot be built is
// reported as an error whose text is "http client".
struct ShellError {
    std::string text;
};
[[nodiscard]] std::expected<std::shared_ptr<Shell>, ShellError> build_shell(Runtime& runtime,
    const std::filesystem::path& data_dir, std::string origin, Timing timing = {}, NetSettings net_settings = {});

} // namespace kelvane
