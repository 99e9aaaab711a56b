#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "protocol/descriptor.h"
#include "workflow_types/workflow_def.h"

// The capability manifest: one TOML document describing one installable cap, as taps hold
// it and the tap publisher writes it. Read with codec::from_toml<CapManifest>, written with
// codec::to_toml (codec/toml.h).
//
// Every section is a table of the keys below (keys of no field are ignored, camelCase
// aliases are read but never written) or, positionally, an array of its fields' values in
// declaration order. Absent optional texts are none; lists, the `models` map and the
// [driver] texts take their defaults. `models` and `auth.source` keep whatever values they
// hold, date-times included.
namespace zelk::cli::manifest {

// [meta]: what the cap is.
struct Meta {
  std::string id;  // the cap id; a tap file is named after it
  protocol::ManifestKind kind = protocol::ManifestKind::llm;
  std::optional<std::string> short_label;  // "short": one-line label, embedded into vector_f32
  std::optional<std::string> display;
  std::optional<std::string> description;
  std::optional<std::string> version;  // a text, never a number
  std::optional<std::string> signature;
  std::optional<std::string> protocol;    // of a model provider: "openai-compat", "anthropic"
  std::optional<std::string> vector_f32;  // the embedding of `short` as the publisher writes it

  friend bool operator==(const Meta&, const Meta&) = default;
};
ZELK_CODEC(Meta);

// [upstream]: where a model provider's API is.
struct Upstream {
  std::optional<std::string> endpoint;
  std::optional<std::string> auth_header;  // "{token}" stands for the credential

  friend bool operator==(const Upstream&, const Upstream&) = default;
};
ZELK_CODEC(Upstream);

// [auth]: how the credential is obtained.
struct Auth {
  std::string mode;  // "apikey" or "oauth"
  std::optional<std::string> env_var;
  // Any TOML value, kept with its kind; a date-time is held as a one-member object keyed by
  // codec::kTomlDatetimeKey.
  std::optional<nlohmann::json> source;

  friend bool operator==(const Auth&, const Auth&) = default;
};
ZELK_CODEC(Auth);

// [driver]: the command that runs a model.
struct Driver {
  std::string cmd;
  std::optional<std::string> bin;     // the program `cmd` invokes
  std::string mode = "stdin-text";    // how input reaches the command
  std::string output = "text-lines";  // how output is read: "text-lines", "ndjson-events"
  std::vector<std::string> env_keys;  // environment variables the command needs

  friend bool operator==(const Driver&, const Driver&) = default;
};
ZELK_CODEC(Driver);

// [security]: what the cap may touch.
struct SecurityManifest {
  std::vector<std::string> permissions;
  std::vector<std::string> optional_permissions;  // also "optionalPermissions"
  std::optional<std::string> network_access;      // also "networkAccess"
  std::optional<std::string> file_access;         // also "fileAccess"
  std::optional<std::string> default_sandbox;     // also "defaultSandbox", "sandboxLevel"

  friend bool operator==(const SecurityManifest&, const SecurityManifest&) = default;
};
ZELK_CODEC(SecurityManifest);

// [agent]: an llm cap with a fixed system prompt.
struct AgentManifest {
  std::string llm;  // id of the llm manifest it runs on; also "llm_manifest_id"
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_file;
  std::vector<std::string> tools_whitelist;
  std::optional<std::string> model;

  friend bool operator==(const AgentManifest&, const AgentManifest&) = default;
};
ZELK_CODEC(AgentManifest);

// [bridge]: a cap whose work happens on an outside agent platform.
struct BridgeManifest {
  std::optional<std::string> brindlex_endpoint;
  std::optional<std::string> hermes_url;
  std::optional<std::string> mcp_server_cmd;
  std::optional<std::string> agent_id;
  std::vector<std::string> env_keys;

  friend bool operator==(const BridgeManifest&, const BridgeManifest&) = default;
};
ZELK_CODEC(BridgeManifest);

// [tool]: an MCP server, an HTTP endpoint or a script behind a cap.
struct ToolManifest {
  std::optional<std::string> mcp_cmd;
  std::optional<std::string> http_url;
  std::optional<std::string> script_cmd;
  std::optional<std::string> mode;
  std::optional<std::string> description;

  friend bool operator==(const ToolManifest&, const ToolManifest&) = default;
};
ZELK_CODEC(ToolManifest);

// The whole document, its sections in the order they are written.
struct CapManifest {
  Meta meta;
  std::optional<Upstream> upstream;
  std::optional<Auth> auth;
  std::optional<Driver> driver;
  // Free-form: any TOML value per key (a date-time held as Auth::source holds one), ordered
  // by key.
  std::map<std::string, nlohmann::json> models;
  std::optional<SecurityManifest> security;
  std::optional<workflow_types::spec::WorkflowDef> workflow;
  std::optional<AgentManifest> agent;
  std::optional<BridgeManifest> bridge;
  std::optional<ToolManifest> tool;

  friend bool operator==(const CapManifest&, const CapManifest&) = default;
};
ZELK_CODEC(CapManifest);

}  // namespace zelk::cli::manifest
