#pragma once
// The script injected into every page load of the main frame: pop-ups and links that leave the
// program's origin navigate the same web view, and the context menu is switched off.

#include <string>
#include <string_view>

namespace kelvane {

// The script as compiled in, with its one placeholder, __KELVANE_DEBUG__.
[[nodiscard]] std::string_view page_script_template();

// The template with every __KELVANE_DEBUG__ replaced by "false".
[[nodiscard]] std::string page_script();

} // namespace kelvane
