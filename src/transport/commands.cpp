#include <algorithm>
#include <charconv>
#include <iterator>

#include "codec/codec.h"
#include "transport/detail/diagnostics.h"
#include "transport/detail/reply.h"
#include "transport/detail/task.h"

namespace zelk::transport::node::detail {

namespace asio = boost::asio;
namespace cmd = node_command;

namespace {

// "OutboundRequestId(<id>)", in a buffer of the caller's: the pipe table copies it into the
// peer's entry, whose text of the last request makes room for it.
struct OutboundIdText {
  explicit OutboundIdText(std::uint64_t id) {
    constexpr std::string_view head = "OutboundRequestId(";
    char* at = std::copy(head.begin(), head.end(), buf);
    at = std::to_chars(at, std::end(buf) - 1, id).ptr;
    *at++ = ')';
    size = static_cast<std::size_t>(at - buf);
  }
  std::string_view view() const { return {buf, size}; }
  char buf[48];
  std::size_t size = 0;
};
std::string inbound_id_text(std::uint64_t id) {
  return "InboundRequestId(" + std::to_string(id) + ")";
}

Bytes key_bytes(const std::string& key) {
  return Bytes(key.begin(), key.end());
}

asio::awaitable<void> dht_put(std::shared_ptr<Inbox> inbox, p2p::kad::Kademlia* kad,
                              std::uint64_t query, Bytes key, Bytes value,
                              std::shared_ptr<void> keep_alive) {
  auto op = kad->put_record(std::move(key), std::move(value));
  Result<void> r = co_await std::move(op);
  Result<std::optional<Bytes>> out = r ? Result<std::optional<Bytes>>(std::optional<Bytes>())
                                       : Result<std::optional<Bytes>>(std::move(r).error());
  LoopInput done = loop_input::DhtDone{query, std::move(out)};
  (void)co_await inbox->send(std::move(done));
}

asio::awaitable<void> dht_get(std::shared_ptr<Inbox> inbox, p2p::kad::Kademlia* kad,
                              std::uint64_t query, Bytes key, std::shared_ptr<void> keep_alive) {
  auto op = kad->get_record(std::move(key));
  Result<Bytes> r = co_await std::move(op);
  Result<std::optional<Bytes>> out =
      r ? Result<std::optional<Bytes>>(std::optional<Bytes>(std::move(*r)))
        : Result<std::optional<Bytes>>(std::move(r).error());
  LoopInput done = loop_input::DhtDone{query, std::move(out)};
  (void)co_await inbox->send(std::move(done));
}

// Answers a parked inbound request; false when none is parked under the id.
template <class T>
bool answer_inbound(std::map<std::uint64_t, p2p::ResponseSlot>& parked, std::uint64_t id,
                    const T& response) {
  auto it = parked.find(id);
  if (it == parked.end()) return false;
  p2p::ResponseSlot slot = std::move(it->second);
  parked.erase(it);
  slot.send(codec::to_cbor(response));  // a peer that is gone drops it
  return true;
}

template <class T>
void answer_outbound(std::map<std::uint64_t, Reply<T>>& pending, std::uint64_t id,
                     Result<T> result) {
  auto it = pending.find(id);
  if (it == pending.end()) return;
  Reply<T> reply = std::move(it->second);
  pending.erase(it);
  reply.send(std::move(result));
}

// The answer is decoded into the result that is returned, and not moved on the way out.
template <class T>
Result<T> decode_response(const Result<Bytes>& raw) {
  Result<T> out = raw ? codec::from_cbor<T>(*raw) : Error(outbound_failure_text(raw.error()));
  if (raw && !out) out = Error("Io(" + out.error().message() + ")");
  return out;
}

}  // namespace

std::string outbound_failure_text(const Error& e) {
  const std::string& m = e.message();
  if (m.find("protocol not supported") != std::string::npos) return "UnsupportedProtocols";
  if (e.code() == Errc::timed_out && m.find("request timed out") != std::string::npos)
    return "Timeout";
  if (m.find("open stream: dial") != std::string::npos ||
      m.find("no known address") != std::string::npos ||
      m.find("cannot dial ourselves") != std::string::npos)
    return "DialFailure";
  if (e.code() == Errc::cancelled || m.find("connection closed") != std::string::npos ||
      m.find("session closed") != std::string::npos)
    return "ConnectionClosed";
  return "Io(" + m + ")";
}

p2p::request_response::Behaviour& Task::member(Proto proto) {
  auto& b = swarm_.behaviour;
  switch (proto) {
    case Proto::agent:
      return *b.agent;
    case Proto::file:
      return *b.file;
    case Proto::pex:
      return *b.pex;
    case Proto::cap_list:
      break;
  }
  return *b.cap_list;
}

template <class Req, class Resp>
void Task::send_request(Proto proto, const p2p::PeerId& peer, const Req& request, Reply<Resp> reply,
                        bool mark_sticky) {
  std::uint64_t id = next_outbound_[static_cast<int>(proto)]++;
  switch (proto) {
    case Proto::agent:
      pipes_->on_request_sent(peer, OutboundIdText(id).view());
      if constexpr (std::is_same_v<Resp, protocol::AgentResponse>)
        agent_out_.emplace(id, std::move(reply));
      break;
    case Proto::file:
      if constexpr (std::is_same_v<Resp, protocol::FileResponse>)
        file_out_.emplace(id, std::move(reply));
      break;
    case Proto::pex:
      if constexpr (std::is_same_v<Resp, std::vector<protocol::PexPeer>>)
        pex_out_.emplace(id, std::move(reply));
      break;
    case Proto::cap_list:
      if constexpr (std::is_same_v<Resp, protocol::CapListReply>)
        cap_list_out_.emplace(id, std::move(reply));
      break;
  }
  if constexpr (std::is_same_v<Req, Bytes>)
    spawn(request_and_report(proto, id, peer, request, mark_sticky));  // encoded by the sender
  else
    spawn(request_and_report(proto, id, peer, codec::to_cbor(request), mark_sticky));
}

// The outcome is answered here, on the task's strand, as soon as it is known: it touches only
// the table of pending requests and the pipe table.
asio::awaitable<void> Task::request_and_report(Proto proto, std::uint64_t id, p2p::PeerId peer,
                                               Bytes request, bool mark_sticky) {
  auto self = shared_from_this();
  auto op = member(proto).send_request(peer, std::move(request));
  Result<Bytes> r = co_await std::move(op);
  if (ended_) co_return;
  loop_input::OutboundDone done{proto, id, std::move(peer), std::move(r), mark_sticky};
  on_outbound_done(done);
}

void Task::on_outbound_done(loop_input::OutboundDone& done) {
  switch (done.proto) {
    case Proto::agent:
      answer_outbound(agent_out_, done.id, agent_outcome(done.peer, done.result, done.mark_sticky));
      break;
    case Proto::file:
      answer_outbound(file_out_, done.id, decode_response<protocol::FileResponse>(done.result));
      break;
    case Proto::pex:
      answer_outbound(pex_out_, done.id,
                      decode_response<std::vector<protocol::PexPeer>>(done.result));
      break;
    case Proto::cap_list:
      answer_outbound(cap_list_out_, done.id, decode_response<protocol::CapListReply>(done.result));
      break;
  }
}

Result<protocol::AgentResponse> Task::agent_outcome(const p2p::PeerId& peer,
                                                    const Result<Bytes>& raw, bool mark_sticky) {
  auto r = decode_response<protocol::AgentResponse>(raw);
  if (r) {
    pipes_->on_response(peer);
    if (mark_sticky) sticky_.mark(peer, Clock::now());
  } else {
    pipes_->on_failure(peer, "agent outbound: " + r.error().message());
  }
  return r;
}

void Task::on_dht_done(loop_input::DhtDone& done) {
  auto it = dht_pending_.find(done.query);
  if (it == dht_pending_.end()) return;
  PendingDht pending = std::move(it->second);
  dht_pending_.erase(it);
  if (pending.put) {
    if (done.result) {
      pending.put_reply.send(ok());
    } else {
      pending.put_reply.send(std::move(done.result).error());
    }
  } else {
    pending.get_reply.send(std::move(done.result));
  }
}

asio::awaitable<void> Task::on_inbound_request(p2p::InboundRequest& in) {
  const std::uint64_t id = in.request_id;
  NodeEvent ev;
  // Agent requests do not come this way (see on_agent_request).
  if (in.protocol == "/zelk/file/1.0.0") {
    auto req = codec::from_cbor<protocol::FileRequest>(in.request);
    if (!req) co_return;
    file_in_.insert_or_assign(id, std::move(in.slot));
    ev = node_event::InboundFileRequest{std::move(*req), id, in.peer};
  } else if (in.protocol == "/zelk/pex/1.0.0") {
    auto req = codec::from_cbor<protocol::PexRequest>(in.request);
    if (!req) co_return;
    pex_in_.insert_or_assign(id, std::move(in.slot));
    ev = node_event::InboundPexRequest{*req, id, in.peer};
  } else if (in.protocol == "/zelk/cap-list/1.0.0") {
    auto req = codec::from_cbor<protocol::CapListRequest>(in.request);
    if (!req) co_return;
    cap_list_in_.insert_or_assign(id, std::move(in.slot));
    ev = node_event::InboundCapListRequest{std::move(*req), id, in.peer};
  } else {
    co_return;
  }
  co_await deliver(ev);
}

asio::awaitable<bool> Task::on_command(NodeCommand& command) {
  auto& host = swarm_.host;
  auto& b = swarm_.behaviour;
  if (auto* c = std::get_if<cmd::Dial>(&command)) {
    const auto& comps = c->addr.components();
    if (!comps.empty() && comps.back().protocol == p2p::Protocol::p2p) {
      if (auto peer = c->addr.peer_id()) pipes_->set_phase(*peer, pipe_phase::PipePhase::dialing);
    }
    dial_logged(c->addr,
                "[transport] dial " + c->addr.to_string() + " failed: ", std::move(c->ended));
  } else if (auto* c = std::get_if<cmd::MarkSticky>(&command)) {
    sticky_.mark(c->peer, Clock::now());
  } else if (auto* c = std::get_if<cmd::ListenOn>(&command)) {
    listen_on(c->addr, swarm_.next_listener_id++, std::nullopt, std::move(c->reply));
  } else if (auto* c = std::get_if<cmd::AddExternalAddress>(&command)) {
    verbose("[transport] add_external_address " + c->addr.to_string());
    host.add_external_address(c->addr);
  } else if (auto* c = std::get_if<cmd::GetListenAddrs>(&command)) {
    c->reply.send(host.current_listen_addrs());
  } else if (auto* c = std::get_if<cmd::GetConnectedPeers>(&command)) {
    std::vector<p2p::PeerId> peers;
    for (const auto& [peer, n] : connections_) peers.push_back(peer);
    c->reply.send(std::move(peers));
  } else if (auto* c = std::get_if<cmd::Subscribe>(&command)) {
    verbose("[gossipsub] subscribe " + c->topic);
    b.gossipsub->subscribe(c->topic);
    b.floodsub->subscribe(c->topic);
  } else if (auto* c = std::get_if<cmd::Publish>(&command)) {
    verbose("[gossipsub] publish topic=" + c->topic + " bytes=" + std::to_string(c->data.size()));
    auto id = b.gossipsub->publish(c->topic, c->data);
    if (id) {
      verbose("[gossipsub] publish ok id=" + *id);
    } else {
      verbose("[gossipsub] publish err: " + id.error().message());
    }
    (void)b.floodsub->publish(c->topic, std::move(c->data));
  } else if (auto* c = std::get_if<cmd::DhtPutLocal>(&command)) {
    auto r = b.kad->put_local(key_bytes(c->key), std::move(c->value));
    if (r) {
      c->reply.send(ok());
    } else {
      c->reply.send(std::move(r).error());
    }
  } else if (auto* c = std::get_if<cmd::DhtGetLocal>(&command)) {
    c->reply.send(b.kad->get_local(key_bytes(c->key)));
  } else if (auto* c = std::get_if<cmd::DhtPutDistributed>(&command)) {
    std::uint64_t q = next_query_++;
    dht_pending_.emplace(q, PendingDht{true, std::move(c->reply), {}});
    spawn(dht_put(inbox_, b.kad.get(), q, key_bytes(c->key), std::move(c->value),
                  shared_from_this()));
  } else if (auto* c = std::get_if<cmd::DhtGetDistributed>(&command)) {
    std::uint64_t q = next_query_++;
    dht_pending_.emplace(q, PendingDht{false, {}, std::move(c->reply)});
    spawn(dht_get(inbox_, b.kad.get(), q, key_bytes(c->key), shared_from_this()));
  } else if (auto* c = std::get_if<cmd::SendAgentRequest>(&command)) {
    send_request(Proto::agent, c->peer, c->request, std::move(c->reply), c->mark_sticky);
  } else if (auto* c = std::get_if<cmd::SendAgentResponse>(&command)) {
    answer_agent(c->request_id, codec::to_cbor(c->response));
  } else if (auto* c = std::get_if<cmd::SendFileRequest>(&command)) {
    send_request(Proto::file, c->peer, c->request, std::move(c->reply));
  } else if (auto* c = std::get_if<cmd::SendFileResponse>(&command)) {
    answer_inbound(file_in_, c->request_id, c->response);
  } else if (auto* c = std::get_if<cmd::SendPexRequest>(&command)) {
    send_request(Proto::pex, c->peer, c->request, std::move(c->reply));
  } else if (auto* c = std::get_if<cmd::SendPexResponse>(&command)) {
    answer_inbound(pex_in_, c->request_id, c->peers);
  } else if (auto* c = std::get_if<cmd::SendCapListRequest>(&command)) {
    send_request(Proto::cap_list, c->peer, c->request, std::move(c->reply));
  } else if (auto* c = std::get_if<cmd::SendCapListResponse>(&command)) {
    answer_inbound(cap_list_in_, c->request_id, c->reply_body);
  } else if (auto* c = std::get_if<cmd::GetRelayStatus>(&command)) {
    c->reply.send(relays_.relay_status_snapshot(Clock::now()));
  } else if (std::holds_alternative<cmd::Shutdown>(command)) {
    co_return true;
  }
  co_return false;
}

// ---- the agent protocol's fast lane ----

void Task::answer_agent(std::uint64_t id, Bytes response) {
  p2p::ResponseSlot slot;
  if (!agent_in_.take(id, slot)) {
    warn("[transport] no pending inbound for request_id " + inbound_id_text(id));
    return;
  }
  slot.send(std::move(response));  // a peer that is gone drops it
}

asio::awaitable<void> Task::deliver_held(std::shared_ptr<Task> self, NodeEvent event) {
  co_await self->deliver(event);
}

std::optional<asio::awaitable<void>> Task::on_agent_request(const std::weak_ptr<Task>& weak,
                                                            p2p::InboundRequest& in) {
  // Not a coroutine: the request is decoded and handed on at once, and only a full event
  // channel leaves something to wait for (the request's own large frame is never kept).
  auto self = weak.lock();
  if (!self || self->ended_) return std::nullopt;  // dropping the slot closes the stream
  // Read in place into the event that carries it up (a request is never moved after reading).
  NodeEvent ev(std::in_place_type<node_event::InboundAgentRequest>);
  auto& inbound = std::get<node_event::InboundAgentRequest>(ev);
  if (!codec::from_cbor_into(in.request, inbound.request))
    return std::nullopt;  // undecodable: dropping the slot fails the exchange
  const std::uint64_t id = in.request_id;
  self->agent_in_.park(id, std::move(in.slot));
  self->pipes_->on_response(in.peer);
  // Straight into the event channel: its bound (a full channel makes this exchange wait)
  // holds agent requests back as it did when they came through the loop. A receiver waiting
  // on this thread for an empty channel takes the request here, at once: its answer can then
  // leave with the stream's acceptance, in one write. The slot is parked and nothing of this
  // task is touched after the hand-over, which may answer the request (or end the exchange)
  // before it returns.
  inbound.request_id = id;
  inbound.peer = std::move(in.peer);
  if (self->events_->offer_resuming_here(ev)) return std::nullopt;  // no sender to resume
  return deliver_held(std::move(self), std::move(ev));
}

void Task::start_agent_lane() {
  std::weak_ptr<Task> weak = weak_from_this();
  swarm_.behaviour.agent->set_request_sink(
      [weak](p2p::InboundRequest&& in) { return on_agent_request(weak, in); });
}

bool Task::start_agent_request(const std::weak_ptr<Task>& weak, p2p::PeerId& peer, Bytes& request,
                               bool mark_sticky, Reply<protocol::AgentResponse>& reply) {
  auto self = weak.lock();
  // The command channel's state under one lock: open with nothing queued is the common case.
  const bool clear = self && !self->ended_ && self->commands_->is_open_and_empty();
  if (!clear && (!self || self->ended_ || self->commands_->is_closed())) {
    reply.send(Error("channel closed").context("send agent request"));
    return true;
  }
  // A command still waiting for the loop goes first: take the command channel behind it.
  if (!clear || self->loop_busy_ || self->commands_in_inbox_ != 0) return false;
  const std::uint64_t id = self->next_outbound_[static_cast<int>(Proto::agent)]++;
  self->pipes_->on_request_sent(peer, OutboundIdText(id).view());
  // The exchange keeps the peer and hands it back with the outcome (no copy of it here).
  auto answer = [self, mark_sticky, reply = std::move(reply)](Result<Bytes>&& raw,
                                                              const p2p::PeerId& peer) mutable {
    // A node that stopped meanwhile drops the pending answer, as the loop's table would.
    if (self->ended_) {
      reply.send(Error("channel closed").context("recv agent response"));
      return;
    }
    reply.send(self->agent_outcome(peer, raw, mark_sticky));
  };
  self->swarm_.behaviour.agent->start_request(std::move(peer), std::move(request),
                                              std::move(answer));
  return true;
}

}  // namespace zelk::transport::node::detail
