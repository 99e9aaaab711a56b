// POST /capabilities/register: a cap described in JSON becomes a running cap of the node, a
// caps.json entry, and (in the background) derived tags and an announcement. PUT
// /capabilities/{id}/strategy rebuilds a registered command cap with another session
// strategy. Both build through the one builder of caps.json entries (caps_reload).
#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/cap_registration.h"
#include "cli/api/caps.h"
#include "cli/auth_proxy_pool.h"
#include "cli/caps_reload.h"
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

namespace {

constexpr std::size_t kMaxListEntries = 32;
constexpr std::size_t kMaxEntryBytes = 256;

// Checks only the number of entries and gives nullopt when the list may pass. 32 entries pass; 33
// in requires give "requires has 33 entries; max 32 allowed".
std::optional<std::string> list_refusal(const char* name, const std::vector<std::string>& list) {
  if (list.size() > kMaxListEntries)
    return std::string(name) + " has " + std::to_string(list.size()) + " entries; max " +
           std::to_string(kMaxListEntries) + " allowed";
  return std::nullopt;
}

// Stops at the first entry that is too long and names its index. The length is std::string::size,
// so it counts bytes: 86 characters of three bytes each make 258 and are refused.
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

// Runs detached, after the registration may already have been answered, so it takes the node and
// the id by value to keep them alive in its own frame. A failure is only printed; the cap stays
// registered on this node.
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

// The checks of an entry's texts that come before any build: mode, output and sandbox level.
std::optional<http::Response> command_refusal(const protocol::BridgeCapEntry& e) {
  if (e.mode != "stdin-json" && e.mode != "stdin-text" && e.mode != "prompt-arg")
    return bad_request("unknown mode " + e.mode);
  if (e.output != "text-lines" && e.output != "ndjson-events")
    return bad_request("unknown output " + e.output);
  // An entry without a sandbox level skips both checks below, the one against useAuthProxy
  // included.
  if (e.sandbox_level) {
    auto parsed = sandbox::parse_sandbox_level(*e.sandbox_level);
    if (!parsed) {
      // Upper-cased for the message alone, ASCII letters only: a level sent as "l9" is reported as
      // "L9".
      std::string upper = *e.sandbox_level;
      for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return bad_request("unknown sandboxLevel " + upper + "; expected L0/L1/L2/L3");
    }
    // Any explicit level other than L3 rules out the auth proxy, so L1 with useAuthProxy is
    // refused here, before a proxy could be started for it.
    if (*parsed != sandbox::SandboxLevel::l3 && e.use_auth_proxy)
      return bad_request(
          "useAuthProxy=true requires L3 or trusted-only routing; explicit L1 would expose host "
          "OAuth via filesystem");
  }
  return std::nullopt;
}

// Registration and the strategy switch both take their inputs from here, so a rebuilt cap gets the
// same sandbox setting, owner, proxy pool and API port as a newly registered one.
caps_reload::BuildInputs build_inputs(const state::AppState& state, asio::any_io_executor ex) {
  caps_reload::BuildInputs in;
  in.sandboxed = state.sandbox;
  in.owner = state.owner_key_fingerprint;
  in.executor = std::move(ex);
  in.pool = auth_proxy_pool::AuthProxyPool::global();
  in.api_port = state::local_api_port();
  return in;
}

// The cap of the entry, or the answer that refuses it: 500 when the credential proxy it
// wants cannot be started, 400 with the builder's text when it cannot be built.
std::variant<agent::capability::CapabilityPtr, http::Response> build_or_refuse(
    const protocol::BridgeCapEntry& e, const caps_reload::BuildInputs& in) {
  auto made = caps_reload::build(e, in);
  // The refusal has to be tested first, since std::get<Built> throws when the variant holds a
  // Refusal.
  if (auto* refusal = std::get_if<caps_reload::Refusal>(&made)) return bad_request(refusal->text);
  auto& built = std::get<caps_reload::Built>(made);
  // Checked before the cap is handed out, so a cap whose proxy did not start never reaches the
  // registry. An entry without a provider is reported as "anthropic".
  if (built.proxy_error)
    return http::Response::text(500, "起 auth-proxy (provider=" + e.provider.value_or("anthropic") +
                                         ") 失败：" + *built.proxy_error);
  return built.cap;
}

// An adapter-bridge cap: the entry's bridged settings behind the proxy that `bridge_proxy`
// describes, with `env_passthrough` added to the child's environment allowlist.
asio::awaitable<std::variant<agent::capability::CapabilityPtr, http::Response>> build_adapter(
    protocol::BridgeCapEntry e, caps_reload::BuildInputs in, std::optional<nlohmann::json> proxy,
    std::vector<std::string> env_passthrough) {
  // Stops at the prepared settings instead of building the cap, because the adapter builder below
  // makes the cap from them. The refusals are the same as in build_or_refuse: 400 for the entry,
  // 500 for the proxy.
  auto prepared = caps_reload::prepare(e, in);
  if (auto* refusal = std::get_if<caps_reload::Refusal>(&prepared))
    co_return bad_request(refusal->text);
  auto& p = std::get<caps_reload::Prepared>(prepared);
  if (p.proxy_error)
    co_return http::Response::text(
        500, "起 auth-proxy (provider=" + e.provider.value_or("anthropic") + ") 失败：" +
                 *p.proxy_error);
  agent::cap_registration::BridgeBuild spec;
  spec.settings = std::move(p.settings);
  spec.env_passthrough = std::move(env_passthrough);
  spec.bridge_proxy = std::move(proxy);
  auto building = agent::cap_registration::build_bridge_adapter_capability(std::move(spec));
  Result<agent::capability::CapabilityPtr> built = co_await std::move(building);
  if (!built) co_return bad_request(built.error().message());
  co_return *built;
}

}  // namespace

// Consumes the request: the fields are moved out, so a caller that still needs the id,
// bridge_proxy or env_passthrough must take them beforehand.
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
  // A definition that does not parse leaves workflow_def empty without any error, and the entry
  // then looks like a command cap. register_cap therefore parses it once itself and refuses a bad
  // one before calling this.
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
  // Kept so that the approval gate comes back with the cap after a restart or a reload.
  e.requires_approval = r.requires_approval;
  return e;
}

// Nothing changes until the cap has been built: every refusal returns before the registry or
// caps.json is touched. From then on, failures to save or announce only print a warning and the
// answer stays 200.
asio::awaitable<http::Response> register_cap(state::AppState state, http::Request req) {
  auto body = http::json_body<protocol::CapRegisterReq>(req);
  if (!body) co_return std::move(body.refusal());
  protocol::CapRegisterReq& r = *body;

  // All four checks run while the list is made, and the first refusal in this order is the answer.
  // Counts come before lengths, so 33 entries with one of 300 bytes are refused for their count.
  for (auto refusal : {list_refusal("experimentalEmits", r.experimental_emits),
                       list_refusal("requires", r.requires_features),
                       entry_refusal("experimentalEmits", r.experimental_emits),
                       entry_refusal("requires", r.requires_features)})
    if (refusal) co_return bad_request(*refusal);

  const bool is_workflow = r.workflow_def.has_value();
  if (is_workflow) {
    auto def = codec::from_value<workflow_types::spec::WorkflowDef>(*r.workflow_def);
    if (!def) co_return bad_request("workflowDef parse failed: " + def.error().message());
  }
  // Copied, not moved: into_entry takes r.id below, while the id is still needed for the messages,
  // the background work and the answer.
  const std::string id = r.id;
  // The running cap's own settings, which the registry entry does not keep.
  std::optional<nlohmann::json> bridge_proxy = std::move(r.bridge_proxy);
  std::vector<std::string> env_passthrough = std::move(r.env_passthrough);
  const protocol::BridgeCapEntry entry = into_entry(std::move(r));
  // Two versions are kept from here on. entry holds the command as it was sent and goes to
  // caps.json; to_build holds what profiles::lookup returns for it and is used only to build.
  protocol::BridgeCapEntry to_build = entry;
  if (!is_workflow) {
    if (auto refusal = command_refusal(entry)) co_return std::move(*refusal);
    to_build.cmd = profiles::lookup(entry.cmd, id);
  }
  auto ex = co_await asio::this_coro::executor;
  agent::capability::CapabilityPtr cap;
  // Only a command cap with a bridgeProxy takes the adapter path. A workflow goes to the common
  // builder even when the body carried one.
  if (!is_workflow && bridge_proxy) {
    auto adapting = build_adapter(to_build, build_inputs(state, ex), std::move(bridge_proxy),
                                  std::move(env_passthrough));
    auto made = co_await std::move(adapting);
    if (auto* refusal = std::get_if<http::Response>(&made)) co_return std::move(*refusal);
    cap = std::get<agent::capability::CapabilityPtr>(made);
  } else {
    auto made = build_or_refuse(to_build, build_inputs(state, ex));
    if (auto* refusal = std::get_if<http::Response>(&made)) co_return std::move(*refusal);
    cap = std::get<agent::capability::CapabilityPtr>(made);
  }

  // The registry and caps.json change under the registry's lock, so that a strategy switch of
  // the same id cannot slip between them.
  bool registered = false;
  // Called from one of two places, inside the update below or right after it; the registered flag
  // keeps the cap from being put in twice.
  auto put_in = [&] {
    state.node_state->caps.register_capability(cap);
    registered = true;
    log::info("zelk_agent::node", "[agent] registered capability: " + id);
  };
  // The stored entry is ignored and the new one returned, so registering an id again replaces its
  // whole entry rather than merging the two.
  auto saved = caps_store::update(id,
                                  [&](const std::optional<protocol::BridgeCapEntry>&)
                                      -> std::optional<protocol::BridgeCapEntry> {
                                    put_in();
                                    return entry;
                                  });
  // Reached with registered still false when the update failed before it ran the callback. The cap
  // is then put into the running registry all the same.
  if (!registered) put_in();
  caps_reload::note_caps_json_id(id);
  if (caps_reload::apply_approval(entry, *state.node_state)) {
    const std::string line = "ℹ cap `" + id +
                             "` 标了 requiresApproval=true，审批门由 zelk-agent::approval_gate "
                             "处理，默认开\n";
    std::fputs(line.c_str(), stderr);
  }
  // A failed save does not undo the registration: the cap goes on running, though caps.json may
  // not hold its new entry.
  if (!saved) {
    const std::string line = "⚠ caps_store.add_or_update: " + saved.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  // Both jobs are started only now because they concern a cap that is already registered, and the
  // answer does not wait for them. Without a node in the state there is no announcement.
  indexer_glue::spawn_extraction(ex, {state.node_state, state.admin_token}, id);
  if (state.node) asio::co_spawn(ex, announce_after_register(state.node, id), asio::detached);
  nlohmann::ordered_json answer;
  answer["id"] = id;
  if (is_workflow) answer["kind"] = "workflow";
  answer["ok"] = true;
  co_return http::Response::json(200, answer.dump());
}

// Reading the entry, rebuilding the cap and replacing it all happen inside one update callback, so
// no registration of the same id can come in between. The callback can return only an entry or
// nullopt, so it leaves the reason for a nullopt in looked, found and refusal, which are read
// afterwards.
asio::awaitable<http::Response> set_strategy(state::AppState state, http::Request req) {
  auto body = http::json_body<protocol::SessionStrategy>(req);
  if (!body) co_return std::move(body.refusal());
  const protocol::SessionStrategy strategy = *body;
  const std::string id(req.param("id").value_or(""));
  if (id == "echo") co_return bad_request("echo is built-in; strategy not settable");

  auto ex = co_await asio::this_coro::executor;
  // Prepared before the update because its callback is a plain lambda and cannot co_await the
  // executor itself.
  const caps_reload::BuildInputs in = build_inputs(state, ex);
  bool looked = false;
  bool found = false;
  std::optional<http::Response> refusal;
  auto switched = caps_store::update(
      id,
      [&](const std::optional<protocol::BridgeCapEntry>& stored)
          -> std::optional<protocol::BridgeCapEntry> {
        looked = true;
        if (!stored) return std::nullopt;
        found = true;
        if (stored->workflow_def) {
          refusal = bad_request("`" + id + "` is a workflow cap; strategy not settable");
          return std::nullopt;
        }
        protocol::BridgeCapEntry next = *stored;
        next.session_strategy = strategy;
        // Set before command_refusal so that the pair is checked together: an entry with sandbox
        // level L1 switched to the proxy-mediated strategy is refused. Switching to another
        // strategy does not clear the flag, as next starts as a copy of the stored entry.
        if (std::holds_alternative<protocol::ProxyMediated>(strategy)) next.use_auth_proxy = true;
        if (auto r = command_refusal(next)) {
          refusal = std::move(*r);
          return std::nullopt;
        }
        protocol::BridgeCapEntry to_build = next;
        to_build.cmd = profiles::lookup(next.cmd, id);
        auto made = build_or_refuse(to_build, in);
        if (auto* r = std::get_if<http::Response>(&made)) {
          refusal = std::move(*r);
          return std::nullopt;
        }
        // Reached only with a finished cap, so a refused switch leaves the old one running.
        state.node_state->caps.register_capability(
            std::get<agent::capability::CapabilityPtr>(made));
        return next;
      });
  // The order of these tests matters. If the callback never ran, found is false as well, and a
  // caps.json that could not be read would be answered as a missing cap.
  if (!looked) co_return http::Response::text(500, "caps.json: " + switched.error().message());
  if (!found) co_return http::Response::text(404, "no cap `" + id + "` in ~/.zelk/caps.json");
  if (refusal) co_return std::move(*refusal);
  // Here the running cap has already been switched, so an error can only concern saving the entry;
  // it is printed and the request still succeeds.
  if (!switched) {
    const std::string line =
        "⚠ caps_store.add_or_update (strategy): " + switched.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  nlohmann::ordered_json answer;
  answer["id"] = id;
  answer["ok"] = true;
  answer["strategy"] = codec::to_value(strategy);
  co_return http::Response::json(200, answer.dump());
}

}  // namespace zelk::cli::api::caps
