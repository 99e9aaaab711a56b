/*
 * Hands seed name parsing and lookups to the p2p DNS code, adding only the read of the
 * environment.
 */
#include "transport/dns_seeds.h"

#include <cstdlib>

#include "p2p/dns/seeds.h"

namespace zelk::transport::dns_seeds {

boost::asio::awaitable<std::vector<p2p::Multiaddr>> resolve_dns_seeds(
    std::vector<std::string> names, p2p::dns::ResolverConfig config) {
  auto op = p2p::dns::resolve_dns_seeds(std::move(names), std::move(config));
  co_return co_await std::move(op);
}

std::vector<std::string> seed_names_from_env() {
  const char* raw = std::getenv("ZELK_DNS_SEEDS");
  // An unset variable gives null, answered here before the parser sees it.
  if (raw == nullptr) return {};
  return p2p::dns::parse_seed_list(raw);
}

}  // namespace zelk::transport::dns_seeds
