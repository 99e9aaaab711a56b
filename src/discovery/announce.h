#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/encoding.h"
#include "core/result.h"
#include "http/client.h"
#include "identity/owner_cert.h"
#include "protocol/cap_list.h"
#include "protocol/descriptor.h"

namespace zelk::transport::node {
class NodeHandle;
}

// Announcing the node's caps on the capability topic: the register and unregister messages,
// one hash-table entry per announced cap, and which of the node's addresses may be published.
namespace zelk::discovery::announce {

inline constexpr const char* kCapabilityTopic = "/zelk/capability/1.0.0";
inline constexpr const char* kLogTarget = "zelk_discovery::announce";

// Keeps, in place and in order, the addresses that may be published: a relay circuit always;
// otherwise not loopback, 10/8, 192.168/16, 198.18/16 or 172.16/12.
void retain_advertisable_addrs(std::vector<std::string>& addrs);

// What an announcement needs of the node.
struct AnnounceTarget {
  std::shared_ptr<transport::node::NodeHandle> transport;
  std::string local_peer;
  std::optional<identity::owner_cert::OwnershipCert> owner_cert;
  // "Public", "Gated" or "Unlisted": only a public node publishes.
  std::string visibility = "Public";
};

// Set to "1", ZELK_ANNOUNCE_LOCAL_ADDRS lets a node whose addresses are all loopback or
// private (a private network or a test on one machine) announce them anyway, rather than
// announcing nothing; any other value, or none, keeps the filter strict.
inline constexpr const char* kLocalAddrsSetting = "ZELK_ANNOUNCE_LOCAL_ADDRS";

// The node's listen addresses ending in its peer id, filtered for publishing; when none
// passes the filter and kLocalAddrsSetting is "1", all of them.
boost::asio::awaitable<std::vector<std::string>> advertisable_addrs(const AnnounceTarget& target);

// The announced form of each descriptor, with the embedding of its short description from
// the embedding service when one comes back; `model_version` becomes the first version any
// reply reported.
struct BuiltCaps {
  std::vector<protocol::RegistryCapability> caps;
  std::optional<std::string> model_version;
};
boost::asio::awaitable<BuiltCaps> build_announced_caps(
    const http::Client& client, const std::string& embed_base,
    const std::vector<protocol::CapabilityDescriptor>& descriptors,
    const std::optional<identity::owner_cert::OwnershipCert>& owner_cert,
    protocol::Reachability hint);

// Writes one hash-table entry per cap under "zelk:cap:{model}:{peer}:{cap}" ("unknown" for no
// model), each holding the register message's bytes; failed writes are dropped.
boost::asio::awaitable<void> put_cap_records(const AnnounceTarget& target,
                                             const std::vector<protocol::RegistryCapability>& caps,
                                             const std::optional<std::string>& model_version,
                                             const Bytes& message);

// Announces a change of the node's caps: an unregister message for `removed`, then a register
// message for `added` with embeddings, addresses and hash-table entries. Fails only when the
// embedding service's HTTP client cannot be built; every other problem is logged.
boost::asio::awaitable<Result<void>> announce_diff(
    AnnounceTarget target, std::vector<protocol::CapabilityDescriptor> added,
    std::vector<std::string> removed);

}  // namespace zelk::discovery::announce
