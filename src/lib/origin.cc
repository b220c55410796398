#include "shell/shell.h"

namespace kelvane {

// Alone in this file: a build for another origin links its own definition instead of this one.
std::string server_origin()
{
    return KELVANE_SERVER_ORIGIN;
}

} // namespace kelvane
