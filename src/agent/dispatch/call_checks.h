#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/attachment.h"

// The checks a task request passes before its cap runs: received attachments against what
// the cap accepts, the protocol features the cap requires, and the L3 sandbox gate.
namespace zelk::agent::dispatch {

// Sets the input's "__attachments" to one object per attachment, in order, when there are
// attachments and the input is an object; otherwise leaves the input alone.
void inject_input_attachments(nlohmann::json& input,
                              const std::vector<protocol::Attachment>& attachments);

struct AttachmentDescriptor {
  std::string kind;  // "kind", else "type", else "unknown"
  std::string name;
  std::string mime;
  friend bool operator==(const AttachmentDescriptor&, const AttachmentDescriptor&) = default;
};

// The descriptors of the input's "__attachments" array (empty without one).
std::vector<AttachmentDescriptor> parse_input_attachments(const nlohmann::json& input);

// None when every descriptor's mime type matches an entry of `accepts` ("*/*", "type/*" or
// the exact type, trimmed and ASCII case ignored); otherwise the refusal text.
std::optional<std::string> check_attachment_accepts(const std::vector<std::string>& accepts,
                                                    const std::vector<AttachmentDescriptor>& found,
                                                    std::string_view cap_id);

// The last 12 characters of a peer id text (all of a shorter one).
std::string caller_short_id(std::string_view peer_id);

// None when the caller advertised every feature the cap requires (byte-for-byte); otherwise
// the "E_FEATURE_UNSUPPORTED: ..." refusal.
std::optional<std::string> check_required_features(const std::vector<std::string>& requires_,
                                                   const std::vector<std::string>& advertised,
                                                   std::string_view cap_id,
                                                   std::string_view caller_short);

// What a cap demands of its callers and of the node.
struct CapRequirements {
  std::optional<std::string> owner_fingerprint;
  std::set<std::string> allowed_peer_ids;
  std::set<std::string> allowed_owners;
  std::set<std::string> other;  // a further set the serving checks do not read
  bool requires_l3 = false;
};

// What the node found at start about its OS sandbox.
struct SandboxFacts {
  bool engine_available = false;
  bool unsafe_fallback_allowed = false;  // ZELK_ALLOW_UNSAFE_L3_FALLBACK
};

// Whether a cap that needs the L3 sandbox must be refused: the node has no engine and no
// fallback, and the call is not a self call, its caller is not an allowed peer, and the
// caller's owner is not the cap's owner. "__isSelfCall": true in the input counts only when
// the caller is this node itself: another peer cannot exempt itself by saying so.
bool l3_gate_blocks(const SandboxFacts& node, const CapRequirements& cap,
                    const nlohmann::json& input, std::string_view caller_peer_id,
                    const std::optional<std::string>& caller_owner_fingerprint,
                    std::string_view node_peer_id);

}  // namespace zelk::agent::dispatch
