/*
 * Turns one message posted by a messaging gateway into a single agent call and streams the outcome
 * back as server-sent events. inbound checks the body and the bearer, opens the stream and spawns
 * run_inbound_turn detached, so the response is returned while the turn still runs; the sink links
 * the two. The turn settles on an address and a cap, gets an ExecStream from this node or from a
 * peer, and relays either through one loop. Its timings and last error go into the audit row,
 * pushed before the sink is finished.
 */
#include "cli/gateway.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/env_settings.h"
#include "agent/node.h"
#include "agent/p2p_facade.h"
#include "agent/remote_call.h"
#include "agent/runtime/execute.h"
#include "cli/api/state.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/log.h"
#include "http/json_body.h"
#include "p2p/multiaddr.h"

namespace zelk::gateway {

namespace {

using nlohmann::json;
namespace asio = boost::asio;
namespace events = cli::api::events;
using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds (1.9 ms gives 1); a negative span becomes 0, as the cast to
// unsigned would otherwise turn it into a huge count.
std::uint64_t ms_since(Clock::time_point start) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

bool header_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Hands one event to the gateway's stream; false once the gateway is gone.
asio::awaitable<bool> send_event(const std::shared_ptr<http::BodySink>& sink,
                                 const GatewayStreamEvent& e) {
  // An event that cannot be encoded is skipped and does not count as a lost gateway: the caller
  // only learns whether the sink is still open.
  auto piece = events::to_sse_event("event", e);
  if (!piece) co_return !sink->closed();
  auto sending = sink->send(std::move(*piece));
  co_return co_await std::move(sending);
}

}  // namespace

using codec::field;
ZELK_DEFINE_STRUCT(InboundRequest, "InboundRequest", field("gateway", &InboundRequest::gateway),
                   field("userId", &InboundRequest::user_id), field("text", &InboundRequest::text),
                   field("query", &InboundRequest::query),
                   field("capability", &InboundRequest::capability),
                   field("sessionId", &InboundRequest::session_id),
                   field("chatId", &InboundRequest::chat_id),
                   field("peerId", &InboundRequest::peer_id));

// Only the presence of sessionId counts, so an empty one is used as it is. Without it, gateway
// "chat" and user "42" share "gw:chat:42" across messages.
std::string session_key(const InboundRequest& req) {
  if (req.session_id) return *req.session_id;
  return "gw:" + req.gateway + ":" + req.user_id;
}

// The environment is read on each call, while the fallback is made by the first call that needs it
// and then kept: 32 random bytes as 64 hex digits. Children and route must see the same value.
std::string inbound_token() {
  if (auto set = agent::env_text("ZELK_GATEWAY_TOKEN"); set && !set->empty()) return *set;
  static const std::string made = hex_encode(crypto::random_bytes(32));
  return made;
}

std::pair<std::string, std::string> child_token_env() {
  return {"ZELK_GATEWAY_TOKEN", inbound_token()};
}

// A message that is present but not a string ends the search: {"message":5,"text":"a"} gives the
// whole object, not "a".
std::string reply_text(const json& result) {
  if (result.is_object()) {
    if (auto m = result.find("message"); m != result.end())
      return m->is_string() ? m->get<std::string>() : result.dump();
    if (auto t = result.find("text"); t != result.end())
      return t->is_string() ? t->get<std::string>() : result.dump();
  }
  return result.dump();
}

// A multiaddr that names no peer gives none at once. The id goes through to_string in both cases,
// so that the caller can compare it with local_peer_text.
std::optional<std::string> target_peer_text(const std::string& address) {
  if (auto addr = p2p::Multiaddr::parse(address)) {
    if (auto peer = addr->peer_id()) return peer->to_string();
    return std::nullopt;
  }
  if (auto peer = p2p::PeerId::parse(address)) return peer->to_string();
  return std::nullopt;
}

// The parameters are values because this coroutine outlives the handler that spawned it. Failures
// become an error event and a text in error; they do not return early, so the audit and finish
// steps at the end still run.
asio::awaitable<void> run_inbound_turn(InboundRequest req, std::string session,
                                       cli::store::AuditEntry audit,
                                       cli::api::state::AppState state,
                                       std::shared_ptr<http::BodySink> sink) {
  GatewayStreamEvent typing = events::GatewayTyping{};
  (void)co_await send_event(sink, typing);
  const auto turn_start = Clock::now();

  std::optional<std::string> error;
  bool got_result = false;
  std::optional<json> usage;
  std::string cap_id;
  std::string address;
  bool target_known = true;

  // Both fields are needed to skip the search; a peer without a capability still goes through
  // find. The find stage is then recorded as 0 ms.
  if (req.peer_id && req.capability) {
    address = *req.peer_id;
    cap_id = *req.capability;
    audit.stages.push_back({"find", 0});
  } else {
    const std::string query = req.query.value_or(req.text);
    std::vector<agent::node::FindHit> hits;
    if (state.node) {
      auto finding = state.node->find(query, 1);
      hits = co_await std::move(finding);
    }
    audit.stages.push_back({"find", ms_since(turn_start)});
    if (hits.empty()) {
      error = "no agent matches \"" + query + "\". try zelk find first.";
      GatewayStreamEvent e = events::GatewayError{*error};
      (void)co_await send_event(sink, e);
      target_known = false;
    } else {
      const auto& hit = hits.front();
      GatewayStreamEvent picked =
          events::GatewayAgentPicked{hit.capability.id, hit.peer_id, hit.similarity};
      (void)co_await send_event(sink, picked);
      for (const auto& a : hit.multiaddrs)
        if (!a.empty()) {
          address = a;
          break;
        }
      if (address.empty()) address = "/p2p/" + hit.peer_id;
      cap_id = hit.capability.id;
    }
  }

  if (target_known) {
    audit.capability = cap_id;
    audit.peer_id = address;
    auto target = target_peer_text(address);
    auto node = state.node_state;
    if (!target || !node) {
      error = "bad peer addr: " + address;
      GatewayStreamEvent e = events::GatewayError{*error};
      (void)co_await send_event(sink, e);
    } else {
      json input = {{"message", req.text}, {"prompt", req.text}};
      const auto call_start = Clock::now();
      std::unique_ptr<agent::capability::ExecStream> stream;
      if (*target == node->local_peer_text) {
        auto running = agent::runtime::execute_local(node, cap_id, input, session);
        auto ran = co_await std::move(running);
        if (ran)
          stream = std::move(*ran);
        else
          error = ran.error().message();
      } else {
        const auto dial_start = Clock::now();
        // A bare peer id has no address to dial and goes straight to the call. The dial's result
        // is dropped: the call is attempted anyway, after a 200 ms pause whose timer error lands
        // in ec instead of being thrown.
        if (auto addr = p2p::Multiaddr::parse(address)) {
          auto dialing = agent::p2p_facade::dial(*node, std::move(*addr));
          (void)co_await std::move(dialing);
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer pause(ex, std::chrono::milliseconds(200));
          boost::system::error_code ec;
          auto waiting = pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          co_await std::move(waiting);
        }
        audit.stages.push_back({"dial", ms_since(dial_start)});
        auto peer = p2p::PeerId::parse(*target);
        auto calling =
            agent::remote_call::call_streaming(node, std::move(*peer), cap_id, input, session);
        stream = co_await std::move(calling);
      }
      // A failed local start has already set its own message; this general one covers a null
      // stream without one.
      if (!stream) {
        if (!error) error = "the call could not be started";
        GatewayStreamEvent e = events::GatewayError{*error};
        (void)co_await send_event(sink, e);
      }
      // Failed and Done do not leave the loop; it runs until next() gives nothing or the gateway
      // is gone. A departure before Done leaves got_result false, so the row is not ok even with
      // no error.
      while (stream) {
        auto nexting = stream->next();
        auto item = co_await std::move(nexting);
        if (!item) break;
        if (sink->closed()) break;  // the gateway has gone away
        if (auto* c = std::get_if<agent::capability::Chunk>(&*item)) {
          GatewayStreamEvent chunk = events::GatewayChunk{c->text};
          bool delivered = co_await send_event(sink, chunk);
          if (!delivered) break;
        } else if (auto* f = std::get_if<agent::capability::Failed>(&*item)) {
          error = f->error.display();
          GatewayStreamEvent e = events::GatewayError{*error};
          (void)co_await send_event(sink, e);
        } else if (auto* d = std::get_if<agent::capability::Done>(&*item)) {
          got_result = true;
          const json& value = d->output.result;
          usage.reset();
          if (value.is_object())
            if (auto u = value.find("usage"); u != value.end()) usage = *u;
          GatewayStreamEvent fin =
              events::GatewayFinal{reply_text(value), session, ms_since(turn_start)};
          (void)co_await send_event(sink, fin);
        }
      }
      // Measured from before the dial, so for a peer this span contains the dial stage too: a 250
      // ms dial and a 100 ms relay give about 350 here. The stages must not be summed.
      audit.stages.push_back({"execute", ms_since(call_start)});
    }
  }

  audit.ok = !error && got_result;
  audit.latency_ms = ms_since(turn_start);
  audit.usage = std::move(usage);
  if (state.db) cli::store::push_audit(*state.db, std::move(audit), error);
  sink->finish();
}

asio::awaitable<http::Response> inbound(cli::api::state::AppState state, http::Request req) {
  auto body = http::json_body<InboundRequest>(req);
  if (!body) co_return std::move(body.refusal());
  // A token is always demanded: the configured one or the one made for this process.
  const std::string token = inbound_token();
  auto auth = req.header("authorization");
  // The prefix test comes before substr(7), which throws on a value shorter than seven characters.
  // The prefix is case-sensitive, and the comparison takes constant time so that its duration does
  // not tell how much of the token matched.
  const bool passes = auth && header_text(*auth) && auth->substr(0, 7) == "Bearer " &&
                      crypto::constant_time_equal(as_bytes(auth->substr(7)), as_bytes(token));
  if (!passes)
    co_return http::Response::text(
        401, "invalid or missing Bearer token (set ZELK_GATEWAY_TOKEN env on daemon)");
  std::string session = session_key(*body);
  auto audit = cli::store::AuditEntry::create(cli::store::AuditDirection::gateway, "");
  audit.session_id = session;
  audit.gateway = body->gateway;
  audit.user_id = body->user_id;
  auto sse = http::sse_stream(std::chrono::seconds(15), 32);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 run_inbound_turn(std::move(*body), std::move(session), std::move(audit),
                                  std::move(state), sse.sink),
                 asio::detached);
  co_return std::move(sse.response);
}

asio::awaitable<http::Response> health(http::Request) {
  co_return http::Response::json(200, R"({"protocol":"zelk-gateway/1","status":"ok"})");
}

http::Router router(const cli::api::state::AppState& state) {
  http::Router r;
  r.get("/gateway/health", health);
  r.post("/gateway/inbound", [state](http::Request req) { return inbound(state, std::move(req)); });
  r.layer(http::permissive_cors());
  return r;
}

}  // namespace zelk::gateway
