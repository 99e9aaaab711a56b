/*
 * Ties the keys of a capability manifest to the members of the structs in manifest.h, for codec to
 * read and write. Each definition lists one table's keys with their further accepted names and
 * defaults, and CapManifest joins the tables into the document. The field order follows the member
 * order of the structs; since a table may also be given as an array of values, moving a field
 * changes what such an array means.
 */
#include "cli/manifest.h"

#include "codec/codec.h"

namespace zelk::cli::manifest {

using codec::field;

// id and kind carry no default, unlike the other fields. The key short goes to short_label because
// short is a C++ keyword and cannot name a member.
ZELK_DEFINE_STRUCT(Meta, "Meta", field("id", &Meta::id), field("kind", &Meta::kind),
                   field("short", &Meta::short_label).or_default(),
                   field("display", &Meta::display).or_default(),
                   field("description", &Meta::description).or_default(),
                   field("version", &Meta::version).or_default(),
                   field("signature", &Meta::signature).or_default(),
                   field("protocol", &Meta::protocol).or_default(),
                   field("vector_f32", &Meta::vector_f32).or_default());

ZELK_DEFINE_STRUCT(Upstream, "Upstream", field("endpoint", &Upstream::endpoint).or_default(),
                   field("auth_header", &Upstream::auth_header).or_default());

// Only mode lacks a default.
ZELK_DEFINE_STRUCT(Auth, "Auth", field("mode", &Auth::mode),
                   field("env_var", &Auth::env_var).or_default(),
                   field("source", &Auth::source).or_default());

// The two default texts repeat the member initialisers in manifest.h. Changing one place alone
// would make a Driver built in code differ from one read without these keys.
ZELK_DEFINE_STRUCT(
    Driver, "Driver", field("cmd", &Driver::cmd), field("bin", &Driver::bin).or_default(),
    field("mode", &Driver::mode).or_default([] { return std::string("stdin-text"); }),
    field("output", &Driver::output).or_default([] { return std::string("text-lines"); }),
    field("env_keys", &Driver::env_keys).or_default().skip_empty());

// The first name of a field is the one written; names added with also matter for reading only.
// Renaming a first name therefore changes new documents, and the old name must stay as an alias
// for existing ones to be read.
ZELK_DEFINE_STRUCT(
    SecurityManifest, "SecurityManifest",
    field("permissions", &SecurityManifest::permissions).or_default().skip_empty(),
    field("optional_permissions", &SecurityManifest::optional_permissions)
        .also("optionalPermissions")
        .or_default()
        .skip_empty(),
    field("network_access", &SecurityManifest::network_access).also("networkAccess").or_default(),
    field("file_access", &SecurityManifest::file_access).also("fileAccess").or_default(),
    field("default_sandbox", &SecurityManifest::default_sandbox)
        .also("defaultSandbox")
        .also("sandboxLevel")
        .or_default());

// llm is the one field without a default, and it may be given under either of two names.
ZELK_DEFINE_STRUCT(
    AgentManifest, "AgentManifest", field("llm", &AgentManifest::llm).also("llm_manifest_id"),
    field("system_prompt", &AgentManifest::system_prompt).or_default(),
    field("system_prompt_file", &AgentManifest::system_prompt_file).or_default(),
    field("tools_whitelist", &AgentManifest::tools_whitelist).or_default().skip_empty(),
    field("model", &AgentManifest::model).or_default());

ZELK_DEFINE_STRUCT(BridgeManifest, "BridgeManifest",
                   field("brindlex_endpoint", &BridgeManifest::brindlex_endpoint).or_default(),
                   field("hermes_url", &BridgeManifest::hermes_url).or_default(),
                   field("mcp_server_cmd", &BridgeManifest::mcp_server_cmd).or_default(),
                   field("agent_id", &BridgeManifest::agent_id).or_default(),
                   field("env_keys", &BridgeManifest::env_keys).or_default().skip_empty());

ZELK_DEFINE_STRUCT(ToolManifest, "ToolManifest",
                   field("mcp_cmd", &ToolManifest::mcp_cmd).or_default(),
                   field("http_url", &ToolManifest::http_url).or_default(),
                   field("script_cmd", &ToolManifest::script_cmd).or_default(),
                   field("mode", &ToolManifest::mode).or_default(),
                   field("description", &ToolManifest::description).or_default());

// The sections after meta are std::optional members, so an absent table stays distinct from an
// empty one. models is a plain map instead, hence its explicit default.
ZELK_DEFINE_STRUCT(CapManifest, "CapManifest", field("meta", &CapManifest::meta),
                   field("upstream", &CapManifest::upstream), field("auth", &CapManifest::auth),
                   field("driver", &CapManifest::driver),
                   field("models", &CapManifest::models).or_default().skip_empty(),
                   field("security", &CapManifest::security),
                   field("workflow", &CapManifest::workflow), field("agent", &CapManifest::agent),
                   field("bridge", &CapManifest::bridge), field("tool", &CapManifest::tool));

}  // namespace zelk::cli::manifest
