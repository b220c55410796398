#pragma once
// The desktop toolkit of this program: GTK 3, WebKitGTK 4.1 and GIO behind the toolkit-free
// `Desktop` interface of start-up. This folder is the only code that includes their headers.
// Main thread only, like GTK itself, except where `WindowHost` says otherwise.

#include "lib/startup.h"

#include <memory>

namespace kelvane {

[[nodiscard]] std::unique_ptr<Desktop> make_gtk_desktop();

} // namespace kelvane
