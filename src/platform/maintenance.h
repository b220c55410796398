#pragma once
// The maintenance modes' share of the desktop: the program's single-instance claim for their
// whole run, and the small progress window of a repair started without a terminal (the desktop
// entry's action). Main thread, except where said.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane {

// Held for the duration of a maintenance run; destroying it gives the name and the lock back.
class InstanceClaim {
public:
    virtual ~InstanceClaim() = default;
};

// Takes the application's name `app_id` on the session bus, answering every start made meanwhile
// (which finds the name taken and asks its owner) with an error carrying `busy_text`, and locks the
// data directory exclusively (DataDirLock), which a game started without a session bus checks.
// The error is `running_text` when the game holds either, else what failed.
[[nodiscard]] std::expected<std::unique_ptr<InstanceClaim>, std::string> claim_instance(std::string_view app_id,
    const std::filesystem::path& data_dir, std::string busy_text, const std::string& running_text);

// Whether a window can be shown here (GTK can open a display).
[[nodiscard]] bool open_display();

// Reports a step from the work's thread: the bar's fraction (0 to 1) and the line under it.
using WindowProgress = std::function<void(double fraction, std::string line)>;

// Shows a window titled `title` with a progress bar while `work` runs on a thread of its own, then
// the text `work` returns and a Close button; returns once the player closed it. Needs open_display.
void run_progress_window(const std::string& title, std::function<std::string(const WindowProgress&)> work);

} // namespace kelvane
