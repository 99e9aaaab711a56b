/*
 * Converts between TCP multiaddrs and Asio endpoints. Dialling splits the address into host and
 * port, then either builds the endpoint from the literal IP or asks the system resolver; listening
 * goes the other way, from a bound endpoint to the multiaddrs it stands for. The splitting step is
 * shared, so both dialling paths accept the same address shapes.
 */
#include "p2p/detail/tcp_transport.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/use_awaitable.hpp>

#include "p2p/detail/async.h"

namespace zelk::p2p::detail {

namespace ip = boost::asio::ip;

// The host and port components of a TCP multiaddr, skipping a trailing /p2p.
struct TcpParts {
  // Points into the Multiaddr given to tcp_parts, which must outlive this struct.
  const MultiaddrComponent* host = nullptr;
  std::uint16_t port = 0;
};

Result<TcpParts> tcp_parts(const Multiaddr& addr) {
  const auto& c = addr.components();
  std::size_t n = c.size();
  if (n > 0 && c[n - 1].protocol == Protocol::p2p) --n;
  // Exactly host and tcp may remain, so an address with a further protocol after tcp is refused
  // rather than dialled as plain TCP.
  if (n != 2 || c[1].protocol != Protocol::tcp)
    return Error("not a TCP address: " + addr.to_string(), Errc::unsupported);
  TcpParts parts;
  parts.host = &c[0];
  // The port is stored high byte first: 0F A1 gives 15 * 256 + 161 = 4001.
  parts.port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  return parts;
}

Result<ip::tcp::endpoint> tcp_endpoint(const Multiaddr& addr) {
  auto parts = tcp_parts(addr);
  if (!parts) return std::move(parts).error();
  const auto& v = parts->host->value;
  if (parts->host->protocol == Protocol::ip4) {
    ip::address_v4::bytes_type b{};
    std::copy(v.begin(), v.end(), b.begin());
    return ip::tcp::endpoint(ip::address_v4(b), parts->port);
  }
  if (parts->host->protocol == Protocol::ip6) {
    ip::address_v6::bytes_type b{};
    std::copy(v.begin(), v.end(), b.begin());
    return ip::tcp::endpoint(ip::address_v6(b), parts->port);
  }
  return Error("not an IP address: " + addr.to_string(), Errc::unsupported);
}

boost::asio::awaitable<Result<std::vector<ip::tcp::endpoint>>> resolve_tcp(const Multiaddr& addr) {
  auto parts = tcp_parts(addr);
  if (!parts) co_return std::move(parts).error();
  Protocol p = parts->host->protocol;
  // Literal addresses give one endpoint and never reach the resolver.
  if (p == Protocol::ip4 || p == Protocol::ip6) {
    auto ep = tcp_endpoint(addr);
    if (!ep) co_return std::move(ep).error();
    co_return std::vector<ip::tcp::endpoint>{*ep};
  }
  if (p != Protocol::dns && p != Protocol::dns4 && p != Protocol::dns6)
    co_return Error("cannot dial " + addr.to_string() + " over TCP", Errc::unsupported);
  std::string host(parts->host->value.begin(), parts->host->value.end());
  ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
  // numeric_service makes the resolver take the port string as a number, without a service-name
  // lookup. The error comes back as a value in ec.
  auto [ec, results] = co_await resolver.async_resolve(
      host, std::to_string(parts->port), ip::tcp::resolver::numeric_service, kAsTuple);
  if (ec) co_return io_failure(ec, "resolve " + host);
  std::vector<ip::tcp::endpoint> out;
  for (const auto& r : results) {
    auto ep = r.endpoint();
    // The lookup itself is not limited to a family, so dns4 and dns6 are enforced here; plain dns
    // keeps both. A dns6 name with only IPv4 addresses therefore ends as not_found below.
    if (p == Protocol::dns4 && !ep.address().is_v4()) continue;
    if (p == Protocol::dns6 && !ep.address().is_v6()) continue;
    out.push_back(ep);
  }
  if (out.empty()) co_return Error("resolve " + host + ": no address", Errc::not_found);
  co_return out;
}

Multiaddr endpoint_multiaddr(const ip::tcp::endpoint& ep) {
  auto a = ep.address();
  // A dual-stack IPv6 socket reports IPv4 peers as ::ffff:a.b.c.d; unwrapping gives them the same
  // /ip4 form as on an IPv4 socket.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return tcp_multiaddr(a.to_string(), ep.port());
}

std::vector<Multiaddr> reachable_addrs(const ip::tcp::endpoint& ep) {
  if (!ep.address().is_unspecified()) return {endpoint_multiaddr(ep)};
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  // Without the interface list, the unspecified address itself is returned, as when no interface
  // matches below.
  if (getifaddrs(&list) != 0) return {endpoint_multiaddr(ep)};
  bool want_v4 = ep.address().is_v4();
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address, and the family can't be read through a null pointer.
    if (!i->ifa_addr) continue;
    if (want_v4 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      // address_v4 takes its integer in host byte order, while the sockaddr holds network order.
      // Loopback addresses are kept too.
      ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      out.push_back(endpoint_multiaddr({a, ep.port()}));
    } else if (!want_v4 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      ip::address_v6 a(b);
      if (a.is_link_local()) continue;  // needs a zone to be dialled
      out.push_back(endpoint_multiaddr({a, ep.port()}));
    }
  }
  freeifaddrs(list);
  if (out.empty()) out.push_back(endpoint_multiaddr(ep));
  return out;
}

}  // namespace zelk::p2p::detail
