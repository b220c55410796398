#pragma once
// Start-up: the process entry's `run`, which wires the program's handlers into the desktop toolkit
// and runs its loop, and `setup`, the ordered steps that build the shared Shell and open the main
// window. The toolkit itself sits behind the abstract `Desktop` below (implemented in
// src/platform/), so that everything here stays free of GTK and WebKit.

#include "client/client.h"
#include "lib/lifecycle.h"
#include "maintenance/data_lock.h"
#include "protocol/http.h"
#include "runtime/runtime.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvane {

struct Shell;
class SelfUpdate;
class Dialogs;
class Restart;

inline constexpr std::string_view kScheme = "kelvane";
inline constexpr std::string_view kStartUrl = "kelvane://localhost/";

// Gives one scheme request its response. May be called from any thread, at most once; dropping it
// unanswered fails the request.
using Responder = std::move_only_function<void(Response)>;

struct MainWindowSpec {
    std::string label;
    std::string title;
    std::string url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // Injected into the main frame at the start of every page load, before the page's scripts.
    std::string init_script;
    // Where the web view keeps the page's storage (local storage, IndexedDB, cookies, its cache).
    std::filesystem::path storage_dir;
    // Where the window keeps its size, position and zoom across runs; none: it keeps nothing.
    std::filesystem::path state_file;
    // Where the player's answers to the page's permission requests are kept; none: kept for the run only.
    std::filesystem::path permissions_file;
    // Polled on the main thread until the first page is shown: a line to show over the empty
    // window, or none.
    std::function<std::optional<std::string>()> progress;
};

// The program's handlers, called by the toolkit on its main thread.
struct AppEvents {
    // Once, when the loop is ready and before any window exists. An error stops the program.
    std::function<std::expected<void, std::string>()> setup;
    std::function<void()> second_start;
    std::function<bool(std::string_view label)> close_requested; // true holds the close
    std::function<bool(std::optional<int> code)> exit_requested; // true holds the exit
    std::function<void()> exiting;
    // One request of the page to the `kelvane` scheme; must return at once.
    std::function<void(Request, Responder)> scheme;
};

// The desktop toolkit: one application instance per session, one main window with a web view.
// Everything is called on the main thread except where WindowHost says otherwise.
class Desktop : public WindowHost {
public:
    // Creates the application keyed by `app_id` and registers it with the session; a failure is
    // the toolkit's error text.
    [[nodiscard]] virtual std::expected<void, std::string> build(std::string_view app_id, AppEvents events) = 0;
    // Runs the loop until the program ends; returns the exit status. A second instance hands its
    // start to the first one and returns at once.
    [[nodiscard]] virtual int run_loop() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> open_main_window(MainWindowSpec request) = 0;
};

// Where the program's data and its installed resources lie.
struct Directories {
    std::function<std::expected<std::filesystem::path, std::string>()> data;
    std::function<std::expected<std::filesystem::path, std::string>()> resources;
};

// $XDG_DATA_HOME/<app id> when that variable holds an absolute path, else
// $HOME/.local/share/<app id> (HOME from the environment or the password database).
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_data_dir(
    std::function<std::optional<std::string>(const char*)> getenv, std::string_view app_id);

// The resource directory of the executable at `executable`: its own directory when that holds
// seed/ (a development tree, where the build puts the seed beside the program), else
// <its directory>/../lib/Kelvane (an installed program: /usr/games -> /usr/lib/Kelvane).
[[nodiscard]] std::filesystem::path resolve_resource_dir(const std::filesystem::path& executable);

// What prepare_data_dir found and did.
struct DataDirAccess {
    // Its permission bits before, when they let other users in and could not be taken away.
    std::optional<unsigned> still_open_mode;
    std::error_code error; // why they could not be taken away
};

// Makes `dir` private to its owner: missing, it is created 0700 with its missing parents (0700
// too, as the XDG base directory rules ask); present with access for group or others (an older
// version, or another umask, made it 0755), that access is taken away. The web view keeps the
// session's cookies and local storage in it. A directory that cannot be created is left to the
// steps that use it to report.
[[nodiscard]] DataDirAccess prepare_data_dir(const std::filesystem::path& dir);

// The directories of this process: the environment and /proc/self/exe.
[[nodiscard]] Directories system_directories();

// The line shown over the empty window while the first client build downloads, or none.
[[nodiscard]] std::optional<std::string> progress_text(const BuildProgress& progress);

// The Shell of this process, once setup has built it. Main thread only.
struct AppState {
    std::shared_ptr<Shell> shell;
    // Started as the last step of setup when set; outlives the run.
    SelfUpdate* update = nullptr;
    // Held shared for the run: a maintenance run (kelvane-desktop --repair, ...) holds it exclusively.
    std::optional<DataDirLock> data_lock;
};

// The start-up steps, on the main thread: log file and start line, Shell, seed import (blocking),
// first-launch downloads, page script, main window, the self-update task. The error is the text to
// report.
[[nodiscard]] std::expected<void, std::string> setup(
    Desktop& desktop, Runtime& runtime, AppState& state, const Directories& directories);

// Answers one scheme request from a task of its own on the runtime; returns at once.
void serve_scheme_request(Runtime& runtime, std::shared_ptr<Shell> shell, Request request, Responder respond);

// The process entry: builds the application on `desktop`, runs it and ends the process with the
// loop's exit status, or replaces the process when an accepted update asks for a restart.
// `dialogs` and `restart` are the toolkit's services for the self-update.
[[noreturn]] void run(Desktop& desktop, Dialogs& dialogs, Restart& restart);

} // namespace kelvane
