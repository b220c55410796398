#pragma once
// The program's restart on GTK/GIO: the loop of the default GApplication is ended, and after it the
// process gives up its single-instance name on the session bus and executes the new program.

#include "lib/update/update_host.h"

#include <memory>

namespace kelvane {

[[nodiscard]] std::unique_ptr<Restart> make_gtk_restart();

} // namespace kelvane
