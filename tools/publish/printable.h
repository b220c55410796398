#pragma once
// Text from a server as it may be written to a terminal: nothing in it can move the cursor, set the
// window title, switch the terminal's mode or reorder what is shown. Any thread.

#include <string>
#include <string_view>

namespace kelvane::publish {

// `text` with every byte of a C0 or C1 control character, DEL, a bidirectional formatting
// character, a backslash and every byte that is not part of valid UTF-8 written as \xHH; the rest
// (printable ASCII and other valid UTF-8) unchanged.
[[nodiscard]] std::string printable(std::string_view text);

} // namespace kelvane::publish
