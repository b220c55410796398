/*
 * Serves the requests of one connection in a loop, until the client leaves, the server is offline
 * or an answer ends the session. Each request is read in two steps, header then body. Control
 * paths are answered directly; other requests are recorded, delayed and matched against a fault
 * before the reply is built. A fault acts at its own stage: in place of the reply, on its content,
 * or on how it is written. The write helpers return false on failure, and the loop then ends the
 * session.
 */
#include "devserver/session.h"

#include "devserver/control.h"
#include "devserver/files.h"
#include "devserver/ranges.h"
#include "devserver/reply.h"
#include "devserver/routes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <array>

namespace kelvane::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Errors come back as values, not exceptions, so a disconnect takes an ordinary branch. The || in
// hold_stalled relies on it: an operation that throws would not end that wait, a returned error
// does.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kBodyLimit = 256 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::string header_value(const Request& request, http::field field)
{
    auto found = request.find(field);
    return found == request.end() ? std::string() : std::string(found->value());
}

RecordedRequest recorded(const Request& request)
{
    return RecordedRequest{
        .method = std::string(request.method_string()),
        .target = std::string(request.target()),
        .content_type = header_value(request, http::field::content_type),
        .accept_encoding = header_value(request, http::field::accept_encoding),
        .user_agent = header_value(request, http::field::user_agent),
        .cache_control = header_value(request, http::field::cache_control),
        .range = header_value(request, http::field::range),
        .if_range = header_value(request, http::field::if_range),
        .body = request.body(),
    };
}

// The views are not copied, so the caller keeps the bytes alive until the await ends. True means
// that all of both buffers was written to the socket.
asio::awaitable<bool> write_bytes(tcp::socket& socket, std::string_view head, std::string_view body = {})
{
    std::array buffers{asio::buffer(head), asio::buffer(body)};
    auto [error, written] = co_await asio::async_write(socket, buffers, use_tuple);
    co_return !error;
}

// A body with neither a length nor chunks ends only with the connection, so this one never ends.
asio::awaitable<void> send_endless(tcp::socket& socket)
{
    const std::string piece(64 * 1024, 'x');
    if (!co_await write_bytes(
            socket, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n"))
        co_return;
    while (co_await write_bytes(socket, piece)) { }
}

asio::awaitable<bool> send(tcp::socket& socket, const Reply& reply, bool keep_alive)
{
    // Named locals: GCC 12 mishandles temporaries of a conditional inside a co_await expression.
    std::string head = head_bytes(reply, keep_alive);
    std::string_view body = reply.head_only ? std::string_view{} : std::string_view(reply.body);
    co_return co_await write_bytes(socket, head, body);
}

std::size_t body_size(const Reply& reply)
{
    return reply.head_only ? 0 : reply.body.size();
}

void close_gracefully(tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

void reset(tcp::socket& socket)
{
    boost::system::error_code ignored;
    // Zero linger turns the close into a TCP reset.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<void> sleep_on(tcp::socket& socket, std::chrono::milliseconds duration)
{
    if (duration <= std::chrono::milliseconds::zero())
        co_return;
    asio::steady_timer timer(socket.get_executor(), duration);
    co_await timer.async_wait(use_tuple);
}

// Waits until the faults are cleared (true) or the client goes away (false).
asio::awaitable<bool> hold_stalled(Connection& connection, std::uint64_t generation)
{
    using namespace asio::experimental::awaitable_operators;
    // Cancelling a timer affects only waits already begun. If the faults were cleared before this
    // point, that cancel is gone and the wait below would miss it, so the generation is compared
    // first.
    if (connection.server.state().generation() != generation)
        co_return true;
    connection.stall.expires_at(asio::steady_timer::time_point::max());
    char byte = 0;
    auto outcome = co_await (
        connection.stall.async_wait(use_tuple) || connection.socket.async_read_some(asio::buffer(&byte, 1), use_tuple));
    // Index 1 means the read finished first, by an error or with a byte. The generation is
    // compared again so that a cancel without a clear is not taken for a release.
    co_return outcome.index() == 0 && connection.server.state().generation() != generation;
}

asio::awaitable<void> echo_websocket(tcp::socket& socket, Request request)
{
    websocket::stream<tcp::socket&> stream(socket);
    auto [accept_error] = co_await stream.async_accept(request, use_tuple);
    if (accept_error)
        co_return;
    beast::flat_buffer buffer;
    for (;;) {
        auto [read_error, read] = co_await stream.async_read(buffer, use_tuple);
        if (read_error)
            co_return;
        stream.text(stream.got_text());
        auto [write_error, written] = co_await stream.async_write(buffer.data(), use_tuple);
        if (write_error)
            co_return;
        // async_read appends to the buffer. Without this, "ab" followed by "c" would be echoed as
        // "ab" and then "abc".
        buffer.consume(buffer.size());
    }
}

Reply fault_reply(const Fault& fault)
{
    if (fault.kind == FaultKind::Redirect)
        return Reply{302, {{"Location", fault.location}}, {}};
    return text_reply(fault.status, fmt::format("fault: status {}", fault.status));
}

bool expects_continue(const Request& request)
{
    auto expect = header_value(request, http::field::expect);
    return beast::iequals(expect, "100-continue");
}

} // namespace

// The shared_ptr lives in the coroutine frame and keeps the connection, and so the two references
// taken from it, valid while the session is suspended.
asio::awaitable<void> run_session(std::shared_ptr<Connection> connection)
{
    auto& socket = connection->socket;
    auto& server = connection->server;
    // Declared outside the loop because bytes of the next request may arrive with this one; they
    // stay here for the next parser.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        auto [header_error, header_size] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
        // A client that asked for 100-continue may hold its body back until it sees this line, so
        // it goes out after the header is read and before the body is awaited.
        if (!header_error && !server.offline() && expects_continue(parser.get()))
            co_await write_bytes(socket, "HTTP/1.1 100 Continue\r\n\r\n");
        boost::system::error_code read_error = header_error;
        if (!read_error) {
            auto [body_error, body_size] = co_await http::async_read(socket, buffer, parser, use_tuple);
            read_error = body_error;
        }
        if (server.offline())
            co_return; // as if the connection had been refused
        if (read_error) {
            // end_of_stream is a client closing between requests and needs no answer. Other
            // errors, such as a header over 64 KiB or a body over 256 MiB, get a 400 and end the
            // session.
            if (read_error != http::error::end_of_stream && socket.is_open()) {
                Reply bad_request = text_reply(400, "bad request");
                co_await send(socket, bad_request, false);
            }
            co_return;
        }
        Request request = parser.release();
        bool keep_alive = request.keep_alive();
        // path is only a view, so the target gets its own string: request is moved away when it
        // becomes a WebSocket.
        std::string target(request.target());
        std::string_view path = path_of(target);

        // Control requests skip the record, the latency and the faults, so they never use up a
        // fault meant for a test request.
        if (is_control_path(path)) {
            auto outcome = handle_control(request, server);
            bool sent = co_await send(socket, outcome.reply, keep_alive);
            // Done after the reply is written, so that the client that asked to go offline still
            // gets its answer.
            if (outcome.go_offline)
                server.go_offline_for(outcome.back_after);
            if (!sent || !keep_alive)
                break;
            continue;
        }

        // Recorded before the delay, so a request still waiting is already counted. The fault is
        // taken after it, so one added or cleared meanwhile takes effect.
        server.state().record(recorded(request));
        co_await sleep_on(socket, server.state().latency());
        auto taken = server.state().take_fault(path);
        // Without a fault, kind is empty and equals no FaultKind, so taken is dereferenced below
        // only where it holds a fault.
        auto kind = taken ? std::optional(taken->fault.kind) : std::nullopt;
        if (kind == FaultKind::Reset) {
            reset(socket);
            co_return;
        }

        Reply reply;
        if (kind == FaultKind::Status || kind == FaultKind::Redirect) {
            reply = fault_reply(taken->fault);
        } else if (path == "/ws" && websocket::is_upgrade(request)) {
            if (kind == FaultKind::Stall) {
                bool released = co_await hold_stalled(*connection, taken->generation);
                if (!released)
                    co_return;
            }
            co_await echo_websocket(socket, std::move(request));
            co_return;
        } else if (path.starts_with("/api/")) {
            reply = answer_api(request);
        } else {
            reply = answer_file(request, server.root(), server.state(), server.compression());
            // Comes before answer_range, so that a range is worked out on the changed reply.
            if (kind == FaultKind::Change)
                change_representation(reply);
            if (kind != FaultKind::IgnoreRange && server.state().ranges())
                answer_range(request, reply, kind == FaultKind::WrongRange);
        }

        if (kind == FaultKind::Endless) {
            co_await send_endless(socket);
            co_return;
        }
        if (kind == FaultKind::Corrupt && !reply.head_only)
            corrupt_bytes(reply.body);
        if (kind == FaultKind::Truncate) {
            // Without a byte count half the body goes out, and a larger count is capped: for 1000
            // bytes, no count gives 500, 200 gives 200 and 5000 gives 1000. The head is still
            // built from the uncut reply.
            auto cut_at = std::min<std::uint64_t>(taken->fault.bytes.value_or(body_size(reply) / 2), body_size(reply));
            std::string_view part(reply.body.data(), cut_at);
            std::string head = head_bytes(reply, keep_alive);
            server.state().add_body_bytes_sent(part.size());
            co_await write_bytes(socket, head, part);
            close_gracefully(socket);
            co_return;
        }
        if (kind == FaultKind::Stall) {
            std::string head = head_bytes(reply, keep_alive);
            bool sent = co_await write_bytes(socket, head);
            if (sent)
                sent = co_await hold_stalled(*connection, taken->generation);
            if (sent && !reply.head_only) {
                server.state().add_body_bytes_sent(reply.body.size());
                sent = co_await write_bytes(socket, reply.body);
            }
            if (!sent)
                co_return;
        } else {
            // Counted before writing, so a client that has received the whole body finds it
            // included. A write that fails midway is still counted in full.
            server.state().add_body_bytes_sent(body_size(reply));
            bool sent = co_await send(socket, reply, keep_alive);
            if (!sent)
                co_return;
        }
        if (!keep_alive)
            break;
    }
    close_gracefully(socket);
}

} // namespace kelvane::devserver
