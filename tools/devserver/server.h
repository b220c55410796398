#pragma once
// The server behind DevServer: the io threads, the listening socket with its offline switch,
// and the registry of open connections. Public members are safe to call from any thread.

#include "devserver/devserver.h"
#include "devserver/encoding.h"
#include "devserver/state.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvane::devserver {

class Server;

// One accepted connection. Its members are used only on its own strand (the socket's executor).
struct Connection {
    Connection(boost::asio::ip::tcp::socket accepted, Server& owner);
    ~Connection(); // leaves the server's registry
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer stall; // a stalled answer waits on it; cancelling releases it
    Server& server;
};

class Server {
public:
    // Binds at once; throws std::runtime_error if the address cannot be bound.
    explicit Server(Options options);
    ~Server(); // stops the threads; open connections are dropped
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] ServerState& state() { return state_; }
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] CompressionCache& compression() { return compression_; }
    [[nodiscard]] bool offline() const { return offline_.load(); }

    // Waits until the switch is done, except on one of the server's own threads.
    void set_offline(bool offline);
    // Offline now; online again after `back_after` unless another switch comes first.
    void go_offline_for(std::optional<std::chrono::seconds> back_after);
    // Clears the faults and releases every stalled answer.
    void clear_faults();

private:
    friend struct Connection;
    using tcp = boost::asio::ip::tcp;

    void switch_offline(bool offline, std::optional<std::chrono::seconds> back_after); // on listen_strand_
    // Binds and listens on endpoint_ and starts accepting; on listen_strand_ (or before the threads start).
    [[nodiscard]] boost::system::error_code open_acceptor();
    void start_session(tcp::socket socket);
    // Runs `action` on the strand of every open connection.
    template <class Action> void for_each_connection(Action action);

    // Constant after construction.
    std::string host_;
    std::filesystem::path root_;
    std::uint16_t port_ = 0;

    ServerState state_;
    CompressionCache compression_;
    std::atomic<bool> offline_{false};

    std::mutex connections_mutex_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_; // guarded by connections_mutex_

    // Declared after everything a connection touches, so that it is destroyed first: its
    // destructor destroys the coroutines that are still suspended on it.
    boost::asio::io_context io_;
    boost::asio::strand<boost::asio::io_context::executor_type> listen_strand_;
    // Used only on listen_strand_ (and by the constructor before the threads start).
    tcp::endpoint endpoint_; // with the bound port once known
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::optional<tcp::socket> placeholder_; // holds the port, not listening, while offline
    boost::asio::steady_timer comeback_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

} // namespace kelvane::devserver
