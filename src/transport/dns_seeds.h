#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "p2p/dns/resolver.h"
#include "p2p/multiaddr.h"

// Bootstrap addresses published as DNS TXT data of seed names (ZELK_DNS_SEEDS).
namespace zelk::transport::dns_seeds {

// Every multiaddr in the TXT data of the names, in discovery order. Never fails: a name that
// cannot be resolved is logged ("[dns-seeds] resolve <name> failed: <error>") and skipped.
boost::asio::awaitable<std::vector<p2p::Multiaddr>> resolve_dns_seeds(
    std::vector<std::string> names, p2p::dns::ResolverConfig config = {});

// The seed names of ZELK_DNS_SEEDS (comma-separated, trimmed, empty pieces dropped); empty
// when it is unset, so that the callers make no lookup at all.
std::vector<std::string> seed_names_from_env();

}  // namespace zelk::transport::dns_seeds
