#pragma once
// One connection's life: requests read one after another (keep-alive), each recorded, delayed,
// faulted and answered, or upgraded to the WebSocket echo at "/ws". Runs on the connection's strand.

#include "devserver/server.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kelvane::devserver {

[[nodiscard]] boost::asio::awaitable<void> run_session(std::shared_ptr<Connection> connection);

} // namespace kelvane::devserver
