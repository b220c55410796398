#pragma once
// The self-update's message dialog on GTK 3: a non-modal question over the main window that does
// not take the focus from the game when it appears. Answers are delivered on threads of their own.

#include "lib/update/update_host.h"

#include <memory>

namespace kelvane {

[[nodiscard]] std::unique_ptr<Dialogs> make_gtk_dialogs();

} // namespace kelvane
