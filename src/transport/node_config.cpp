/*
 * Supplies the default listen address, the verbose switch taken from the environment, and the text
 * forms of peer ids and addresses.
 */
#include "transport/node_config.h"

#include <cstdlib>
#include <mutex>

namespace zelk::transport::node {

std::vector<p2p::Multiaddr> NodeConfig::default_listen_addrs() {
  // Port 0 lets the operating system pick a free port at bind time.
  return {p2p::tcp_multiaddr("0.0.0.0", 0)};
}

bool parse_verbose(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  if (v == "1") return true;
  if (v.size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

bool verbose_enabled() {
  // A function-local static is initialised once even under concurrent first calls.
  static const bool on = parse_verbose(std::getenv("ZELK_VERBOSE"));
  return on;
}

std::string short_id_text(const std::string& text) {
  if (text.size() <= 24) return text;
  // More than 24 bytes are present here, so the 8-byte head and 6-byte tail cannot overlap.
  return text.substr(0, 8) + "\u2026" + text.substr(text.size() - 6);
}

std::string short_id(const p2p::PeerId& peer) {
  return short_id_text(peer.to_string());
}

std::string addr_with_peer_id(const p2p::Multiaddr& addr, const p2p::PeerId& peer) {
  std::string text = addr.to_string();
  if (addr.has(p2p::Protocol::p2p)) return text;
  return text + "/p2p/" + peer.to_string();
}

}  // namespace zelk::transport::node
