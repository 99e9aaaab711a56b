#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"
#include "p2p/multiaddr.h"

// TCP addressing: multiaddrs to endpoints and back.
namespace zelk::p2p::detail {

// The endpoint of /ip4/../tcp/.. or /ip6/../tcp/.. (a trailing /p2p is allowed).
Result<boost::asio::ip::tcp::endpoint> tcp_endpoint(const Multiaddr& addr);

// Endpoints to try for a dialable TCP address: ip4/ip6 directly, dns/dns4/dns6 through the
// system resolver. Errc::unsupported for addresses this transport cannot dial.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_tcp(
    const Multiaddr& addr);

Multiaddr endpoint_multiaddr(const boost::asio::ip::tcp::endpoint& ep);

// The addresses a listener bound to ep can be reached at: ep itself, or for an unspecified
// address (0.0.0.0, ::) the addresses of the host's interfaces of that family.
std::vector<Multiaddr> reachable_addrs(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace zelk::p2p::detail
