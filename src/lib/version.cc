#include "shell/shell.h"

namespace kelvane {

// Alone in this file: a build of another version links its own definition instead of this one.
const std::string_view kVersion = KELVANE_VERSION;

} // namespace kelvane
