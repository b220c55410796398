#pragma once
// The control endpoint under "/__control/": switches faults, latency, encodings and the offline
// state at run time and lists the recorded requests. Its requests are never recorded or faulted.
// Called on a connection's strand.

#include "devserver/reply.h"
#include "devserver/server.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace kelvane::devserver {

[[nodiscard]] bool is_control_path(std::string_view path);

struct ControlOutcome {
    // Implicit: most outcomes are just a reply.
    ControlOutcome(Reply answer)
        : reply(std::move(answer))
    {
    }

    Reply reply;
    // Switch offline once the reply is written (it could not be sent afterwards).
    bool go_offline = false;
    std::optional<std::chrono::seconds> back_after;
};

[[nodiscard]] ControlOutcome handle_control(const Request& request, Server& server);

} // namespace kelvane::devserver
