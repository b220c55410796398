#pragma once
// The handler of every request of the page to kelvane://localhost/. Chooses a route from the
// decoded path and the method and always produces exactly one response. Writes no log lines.
// A request made while a page of another origin is shown (`Initiator::OtherPage`) is refused (403)
// unless it is a navigation to one of the game's pages, and so is one whose `Referer` names another
// origin; a request whose `Origin` header names another origin than `kOwnOrigin` is refused (403),
// and one whose body is larger than
// `kLargestRequestBody` too (413), before anything else happens.
// Every response carries the headers of `with_resource_policy`.
// Called from a task of its own per request, on the runtime's workers.

#include "protocol/http.h"
#include "runtime/task.h"

#include <memory>

namespace kelvane {

struct Shell;

[[nodiscard]] Task<Response> handle_request(std::shared_ptr<Shell> shell, Request request);

// Starts the check of the server's client build that the first request for the entry document
// ("/" or "/index.html") will wait for, as it waits for the check it would otherwise start
// itself. Start-up calls it once, just before the window opens; later requests start their own.
void start_first_check(std::shared_ptr<Shell> shell);

} // namespace kelvane
