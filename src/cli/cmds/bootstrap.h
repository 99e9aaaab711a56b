#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"
#include "p2p/multiaddr.h"

namespace zelk::http {
class Router;
}

// `zelk bootstrap`: a long-running DHT-server and circuit-relay node at a fixed address that
// new nodes use to find each other. Every setting comes from the environment. It can also run
// the embedding service in its own process, serve /info and /health on all interfaces, and
// checks once that its fellow bootstrap nodes speak the same wire protocol.
namespace zelk::cmds::bootstrap {

// Runs until SIGINT; an error is a failed start-up.
boost::asio::awaitable<Result<void>> run();

// The multiaddrs of a list cut at "," and line feeds (pieces trimmed, empty and unparsable
// ones skipped); the second keeps only those with a /p2p/ component.
std::vector<p2p::Multiaddr> next_listed_multiaddr(std::string_view text);
std::vector<p2p::Multiaddr> next_peer_multiaddr(std::string_view text);

// The addresses to advertise: "/ip4/<ip>/tcp/<port>" for ANNOUNCE_IP and then each new IP
// of EXTRA_ANNOUNCE_IPS.
std::vector<std::string> announce_list(std::string_view announce_ip, std::string_view extra_ips,
                                       std::uint16_t tcp_port);

// The host the cluster check asks for /info: the first ip4, dns or dns4 component.
std::optional<std::string> cluster_host(const p2p::Multiaddr& addr);

// The line the cluster check prints for one peer's /info answer (status and body).
std::string cluster_line(const std::string& host, std::uint16_t port, int status,
                         std::string_view body);

// Serves the router on the listener until the server fails (logged, not printed).
boost::asio::awaitable<void> serve_api(boost::asio::ip::tcp::acceptor listener,
                                       http::Router router);

// Waits 10 s, then asks every peer's /info once (port CLUSTER_API_PORT, default 7878).
boost::asio::awaitable<void> check_cluster(std::vector<p2p::Multiaddr> peers);

}  // namespace zelk::cmds::bootstrap
