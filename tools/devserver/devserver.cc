/*
 * Forwards each call to a Server kept behind a private struct: most settings and the request
 * records go to its state(), while the port, the host, going offline and clearing faults are asked
 * of the server itself. Only origin() and encode_matching() add work of their own.
 */
#include "devserver/devserver.h"

#include "devserver/encoding.h"
#include "devserver/server.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kelvane::devserver {

struct DevServer::Impl {
    explicit Impl(Options options)
        : server(std::move(options))
    {
    }
    Server server;
};

DevServer::DevServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
}

// Defined here, where Impl is complete: unique_ptr cannot delete a type that is only declared, as
// it is in the header.
DevServer::~DevServer() = default;

std::uint16_t DevServer::port() const
{
    return impl_->server.port();
}

std::string DevServer::origin() const
{
    const auto& host = impl_->server.host();
    if (host.find(':') != std::string::npos)
        return fmt::format("http://[{}]:{}", host, port());
    return fmt::format("http://{}:{}", host, port());
}

void DevServer::set_latency(std::chrono::milliseconds latency)
{
    impl_->server.state().set_latency(latency);
}

void DevServer::set_offline(bool offline)
{
    impl_->server.set_offline(offline);
}

void DevServer::add_fault(Fault fault)
{
    impl_->server.state().add_fault(std::move(fault));
}

void DevServer::clear_faults()
{
    impl_->server.clear_faults();
}

void DevServer::encode_matching(std::string pattern, std::string encoding)
{
    // Tested before the rule is stored, so a throw leaves the rules unchanged.
    if (!is_supported_encoding(encoding))
        throw std::invalid_argument("unsupported content encoding: " + encoding);
    impl_->server.state().encode_matching(std::move(pattern), std::move(encoding));
}

void DevServer::set_ranges(bool answered)
{
    impl_->server.state().set_ranges(answered);
}

std::vector<RecordedRequest> DevServer::requests() const
{
    return impl_->server.state().requests();
}

std::size_t DevServer::count(std::string_view path) const
{
    return impl_->server.state().count(path);
}

void DevServer::clear_requests()
{
    impl_->server.state().clear_requests();
}

std::uint64_t DevServer::body_bytes_sent() const
{
    return impl_->server.state().body_bytes_sent();
}

} // namespace kelvane::devserver
