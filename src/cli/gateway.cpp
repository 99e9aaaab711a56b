#include "cli/gateway.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/env_settings.h"
#include "agent/node.h"
#include "agent/remote_call.h"
#include "cli/api/state.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/uuid.h"
#include "http/json_body.h"

namespace zelk::gateway {

namespace {

using nlohmann::json;
namespace asio = boost::asio;
using agent::capability::ExecStreamItem;

json event_json(const GatewayStreamEvent& e) {
  json o = json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Typing>) {
          o["type"] = "typing";
        } else if constexpr (std::is_same_v<T, event::AgentPicked>) {
          o["type"] = "agent_picked";
          o["agent"] = v.agent;
          o["peer_id"] = v.peer_id ? json(*v.peer_id) : json(nullptr);
          o["similarity"] = std::isfinite(v.similarity) ? json(v.similarity) : json(nullptr);
        } else if constexpr (std::is_same_v<T, event::Chunk>) {
          o["type"] = "chunk";
          o["text"] = v.text;
        } else if constexpr (std::is_same_v<T, event::Final>) {
          o["type"] = "final";
          o["text"] = v.text;
          o["session_id"] = v.session_id ? json(*v.session_id) : json(nullptr);
          o["latency_ms"] = v.latency_ms;
        } else {
          o["type"] = "error";
          o["message"] = v.message;
        }
      },
      e);
  return o;
}

// The compact JSON with members in the order they were set.
std::string ordered(const json& o, std::initializer_list<const char*> keys) {
  std::string s = "{";
  bool first = true;
  for (const char* k : keys) {
    if (!o.contains(k)) continue;
    s += (first ? "\"" : ",\"") + std::string(k) + "\":" + o.at(k).dump();
    first = false;
  }
  return s + "}";
}

std::string reply_text(const agent::capability::ExecOutput& out) {
  if (out.result.is_string()) return out.result.get<std::string>();
  for (const char* k : {"reply", "text", "output", "message"})
    if (out.result.is_object() && out.result.contains(k) && out.result[k].is_string())
      return out.result[k].get<std::string>();
  if (!out.summary.empty()) return out.summary;
  return out.result.is_null() ? std::string() : out.result.dump();
}

bool header_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Sends the events of one message through `sink` and ends it.
asio::awaitable<void> process_inbound(InboundRequest req, std::string session,
                                      std::string request_id,
                                      std::chrono::steady_clock::time_point started,
                                      cli::api::state::AppState state,
                                      std::shared_ptr<http::BodySink> sink) {
  (void)request_id;
  auto send = [sink](const GatewayStreamEvent& e) -> asio::awaitable<bool> {
    std::string piece = to_sse_event(e);
    auto sending = sink->send(std::move(piece));
    co_return co_await std::move(sending);
  };
  GatewayStreamEvent typing = event::Typing{};
  (void)co_await send(typing);

  std::string cap_id;
  std::string peer_text;
  if (req.capability && req.peer_id) {
    cap_id = *req.capability;
    peer_text = *req.peer_id;
  } else {
    const std::string search = req.query.value_or(req.text);
    std::vector<agent::node::FindHit> hits;
    if (state.node) {
      auto finding = state.node->find(search, 1);
      hits = co_await std::move(finding);
    }
    if (hits.empty()) {
      GatewayStreamEvent err =
          event::Error{"no agent matches \"" + search + "\". try zelk find first."};
      (void)co_await send(err);
      sink->finish();
      co_return;
    }
    cap_id = hits.front().capability.id;
    peer_text = hits.front().peer_id;
    GatewayStreamEvent picked = event::AgentPicked{cap_id, peer_text, hits.front().similarity};
    (void)co_await send(picked);
  }

  json input = {{"message", req.text}, {"prompt", req.text}};
  std::unique_ptr<agent::capability::ExecStream> stream;
  const auto& node = state.node_state;
  const bool local = node && (peer_text == node->local_peer_text);
  std::optional<std::string> failure;
  if (local) {
    auto cap = node->caps.get(cap_id);
    if (!cap) {
      failure = "capability `" + cap_id + "` not found";
    } else {
      auto running = cap->execute_stream(input);
      stream = co_await std::move(running);
    }
  } else {
    auto peer = p2p::PeerId::parse(peer_text);
    if (!peer || !node) {
      failure = "bad peer addr: /p2p/" + peer_text;
    } else {
      auto calling = agent::remote_call::call_streaming(node, *peer, cap_id, input, session);
      stream = co_await std::move(calling);
    }
  }
  bool ok = false;
  std::string text;
  while (stream && !failure) {
    auto nexting = stream->next();
    auto item = co_await std::move(nexting);
    if (!item) break;
    if (auto* c = std::get_if<agent::capability::Chunk>(&*item)) {
      text += c->text;
      GatewayStreamEvent chunk = event::Chunk{c->text};
      bool delivered = co_await send(chunk);
      if (!delivered) break;
    } else if (auto* d = std::get_if<agent::capability::Done>(&*item)) {
      std::string reply = reply_text(d->output);
      if (!reply.empty()) text = reply;
      ok = true;
      break;
    } else if (auto* f = std::get_if<agent::capability::Failed>(&*item)) {
      failure = f->error.display();
      break;
    }
  }
  if (!ok && !failure) failure = "the agent ended without an answer";
  const auto latency =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  if (state.cap_stats && state.db)
    cli::api::state::audit_outbound_call(*state.cap_stats, *state.db, cap_id, ok, latency,
                                         std::nullopt, std::nullopt);
  GatewayStreamEvent last = ok ? GatewayStreamEvent(event::Final{text, session, latency})
                               : GatewayStreamEvent(event::Error{*failure});
  (void)co_await send(last);
  sink->finish();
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

std::string to_sse_event(const GatewayStreamEvent& e) {
  json o = event_json(e);
  std::string data = ordered(
      o, {"type", "agent", "peer_id", "similarity", "text", "session_id", "latency_ms", "message"});
  return http::sse_event(data, "event");
}

std::string session_key(const InboundRequest& req) {
  if (req.session_id) return *req.session_id;
  return "gw:" + req.gateway + ":" + req.user_id;
}

std::string inbound_token() {
  if (auto set = agent::env_text("ZELK_GATEWAY_TOKEN"); set && !set->empty()) return *set;
  static const std::string made = hex_encode(crypto::random_bytes(32));
  return made;
}

std::pair<std::string, std::string> child_token_env() {
  return {"ZELK_GATEWAY_TOKEN", inbound_token()};
}

asio::awaitable<http::Response> inbound(cli::api::state::AppState state, http::Request req) {
  auto body = http::json_body<InboundRequest>(req);
  if (!body) co_return std::move(body.refusal());
  const std::string token = inbound_token();
  auto auth = req.header("authorization");
  const bool passes = auth && header_text(*auth) && auth->substr(0, 7) == "Bearer " &&
                      crypto::constant_time_equal(as_bytes(auth->substr(7)), as_bytes(token));
  if (!passes)
    co_return http::Response::text(
        401, "invalid or missing Bearer token (set ZELK_GATEWAY_TOKEN env on daemon)");
  std::string session = session_key(*body);
  auto sse = http::sse_stream(std::chrono::seconds(15), 32);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 process_inbound(std::move(*body), std::move(session), uuid::v4(),
                                 std::chrono::steady_clock::now(), std::move(state), sse.sink),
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
