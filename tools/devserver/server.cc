/*
 * Runs the listener and its connections on a small pool of threads sharing one io_context. An
 * accept loop on the listen strand hands each socket to a session coroutine on a strand of its
 * own. Going offline replaces the listener with a bound but silent socket and closes the open
 * connections; coming back reverses the first step. Once the threads run, listener state is
 * changed only on the listen strand, while the connection table has its own mutex because
 * connections remove themselves from whichever thread drops them.
 */
#include "devserver/server.h"

#include "devserver/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <stdexcept>

namespace kelvane::devserver {

namespace asio = boost::asio;

namespace {

// With two threads, handlers on different strands can run at the same time; only those on one
// strand are serialized.
constexpr unsigned kThreads = 2;

// Owning a share of the acceptor keeps it alive here after switch_offline has closed it and
// dropped its own reference.
asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
    std::function<void(asio::ip::tcp::socket)> start_session, asio::io_context& io)
{
    for (;;) {
        auto [error, socket]
            = co_await acceptor->async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
        // The is_open check covers an accept that succeeded just before the close: the new socket
        // is dropped instead of being served while offline.
        if (!acceptor->is_open() || error == asio::error::operation_aborted)
            co_return;
        if (!error) {
            start_session(std::move(socket));
            continue;
        }
        // Out of descriptors or similar: give the open connections a moment to end.
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
        // Retrying at once would spin, since the waiting connection would make accept fail again
        // immediately.
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

} // namespace

// The stall timer shares the socket's strand, so work posted there may touch both without a lock.
Connection::Connection(asio::ip::tcp::socket accepted, Server& owner)
    : socket(std::move(accepted))
    , stall(socket.get_executor())
    , server(owner)
{
}

// Takes connections_mutex_, so the last reference must not be dropped while that mutex is held,
// and a connection must not outlive its server.
Connection::~Connection()
{
    std::lock_guard lock(server.connections_mutex_);
    server.connections_.erase(this);
}

Server::Server(Options options)
    : host_(options.host)
    , state_(options)
    , listen_strand_(asio::make_strand(io_))
    , comeback_(listen_strand_)
{
    if (!options.root.empty()) {
        std::error_code error;
        // Fails when the directory does not exist, so a mistyped root stops the start. An empty
        // root skips this and stays empty.
        root_ = std::filesystem::canonical(options.root, error);
        if (error)
            throw std::runtime_error(fmt::format("document root {}: {}", options.root.string(), error.message()));
    }
    boost::system::error_code address_error;
    // Only numeric addresses are parsed and no name is looked up, so "localhost" is refused.
    auto address = asio::ip::make_address(options.host, address_error);
    if (address_error)
        throw std::runtime_error(fmt::format("not an IP address: {}", options.host));
    endpoint_ = tcp::endpoint(address, options.port);

    if (auto error = open_acceptor())
        throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", host_, options.port, error.message()));
    port_ = endpoint_.port();
    // Listening first settles the port number, even for port 0, before going offline. The direct
    // call needs no strand because no thread runs io_ yet.
    if (options.offline)
        switch_offline(true, std::nullopt);

    // Keeps run() from returning when nothing is pending, as happens while offline with no
    // connections.
    work_.emplace(io_.get_executor());
    for (unsigned i = 0; i < kThreads; ++i)
        threads_.emplace_back([this] { io_.run(); });
}

Server::~Server()
{
    work_.reset();
    // Dropping the work guard is not enough, since a pending accept would keep run() going.
    // Stopping abandons unfinished sessions; the joins then ensure no handler still uses the
    // members.
    io_.stop();
    for (auto& thread : threads_)
        thread.join();
}

// Each step runs only if the one before succeeded, and acceptor_ is set only at the end, so a
// failure leaves no half-open listener behind.
boost::system::error_code Server::open_acceptor()
{
    auto acceptor = std::make_shared<tcp::acceptor>(listen_strand_);
    boost::system::error_code error;
    acceptor->open(endpoint_.protocol(), error);
    if (!error)
        acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        acceptor->bind(endpoint_, error);
    if (!error)
        acceptor->listen(asio::socket_base::max_listen_connections, error);
    // Replaces a requested port 0 with the one the kernel chose, so coming back online binds the
    // same port again.
    if (!error)
        endpoint_ = acceptor->local_endpoint(error);
    if (error)
        return error;
    acceptor_ = acceptor;
    asio::co_spawn(listen_strand_,
        accept_loop(
            acceptor, [this](tcp::socket socket) { start_session(std::move(socket)); }, io_),
        asio::detached);
    return {};
}

void Server::start_session(tcp::socket socket)
{
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    {
        std::lock_guard lock(connections_mutex_);
        // The table does not own the connection; the session coroutine does, and the entry goes
        // when the connection is destroyed.
        connections_.emplace(connection.get(), connection);
    }
    // Fetched in its own statement because the arguments below may be evaluated in either order,
    // and the move empties `connection`.
    auto executor = connection->socket.get_executor();
    asio::co_spawn(executor, run_session(std::move(connection)), asio::detached);
}

// Returns before the actions have run. Each is posted to its connection's strand, and the captured
// pointer keeps the connection alive until then.
template <class Action> void Server::for_each_connection(Action action)
{
    // Collected first: the last reference to a connection may be dropped here, and its destructor
    // takes connections_mutex_.
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(connections_mutex_);
        for (auto& [pointer, weak] : connections_)
            if (auto connection = weak.lock())
                open.push_back(std::move(connection));
    }
    for (auto& connection : open)
        asio::post(connection->socket.get_executor(), [connection, action] { action(*connection); });
}

void Server::switch_offline(bool offline, std::optional<std::chrono::seconds> back_after)
{
    // A newer switch replaces a scheduled comeback: after "offline for 30 seconds", a plain
    // offline lasts until someone ends it. A cancelled wait reports an error, and its handler then
    // does nothing.
    comeback_.cancel();
    if (offline) {
        offline_ = true;
        if (acceptor_) {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
            acceptor_.reset();
        }
        // A bound socket that does not listen makes the kernel refuse connections to the port
        // and keeps the port from being handed out to someone else meanwhile.
        if (!placeholder_) {
            boost::system::error_code error;
            tcp::socket placeholder(listen_strand_);
            placeholder.open(endpoint_.protocol(), error);
            if (!error)
                placeholder.set_option(asio::socket_base::reuse_address(true), error);
            if (!error)
                placeholder.bind(endpoint_, error);
            if (!error)
                placeholder_.emplace(std::move(placeholder));
        }
        for_each_connection([](Connection& connection) {
            boost::system::error_code ignored;
            connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
            connection.socket.close(ignored);
        });
        if (back_after) {
            comeback_.expires_after(*back_after);
            comeback_.async_wait([this](boost::system::error_code error) {
                if (!error)
                    switch_offline(false, std::nullopt);
            });
        }
        return;
    }
    if (placeholder_) {
        boost::system::error_code ignored;
        // Gives up the reserved port before open_acceptor binds it again.
        placeholder_->close(ignored);
        placeholder_.reset();
    }
    if (!acceptor_) {
        if (auto error = open_acceptor()) {
            std::fprintf(stderr, "kelvane-devserver: cannot listen on port %u again: %s\n", unsigned(port_),
                error.message().c_str());
            // offline_ stays true here, and a later call can try again.
            return;
        }
    }
    offline_ = false;
}

void Server::set_offline(bool offline)
{
    // A handler that waited here could block the very strand that has to do the switch, so on a
    // server thread the call only queues it.
    if (io_.get_executor().running_in_this_thread()) {
        asio::post(listen_strand_, [this, offline] { switch_offline(offline, std::nullopt); });
        return;
    }
    std::promise<void> done;
    asio::post(listen_strand_, [this, offline, &done] {
        switch_offline(offline, std::nullopt);
        done.set_value();
    });
    // `done` lives on this stack, so the wait also keeps it valid for the handler. Connections may
    // still be closing afterwards, as that is only posted.
    done.get_future().wait();
}

void Server::go_offline_for(std::optional<std::chrono::seconds> back_after)
{
    asio::post(listen_strand_, [this, back_after] { switch_offline(true, back_after); });
}

void Server::clear_faults()
{
    // The table is emptied before the stalled sessions are woken, so that they do not run into the
    // old faults again.
    state_.clear_faults();
    for_each_connection([](Connection& connection) { connection.stall.cancel(); });
}

} // namespace kelvane::devserver
