/*
 * Turns the entries of caps.json into capabilities, swaps them into a registry and tells the mesh
 * what changed. An entry goes through build: a workflow straight to the workflow builder, a
 * command through prepare, which checks it, fills the settings and may obtain a credential proxy.
 * reload checks the file, builds its entries, marks approvals, registers the results and then
 * drops noted ids that are no longer built. That last step compares against the id set kept here,
 * so ids have to be noted when caps are registered outside reload; announcing needs an earlier
 * call of announce_through.
 */
#include "cli/caps_reload.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "agent/bridge/bridge_exec.h"
#include "agent/delegate.h"
#include "agent/node.h"
#include "cli/api/caps.h"
#include "cli/api/state.h"
#include "cli/api/workflow.h"
#include "cli/auth_proxy_pool.h"
#include "cli/caps_store.h"
#include "cli/default_delegate.h"
#include "core/files.h"
#include "core/log.h"
#include "discovery/announce.h"
#include "sandbox/sandbox.h"
#include "workflow/cap.h"

namespace zelk::cli::caps_reload {

namespace {

namespace bx = agent::bridge::bridge_exec;
constexpr std::string_view kLog = "zelk::caps_reload";

// Guards g_caps_json_ids alone. reload holds g_reload_mutex for its whole run and takes this mutex
// and g_node_mutex briefly inside it, one at a time, so code that holds any of the three must not
// call reload.
std::mutex g_ids_mutex;
std::set<std::string> g_caps_json_ids;
std::mutex g_reload_mutex;
std::mutex g_node_mutex;
// Weak, so that this global does not keep the node alive once its owners let it go.
std::weak_ptr<agent::node::NodeState> g_node;

// An empty string counts as blank. The loop variable is unsigned because std::isspace is undefined
// for negative values, which bytes of non-ASCII text are where char is signed.
bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

// An unrecognised mode is no error; it falls back to stdin_text.
bx::BridgeMode mode_of(std::string_view mode) {
  if (mode == "stdin-json") return bx::BridgeMode::stdin_json;
  if (mode == "prompt-arg") return bx::BridgeMode::prompt_arg;
  return bx::BridgeMode::stdin_text;
}

// The proxy as the cap's tool sees it: OpenAI clients take a base URL that ends in /v1 (their
// requests then reach the proxy's /v1/... paths); the hosted backend's tool takes the bare one.
bx::AuthProxyBinding binding_of(const auth_proxy_pool::AuthProxyHandle& h,
                                std::string_view provider) {
  bx::AuthProxyBinding b;
  b.openai_style = h.wire_format == auth_proxy::WireFormat::openai;
  b.base_url = h.base_url;
  b.key = h.token;
  if (b.openai_style) {
    // The suffix needs a known provider whose upstream does not contain the hosted backend's
    // domain; an OpenAI-style handle of a provider without a spec keeps the bare URL.
    auto spec = auth_proxy::find_provider_spec(provider);
    if (spec && spec->upstream.find(auth_proxy::kHostedBackendDomain) == std::string::npos)
      b.base_url += "/v1";
  }
  return b;
}

// The parameters are taken by value because the coroutine is spawned detached and can outlive the
// reload that started it. A failure is only logged: the registry has already changed and is not
// rolled back.
boost::asio::awaitable<void> announce_change(discovery::announce::AnnounceTarget target,
                                             std::vector<protocol::CapabilityDescriptor> added,
                                             std::vector<std::string> removed) {
  auto announcing =
      discovery::announce::announce_diff(std::move(target), std::move(added), std::move(removed));
  Result<void> announced = co_await std::move(announcing);
  if (!announced) {
    const std::string line =
        "[reload-caps] announce_diff to mesh failed: " + announced.error().message();
    log::warn(kLog, line);
  }
}

}  // namespace

void announce_through(std::weak_ptr<agent::node::NodeState> node) {
  std::lock_guard lock(g_node_mutex);
  g_node = std::move(node);
}

std::string Refusal::reason() const {
  // The build stage leaves the switch for the return at the end. empty_cmd is the one stage whose
  // text is left out of the reason.
  switch (stage) {
    case Stage::empty_cmd:
      return "empty cmd and no workflowDef";
    case Stage::sandbox_level:
      return "sandboxLevel parse failed: " + text;
    case Stage::proxy_footgun:
      return "auth-proxy / sandbox foot-gun rejected: " + text;
    case Stage::workflow:
      return "workflow build failed: " + text;
    case Stage::build:
      break;
  }
  return "build failed: " + text;
}

std::variant<Built, std::string> build_entry(const protocol::BridgeCapEntry& e,
                                             const BuildInputs& in) {
  auto made = build(e, in);
  if (auto* refusal = std::get_if<Refusal>(&made)) return refusal->reason();
  return std::get<Built>(std::move(made));
}

std::variant<Built, Refusal> build(const protocol::BridgeCapEntry& e, const BuildInputs& in) {
  // A workflow definition wins over the command fields: cmd, sandbox level and proxy settings are
  // not looked at on this path, so a workflow with an empty cmd still builds.
  if (e.workflow_def) {
    // Its nodes call caps through this daemon's own API.
    auto delegator = default_daemon_delegate_factory(in.api_port)();
    auto built = zelk::workflow::cap::build(e.id, *e.workflow_def, e.short_description,
                                            cli::api::workflow::runs_dir(), delegator);
    if (!built) return Refusal{Refusal::Stage::workflow, built.error().message()};
    return Built{*built, std::nullopt};
  }
  auto prepared = prepare(e, in);
  if (auto* refusal = std::get_if<Refusal>(&prepared)) return std::move(*refusal);
  auto& p = std::get<Prepared>(prepared);
  Built built;
  // A proxy failure does not stop the build: the cap is still made, and the caller decides what to
  // do with it. reload leaves such a cap out.
  built.proxy_error = std::move(p.proxy_error);
  auto cap = bx::BridgeCapability::create(std::move(p.settings));
  if (!cap) return Refusal{Refusal::Stage::build, cap.error().message()};
  built.cap = cap->first;
  return built;
}

std::variant<Prepared, Refusal> prepare(const protocol::BridgeCapEntry& e, const BuildInputs& in) {
  if (blank(e.cmd)) return Refusal{Refusal::Stage::empty_cmd, "cmd 不能空"};
  std::optional<sandbox::SandboxLevel> level;
  if (e.sandbox_level) {
    auto parsed = sandbox::parse_sandbox_level(*e.sandbox_level);
    if (!parsed) return Refusal{Refusal::Stage::sandbox_level, parsed.error().message()};
    level = *parsed;
  }
  // Only an explicit level can conflict with useAuthProxy: l3 passes, an entry without a level
  // passes, and any other level is refused.
  if (level && *level != sandbox::SandboxLevel::l3 && e.use_auth_proxy)
    return Refusal{Refusal::Stage::proxy_footgun,
                   "useAuthProxy=true requires L3 or trusted-only routing; explicit L1 would "
                   "expose host OAuth via filesystem"};

  bx::BridgeCapSettings s;
  s.workspace_env = cli::api::caps::driver_home_env_var(e.id);
  s.id = e.id;
  s.cmd = e.cmd;
  s.mode = mode_of(e.mode);
  s.output_mode =
      e.output == "ndjson-events" ? bx::OutputMode::ndjson_events : bx::OutputMode::text_lines;
  s.short_description = e.short_description;
  s.description = e.description;
  s.trusted_peers = e.trusted_peers;
  s.identity_trusted_peers = e.identity_trusted_peers;
  s.credential_trusted_peers = e.credential_trusted_peers;
  s.network_outbound = e.network_outbound;
  s.accepts = e.accepts;
  s.experimental_emits = e.experimental_emits;
  s.requires_features = e.requires_features;
  s.requires_reverse_tools = e.requires_reverse_tools;
  s.optional_reverse_tools = e.optional_reverse_tools;
  s.workspace_mode = e.workspace_mode;
  s.tool_policy = e.tool_policy;
  s.session_strategy = e.session_strategy;
  s.input_schema = e.input_schema;
  s.output_schema = e.output_schema;
  s.use_auth_proxy = e.use_auth_proxy;
  s.trust_caller = e.trust_caller || !in.sandboxed;
  s.owner_fingerprint = in.owner;
  s.sandbox_level = level;

  Prepared built;
  // A proxy-mediated strategy asks for a proxy even when use_auth_proxy is false. With no pool
  // there is neither a binding nor an error, and the settings go on without a proxy.
  const bool proxy_mediated = std::holds_alternative<protocol::ProxyMediated>(e.session_strategy);
  if ((e.use_auth_proxy || proxy_mediated) && in.pool) {
    const std::string provider = e.provider.value_or("anthropic");
    auto handle = in.pool->ensure_on(in.executor, provider, e.session_strategy);
    if (handle) {
      s.auth_proxy = binding_of(*handle, provider);
      s.proxy_checkout = handle->checkout;
    } else {
      built.proxy_error = handle.error().message();
    }
  }
  built.settings = std::move(s);
  return built;
}

bool apply_approval(const protocol::BridgeCapEntry& e, agent::node::NodeState& node) {
  if (!e.requires_approval || e.workflow_def || !node.approval_map) return false;
  node.approval_map->insert(e.id, true);
  return true;
}

void note_caps_json_ids(std::set<std::string> ids) {
  std::lock_guard lock(g_ids_mutex);
  g_caps_json_ids = std::move(ids);
}

void note_caps_json_id(std::string id) {
  std::lock_guard lock(g_ids_mutex);
  g_caps_json_ids.insert(std::move(id));
}

std::set<std::string> caps_json_ids() {
  std::lock_guard lock(g_ids_mutex);
  return g_caps_json_ids;
}

Result<ReloadOutcome> reload(agent::node::CapabilitySet& caps, const BuildInputs& in) {
  std::lock_guard turn(g_reload_mutex);
  // A file that is there but does not read as a JSON array is refused as a whole: a typo
  // must not unregister every cap.
  const auto file = caps_store::path();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    auto text = read_file(file);
    if (!text) return std::move(text).error().context("read " + file.string());
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array())
      return Error("parse " + file.string() + ": not a JSON array of caps", Errc::invalid_data);
  }
  // This is a second read of the file: the parse above only decides whether to go on, while load
  // decodes element by element and leaves out those that fail. A missing file gives no entries, so
  // the noted ids are then all up for removal below.
  const auto entries = caps_store::load();

  ReloadOutcome out;
  std::vector<agent::capability::CapabilityPtr> built_caps;
  // Points into entries, which must stay alive and unchanged until the approvals are applied.
  std::vector<const protocol::BridgeCapEntry*> built_entries;
  for (const auto& e : entries) {
    auto r = build_entry(e, in);
    std::optional<std::string> reason;
    if (auto* why = std::get_if<std::string>(&r)) {
      reason = *why;
    } else {
      auto& b = std::get<Built>(r);
      if (b.proxy_error)
        reason = "auth-proxy provider=" + e.provider.value_or("anthropic") +
                 " ensure failed: " + *b.proxy_error;
      else {
        built_caps.push_back(b.cap);
        built_entries.push_back(&e);
      }
    }
    // A skipped id does not enter now_ids. If an earlier load registered it and no other entry of
    // that id builds, the removal below takes the old cap out too.
    if (reason) {
      std::string line = "[reload-caps] skip `" + e.id + "`: " + *reason;
      log::warn(kLog, line);
      out.skipped.push_back({e.id, *reason});
    }
  }

  std::set<std::string> now_ids;
  std::shared_ptr<agent::node::NodeState> node;
  {
    std::lock_guard lock(g_node_mutex);
    // The shared pointer keeps the node alive for the rest of the reload; it is null when no node
    // was set or it is gone.
    node = g_node.lock();
  }
  // Marked before registration, so that a new cap is already waiting for approval when it becomes
  // reachable through the registry.
  if (node)
    for (const auto* e : built_entries) apply_approval(*e, *node);
  for (const auto& cap : built_caps) {
    const std::string id = cap->descriptor().id;
    // The registry has to be asked before register_capability, which would make every id look
    // known. The now_ids test keeps an id listed twice from being reported as added twice.
    if (!caps.get(id) && !now_ids.contains(id)) out.added.push_back(cap);
    now_ids.insert(id);
    caps.register_capability(cap);
  }
  // With noted ids {a, b} and built ids {b, c}, only a is unregistered. The loop runs over a copy,
  // so g_ids_mutex is not held during the calls into the registry.
  for (const auto& id : caps_json_ids())
    if (!now_ids.contains(id) && caps.unregister_capability(id)) out.removed.push_back(id);
  note_caps_json_ids(std::move(now_ids));

  // out.removed is copied rather than moved, because the caller still gets it in the outcome.
  if (node && in.executor) {
    std::vector<protocol::CapabilityDescriptor> added;
    for (const auto& cap : out.added) added.push_back(cap->descriptor());
    boost::asio::co_spawn(
        in.executor,
        announce_change(agent::node::announce_target_of(*node), std::move(added), out.removed),
        boost::asio::detached);
  }
  return out;
}

}  // namespace zelk::cli::caps_reload
