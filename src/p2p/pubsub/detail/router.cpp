/*
 * Moves RPC frames between the host's streams and a derived router. For each peer, run_link owns
 * the outbound stream and drains a queue that send_frame fills, while read_inbound decodes
 * incoming frames and hands them to on_rpc. Hooks only collect events in pending_events_; the
 * coroutines then pass them to the bounded channel that next_event reads. No lock guards the
 * shared maps, so everything has to run on the host's executor.
 */
#include "p2p/pubsub/detail/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/stream_io.h"
#include "p2p/detail/frames.h"

namespace zelk::p2p::pubsub::detail {

namespace asio = boost::asio;
using p2p::detail::kAsTuple;

// Expiring first lets an id whose time is up count as new again. A repeat does not extend the
// deadline: with a ttl of 60 s, an id seen at 0 s and again at 50 s is forgotten at 60 s.
bool SeenCache::insert(const std::string& id, Clock::time_point now) {
  expire(now);
  if (!ids_.insert(id).second) return false;
  order_.emplace_back(now + ttl_, id);
  return true;
}

void SeenCache::expire(Clock::time_point now) {
  // The ttl is constant, so the deque is ordered by deadline and the scan can stop at the first
  // live entry.
  while (!order_.empty() && order_.front().first <= now) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

struct Router::Link {
  explicit Link(const asio::any_io_executor& ex) : wake(ex) {}
  std::deque<Bytes> queue;
  p2p::detail::Notifier wake;
  bool up = false;
};

// Ends a peer's link when the task that runs it ends, however it ends.
struct Router::LinkRelease {
  Router& r;
  PeerId peer;
  std::shared_ptr<Link> link;
  // The pointer comparison limits the removal to the entry this task made. The entry goes before
  // on_peer_down runs, so send_frame already refuses the peer inside the hook, and on_peer_down is
  // called only for a link that came up.
  ~LinkRelease() {
    auto it = r.links_.find(peer);
    if (it != r.links_.end() && it->second == link) {
      bool was_up = link->up;
      r.links_.erase(it);
      if (was_up) r.on_peer_down(peer);
      r.drop_peer_if_gone(peer);
    }
    r.link_freed_.notify();
  }
};

Router::Router(Host& host, RouterSettings settings)
    : host_(host.weak()),
      ex_(host.executor()),
      settings_(std::move(settings)),
      local_(host.local_peer_id()),
      seen_(settings_.seen_ttl),
      link_freed_(ex_),
      events_(ex_, settings_.event_capacity) {}

void Router::install(Host& host) {
  std::weak_ptr<Router> weak = weak_from_this();
  for (const auto& proto : settings_.protocols) {
    host.set_stream_handler(
        proto, [weak](IncomingStream in) { return read_inbound(weak, std::move(in)); });
  }
  host.add_connection_hook([weak](ConnectionHandle conn) { return run_link(weak, conn); });
  asio::co_spawn(ex_, run_ticks(weak, host_), asio::detached);
}

// Calls on_tick on schedule until the host stops, then ends the event stream. The host is
// held only during one wait of at most a second, so that this loop never keeps it alive.
asio::awaitable<void> Router::run_ticks(std::weak_ptr<Router> weak, WeakHost weak_host) {
  using namespace asio::experimental::awaitable_operators;
  std::chrono::milliseconds first{0}, every{0};
  {
    auto self = weak.lock();
    if (!self) co_return;
    first = self->settings_.first_tick;
    every = self->settings_.tick;
  }
  auto ex = co_await asio::this_coro::executor;
  auto next = Clock::now() + first;
  for (;;) {
    {
      auto host = weak_host.lock();
      if (!host || host->is_stopped()) break;
      auto now = Clock::now();
      auto wait = std::min<Clock::duration>(next - now, std::chrono::seconds(1));
      asio::steady_timer timer(ex, std::max<Clock::duration>(wait, Clock::duration::zero()));
      co_await (timer.async_wait(kAsTuple) || host->wait_stopped());
      if (host->is_stopped()) break;
    }
    auto now = Clock::now();
    if (now < next) continue;
    auto self = weak.lock();
    if (!self) co_return;
    self->on_tick(now);
    next += every;
    // After a stall the schedule restarts from now instead of catching up: with a tick of 1 s, a
    // call due at 10 s but made at 13.5 s is followed by one at 14.5 s.
    if (next <= now) next = now + every;
  }
  // A next_event waiting on the closed channel gets an error and returns the cancelled result.
  if (auto self = weak.lock()) self->events_.close();
}

asio::awaitable<Result<Event>> Router::next_event() {
  auto self = shared_from_this();
  auto [ec, ev] = co_await events_.async_receive(kAsTuple);
  if (ec) co_return Error("pubsub stopped", Errc::cancelled);
  co_return std::move(ev);
}

const std::unordered_set<std::string>* Router::peer_topics(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second.topics;
}

bool Router::peer_in_topic(const PeerId& peer, const std::string& topic) const {
  auto* t = peer_topics(peer);
  return t && t->contains(topic);
}

std::vector<PeerId> Router::reachable_subscribers(const std::string& topic) const {
  std::vector<PeerId> out;
  for (const auto& [peer, link] : links_)
    if (link->up && peer_in_topic(peer, topic)) out.push_back(peer);
  return out;
}

Bytes Router::frame_of(const Rpc& rpc) {
  Bytes frame;
  p2p::detail::append_frame(frame, encode(rpc));
  return frame;
}

// False means that the frame was not queued, and nothing here retries it. The limit counts waiting
// frames only, as run_link takes a frame out before writing it.
bool Router::send_frame(const PeerId& peer, const Bytes& frame) {
  auto it = links_.find(peer);
  if (it == links_.end() || !it->second->up) return false;
  Link& link = *it->second;
  if (link.queue.size() >= settings_.send_queue) return false;
  link.queue.push_back(frame);
  link.wake.notify();
  return true;
}

std::vector<std::string> Router::apply_subscriptions(const PeerId& peer,
                                                     const std::vector<SubOpts>& subs,
                                                     std::vector<std::string>* left) {
  std::vector<std::string> joined;
  auto& state = peers_[peer];
  // Changes apply in order and only real ones are reported, so a repeated subscribe is silent and
  // an unsubscribe makes room for a later subscribe in the same RPC.
  for (const auto& s : subs) {
    if (s.subscribe) {
      if (state.topics.contains(s.topic)) continue;
      if (state.topics.size() >= settings_.max_topics_per_peer) continue;
      state.topics.insert(s.topic);
      joined.push_back(s.topic);
      report(PeerSubscribed{peer, s.topic});
    } else if (state.topics.erase(s.topic) > 0) {
      if (left) left->push_back(s.topic);
      report(PeerUnsubscribed{peer, s.topic});
    }
  }
  return joined;
}

asio::awaitable<void> Router::flush_events() {
  // The list is moved out before the first suspension, because other coroutines may add events
  // while this one waits for room in the channel.
  auto events = std::move(pending_events_);
  pending_events_.clear();
  for (auto& ev : events) {
    if (!events_.is_open()) co_return;
    co_await events_.async_send(boost::system::error_code{}, std::move(ev), kAsTuple);
  }
}

void Router::drop_peer_if_gone(const PeerId& peer) {
  // Either direction keeps the peer's state: its subscriptions can arrive on an inbound stream
  // before our outbound one is up.
  if (links_.contains(peer) || inbound_streams_.contains(peer)) return;
  peers_.erase(peer);
}

asio::awaitable<void> Router::run_link(std::weak_ptr<Router> weak, ConnectionHandle conn) {
  auto self = weak.lock();
  if (!self) co_return;
  const PeerId peer = conn.info().peer;
  // One outbound stream per peer: a second connection waits until the first one's ends.
  while (self->links_.contains(peer)) {
    // The notifier is shared by all peers, so the loop has to check again whether this peer's link
    // is the one that went.
    bool notified = co_await self->link_freed_.wait();
    if (!notified || conn.is_closed()) co_return;
  }
  auto link = std::make_shared<Link>(self->ex_);
  // Registered with up still false, which reserves the peer during negotiation while send_frame
  // refuses it.
  self->links_[peer] = link;
  // Declared after self and so destroyed before it, while the router it refers to is still alive.
  LinkRelease release{*self, peer, link};

  std::vector<std::string> protocols = self->settings_.protocols;
  auto s = co_await conn.open_stream(protocols, true);
  if (!s) co_return;
  auto& state = self->peers_[peer];
  state.protocol = s->protocol;
  state.outbound = conn.info().outbound;
  // Set before on_peer_up, since the hook announces our subscriptions through send_frame.
  link->up = true;
  self->on_peer_up(peer);
  co_await self->flush_events();
  for (;;) {
    while (link->queue.empty()) {
      bool notified = co_await link->wake.wait();
      if (!notified) co_return;
    }
    Bytes frame = std::move(link->queue.front());
    link->queue.pop_front();
    auto w = co_await net::write_all(*s->stream, frame);
    if (!w) co_return;
  }
}

asio::awaitable<void> Router::read_inbound(std::weak_ptr<Router> weak, IncomingStream in) {
  std::size_t limit = 0;
  const PeerId peer = in.connection.peer;
  {
    // The strong reference ends with this block, so a stream waiting for its next frame does not
    // keep the router alive.
    auto self = weak.lock();
    if (!self) co_return;
    limit = self->settings_.max_transmit_size;
    ++self->inbound_streams_[peer];
  }
  p2p::detail::FrameReader reader(*in.stream, limit);
  for (;;) {
    auto frame = co_await reader.next();
    auto self = weak.lock();
    if (!self) co_return;
    if (!frame && frame.error().code() == Errc::limit_exceeded) continue;  // dropped whole
    if (!frame || !*frame) {
      // A peer can have several inbound streams; its count disappears with the last of them, and
      // only then may its state be dropped.
      if (--self->inbound_streams_[peer] == 0) self->inbound_streams_.erase(peer);
      self->drop_peer_if_gone(peer);
      co_return;
    }
    auto rpc = decode(**frame);
    if (!rpc) continue;  // a malformed frame is dropped
    self->on_rpc(peer, std::move(*rpc));
    // Waiting here for room in the event channel delays the next read, so a slow consumer slows
    // the sending peer down.
    co_await self->flush_events();
  }
}

}  // namespace zelk::p2p::pubsub::detail
