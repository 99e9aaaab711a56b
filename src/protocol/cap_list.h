#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/result.h"
#include "identity/owner_cert.h"
#include "protocol/descriptor.h"

namespace zelk::protocol {

// A cap's embedding in transport form: the 32-bit floats as little-endian bytes in standard
// base64, their count, and the embedding model's version.
struct SerializedVector {
  std::string b;
  std::uint64_t n = 0;
  std::optional<std::string> m;

  // The transport form of an embedding, with the model version the embedding service gave.
  static SerializedVector from_floats(std::span<const float> floats,
                                      std::optional<std::string> model = std::nullopt);
  // The floats back; fails when b is not base64 or does not hold n floats.
  Result<std::vector<float>> floats() const;

  friend bool operator==(const SerializedVector&, const SerializedVector&) = default;
};
ZELK_CODEC(SerializedVector);

// How the announcing node can be reached.
enum class Reachability : std::uint8_t { direct, relay, loopback_only, unknown };
ZELK_CODEC(Reachability);

// "relay" when every advertised address is a relay circuit address, "direct" when one is
// not, "unknown" when there is none.
Reachability reachability_of(const std::vector<std::string>& advertised_addrs);

// One cap as other nodes see it: in cap-list replies and in announcements. Carries the
// descriptor's members except latencyMs, plus what the announcer adds (vector, owner
// certificate, reachability).
struct RegistryCapability {
  std::string id;
  std::string short_description;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> task_examples;
  std::optional<nlohmann::json> input_schema;
  std::optional<nlohmann::json> output_schema;
  std::optional<CapabilityKind> type;
  std::optional<SerializedVector> vector_f32;
  std::optional<identity::owner_cert::OwnershipCert> owner_cert;
  std::optional<DerivedTags> derived_tags;
  std::optional<workflow_types::spec::WorkflowDef> workflow_def;
  std::vector<std::string> accepts;
  std::vector<std::string> experimental_emits;  // also read under the name "emits"
  std::vector<std::string> requires_features;
  std::optional<std::vector<std::string>> requires_reverse_tools;
  std::optional<std::string> workspace_mode;
  std::optional<std::vector<std::string>> optional_reverse_tools;
  std::optional<ToolPolicy> tool_policy;
  std::optional<Reachability> reachability_hint;

  // The entry of a descriptor: every member but latencyMs; nothing the announcer adds.
  static RegistryCapability from_descriptor(const CapabilityDescriptor& d);

  friend bool operator==(const RegistryCapability&, const RegistryCapability&) = default;
};
ZELK_CODEC(RegistryCapability);

// The JSON array value of a list of entries, in list order.
nlohmann::json capability_list_to_json_value(const std::vector<RegistryCapability>& entries);

// The request of "/zelk/cap-list/1.0.0", with the asking node's owner certificate if any.
struct CapListRequest {
  std::optional<identity::owner_cert::OwnershipCert> caller_cert;

  friend bool operator==(const CapListRequest&, const CapListRequest&) = default;
};
ZELK_CODEC(CapListRequest);

// The answering node's caps and the addresses it can be dialled at (each ending in
// "/p2p/<its peer id>").
struct CapListReply {
  std::vector<RegistryCapability> capabilities;
  std::vector<std::string> multiaddrs;

  friend bool operator==(const CapListReply&, const CapListReply&) = default;
};
ZELK_CODEC(CapListReply);

// What the cap-list responder knows of its node.
struct CapListResponder {
  bool public_visibility = true;
  std::optional<std::set<std::string>> allowed_peers;   // configured allow-list of peer ids
  std::optional<std::set<std::string>> allowed_owners;  // of owner fingerprints
  struct Cap {
    CapabilityDescriptor descriptor;
    std::set<std::string> allowed_peers;   // the cap's own requirements; both empty:
    std::set<std::string> allowed_owners;  // unrestricted
  };
  std::vector<Cap> caps;
  std::vector<std::string> multiaddrs;  // listen addresses, completed with the peer id
  // Whether a certificate presented by `caller` is accepted for a set of owners: bound to
  // the caller, signature valid, owner not revoked, owner in the set.
  std::function<bool(const identity::owner_cert::OwnershipCert& cert, std::string_view caller,
                     const std::set<std::string>& owners)>
      cert_accepted;

  // The reply to a request from `caller`: a public node lists every cap; otherwise a caller
  // without certificate gets two empty lists, one that passes the node's allow-lists gets the
  // caps whose own requirements it meets, and any other caller no caps.
  CapListReply answer(const CapListRequest& request, std::string_view caller) const;
};

// The announcements of "/zelk/capability/1.0.0": compact JSON texts.
struct RegisterAnnouncement {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  std::vector<RegistryCapability> capabilities;

  friend bool operator==(const RegisterAnnouncement&, const RegisterAnnouncement&) = default;
};
struct UnregisterAnnouncement {
  std::string peer_id;
  std::vector<std::string> ids;  // empty: every cap of the peer

  friend bool operator==(const UnregisterAnnouncement&, const UnregisterAnnouncement&) = default;
};
using Announcement = std::variant<RegisterAnnouncement, UnregisterAnnouncement>;

// {"capabilities":[...],"multiaddrs":[...],"peerId":"...","type":"register"}
std::string register_announcement_text(const RegisterAnnouncement& a);
// {"capabilities":[{"id":"..."}],"peerId":"...","type":"unregister"}
std::string unregister_announcement_text(const UnregisterAnnouncement& a);
// Reads a received announcement leniently: missing or mistyped members count as empty. The
// list of either type is read as entries (objects or arrays): when one does not read, the
// list counts as empty, so a register registers nothing and an unregister withdraws every
// cap of the peer. None for another "type"; a failure only when the text is not JSON.
Result<std::optional<Announcement>> read_announcement(std::string_view text);

// A cap as an agent process publishes it to its daemon over the SDK socket.
struct PublisherCapability {
  std::string id;
  std::optional<std::string> kind;  // "tool", "agent", "workflow"; judged by the daemon
  std::string description;
  std::optional<std::string> short_description;
  std::optional<nlohmann::json> input_schema;
  std::optional<nlohmann::json> output_schema;
  std::optional<std::vector<std::string>> requires_reverse_tools;
  std::optional<std::vector<std::string>> optional_reverse_tools;
  std::optional<std::string> workspace_mode;
  std::vector<std::string> task_examples;
  std::optional<nlohmann::json> acl;  // carried unchanged

  friend bool operator==(const PublisherCapability&, const PublisherCapability&) = default;
};
ZELK_CODEC(PublisherCapability);

}  // namespace zelk::protocol
