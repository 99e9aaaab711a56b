#include "protocol/cap_register.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

// Every member but id may be left off, also at the end of the array form.
ZELK_DEFINE_STRUCT(
    CapRegisterReq, "CapRegisterReq", field("id", &CapRegisterReq::id),
    field("cmd", &CapRegisterReq::cmd).or_default(),
    field("mode", &CapRegisterReq::mode).or_default(),
    field("output", &CapRegisterReq::output).or_default(),
    field("shortDescription", &CapRegisterReq::short_description).or_default(),
    field("description", &CapRegisterReq::description).or_default(),
    field("trustCaller", &CapRegisterReq::trust_caller).or_default(),
    field("requiresApproval", &CapRegisterReq::requires_approval).or_default(),
    field("useAuthProxy", &CapRegisterReq::use_auth_proxy).or_default(),
    field("provider", &CapRegisterReq::provider).or_default(),
    field("trustedPeers", &CapRegisterReq::trusted_peers).or_default(),
    field("identityTrustedPeers", &CapRegisterReq::identity_trusted_peers).or_default(),
    field("credentialTrustedPeers", &CapRegisterReq::credential_trusted_peers).or_default(),
    field("networkOutbound", &CapRegisterReq::network_outbound).or_default(),
    field("sandboxLevel", &CapRegisterReq::sandbox_level).or_default(),
    field("sessionStrategy", &CapRegisterReq::session_strategy).or_default(),
    field("inputSchema", &CapRegisterReq::input_schema).or_default(),
    field("outputSchema", &CapRegisterReq::output_schema).or_default(),
    field("workflowDef", &CapRegisterReq::workflow_def).or_default(),
    field("bridgeProxy", &CapRegisterReq::bridge_proxy).or_default(),
    field("envPassthrough", &CapRegisterReq::env_passthrough).or_default(),
    field("accepts", &CapRegisterReq::accepts).or_default(),
    field("experimentalEmits", &CapRegisterReq::experimental_emits).or_default().also("emits"),
    field("requires", &CapRegisterReq::requires_features).or_default(),
    field("requiresReverseTools", &CapRegisterReq::requires_reverse_tools).or_default(),
    field("toolPolicy", &CapRegisterReq::tool_policy).or_default(),
    field("optionalReverseTools", &CapRegisterReq::optional_reverse_tools).or_default(),
    field("workspaceMode", &CapRegisterReq::workspace_mode).or_default(),
    field("networkAccess", &CapRegisterReq::network_access).or_default(),
    field("fileAccess", &CapRegisterReq::file_access).or_default());

}  // namespace zelk::protocol
