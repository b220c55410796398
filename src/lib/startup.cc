/*
 * Turns a process start into a running window. `run` builds the long-lived objects, hands the
 * toolkit a set of handlers that refer to them, and enters the loop; the setup handler calls
 * `setup`, which fills the shared `AppState` step by step. Directory, lock and log come first,
 * because the Shell, the seed import and the window build on them. Page requests then reach the
 * Shell through `serve_scheme_request`, which gives each one a task on the runtime. The first
 * failing step of `setup` ends it with a text that `run` prints.
 */
#include "lib/startup.h"

#include "lib/page_script.h"
#include "lib/update/update.h"
#include "logger/logger.h"
#include "protocol/router.h"
#include "runtime/files.h"
#include "runtime/join.h"
#include "seed/seed.h"
#include "shell/shell.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <vector>

namespace kelvane {

namespace {

constexpr int kMainWidth = 1280;
constexpr int kMainHeight = 800;
constexpr int kMainMinWidth = 960;
constexpr int kMainMinHeight = 600;

// Looks up the real user's home in the password database. `getpwuid_r` returns 0 with a null
// `found` when the user has no entry, so both are tested. The strings of the entry lie in
// `buffer`, which is why the result is copied before returning.
std::optional<std::string> home_from_passwd()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::string megabytes(std::uint64_t bytes)
{
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'000'000.0);
}

// Takes its parameters by value on purpose: the coroutine frame then owns the shell, request and
// responder after `serve_scheme_request` has returned. References would dangle at the first
// suspension.
Task<void> answer(std::shared_ptr<Shell> shell, Request request, Responder respond)
{
    Response response = co_await handle_request(std::move(shell), std::move(request));
    respond(std::move(response));
}

} // namespace

std::expected<std::filesystem::path, std::string> resolve_data_dir(
    std::function<std::optional<std::string>(const char*)> getenv, std::string_view app_id)
{
    // A relative or empty value is treated as if the variable were unset. With `/data` and the id
    // `app` the result is `/data/app`; with `data` the search goes on to HOME.
    if (auto xdg = getenv("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
        return std::filesystem::path(*xdg) / app_id;
    auto home = getenv("HOME");
    if (!home || home->empty())
        home = home_from_passwd();
    if (!home || home->empty())
        return std::unexpected(std::string("the data directory cannot be resolved: no home directory"));
    return std::filesystem::path(*home) / ".local" / "share" / app_id;
}

DataDirAccess prepare_data_dir(const std::filesystem::path& dir)
{
    constexpr mode_t kPrivate = 0700;
    // Parents first, each created 0700; an existing one is left as it is.
    std::filesystem::path walked;
    for (const auto& part : dir) {
        walked /= part;
        // EEXIST is the normal case for the upper directories, and also what a regular file of
        // that name gives; the `O_DIRECTORY` open below tells the two apart for the last part.
        if (::mkdir(walked.c_str(), kPrivate) != 0 && errno != EEXIST)
            return {};
    }
    // The mode is read and changed through one descriptor, so both calls act on the same directory
    // even if the path is renamed in between.
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status { };
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0)
        return {};
    const auto mode = static_cast<unsigned>(status.st_mode & 07777);
    if ((mode & 077) == 0)
        return {};
    // Only the group and other bits go: 0755 becomes 0700, and 02750 becomes 02700. On failure the
    // old mode is returned with the reason, for `setup` to log once the log is open.
    if (::fchmod(fd.get(), mode & ~077U) != 0)
        return {mode, std::error_code(errno, std::generic_category())};
    return {};
}

std::filesystem::path resolve_resource_dir(const std::filesystem::path& executable)
{
    auto dir = executable.parent_path();
    std::error_code error;
    // The `error` overload keeps an unreadable or missing path from throwing; it simply counts as
    // no seed directory.
    if (std::filesystem::is_directory(dir / "seed", error))
        return dir;
    return (dir / ".." / "lib" / "Kelvane").lexically_normal();
}

Directories system_directories()
{
    Directories directories;
    directories.data = [] {
        return resolve_data_dir(
            [](const char* name) -> std::optional<std::string> {
                const char* value = std::getenv(name);
                return value ? std::optional<std::string>(value) : std::nullopt;
            },
            kAppId);
    };
    directories.resources = []() -> std::expected<std::filesystem::path, std::string> {
        std::error_code error;
        // The link gives the path of the running executable itself, whatever the working directory
        // or the name it was started by.
        auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return std::unexpected(fmt::format("the resource directory cannot be resolved: {}", error.message()));
        return resolve_resource_dir(executable);
    };
    return directories;
}

// Sizes are decimal megabytes: 48213504 bytes show as "48.2 MB". Without a running download there
// is no line at all.
std::optional<std::string> progress_text(const BuildProgress& progress)
{
    if (!progress.downloading)
        return std::nullopt;
    return fmt::format("Downloading {}: {} of {} files, {}", kProductName, progress.files_done, progress.files_total,
        megabytes(progress.bytes_done));
}

std::expected<void, std::string> setup(
    Desktop& desktop, Runtime& runtime, AppState& state, const Directories& directories)
{
    auto data_dir = directories.data();
    if (!data_dir)
        return std::unexpected(data_dir.error());

    // Taken before the log is opened, so that a start refused here leaves the maintenance run's
    // directory as it is. Without a session bus this is the only single-instance check there is.
    const DataDirAccess access = prepare_data_dir(*data_dir);
    // The lock is moved into `state` so that it is held beyond this function. Only a lock held
    // elsewhere refuses the start; after another lock error the start goes on with `data_lock`
    // empty.
    if (auto lock = DataDirLock::take(*data_dir, DataDirLock::Kind::Shared))
        state.data_lock.emplace(std::move(*lock));
    else if (lock.error() == std::errc::resource_unavailable_try_again)
        return std::unexpected(fmt::format("{}'s files are being repaired or cleaned up (kelvane-desktop --repair, "
                                           "--prune); start the game again when that has finished",
            kProductName));

    install_logger(*data_dir / "desktop.log");
    const std::string origin = server_origin();
    log_info(targets::lib, "{} desktop {} starting; server {}", kProductName, kVersion, origin);
    if (access.still_open_mode)
        log_warn(targets::lib, "start: the data directory {} stays open to other users (mode {:04o}): {}",
            data_dir->string(), *access.still_open_mode, access.error.message());

    auto shell = build_shell(runtime, *data_dir, origin);
    if (!shell) {
        // This one error text is matched exactly and aborts the process instead of being returned,
        // so a change to it in `build_shell` must be made here too.
        if (shell.error().text == "http client") {
            std::fputs("http client\n", stderr);
            std::abort();
        }
        return std::unexpected(shell.error().text);
    }
    state.shell = *shell;

    auto resource_dir = directories.resources();
    if (!resource_dir)
        return std::unexpected(resource_dir.error());
    const auto seed_dir = *resource_dir / "seed";
    const Seed seed = read_seed(seed_dir / "seed.json");
    try {
        // Blocks the main thread until the import is done, so the window is not opened on a
        // half-imported seed. Exceptions from the task surface here and become an ordinary setup
        // error.
        runtime.block_on(apply_seed(state.shell, seed_dir, seed));
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("seed: {}", error.what()));
    }
    // Not awaited: the window opens while these downloads run, and the progress callback below
    // reports on them.
    spawn(runtime.executor(), first_launch_downloads(state.shell, seed.prefetch));

    MainWindowSpec window;
    window.label = std::string(kMainWindow);
    window.title = std::string(kProductName);
    window.url = std::string(kStartUrl);
    window.width = kMainWidth;
    window.height = kMainHeight;
    window.min_width = kMainMinWidth;
    window.min_height = kMainMinHeight;
    window.init_script = page_script();
    window.storage_dir = *data_dir / "webview";
    window.state_file = *data_dir / "window.json";
    window.permissions_file = *data_dir / "permissions.json";
    // Captures its own share of the Shell, so the callback does not depend on `state` staying in
    // place.
    window.progress = [shell = state.shell] { return progress_text(shell->client.progress()); };
    if (auto opened = desktop.open_main_window(std::move(window)); !opened)
        return std::unexpected(opened.error());
    // After the seed, whose client build the check compares with the server's, and once the page
    // is asked for: the check's first transfer opens the HTTP library, which the window need not
    // wait for. The page's first request, which waits for the check, is served only after this.
    start_first_check(state.shell);

    if (state.update)
        state.update->start(runtime);
    return {};
}

void serve_scheme_request(Runtime& runtime, std::shared_ptr<Shell> shell, Request request, Responder respond)
{
    spawn(runtime.executor(), answer(std::move(shell), std::move(request), std::move(respond)));
}

void run(Desktop& desktop, Dialogs& dialogs, Restart& restart)
{
    // Everything here lives until the process ends: background tasks are never awaited, so the
    // process leaves with _Exit below instead of unwinding them.
    Runtime runtime;
    AppState state;
    SelfUpdate update(dialogs, restart, make_system_updater, build_update_settings().installed_program);
    state.update = &update;
    // The handlers and this callback capture locals of `run` by reference. That holds because
    // `run` never returns: it leaves through `_Exit`, which runs no destructors, or through a
    // restart.
    Lifecycle lifecycle(desktop, runtime.executor(), [&update] { update.install_at_exit(); });

    AppEvents events;
    events.setup = [&]() -> std::expected<void, std::string> {
        auto done = setup(desktop, runtime, state, system_directories());
        if (!done)
            std::fputs(fmt::format("Failed to setup app: {}\n", done.error()).c_str(), stderr);
        return done;
    };
    events.second_start = [&] { lifecycle.second_start(); };
    events.close_requested = [&](std::string_view label) { return lifecycle.close_requested(label); };
    events.exit_requested = [&](std::optional<int> code) { return lifecycle.exit_requested(code); };
    events.exiting = [&] { lifecycle.exiting(); };
    // Reads `state.shell` at the time of each request, since it is still null when the handlers
    // are wired and is set during `setup`.
    events.scheme = [&](Request request, Responder respond) {
        serve_scheme_request(runtime, state.shell, std::move(request), std::move(respond));
    };

    if (auto built = desktop.build(kAppId, std::move(events)); !built) {
        std::fputs(fmt::format("error while building the Kelvane desktop app: {}\n", built.error()).c_str(), stderr);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    const int status = desktop.run_loop();
    // Must come after the loop and before `_Exit`, as a requested restart replaces the process
    // here. `_Exit` does not flush the standard streams, hence the explicit flush.
    update.restart_if_requested();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace kelvane
