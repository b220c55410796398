#pragma once
// Self-update of the desktop program: once per start, read the update feed, and when it offers a
// newer version download its package, check the package's minisign signature against the key
// built in, and ask the player whether to restart now. "Restart now" installs and restarts at
// once; "Later" (or closing the dialog) keeps the package in memory (`PendingUpdate`) and installs
// it when the program exits. Every failure is one log line; nothing here stops the game.
//
// Threads: the update task runs on the async runtime, its downloads on the blocking pool; the
// dialog's answer arrives on the dialog's own thread, which also installs and asks for the
// restart; the install at exit and the restart run on the main thread after the loop.

#include "lib/update/install_request.h"
#include "lib/update/minisign.h"
#include "lib/update/update_feed.h"
#include "lib/update/update_host.h"
#include "lib/update/update_http.h"
#include "runtime/runtime.h"

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane {

struct UpdateSettings {
    std::string endpoint; // the feed's address
    std::string public_key; // base64 of a minisign public key file; empty when none was built in
    std::string current_version;
    std::string platform = std::string(kUpdatePlatform);
    std::string user_agent;
    // What a restart runs: the program as the package installs it.
    std::filesystem::path installed_program;
    std::size_t max_feed_bytes = std::size_t{1} << 20;
    std::size_t max_package_bytes = kMaxUpdatePackageBytes;
};

// The settings this program was built with: the feed at the game server origin, the key given to
// the build, version "0.1.4".
[[nodiscard]] UpdateSettings build_update_settings();

// The blocking operations the updater drives, replaceable in tests.
using HttpGet = std::function<std::expected<HttpReply, std::string>(const std::string& url, const HttpGetOptions&)>;
using InstallPackage = std::function<std::expected<void, std::string>(const InstallRequest& request)>;

struct UpdateServices {
    UpdateSettings settings;
    minisign::PublicKey key;
    HttpGet get;
    InstallPackage install;
};

// A release offered by the feed. Cheap to copy; safe to use from any thread.
class Update {
public:
    Update(std::shared_ptr<const UpdateServices> services, UpdateFeed feed, FeedPackage package);

    [[nodiscard]] const std::string& version() const { return feed_.version; }
    [[nodiscard]] const std::string& notes() const { return feed_.notes; }
    [[nodiscard]] const std::string& pub_date() const { return feed_.pub_date; }

    // Blocking. The package's bytes once its signature verifies and its signed trusted comment names
    // this version and platform; otherwise the reason.
    [[nodiscard]] std::expected<Bytes, std::string> download() const;
    // Blocking. Installs the package over the running installation: hands it, with its signature
    // file and this version, to the install service, which checks them again.
    [[nodiscard]] std::expected<void, std::string> install(std::string_view package) const;

private:
    std::shared_ptr<const UpdateServices> services_;
    UpdateFeed feed_;
    FeedPackage package_;
};

class Updater {
public:
    // Fails (the self-update is not configured) without an endpoint, without a valid key, or when
    // the running version is not a semantic version.
    [[nodiscard]] static std::expected<Updater, std::string> create(
        UpdateSettings settings, HttpGet get, InstallPackage install);

    // Blocking. The offered release when the feed's version is newer than the running one; nothing
    // when it is not; the error when the feed cannot be read or makes no sense.
    [[nodiscard]] std::expected<std::optional<Update>, std::string> check() const;

private:
    explicit Updater(std::shared_ptr<const UpdateServices> services);
    std::shared_ptr<const UpdateServices> services_;
};

// A downloaded update waiting for the program's exit. Any thread; the lock is held only to store
// or take.
class PendingUpdate {
public:
    // Replaces whatever was held.
    void store(Update update, Bytes package);
    // Takes the pair out, leaving nothing.
    [[nodiscard]] std::optional<std::pair<Update, Bytes>> take();

private:
    std::mutex mutex_;
    std::optional<std::pair<Update, Bytes>> held_; // guarded by mutex_
};

// The question shown when version `version` is ready to install.
[[nodiscard]] MessageDialog update_dialog(std::string_view version);

// The self-update of one run. Lives until the process ends; `dialogs` and `restart` too.
class SelfUpdate {
public:
    using MakeUpdater = std::function<std::expected<Updater, std::string>()>;

    SelfUpdate(Dialogs& dialogs, Restart& restart, MakeUpdater make_updater, std::filesystem::path installed_program);

    // Spawns the update task on the runtime's workers; its downloads run on the blocking pool.
    void start(Runtime& runtime);
    // The update task: check, download, ask. Ends after showing the dialog.
    [[nodiscard]] Task<void> check_and_ask(Executor blocking);
    // The dialog's answer, on the dialog's thread.
    void answer(bool accepted, Update update, Bytes package);

    // Main thread, at the exit event: settles the dialog, then installs a pending update.
    void install_at_exit();
    // Main thread, after the loop: replaces the process with the installed program when an accepted
    // update asked for it; returns otherwise (or when that fails, after logging it).
    void restart_if_requested();

    [[nodiscard]] PendingUpdate& pending() { return pending_; }
    [[nodiscard]] bool restart_requested() const { return restart_requested_.load(); }

private:
    Dialogs& dialogs_;
    Restart& restart_;
    MakeUpdater make_updater_;
    std::filesystem::path installed_program_;
    PendingUpdate pending_;
    std::atomic<bool> restart_requested_{false};
};

// The updater of this program: build settings, the update HTTP client and the install helper in
// the program's resource directory (see lib/update/package_install.h).
[[nodiscard]] std::expected<Updater, std::string> make_system_updater();

} // namespace kelvane
