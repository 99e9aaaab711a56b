/*
 * Maps a registered cap to and from its JSON object through one table of members, which also
 * settles what an entry may leave out. Only id has no default, so a short hand-written entry is
 * enough. The table and the member initializers of BridgeCapEntry both state defaults and have to
 * agree.
 */
#include "protocol/cap_entry.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

// The object {"id":"x"} reads as mode "stdin-text" and output "text-lines", the same values a
// BridgeCapEntry built in code starts with; change a default in both places, or the two kinds of
// entry differ. The other or_default members fall back to their type's empty value: false, an
// empty list or none. The JSON name "requires" maps to requires_features because requires is a
// keyword in C++20. A new member needs or_default, or existing entries without it stop reading.
ZELK_DEFINE_STRUCT(
    BridgeCapEntry, "BridgeCapEntry", field("id", &BridgeCapEntry::id),
    field("cmd", &BridgeCapEntry::cmd).or_default(),
    field("mode", &BridgeCapEntry::mode).or_default([] { return std::string("stdin-text"); }),
    field("output", &BridgeCapEntry::output).or_default([] { return std::string("text-lines"); }),
    field("shortDescription", &BridgeCapEntry::short_description).write_null().or_default(),
    field("description", &BridgeCapEntry::description).write_null().or_default(),
    field("useAuthProxy", &BridgeCapEntry::use_auth_proxy).or_default(),
    field("provider", &BridgeCapEntry::provider).write_null().or_default(),
    field("trustCaller", &BridgeCapEntry::trust_caller).or_default(),
    field("trustedPeers", &BridgeCapEntry::trusted_peers).or_default(),
    field("identityTrustedPeers", &BridgeCapEntry::identity_trusted_peers).or_default(),
    field("credentialTrustedPeers", &BridgeCapEntry::credential_trusted_peers).or_default(),
    field("networkOutbound", &BridgeCapEntry::network_outbound).or_default(),
    field("sandboxLevel", &BridgeCapEntry::sandbox_level).write_null().or_default(),
    field("sessionStrategy", &BridgeCapEntry::session_strategy).or_default(),
    field("inputSchema", &BridgeCapEntry::input_schema).or_default(),
    field("outputSchema", &BridgeCapEntry::output_schema).or_default(),
    field("workflowDef", &BridgeCapEntry::workflow_def).or_default(),
    field("accepts", &BridgeCapEntry::accepts).or_default().skip_empty(),
    field("experimentalEmits", &BridgeCapEntry::experimental_emits).or_default().skip_empty(),
    field("requires", &BridgeCapEntry::requires_features).or_default().skip_empty(),
    field("requiresReverseTools", &BridgeCapEntry::requires_reverse_tools).or_default(),
    field("toolPolicy", &BridgeCapEntry::tool_policy).or_default(),
    field("optionalReverseTools", &BridgeCapEntry::optional_reverse_tools).or_default(),
    field("workspaceMode", &BridgeCapEntry::workspace_mode).or_default(),
    field("networkAccess", &BridgeCapEntry::network_access).or_default(),
    field("fileAccess", &BridgeCapEntry::file_access).or_default(),
    field("requiresApproval", &BridgeCapEntry::requires_approval).or_default().skip_false());

}  // namespace zelk::protocol
