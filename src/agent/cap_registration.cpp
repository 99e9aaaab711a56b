/*
 * Builds a runnable cap from a build spec. build_capability picks the route by the spec's kind
 * and, for a command-line cap, by whether proxy settings are present. The adapter route fills a
 * descriptor, derives a sandbox policy, repeats that policy in the start configuration, and starts
 * the adapter before wrapping it in a BridgeAdapterCapability. Refusals come back as an Error in
 * the result.
 */
#include "agent/cap_registration.h"

#include <algorithm>
#include <utility>

#include "adapter_bridge/adapter.h"
#include "agent/bridge_adapter_cap.h"
#include "sandbox/sandbox.h"

namespace zelk::agent::cap_registration {

namespace asio = boost::asio;
using nlohmann::json;
namespace be = bridge::bridge_exec;

namespace {

std::string_view adapter_stdin_mode(be::BridgeMode mode) {
  switch (mode) {
    case be::BridgeMode::stdin_json:
      return "stdin-json";
    case be::BridgeMode::prompt_arg:
      return "prompt-arg";
    // Any mode not named above is passed on as plain text on stdin.
    default:
      return "stdin-text";
  }
}

}  // namespace

asio::awaitable<Result<capability::CapabilityPtr>> build_bridge_adapter_capability(
    BridgeBuild spec) {
  const auto& s = spec.settings;
  const auto words = adapter_bridge::split_words(s.cmd);
  // Must precede the descriptor: value_or evaluates its argument even when a short description is
  // given, so words[0] is read in every case.
  if (words.empty()) co_return Error("cmd 不能空");

  protocol::CapabilityDescriptor d;
  d.id = s.id;
  d.short_description =
      s.short_description.value_or("bridge adapter: " + be::command_basename(words[0]));
  d.description = s.description.value_or(
      "BridgeAdapter cap `" + be::replace_home_with_tilde(s.cmd) + "` (sandboxed + proxy)");
  d.input_schema = s.input_schema.value_or(be::default_input_schema());
  d.output_schema = s.output_schema.value_or(be::default_output_schema());
  d.accepts = s.accepts;
  d.experimental_emits = s.experimental_emits;
  d.requires_features = s.requires_features;
  d.requires_reverse_tools = s.requires_reverse_tools;
  d.optional_reverse_tools = s.optional_reverse_tools;
  d.workspace_mode = s.workspace_mode;
  d.tool_policy = s.tool_policy;
  d.type = protocol::CapabilityKind::tool;

  json extra = json::object();
  extra["transport"] = "subprocess";
  extra["cmd"] = s.cmd;
  extra["stdin_mode"] = adapter_stdin_mode(s.mode);
  extra["output_mode"] =
      s.output_mode == be::OutputMode::ndjson_events ? "ndjson-events" : "text-lines";
  extra["env_passthrough"] = spec.env_passthrough;
  // JSON null when the spec has no proxy, which can happen when this function is called directly.
  extra["proxy"] = spec.bridge_proxy.value_or(json());

  // Settings can choose the sandbox level, with l3 as the default, and add environment names. The
  // loopback-only network limit is fixed.
  sandbox::SandboxPolicy policy;
  policy.sandbox_level = s.sandbox_level.value_or(sandbox::SandboxLevel::l3);
  policy.restrict_network = true;
  policy.network_loopback_only = true;
  policy.env_allowlist = sandbox::default_env_passthrough();
  // Adds each name once, after the defaults. The search also sees names added by this loop, so
  // defaults A, B with passthrough B, C, C give A, B, C.
  for (const auto& name : spec.env_passthrough)
    if (std::find(policy.env_allowlist.begin(), policy.env_allowlist.end(), name) ==
        policy.env_allowlist.end())
      policy.env_allowlist.push_back(name);

  // These entries repeat the policy for the start configuration and must be read before the policy
  // is moved into the adapter below. Keep both in step when changing either.
  extra["sandbox_level"] = sandbox::level_text(policy.sandbox_level);
  extra["restrict_network"] = true;
  extra["network_loopback_only"] = true;
  extra["fs_allowlist"] = json::array();
  extra["env_allowlist"] = policy.env_allowlist;

  auto adapter = std::make_shared<adapter_bridge::BridgeAdapter>(std::move(policy));
  adapter_bridge::AdapterStartConfig config{s.id, "bridge", std::move(extra)};
  auto starting = adapter->start(std::move(config));
  // Awaited before the cap is made, because the cap expects a started adapter and dispatches to it
  // without starting it.
  co_await std::move(starting);
  co_return std::make_shared<const bridge_adapter_cap::BridgeAdapterCapability>(std::move(d),
                                                                                std::move(adapter));
}

asio::awaitable<Result<capability::CapabilityPtr>> build_capability(CapBuildSpec spec,
                                                                    DelegatorFactory delegators) {
  (void)delegators;
  if (auto* bridge = std::get_if<BridgeBuild>(&spec)) {
    // Tests presence, not content: an optional holding JSON null still selects the adapter route.
    if (bridge->bridge_proxy) {
      auto building = build_bridge_adapter_capability(std::move(*bridge));
      co_return co_await std::move(building);
    }
    // Without proxy settings the constructor of the bridged tool validates the settings, and its
    // refusal is returned unchanged.
    auto built = be::BridgeCapability::create(std::move(bridge->settings));
    if (!built) co_return std::move(built).error();
    co_return capability::CapabilityPtr(std::move(built->first));
  }
  // The workflow cap (its validation, descriptor and run engine) belongs to the workflow
  // package, which is not part of this library yet.
  co_return Error("workflow caps cannot be built yet");
}

}  // namespace zelk::agent::cap_registration
