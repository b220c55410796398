#pragma once
// The mailto: addresses handed to the desktop's mail program. Pure; safe from any thread.

#include <string>
#include <string_view>

namespace kelvane {

// `uri` (a mailto: address) with only the header fields a mail the player still reads and sends
// needs: the recipients, and of its query `to`, `cc`, `bcc`, `subject` and `body` (names compared
// after percent-decoding, without regard to case). Some mail programs honour others, such as
// `attach=`, which attaches a local file the page chose.
[[nodiscard]] std::string mail_address_for_desktop(std::string_view uri);

} // namespace kelvane
