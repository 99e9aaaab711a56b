// POST /capabilities/register: a cap described in JSON becomes a running cap of the node, a
// caps.json entry, and (in the background) derived tags and an announcement.
#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/bridge/bridge_exec.h"
#include "cli/api/caps.h"
#include "cli/caps_store.h"
#include "cli/indexer_glue.h"
#include "cli/profiles.h"
#include "core/log.h"
#include "core/paths.h"
#include "http/json_body.h"
#include "protocol/cap_register.h"
#include "sandbox/sandbox.h"

namespace zelk::cli::api::caps {

namespace asio = boost::asio;
namespace bx = agent::bridge::bridge_exec;

namespace {

constexpr std::size_t kMaxListEntries = 32;
constexpr std::size_t kMaxEntryBytes = 256;

std::optional<std::string> list_refusal(const char* name, const std::vector<std::string>& list) {
  if (list.size() > kMaxListEntries)
    return std::string(name) + " has " + std::to_string(list.size()) + " entries; max " +
           std::to_string(kMaxListEntries) + " allowed";
  return std::nullopt;
}

std::optional<std::string> entry_refusal(const char* name, const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].size() > kMaxEntryBytes)
      return std::string(name) + "[" + std::to_string(i) + "] is " +
             std::to_string(list[i].size()) + " chars; max " + std::to_string(kMaxEntryBytes) +
             " allowed";
  return std::nullopt;
}

http::Response bad_request(std::string text) {
  return http::Response::text(400, std::move(text));
}

asio::awaitable<void> announce_after_register(std::shared_ptr<agent::node::AgentNode> node,
                                              std::string id) {
  auto announcing = node->announce_capabilities();
  Result<void> done = co_await std::move(announcing);
  if (!done) {
    const std::string line = "⚠ auto-announce `" + id +
                             "` to embed-server failed: " + done.error().message() +
                             " (本地已注册，再跑 `zelk publish` 重试)\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

protocol::BridgeCapEntry into_entry(protocol::CapRegisterReq r) {
  protocol::BridgeCapEntry e;
  e.id = std::move(r.id);
  e.cmd = std::move(r.cmd);
  e.mode = r.mode.value_or("stdin-text");
  e.output = r.output.value_or("text-lines");
  e.short_description = std::move(r.short_description);
  e.description = std::move(r.description);
  e.provider = std::move(r.provider);
  e.trusted_peers = std::move(r.trusted_peers);
  e.identity_trusted_peers = std::move(r.identity_trusted_peers);
  e.credential_trusted_peers = std::move(r.credential_trusted_peers);
  e.network_outbound = std::move(r.network_outbound);
  e.sandbox_level = std::move(r.sandbox_level);
  e.session_strategy = std::move(r.session_strategy);
  e.input_schema = std::move(r.input_schema);
  e.output_schema = std::move(r.output_schema);
  if (r.workflow_def) {
    auto def = codec::from_value<workflow_types::spec::WorkflowDef>(*r.workflow_def);
    if (def) e.workflow_def = std::move(*def);
  }
  e.accepts = std::move(r.accepts);
  e.experimental_emits = std::move(r.experimental_emits);
  e.requires_features = std::move(r.requires_features);
  e.requires_reverse_tools = std::move(r.requires_reverse_tools);
  e.tool_policy = std::move(r.tool_policy);
  e.optional_reverse_tools = std::move(r.optional_reverse_tools);
  e.workspace_mode = std::move(r.workspace_mode);
  e.network_access = std::move(r.network_access);
  e.file_access = std::move(r.file_access);
  e.use_auth_proxy = r.use_auth_proxy;
  e.trust_caller = r.trust_caller;
  return e;
}

asio::awaitable<http::Response> register_cap(state::AppState state, http::Request req) {
  auto body = http::json_body<protocol::CapRegisterReq>(req);
  if (!body) co_return std::move(body.refusal());
  protocol::CapRegisterReq& r = *body;

  for (auto refusal : {list_refusal("experimentalEmits", r.experimental_emits),
                       list_refusal("requires", r.requires_features),
                       entry_refusal("experimentalEmits", r.experimental_emits),
                       entry_refusal("requires", r.requires_features)})
    if (refusal) co_return bad_request(*refusal);

  if (r.workflow_def) {
    auto def = codec::from_value<workflow_types::spec::WorkflowDef>(*r.workflow_def);
    if (!def) co_return bad_request("workflowDef parse failed: " + def.error().message());
    // Workflow caps have no runner in this build.
    co_return bad_request("workflow caps are not available in this build");
  }

  const std::string cmd = profiles::lookup(r.cmd, r.id);
  const std::string mode = r.mode.value_or("stdin-text");
  bx::BridgeMode bridge_mode = bx::BridgeMode::stdin_text;
  if (mode == "stdin-json")
    bridge_mode = bx::BridgeMode::stdin_json;
  else if (mode == "prompt-arg")
    bridge_mode = bx::BridgeMode::prompt_arg;
  else if (mode != "stdin-text")
    co_return bad_request("unknown mode " + mode);
  const std::string output = r.output.value_or("text-lines");
  if (output != "text-lines" && output != "ndjson-events")
    co_return bad_request("unknown output " + output);
  std::optional<sandbox::SandboxLevel> level;
  if (r.sandbox_level) {
    auto parsed = sandbox::parse_sandbox_level(*r.sandbox_level);
    if (!parsed) {
      std::string upper = *r.sandbox_level;
      for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      co_return bad_request("unknown sandboxLevel " + upper + "; expected L0/L1/L2/L3");
    }
    level = *parsed;
    if (*level != sandbox::SandboxLevel::l3 && r.use_auth_proxy)
      co_return bad_request(
          "useAuthProxy=true requires L3 or trusted-only routing; explicit L1 would expose host "
          "OAuth via filesystem");
  }
  if (r.use_auth_proxy || std::holds_alternative<protocol::ProxyMediated>(r.session_strategy)) {
    // The credential proxy pool has no implementation in this build.
    co_return http::Response::text(500,
                                   "起 auth-proxy (provider=" + r.provider.value_or("anthropic") +
                                       ") 失败：the credential proxy is not available");
  }

  bx::BridgeCapSettings s;
  s.id = r.id;
  s.cmd = cmd;
  s.workspace_env = driver_home_env_var(r.id);
  s.mode = bridge_mode;
  s.output_mode =
      output == "ndjson-events" ? bx::OutputMode::ndjson_events : bx::OutputMode::text_lines;
  s.short_description = r.short_description;
  s.description = r.description;
  s.trusted_peers = r.trusted_peers;
  s.identity_trusted_peers = r.identity_trusted_peers;
  s.credential_trusted_peers = r.credential_trusted_peers;
  s.network_outbound = r.network_outbound;
  s.accepts = r.accepts;
  s.experimental_emits = r.experimental_emits;
  s.requires_features = r.requires_features;
  s.requires_reverse_tools = r.requires_reverse_tools;
  s.optional_reverse_tools = r.optional_reverse_tools;
  s.workspace_mode = r.workspace_mode;
  s.tool_policy = r.tool_policy;
  s.session_strategy = r.session_strategy;
  s.input_schema = r.input_schema;
  s.output_schema = r.output_schema;
  s.trust_caller = r.trust_caller;
  s.owner_fingerprint = state.owner_key_fingerprint;
  s.sandbox_level = level;
  auto built = bx::BridgeCapability::create(std::move(s));
  if (!built) co_return bad_request(built.error().message());

  const std::string id = r.id;
  state.node_state->caps.register_capability(built->first);
  log::info("zelk_agent::node", "[agent] registered capability: " + id);
  if (r.requires_approval) {
    const std::string line = "ℹ cap `" + id +
                             "` 标了 requiresApproval=true，审批门由 zelk-agent::approval_gate "
                             "处理，默认开\n";
    std::fputs(line.c_str(), stderr);
  }
  if (auto saved = caps_store::add_or_update(into_entry(std::move(r))); !saved) {
    const std::string line = "⚠ caps_store.add_or_update: " + saved.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  auto ex = co_await asio::this_coro::executor;
  indexer_glue::spawn_extraction(ex, {state.node_state, state.admin_token}, id);
  if (state.node) asio::co_spawn(ex, announce_after_register(state.node, id), asio::detached);
  nlohmann::ordered_json answer;
  answer["id"] = id;
  answer["ok"] = true;
  co_return http::Response::json(200, answer.dump());
}

}  // namespace zelk::cli::api::caps
