/*
 * Fills the updater's settings from build constants and the server origin, leaving the platform
 * and both size limits at the defaults of UpdateSettings.
 */
#include "lib/update/update.h"
#include "shell/shell.h"

// KELVANE_UPDATE_PUBLIC_KEY and KELVANE_INSTALLED_PROGRAM, written by the build.
#include "update_build_settings.h"

#include <fmt/format.h>

namespace kelvane {

UpdateSettings build_update_settings()
{
    UpdateSettings settings;
    settings.endpoint = server_origin() + "/desktop/latest.json";
    settings.public_key = KELVANE_UPDATE_PUBLIC_KEY;
    settings.current_version = std::string(kVersion);
    // Version 0.1.4 gives KelvaneDesktop/0.1.4.
    settings.user_agent = fmt::format("KelvaneDesktop/{}", kVersion);
    settings.installed_program = KELVANE_INSTALLED_PROGRAM;
    return settings;
}

} // namespace kelvane
