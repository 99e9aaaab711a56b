#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/multiaddr.h"

// A DNS client of our own: it asks the name servers it is given (by default public ones),
// not the system resolver, over UDP with a fall-back to TCP for truncated answers.
namespace zelk::p2p::dns {

struct NameServer {
  std::string address;  // an IPv4 or IPv6 address
  std::uint16_t port = 53;
  bool operator==(const NameServer&) const = default;
};

// Google Public DNS: two IPv4 and two IPv6 servers.
std::vector<NameServer> default_name_servers();

struct ResolverConfig {
  std::vector<NameServer> servers = default_name_servers();
  std::chrono::milliseconds timeout{5000};  // one query to one server
  int attempts = 2;                         // rounds over the servers
  std::size_t cache_size = 32;              // answers kept, for this resolver's lifetime
  std::size_t concurrent = 2;               // servers asked at the same time
  std::string hosts_file = "/etc/hosts";    // address entries only; empty: none
};

class Resolver {
 public:
  Resolver(const boost::asio::any_io_executor& ex, ResolverConfig config = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // TXT data of a name: one entry per record, in answer order, each its character-strings.
  boost::asio::awaitable<Result<std::vector<std::vector<std::string>>>> txt(std::string name);
  // Addresses (text form) of a name; the hosts file is asked first.
  boost::asio::awaitable<Result<std::vector<std::string>>> ipv4(std::string name);
  boost::asio::awaitable<Result<std::vector<std::string>>> ipv6(std::string name);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Resolves the DNS parts of a multiaddr: /dns4 to /ip4, /dns6 to /ip6, /dns to both, and
// /dnsaddr through the TXT entries "dnsaddr=<multiaddr>" of "_dnsaddr.<name>" (recursively,
// keeping only entries for the address's /p2p peer when it has one). Other addresses come
// back unchanged.
boost::asio::awaitable<Result<std::vector<Multiaddr>>> resolve_multiaddr(Resolver& resolver,
                                                                         const Multiaddr& addr);

}  // namespace zelk::p2p::dns
