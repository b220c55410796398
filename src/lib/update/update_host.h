#pragma once
// What the self-update needs from the desktop toolkit: a message dialog that asks without
// blocking, and a restart. Implemented by the platform layer (src/platform/) and by fakes in tests.

#include <filesystem>
#include <functional>
#include <string>

namespace kelvane {

struct MessageDialog {
    std::string title;
    std::string message;
    std::string accept; // the first button
    std::string decline; // the second button
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Any thread. Shows the dialog, not modal, and returns at once. `answer` is called exactly once,
    // on a thread of its own, with true only if the accept button was pressed; closing the dialog
    // otherwise answers false.
    virtual void ask(MessageDialog dialog, std::move_only_function<void(bool accepted)> answer) = 0;
    // Main thread, once the event loop has ended: dialogs still unanswered answer false; returns
    // when every answer callback has returned.
    virtual void settle() = 0;
};

class Restart {
public:
    virtual ~Restart() = default;
    // Any thread. Ends the event loop; nothing holds this exit back.
    virtual void end_loop() = 0;
    // Main thread, after the loop has ended. Leaves the single-instance registration, so that the
    // new process becomes the running instance, and replaces this process with `program` (no
    // arguments). Returns only if that failed, with the error text.
    [[nodiscard]] virtual std::string replace_process(const std::filesystem::path& program) = 0;
};

} // namespace kelvane
