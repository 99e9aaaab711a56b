#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser/command.h"

// Arguments of the agent commands: `agents` (the older per-folder list in
// ~/.zelk/agents.json and bundle starts), `agent` (model-backed bridge caps on the running
// daemon) and `llm` (per-kind profiles of model command-line tools, also typed `profile`).
namespace zelk::cmds {

struct AgentsList {};
struct AgentsShow {
  std::optional<std::string> cwd;
};
struct AgentsAdd {
  std::string name;
  std::string description;
  std::optional<std::string> short_;
  std::optional<std::string> cwd;
};
struct AgentsRemove {
  std::string name;
  std::optional<std::string> cwd;
};
struct AgentsClear {
  bool yes = false;
};
struct AgentsBundle {
  std::string bundle_file;
};
using AgentsCommand =
    std::variant<AgentsList, AgentsShow, AgentsAdd, AgentsRemove, AgentsClear, AgentsBundle>;

struct Agents {
  AgentsCommand command;
};

struct AgentAdd {
  std::string kind;
  std::optional<std::string> id;
  std::optional<std::string> cmd;       // conflicts with workflow
  std::optional<std::string> workflow;  // a file path
  std::optional<std::string> short_;
  std::string mode = "stdin-text";
  bool no_auth_proxy = false;
  bool trust_caller = false;
  std::optional<std::string> provider;
  std::optional<std::string> sandbox_level;     // L0 .. L3
  std::optional<std::string> session_strategy;  // stateless, proxy-mediated
  std::optional<std::string> agents_md_mode;    // manual, ai, skip
  std::optional<std::string> agents_md_file;
  std::optional<std::string> agents_md_describe;
  std::string api;
};
struct AgentInit {
  std::string cap_id;
  std::optional<std::string> kind;
  std::optional<std::string> agents_md_mode;  // manual, ai, skip
  std::optional<std::string> agents_md_file;
  std::optional<std::string> agents_md_describe;
  std::string api;
};
struct AgentList {
  std::string api;
};
struct AgentRemove {
  std::string id;
  std::string api;
};
struct AgentDrivers {};

struct AgentTrustAdd {
  std::string cap;
  std::string peer;
  std::string api;
};
struct AgentTrustRemove {
  std::string cap;
  std::string peer;
  std::string api;
};
struct AgentTrustList {
  std::string cap;
  std::string api;
};
using AgentTrustCommand = std::variant<AgentTrustAdd, AgentTrustRemove, AgentTrustList>;

struct AgentTrust {
  AgentTrustCommand command;
};
struct AgentStrategy {
  std::string cap_id;
  std::string kind;  // stateless, proxy-mediated
  std::string token_env = "OPENAI_API_KEY";
  std::string upstream_format = "openai-responses";
  std::string api;
};
using AgentCommand = std::variant<AgentAdd, AgentInit, AgentList, AgentRemove, AgentDrivers,
                                  AgentTrust, AgentStrategy>;

struct Agent {
  AgentCommand command;
};

struct ProfileList {};
struct ProfileAdd {
  std::string kind;
  std::string bin;
  std::vector<std::string> env;  // KEY=VAL, read by the handler
};
struct ProfileRemove {
  std::string kind;
};
struct ProfileShow {
  std::string kind;
};
using ProfileCommand = std::variant<ProfileList, ProfileAdd, ProfileRemove, ProfileShow>;

struct Profile {
  ProfileCommand command;
};

// `zelk soul <file>` (hidden): the child a bundle starts per SOUL file.
struct Soul {
  std::string file;
  std::string api;
};

cli::parser::Command<Agents> agents_command();
cli::parser::Command<Soul> soul_command();
cli::parser::Command<Agent> agent_command();
cli::parser::Command<Profile> profile_command();

}  // namespace zelk::cmds
