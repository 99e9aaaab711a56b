#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "p2p/dns/resolver.h"
#include "p2p/multiaddr.h"

// DNS seeds: bootstrap peer addresses published as TXT data.
namespace zelk::p2p::dns {

// Every multiaddr in the TXT data of each name, names in order, entries in answer order,
// the character-strings of an entry one by one (never joined). Each line of a string may
// carry leading "dnsaddr=" prefixes and surrounding white space; lines that are not
// multiaddrs, and strings that are not UTF-8, are skipped. A name that cannot be resolved
// is logged (warning, "[dns-seeds] resolve <name> failed: <error>") and skipped: this never
// fails. The names are queried one after the other with one resolver made for the call.
boost::asio::awaitable<std::vector<Multiaddr>> resolve_dns_seeds(std::vector<std::string> names,
                                                                 ResolverConfig config = {});

// The multiaddrs of one TXT character-string, by the rules above.
std::vector<Multiaddr> seed_addrs_of(std::string_view txt_string);

// The seed names of a ZELK_DNS_SEEDS value: split at commas, trimmed, empty pieces dropped.
std::vector<std::string> parse_seed_list(std::string_view value);

}  // namespace zelk::p2p::dns
