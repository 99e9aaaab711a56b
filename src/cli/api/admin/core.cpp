/*
 * Serves the owner's diagnostic and control routes: metrics, relay and pipe status, lifecycle
 * settings, timeout overrides and the reload of caps. handler_for picks one coroutine by method
 * and path and binds it to a copy of the shared state. The read routes cope with a node that is
 * not there by giving an empty list, or a 503 for metrics. set_env changes overrides held by the
 * task registry, which lifecycle_config asks for the task timeout it reports.
 */
#include "cli/api/admin/core.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/env_settings.h"
#include "agent/task_registry/timeout_overrides.h"
#include "cli/api/state.h"
#include "cli/auth_proxy_pool.h"
#include "cli/caps_reload.h"
#include "codec/codec.h"
#include "core/env.h"
#include "core/log.h"
#include "core/metrics.h"
#include "http/json_body.h"
#include "transport/node_handle.h"
#include "transport/pipe_phase.h"

namespace zelk::api::admin::core {

namespace {

using nlohmann::json;
namespace asio = boost::asio;
constexpr std::string_view kLog = "zelk::api::admin::core";

// Writes the fields that belong to the current state of the relay, with "kind" naming that state.
// This json type sorts its keys, so relay_status uses the result as a lookup table and sets the
// order itself.
json relay_status_json(const transport::node::RelayStatus& status) {
  namespace rs = transport::node::relay_status;
  json o = json::object();
  if (std::holds_alternative<rs::NotStarted>(status)) {
    o["kind"] = "not_started";
  } else if (auto* l = std::get_if<rs::Listening>(&status)) {
    o["kind"] = "listening";
    o["listening_since_ms"] = l->listening_since_ms;
    o["listen_timeout_ms"] = l->listen_timeout_ms;
  } else if (auto* a = std::get_if<rs::Active>(&status)) {
    o["kind"] = "active";
    o["addr"] = a->addr;
    o["active_since_ms"] = a->active_since_ms;
  } else if (auto* b = std::get_if<rs::Backoff>(&status)) {
    o["kind"] = "backoff";
    o["retries"] = b->retries;
    o["last_error"] = b->last_error;
    o["next_attempt_in_ms"] = b->next_attempt_in_ms;
  }
  return o;
}

// Falls back both when the variable is unset and when its text is not an unsigned number, so a
// typing error shows up as the default.
std::uint64_t seconds_setting(const char* name, std::uint64_t fallback) {
  auto text = agent::env_text(name);
  if (!text) return fallback;
  return parse_unsigned(*text).value_or(fallback);
}

// What each family counts, for the HELP line that scrapers and linters expect before its TYPE.
std::string_view help_text(std::string_view family) {
  // The names must equal the metric families exactly; an unlisted family still gets the general
  // text, so no HELP line is left empty.
  if (family == "zelk_caps_dispatched_total")
    return "Tasks dispatched to a cap, by cap and caller.";
  if (family == "zelk_rate_limit_drops_total")
    return "Inbound requests refused by the per-peer rate limit.";
  if (family == "zelk_boundary_decisions_total")
    return "Boundary checks of dispatched tasks, by decision.";
  if (family == "zelk_dispatch_duration_seconds") return "Time from dispatch start to its end.";
  return "zelk metric.";
}

// Copies the exposition text line by line and puts a HELP line before each TYPE line. For "# TYPE
// zelk_caps_dispatched_total counter", dropping the seven characters of "# TYPE " and cutting at
// the next space leaves the family zelk_caps_dispatched_total.
std::string with_help_lines(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      std::string_view family = rest.substr(0, rest.find(' '));
      out += "# HELP " + std::string(family) + " " + std::string(help_text(family)) + "\n";
    }
    out.append(line);
    // The newline is added only where the input had one, so a last line without it stays that way.
    // Then pos moves past the size and the loop ends.
    if (end < text.size()) out += '\n';
    pos = end + 1;
  }
  return out;
}

// Empty text, signs, spaces and decimal points are refused; the size of the number is not checked.
bool digits_only(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

using codec::field;
// Ties the JSON names to the members for http::json_body in set_env, where `value` may be absent.
ZELK_DEFINE_STRUCT(SetEnvReq, "SetEnvReq", field("key", &SetEnvReq::key),
                   field("value", &SetEnvReq::value));

asio::awaitable<http::Response> metrics(AppState state, http::Request) {
  if (!state.metrics) {
    json body = {{"hint",
                  "the metrics sink was not installed when the daemon started; restart the daemon "
                  "(zelk serve) or look at its start-up log for the metrics set-up"},
                 {"kind", "metrics_unavailable"}};
    co_return http::Response::json(503, body.dump());
  }
  co_return http::Response::text(200, with_help_lines(state.metrics->render_prometheus()),
                                 "text/plain; version=0.0.4");
}

asio::awaitable<http::Response> relay_status(AppState state, http::Request) {
  std::string out = "[";
  std::shared_ptr<transport::node::NodeHandle> transport;
  // Copying the shared pointer keeps the transport alive while the coroutine is suspended in the
  // query below.
  if (state.node_state) transport = state.node_state->transport;
  if (transport) {
    auto asking = transport->get_relay_status();
    auto entries = co_await std::move(asking);
    // A failed query is not reported: the answer is then the same empty array as without a
    // transport.
    if (entries) {
      bool first = true;
      for (const auto& e : *entries) {
        // Objects keep their member order: peer_id, bootstrap_addr, status (kind first).
        std::string status = "{\"kind\":";
        json s = relay_status_json(e.status);
        status += json(s["kind"]).dump();
        // The fixed list gives the order and `contains` picks the fields of this state. A backoff
        // entry may read
        // {"kind":"backoff","retries":3,"last_error":"timeout","next_attempt_in_ms":5000}. Values
        // go through dump so that quotes in an error text are escaped.
        for (const char* k : {"listening_since_ms", "listen_timeout_ms", "addr", "active_since_ms",
                              "retries", "last_error", "next_attempt_in_ms"})
          if (s.contains(k)) status += ",\"" + std::string(k) + "\":" + s[k].dump();
        status += "}";
        out += (first ? "" : ",") + std::string("{\"peer_id\":") + json(e.peer_id).dump() +
               ",\"bootstrap_addr\":" + json(e.bootstrap_addr).dump() + ",\"status\":" + status +
               "}";
        first = false;
      }
    }
  }
  out += "]";
  co_return http::Response::json(200, std::move(out));
}

// Each link from node state to pipe table may be null; the answer is then an empty array.
asio::awaitable<http::Response> pipes(AppState state, http::Request) {
  std::vector<transport::pipe_phase::PipeEntry> entries;
  if (state.node_state && state.node_state->transport && state.node_state->transport->pipes())
    entries = state.node_state->transport->pipes()->snapshot();
  co_return http::Response::json(200, codec::to_json(entries));
}

asio::awaitable<http::Response> lifecycle_config(AppState state, http::Request) {
  auto mode_text = agent::env_text("ZELK_TIMEOUT_MODE");
  // Only the exact words wall and none change the mode; other text, such as "Wall", is reported as
  // idle.
  std::string mode = "idle";
  if (mode_text && *mode_text == "wall") mode = "wall";
  if (mode_text && *mode_text == "none") mode = "none";
  // The raw texts are listed next to the effective values, which exposes a bad setting: with
  // ZELK_TASK_IDLE_SECS=abc this shows "abc" while taskIdleSec shows 600.
  json overrides = json::object();
  for (const char* name : {"ZELK_BRIDGE_IDLE_SECS", "ZELK_BRIDGE_MAX_SECS", "ZELK_PIPE_STALL_SECS",
                           "ZELK_TASK_IDLE_SECS", "ZELK_TIMEOUT_MODE"}) {
    auto v = agent::env_text(name);
    overrides[name] = v ? json(*v) : json(nullptr);
  }
  json body = {{"bridgeIdleSec", seconds_setting("ZELK_BRIDGE_IDLE_SECS", 600)},
               {"bridgeMaxSec", seconds_setting("ZELK_BRIDGE_MAX_SECS", 7200)},
               {"envOverrides", overrides},
               {"pipeStallSec", transport::pipe_phase::pipe_stall_secs()},
               {"taskIdleSec", seconds_setting("ZELK_TASK_IDLE_SECS", 600)},
               {"taskTimeoutSec", agent::task_registry::task_timeout_secs(state.task_timeout_secs)},
               {"timeoutMode", mode}};
  co_return http::Response::json(200, body.dump());
}

// Checks run in the order body, key, value, and the override is set after the last of them, so a
// refused request changes nothing.
asio::awaitable<http::Response> set_env(AppState, http::Request req) {
  auto body = http::json_body<SetEnvReq>(req);
  if (!body) co_return std::move(body.refusal());
  const std::string& key = body->key;
  if (key != "ZELK_BRIDGE_TIMEOUT_SECS" && key != "ZELK_TASK_TIMEOUT_SECS" &&
      key != "ZELK_DAEMON_READY_TIMEOUT_MS")
    co_return http::Response::text(400,
                                   "key `" + key +
                                       "` not hot-settable; allow-list: ZELK_BRIDGE_TIMEOUT_SECS, "
                                       "ZELK_TASK_TIMEOUT_SECS, ZELK_DAEMON_READY_TIMEOUT_MS (see "
                                       "ALPHA60-HOT-RELOAD-DESIGN.md sec 3)");
  // A setting that is not a number would be stored and then ignored by its reader.
  if (body->value && !digits_only(*body->value))
    co_return http::Response::text(400, "value of `" + key + "` must be decimal digits");
  // The result is read without a test, so the allow-list above must hold no key that
  // set_timeout_override would refuse. An absent value is passed on as none.
  auto change = agent::task_registry::set_timeout_override(key, body->value);
  json reply = {{"key", key},
                {"new", change->new_value ? json(*change->new_value) : json(nullptr)},
                {"ok", true},
                {"old", change->old_value ? json(*change->old_value) : json(nullptr)}};
  co_return http::Response::json(200, reply.dump());
}

// Rebuilds the caps from the inputs gathered here, then announces them to the mesh. The order
// matters, because the announcement is to carry the reloaded set.
asio::awaitable<http::Response> reload_caps(AppState state, http::Request) {
  cli::caps_reload::BuildInputs in;
  in.sandboxed = state.sandbox;
  in.owner = state.owner_key_fingerprint;
  in.executor = co_await asio::this_coro::executor;
  in.pool = cli::auth_proxy_pool::AuthProxyPool::global();
  in.api_port = cli::api::state::local_api_port();
  auto outcome = cli::caps_reload::reload(state.node_state->caps, in);
  // A refused reload returns here, before the announcement, and the client gets the reason with a
  // 422.
  if (!outcome) {
    std::string line = "[reload-caps] refused: " + outcome.error().message();
    log::warn(kLog, line);
    co_return http::Response::json(
        422, json{{"error", outcome.error().message()}, {"ok", false}}.dump());
  }
  if (state.node) {
    auto announcing = state.node->announce_capabilities();
    auto announced = co_await std::move(announcing);
    // By now the reload has succeeded locally, so a failed announcement is just logged and the
    // reply still says ok.
    if (!announced) {
      std::string line =
          "[reload-caps] announce_diff to mesh failed: " + announced.error().message();
      log::warn(kLog, line);
    }
  }
  // Skipped caps are listed with their reasons, while added and removed ones are given as counts.
  json skipped = json::array();
  for (const auto& s : outcome->skipped) skipped.push_back({{"id", s.id}, {"reason", s.reason}});
  json reply = {{"added", outcome->added.size()},
                {"ok", true},
                {"removed", outcome->removed.size()},
                {"skipped", skipped}};
  co_return http::Response::json(200, reply.dump());
}

http::Handler handler_for(std::string_view method, std::string_view path, const AppState& state) {
  using Fn = asio::awaitable<http::Response> (*)(AppState, http::Request);
  // The handlers share one signature, so a plain function pointer is enough. The pairs of method
  // and path differ, so at most one assignment happens, and a null pointer means the route belongs
  // elsewhere.
  Fn fn = nullptr;
  if (method == "GET" && path == "/admin/metrics") fn = metrics;
  if (method == "GET" && path == "/admin/relay-status") fn = relay_status;
  if (method == "GET" && path == "/admin/pipes") fn = pipes;
  if (method == "GET" && path == "/admin/lifecycle-config") fn = lifecycle_config;
  if (method == "POST" && path == "/admin/set-env") fn = set_env;
  if (method == "POST" && path == "/admin/reload-caps") fn = reload_caps;
  if (fn == nullptr) return {};
  return [fn, state](http::Request req) { return fn(state, std::move(req)); };
}

}  // namespace zelk::api::admin::core
