/*
 * Answers the local API's routes for health, node details, load, statistics, peers, capabilities,
 * reputation, audit log and quota. handler_for() picks a route and returns a closure that holds
 * shared pointers to the state it needs; the closure starts a coroutine, which takes its own
 * copies and builds the JSON answer. The audit, quota and reputation routes work without a node,
 * the later ones are offered just when there is one. public_router() exposes a much smaller set
 * built on the same health and node details.
 */
#include "cli/api/info.h"

#include <cmath>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/breaker.h"
#include "agent/bridge/bridge_exec.h"
#include "agent/node.h"
#include "agent/p2p_facade.h"
#include "agent/session/session_store.h"
#include "agent/stats.h"
#include "cli/api/caps.h"
#include "cli/api/router.h"
#include "cli/api/state.h"
#include "cli/store.h"
#include "codec/codec.h"
#include "core/datetime.h"
#include "core/log.h"
#include "core/version.h"
#include "http/json_body.h"
#include "policy/reputation.h"
#include "protocol/agent_request.h"
#include "protocol/agent_response.h"
#include "transport/node_handle.h"

namespace zelk::api::info {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kStateTarget = "zelk::api::state";

// A number, or null when it is not finite.
json finite_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// A listen address as the node gives it out: with "/p2p/<peer>" unless it has one.
std::string addr_with_peer_id(const std::string& addr, const std::string& peer) {
  // The search covers the whole address, so an address with a "/p2p/" part anywhere is left as it
  // is. "/p2p-circuit" does not match, as it lacks the second slash.
  if (addr.find("/p2p/") != std::string::npos) return addr;
  return addr + "/p2p/" + peer;
}

// One statistics entry as GET /stats writes it (absent values left out) or as GET
// /status/load writes it (absent values null, plus the recent error rate).
json stats_object(const agent::stats::CapStatsSnapshot& s, bool with_nulls) {
  json o = json::object();
  // Written in both forms, as null when the average is not finite.
  o["avgLatencyMs"] = finite_or_null(s.avg_latency_ms);
  o["failure"] = s.failure;
  o["success"] = s.success;
  o["total"] = s.total;
  // `value` is evaluated before put() looks at `present`, so the calls below must test the
  // optional themselves before they dereference it.
  auto put = [&](const char* key, json value, bool present) {
    if (present)
      o[key] = std::move(value);
    else if (with_nulls)
      o[key] = nullptr;
  };
  put("lastError", s.last_error ? json(*s.last_error) : json(), s.last_error.has_value());
  put("lastInvokedAt", s.last_invoked_at ? json(format_rfc3339(*s.last_invoked_at)) : json(),
      s.last_invoked_at.has_value());
  put("p50LatencyMs", s.p50_latency_ms ? json(*s.p50_latency_ms) : json(),
      s.p50_latency_ms.has_value());
  put("p99LatencyMs", s.p99_latency_ms ? json(*s.p99_latency_ms) : json(),
      s.p99_latency_ms.has_value());
  if (with_nulls) {
    // The share of failures among the counted calls: 3 failures in 12 calls give 0.25. With no
    // calls it is 0.0, which avoids dividing zero by zero.
    const double rate =
        s.total == 0 ? 0.0 : static_cast<double>(s.failure) / static_cast<double>(s.total);
    o["errorRateRecent"] = finite_or_null(rate);
  }
  return o;
}

// Without a statistics store the map is empty, so callers can loop over it without a check. Its
// order is not fixed, but a json object sorts its members by name.
std::unordered_map<std::string, agent::stats::CapStatsSnapshot> stats_of(
    const agent::node::NodeState& node) {
  if (!node.cap_stats) return {};
  return node.cap_stats->snapshot();
}

// The shared pointer is taken by value so that the node outlives the waits below.
asio::awaitable<http::Response> load_status(std::shared_ptr<agent::node::NodeState> node) {
  namespace be = agent::bridge::bridge_exec;
  json inflight = json::object();
  // The total and the counts per cap are read in two steps, so they can differ when a call starts
  // or ends in between.
  const std::size_t total = co_await be::inflight_count();
  inflight["total"] = total;
  json per_cap_inflight = json::object();
  auto counts = co_await be::inflight_counts_by_cap();
  for (const auto& [cap, n] : counts) per_cap_inflight[cap] = n;
  inflight["perCap"] = std::move(per_cap_inflight);

  json per_cap = json::object();
  for (const auto& [cap, s] : stats_of(*node)) per_cap[cap] = stats_object(s, true);

  json sessions = json::object();
  json capacity = json::object();
  json per_client = json::object();
  std::size_t active = 0;
  // Without a session store, "active" is 0 and both "perClient" and "capacity" are empty objects.
  if (node->sessions) {
    active = node->sessions->len();
    for (const auto& [client, n] : node->sessions->counts_by_client()) per_client[client] = n;
    capacity["maxSessions"] = node->sessions->settings().max_sessions;
    capacity["maxSessionsPerClient"] = node->sessions->settings().max_sessions_per_client;
  }
  sessions["active"] = active;
  sessions["perClient"] = std::move(per_client);
  json out = {{"capacity", std::move(capacity)},
              {"inflight", std::move(inflight)},
              {"perCap", std::move(per_cap)},
              {"sessions", std::move(sessions)}};
  co_return http::Response::json(200, out.dump());
}

// The same snapshot as in load_status(), but absent values are left out and there is no error
// rate.
asio::awaitable<http::Response> call_stats(std::shared_ptr<agent::node::NodeState> node) {
  json out = json::object();
  for (const auto& [cap, s] : stats_of(*node)) out[cap] = stats_object(s, false);
  co_return http::Response::json(200, out.dump());
}

// Optional values that are not set are left out, so a reader must not expect "avgRespMs",
// "blacklistCount" or "blacklistedAt". Times are written as RFC 3339 text.
json reputation_record(const policy::reputation::ReputationRecord& r) {
  json o = json::object();
  if (r.avg_resp_ms) o["avgRespMs"] = finite_or_null(*r.avg_resp_ms);
  if (r.blacklist_count) o["blacklistCount"] = *r.blacklist_count;
  o["blacklisted"] = r.blacklisted;
  if (r.blacklisted_at) o["blacklistedAt"] = format_rfc3339(*r.blacklisted_at);
  o["failure"] = r.failure;
  o["firstSeen"] = format_rfc3339(r.first_seen);
  o["lastSeen"] = format_rfc3339(r.last_seen);
  o["overload"] = r.overload;
  o["peerId"] = r.peer_id;
  o["success"] = r.success;
  return o;
}

asio::awaitable<http::Response> reputation(
    std::shared_ptr<policy::reputation::ReputationStore> live, http::Request req) {
  auto peer = single_query_value(req, "peerId");
  // single_query_value() gives either the value or a finished 400 answer, which is passed on
  // unchanged.
  if (auto* refusal = std::get_if<http::Response>(&peer)) co_return std::move(*refusal);
  const auto& peer_id = std::get<0>(peer);
  // A missing peerId is not treated as an error: the answer is a 200 with a hint.
  if (!peer_id) co_return http::Response::json(200, R"({"hint":"pass ?peerId=<id> for record"})");
  namespace rep = policy::reputation;
  // The daemon's own store; without one (tools, tests), a read of the default file.
  auto store = live ? live : rep::ReputationStore::create({});
  json out = json::object();
  out["peerId"] = *peer_id;
  auto record = store->get(*peer_id);
  // A peer without a record gets null here, while level and weight are still asked of the store.
  out["record"] = record ? reputation_record(*record) : json();
  out["level"] = std::string(rep::tier_text(store->tier(*peer_id)));
  out["weight"] = finite_or_null(static_cast<double>(store->routing_score(*peer_id)));
  co_return http::Response::json(200, out.dump());
}

// `node` is a reference, so the caller must keep the node alive until this coroutine ends. A
// missing transport and a failed listing both give an empty list.
asio::awaitable<std::vector<std::string>> connected_peers(const agent::node::NodeState& node) {
  std::vector<std::string> out;
  if (!node.transport) co_return out;
  auto asking = node.transport->get_connected_peers();
  auto peers = co_await std::move(asking);
  if (peers)
    for (const auto& p : *peers) out.push_back(p.to_string());
  co_return out;
}

// The count is taken from the same list that is sent, so the two agree.
asio::awaitable<http::Response> list_peers(std::shared_ptr<agent::node::NodeState> node) {
  auto peers = co_await connected_peers(*node);
  json out = {{"connected", peers.size()}, {"peers", peers}};
  co_return http::Response::json(200, out.dump());
}

// Both outcomes are sent with status 200; the caller has to read "connected". "via" is written on
// success, "error" on failure.
http::Response probe_answer(std::optional<std::string> error, std::string_view via = {}) {
  json out = json::object();
  if (error) {
    out["connected"] = false;
    out["error"] = *error;
  } else {
    out["connected"] = true;
    out["via"] = via;
  }
  return http::Response::json(200, out.dump());
}

// The protocol check of a probe; its outcome as the probe reports it (none: a manifest came).
asio::awaitable<std::optional<std::string>> protocol_check(
    std::shared_ptr<transport::node::NodeHandle> transport, p2p::PeerId peer,
    protocol::AgentRequest request) {
  auto sending = transport->send_agent_request(peer, std::move(request));
  auto answer = co_await std::move(sending);
  // The result is the reverse of a usual check: text means failure, an empty value means success.
  // A failed request gives the transport's message, and an answer of another kind is quoted as
  // JSON.
  if (!answer) co_return answer.error().message();
  if (std::holds_alternative<protocol::CapabilityManifest>(*answer)) co_return std::nullopt;
  co_return "unexpected response: " + codec::to_json(*answer);
}

// Checks whether a peer can be reached and speaks the protocol, dialling through a relay first
// when it is not connected. A bad content type or a body that is not JSON is refused outright;
// failures after that go through probe_answer().
asio::awaitable<http::Response> probe_peer(std::shared_ptr<agent::node::NodeState> node,
                                           http::Request req) {
  using namespace asio::experimental::awaitable_operators;
  if (auto refusal = http::json_content_refusal(req)) co_return std::move(*refusal);
  // Parsing with exceptions turned off marks bad input as discarded, which the next line tests.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) co_return http::json_body_refusal(req.body, "expected value");
  if (!body.is_object() || !body.contains("peerId") || !body["peerId"].is_string())
    co_return probe_answer("missing peerId");
  const std::string peer_text = body["peerId"].get<std::string>();
  // Optional: a capabilityId that is not a string is ignored, not refused.
  std::optional<std::string> cap;
  if (body.contains("capabilityId") && body["capabilityId"].is_string())
    cap = body["capabilityId"].get<std::string>();
  auto peer = p2p::PeerId::parse(peer_text);
  if (!peer) co_return probe_answer("invalid peerId: " + peer.error().message());
  if (!node->transport) co_return probe_answer("transport not running");

  auto connected = co_await connected_peers(*node);
  // Compares the text as it was sent with the peers' own text form, so another spelling of the
  // same id counts as not connected and takes the relay path.
  const bool direct = std::find(connected.begin(), connected.end(), peer_text) != connected.end();
  auto ex = co_await asio::this_coro::executor;
  if (!direct) {
    const std::size_t dials = co_await agent::p2p_facade::dial_via_relay(*node, *peer);
    // The pause gives the started dials time to connect. If none was started there is nothing to
    // wait for, and the protocol check is tried at once.
    if (dials > 0) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(700));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  protocol::AgentRequest request{protocol::ProtocolCheck{"", cap, 1}};
  // The four seconds start here, after any relay dial and its pause, so a whole probe can take
  // longer than that.
  asio::steady_timer limit(ex, std::chrono::seconds(4));
  auto checking = protocol_check(node->transport, *peer, std::move(request));
  auto waiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first to finish wins and the other is cancelled. as_tuple makes the timer return its error
  // code as a value, where it would otherwise throw.
  auto raced = co_await (std::move(checking) || std::move(waiting));
  // Index 1 is the timer, index 0 the protocol check.
  if (raced.index() == 1) co_return probe_answer("handshake timeout");
  auto outcome = std::get<0>(std::move(raced));
  if (outcome) co_return probe_answer(std::move(outcome));
  // "direct" means that the peer was already connected when the probe began; otherwise the answer
  // says "relay".
  co_return probe_answer(std::nullopt, direct ? "direct" : "relay");
}

asio::awaitable<http::Response> describe(std::shared_ptr<agent::node::NodeState> node,
                                         http::Request req) {
  auto wanted = single_query_value(req, "capability");
  if (auto* bad = std::get_if<http::Response>(&wanted)) co_return std::move(*bad);
  auto descriptors = node->caps.descriptors();
  const auto& id = std::get<std::optional<std::string>>(wanted);
  // Without a capability parameter the whole list is sent as it is, without the "capability"
  // wrapper used for a single one.
  if (!id) co_return http::Response::json(200, codec::to_json(descriptors));
  // One cap asked for by id: {"capability": its descriptor}, or 404 when there is none.
  for (const auto& d : descriptors)
    if (d.id == *id)
      co_return http::Response::json(200, "{\"capability\":" + codec::to_json(d) + "}");
  co_return http::Response::text(404, "no local capability: " + *id);
}

// The part of a breaker entry that the capability list shows, with times in whole Unix seconds.
struct BreakerView {
  std::string state;
  std::optional<std::int64_t> last_failure_at;
  std::optional<std::int64_t> next_probe_at;
  std::uint32_t consecutive_failures = 0;
};

std::int64_t whole_seconds(DateTime t) {
  const std::int64_t ms = unix_millis(t);
  // Rounds down for times before 1970 as well: 1500 ms gives 1, -1500 ms gives -((1500 + 999) /
  // 1000) = -2, and -1000 ms gives exactly -1. Plain division would cut -1500 to -1.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

asio::awaitable<http::Response> list_capabilities(std::shared_ptr<agent::node::NodeState> node) {
  namespace br = agent::breaker;
  // The breaker's entries are gathered by id first, then matched to the node's descriptors. An
  // entry whose id has no descriptor does not show up in the answer.
  std::map<std::string, BreakerView> breaker;
  if (node->cap_breaker)
    node->cap_breaker->for_each([&](const std::string& id, const br::BreakerEntry& e) {
      BreakerView v;
      // A state other than available or degraded is shown as "evicted", so a new state would need
      // its own case here.
      v.state = e.state == br::BreakerState::available  ? "available"
                : e.state == br::BreakerState::degraded ? "degraded"
                                                        : "evicted";
      if (e.last_failure_at) v.last_failure_at = whole_seconds(*e.last_failure_at);
      if (e.next_probe_at) v.next_probe_at = whole_seconds(*e.next_probe_at);
      v.consecutive_failures = e.consecutive_failures;
      breaker.emplace(id, std::move(v));
    });
  json out = json::array();
  for (const auto& d : node->caps.descriptors()) {
    json o = codec::to_value(d);
    auto it = breaker.find(d.id);
    // A capability the breaker has no entry for, or a node without a breaker, is shown as
    // available with null times and no failures.
    const BreakerView none{"available", std::nullopt, std::nullopt, 0};
    const BreakerView& v = it == breaker.end() ? none : it->second;
    // These four members are added to the descriptor's own and would replace members of the same
    // name.
    o["state"] = v.state;
    o["lastFailureAt"] = v.last_failure_at ? json(*v.last_failure_at) : json();
    o["nextProbeAt"] = v.next_probe_at ? json(*v.next_probe_at) : json();
    o["consecutiveFailures"] = v.consecutive_failures;
    out.push_back(std::move(o));
  }
  co_return http::Response::json(200, out.dump());
}

}  // namespace

// Returns the value, an empty optional when the key is absent, or a 400 answer when it occurs
// twice. Other keys are ignored. Callers must check for the answer before they read the value.
std::variant<std::optional<std::string>, http::Response> single_query_value(
    const http::Request& req, std::string_view key) {
  std::optional<std::string> found;
  for (auto& [k, v] : http::parse_query(req.query)) {
    if (k != key) continue;
    if (found)
      return http::Response::text(
          400, "Failed to deserialize query string: duplicate field `" + std::string(key) + "`");
    found = v;
  }
  return found;
}

// Reads no state, so it answers even when there is no node.
asio::awaitable<http::Response> health(http::Request) {
  co_return http::Response::json(200, R"({"status":"ok"})");
}

// The caller supplies the inbox size, since the node state is not where it is read from.
asio::awaitable<http::Response> node_info(std::shared_ptr<agent::node::NodeState> st,
                                          std::size_t inbox_size) {
  // A declared structure: the members stay in this order.
  nlohmann::ordered_json out;
  out["peerId"] = st->local_peer_text;
  nlohmann::ordered_json addrs = nlohmann::ordered_json::array();
  std::size_t connected = 0;
  // Without a transport, or when a listing fails, the addresses stay empty and the peer count
  // stays 0; the rest of the answer is still sent.
  if (auto transport = st->transport) {
    auto listing = transport->get_listen_addrs();
    auto listen = co_await std::move(listing);
    if (listen)
      for (const auto& a : *listen)
        addrs.push_back(addr_with_peer_id(a.to_string(), st->local_peer_text));
    auto peering = transport->get_connected_peers();
    auto peers = co_await std::move(peering);
    if (peers) connected = peers->size();
  }
  out["multiaddrs"] = std::move(addrs);
  nlohmann::ordered_json caps = nlohmann::ordered_json::array();
  for (const auto& d : st->caps.descriptors()) caps.push_back(d.id);
  out["capabilities"] = std::move(caps);
  out["inboxSize"] = inbox_size;
  bool ready = false;
  // Both the mutex and the value it guards must be there. The lock ends with this block and is not
  // held across a wait. The service counts as ready once a model version has been set.
  if (st->embedding_model_version_mutex && st->embedding_model_version) {
    std::lock_guard lock(*st->embedding_model_version_mutex);
    ready = st->embedding_model_version->has_value();
  }
  out["zelkServiceReady"] = ready;
  out["wireProtocolVersion"] = kWireProtocolVersion;
  out["agentVersion"] = kVersion;
  out["connectedPeers"] = connected;
  std::uint64_t total = 0;
  std::uint64_t success = 0;
  for (const auto& [cap, s] : stats_of(*st)) {
    total += s.total;
    success += s.success;
  }
  out["totalCalls"] = total;
  // Left out until there has been a call, which also avoids a division by zero. Nine successes in
  // twelve calls give 0.75.
  if (total > 0) out["successRate"] = static_cast<double>(success) / static_cast<double>(total);
  std::size_t running = 0;
  // A task without an outcome is still running; finished ones stay out of the count.
  for (const auto& t : st->tasks.list())
    if (!t.outcome) ++running;
  out["activeTasks"] = running;
  out["activeSessions"] = st->sessions ? st->sessions->len() : 0;
  // The access level now (POST /access changes it while the node runs): `ls` shows it and
  // `visibility-purge` acts on it.
  if (st->visibility) out["visibility"] = cli::api::caps::visibility_wire(st->visibility->get());
  co_return http::Response::json(200, out.dump());
}

// A failed read is logged and its message sent with status 500.
asio::awaitable<http::Response> list_audit(std::shared_ptr<cli::store::AuditDb> db, http::Request) {
  auto rows = cli::store::list_audit(*db, 50);
  if (!rows) {
    std::string line = "[audit] list failed: " + rows.error().message();
    log::warn(kStateTarget, line);
    co_return http::Response::text(500, rows.error().message());
  }
  co_return http::Response::json(200, codec::to_json(*rows));
}

asio::awaitable<http::Response> get_audit(std::shared_ptr<cli::store::AuditDb> db,
                                          http::Request req) {
  // A missing id becomes empty text and is looked up like any other.
  std::string id(req.param("id").value_or(""));
  auto row = cli::store::get_audit(*db, id);
  // Two levels are checked: the outer result tells whether the read worked (500 if not), the inner
  // one whether there is such a row (404 if not).
  if (!row) {
    std::string line = "[audit] find failed: " + row.error().message();
    log::warn(kStateTarget, line);
    co_return http::Response::text(500, row.error().message());
  }
  if (!*row) co_return http::Response::text(404, "no audit entry with id `" + id + "`");
  co_return http::Response::json(200, codec::to_json(**row));
}

asio::awaitable<http::Response> quota_usage(std::shared_ptr<cli::store::AuditDb> db,
                                            http::Request) {
  // Usage is counted from the last local midnight. The same moment goes out as "sinceTsMs", so the
  // reader knows which span the token sums cover.
  const auto since = cli::store::local_midnight_ms();
  auto usage = cli::store::usage_by_caller_since(*db, since);
  if (!usage) co_return http::Response::text(500, usage.error().message());
  json rows = json::array();
  for (const auto& [peer, tokens] : *usage) rows.push_back({{"peer", peer}, {"tokens", tokens}});
  co_return http::Response::json(200, json{{"rows", rows}, {"sinceTsMs", since}}.dump());
}

// The path is compared with the route pattern, so "/log/{id}" is matched literally and the id is
// read later from the request. An empty handler means that there is no such route here.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const cli::api::state::AppState& state) {
  auto node = state.node_state;
  // The log and quota handlers dereference this pointer, so the state must carry a database when
  // they run.
  auto db = state.db;
  if (method == "GET" && path == "/health") return health;
  if (method == "GET" && path == "/log")
    return [db](http::Request req) { return list_audit(db, std::move(req)); };
  if (method == "GET" && path == "/log/{id}")
    return [db](http::Request req) { return get_audit(db, std::move(req)); };
  if (method == "GET" && path == "/quota/usage")
    return [db](http::Request req) { return quota_usage(db, std::move(req)); };
  if (method == "GET" && path == "/reputation") {
    // May be empty; reputation() then opens a store of its own.
    auto live = state.reputation;
    return [live](http::Request req) { return reputation(live, std::move(req)); };
  }
  // The routes below need a node. Without one they look the same as unknown routes, so a new route
  // that can do without it belongs above this line.
  if (!node) return {};
  if (method == "GET" && path == "/info") {
    auto inbox = state.inbox;
    // The inbox is counted anew on each request, and a missing inbox counts as 0.
    return
        [node, inbox](http::Request) { return node_info(node, inbox ? inbox->items.size() : 0); };
  }
  if (method == "GET" && path == "/status/load")
    return [node](http::Request) { return load_status(node); };
  if (method == "GET" && path == "/stats")
    return [node](http::Request) { return call_stats(node); };
  if (method == "GET" && path == "/peers")
    return [node](http::Request) { return list_peers(node); };
  if (method == "POST" && path == "/peers/probe")
    return [node](http::Request req) { return probe_peer(node, std::move(req)); };
  if (method == "GET" && path == "/describe")
    return [node](http::Request req) { return describe(node, std::move(req)); };
  if (method == "GET" && path == "/capabilities")
    return [node](http::Request) { return list_capabilities(node); };
  return {};
}

}  // namespace zelk::api::info

namespace zelk::api {

// Offers health and node details and nothing else. `node` must not be null, as its state is read
// at once; the handler then keeps that state for later requests.
http::Router public_router(std::shared_ptr<agent::node::AgentNode> node) {
  http::Router r;
  r.get("/health", info::health);
  auto st = node->state();
  // This router is given no inbox, so the size is reported as 0.
  r.get("/info", [st](http::Request) { return info::node_info(st, 0); });
  return r;
}

}  // namespace zelk::api
