#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/result.h"

// The chat's network probe: the caps the local daemon can find on the network, and how to
// dial them.
namespace zelk::cli::cmds::chat::network {

// One hit of GET /find as the probe reads it.
struct M {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  nlohmann::json capability;
};
ZELK_CODEC(M);

// The probe's view of the reply: "results" is required.
struct R {
  std::vector<M> results;
};
ZELK_CODEC(R);

// The request path and query: "/find?query=<percent-encoded query>&k=<k>".
std::string find_path(std::string_view query, std::uint32_t k);

// The hits of a reply body, or the decode error.
Result<std::vector<M>> read_find_reply(std::string_view body);

// The address to dial a hit at: its first address when that already names a peer
// ("/p2p/"), else that address with "/p2p/<peer id>" appended, or "/p2p/<peer id>" alone.
std::string dial_address(const M& hit);

}  // namespace zelk::cli::cmds::chat::network
