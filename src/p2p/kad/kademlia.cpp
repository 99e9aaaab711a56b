/*
 * Runs a Kademlia node on a Host: it answers requests from peers, fills the routing table from
 * live connections, and walks the network for peers, values and providers. The public methods work
 * on a shared Impl, which background coroutines reach mostly through weak pointers so that they do
 * not keep it alive while idle. run_lookup is the core: it spawns ask coroutines that record their
 * results in a shared Lookup and wake it, and storing, providing, bootstrap and the queries build
 * on it. A loop ticking about once a second does expiry and republication. No lock guards this
 * state, so it must be used on the host's executor.
 */
#include "p2p/kad/kademlia.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/crypto.h"
#include "core/datetime.h"
#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/detail/frames.h"
#include "p2p/kad/message.h"

namespace zelk::p2p::kad {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using p2p::detail::kAsTuple;
using Clock = std::chrono::steady_clock;

namespace {

// Few random keys fall into a bucket near our own key, so the search gives up after this many
// misses and leaves that bucket without a refresh.
constexpr std::size_t kBootstrapTries = 50;  // random keys tried per bucket refresh

Error timeout_error() {
  return Error("Timeout", Errc::timed_out);
}

std::string now_rfc3339() {
  return format_rfc3339(now_utc());
}

}  // namespace

// One iterative lookup: candidates by distance to the target, each asked at most once.
struct Lookup {
  // A candidate moves from fresh to waiting and then to answered or failed, and never back, which
  // is why no peer is asked twice in a lookup.
  enum class State { fresh, waiting, answered, failed };
  struct Candidate {
    PeerId peer;
    State state = State::fresh;
  };

  Lookup(const asio::any_io_executor& ex, Key t) : target(t), wake(ex) {}

  // The distance is the map key, so iteration runs from the nearest peer outwards. try_emplace
  // leaves an existing entry alone: a peer named again by another answer keeps its state.
  void add(const PeerId& p) { candidates.try_emplace(distance(target, key_of(p)), Candidate{p}); }
  // The nearest k peers that answered, in order of distance; fewer when fewer answered.
  std::vector<PeerId> answered(std::size_t k) const {
    std::vector<PeerId> out;
    for (const auto& [d, c] : candidates)
      if (c.state == State::answered && out.size() < k) out.push_back(c.peer);
    return out;
  }

  Key target;
  // Entries are never erased, and a map keeps its nodes in place on insertion, so ask may hold a
  // reference to its candidate while other answers add more.
  std::map<Key, Candidate> candidates;
  // Requests still running, compared with cfg.parallelism before another one is started.
  std::size_t in_flight = 0;
  p2p::detail::Notifier wake;
  bool done = false;  // the caller has what it wanted
  std::optional<Bytes> value;
  // Several peers may name the same provider, so this can hold duplicates; get_providers removes
  // them.
  std::vector<std::pair<PeerId, std::vector<Multiaddr>>> providers;
};

struct Kademlia::Impl : std::enable_shared_from_this<Kademlia::Impl> {
  // table and store are built from local and cfg, so those members must stay declared before them:
  // members are initialised in order of declaration.
  Impl(Host& h, Config c)
      : host(h.weak()),
        ex(h.executor()),
        cfg(std::move(c)),
        local(h.local_peer_id()),
        table(local, cfg.replication_factor, cfg.pending_timeout),
        store(local, cfg.store),
        events(ex, cfg.event_capacity) {}

  // Weak, so that a Kademlia object does not keep the swarm running. Each use locks it and handles
  // a host that is gone.
  WeakHost host;
  asio::any_io_executor ex;
  Config cfg;
  PeerId local;
  RoutingTable table;
  RecordStore store;
  asio::experimental::channel<void(boost::system::error_code, RoutingUpdated)> events;
  // A peer may have several connections at once; it counts as disconnected when the last one ends.
  std::unordered_map<PeerId, std::size_t> live;     // connections to kad servers, per peer
  // When each record is due again, by key. put_record makes the entries, and upkeep moves them
  // forward.
  std::map<Bytes, Clock::time_point> republish_at;  // our own records
  Clock::time_point next_replication;
  Clock::time_point next_provider_publication;
  Clock::time_point next_bootstrap;
  // wanted says that a routing change has asked for a run since the last one began; scheduled says
  // that the throttling task exists. Together they keep it to one task however many peers arrive.
  bool bootstrap_wanted = false;
  bool bootstrap_scheduled = false;

  // ---- routing table ----

  void note_peer(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected) {
    auto r = table.update(peer, addrs, connected);
    if (r != RoutingTable::Update::inserted && r != RoutingTable::Update::updated) return;
    bool is_new = r == RoutingTable::Update::inserted;
    if (const RoutingEntry* e = table.find(peer)) {
      RoutingUpdated ev{peer, e->addrs, is_new};
      // try_send does not wait: when nobody reads the events and the channel is full, the event is
      // dropped and the routing table carries on.
      events.try_send(boost::system::error_code{}, std::move(ev));
    }
    // A small table asks for a bootstrap on each insertion. With a replication factor of 20, the
    // peer that brings the size to 19 still does, the one that brings it to 20 does not. A
    // throttle of zero turns this off.
    if (is_new && table.size() < cfg.replication_factor &&
        cfg.automatic_bootstrap_throttle.count() > 0)
      request_bootstrap();
  }

  std::vector<Multiaddr> addresses_of(const Host& h, const PeerId& peer,
                                      const std::vector<Multiaddr>& own) const {
    // The routing table's addresses come first, then those the host's address book adds, without
    // repeats.
    std::vector<Multiaddr> out = own;
    for (auto& a : h.known_addresses(peer))
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    return out;
  }

  // The closest peers we know to a target, with addresses, leaving out `skip`.
  std::vector<WirePeer> closer_peers(const Key& target, const PeerId& skip) const {
    std::vector<WirePeer> out;
    auto h = host.lock();
    if (!h) return out;
    // One entry more than needed is fetched because skip may take a place. With a factor of 20, 21
    // entries are read: either skip is among them and 20 remain, or the size check drops the last.
    // Entries without addresses are not replaced, so the list can be shorter.
    for (auto& e : table.closest(target, cfg.replication_factor + 1)) {
      if (e.peer == skip || out.size() >= cfg.replication_factor) continue;
      auto addrs = addresses_of(*h, e.peer, e.addrs);
      if (addrs.empty()) continue;  // nobody could dial it
      out.push_back(WirePeer{e.peer, std::move(addrs)});
    }
    return out;
  }

  // ---- answering ----

  std::optional<KadMessage> answer(const PeerId& from, KadMessage req) {
    // An empty result means two things, which serve tells apart by the request type: add_provider
    // expects no answer, and any other request was refused. One time is taken for the whole
    // request.
    auto now = Clock::now();
    KadMessage resp;
    resp.type = req.type;
    resp.key = req.key;
    switch (req.type) {
      case MessageType::find_node:
        resp.closer_peers = closer_peers(key_of(req.key), from);
        return resp;
      case MessageType::get_value: {
        if (const Record* r = store.get(req.key, now)) {
          WireRecord w{r->key, r->value, now_rfc3339(), std::nullopt, std::nullopt};
          if (r->publisher) w.publisher = r->publisher->bytes();
          // The wire carries the remaining lifetime, not a point in time, since steady clocks of
          // two machines have nothing in common. It is cut to whole seconds: 90.7 s left is sent
          // as 90.
          if (r->expires)
            w.ttl_secs = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(*r->expires - now).count());
          resp.record = std::move(w);
        }
        // Closer peers go along whether or not the value was found, so the asker can continue its
        // walk.
        resp.closer_peers = closer_peers(key_of(req.key), from);
        return resp;
      }
      case MessageType::put_value: {
        // The key stands in the message and again in its record; a request where they differ is
        // refused.
        if (!req.record || req.record->key != req.key) return std::nullopt;
        Clock::duration ttl = cfg.record_ttl;
        // A sender can shorten the lifetime but not extend it. With a record_ttl of 10 hours, a
        // ttl of 1 hour is kept, while one of 100 hours becomes 10.
        if (req.record->ttl_secs)
          ttl = std::min<Clock::duration>(ttl, std::chrono::seconds(*req.record->ttl_secs));
        Record r{req.key, req.record->value, std::nullopt, now + ttl};
        if (req.record->publisher)
          if (auto p = PeerId::from_bytes(*req.record->publisher)) r.publisher = std::move(*p);
        if (!store.put(std::move(r))) return std::nullopt;  // refused: no answer
        // The request itself is the acknowledgement; replicate recognises a stored copy by the key
        // in the reply.
        return req;
      }
      case MessageType::add_provider: {
        for (auto& p : req.provider_peers) {
          if (p.id != from) continue;  // peers announce only themselves
          ProviderRecord rec{req.key, p.id, p.addrs, now + cfg.provider_ttl};
          (void)store.add_provider(std::move(rec));
        }
        return std::nullopt;  // no answer expected
      }
      case MessageType::get_providers: {
        auto h = host.lock();
        for (auto& p : store.providers(req.key, now)) {
          auto addrs = h ? addresses_of(*h, p.provider, p.addrs) : p.addrs;
          // Our own addresses may have changed since provide stored the record, so the current
          // ones are sent instead.
          if (p.provider == local && h) addrs = h->current_listen_addrs();
          resp.provider_peers.push_back(WirePeer{p.provider, std::move(addrs)});
        }
        resp.closer_peers = closer_peers(key_of(req.key), from);
        return resp;
      }
      case MessageType::ping:
        return resp;
    }
    return std::nullopt;
  }

  static asio::awaitable<void> serve(std::weak_ptr<Impl> weak, IncomingStream in) {
    std::size_t limit = 0;
    std::chrono::milliseconds idle{0};
    {
      // Copies the two settings and lets go again, so a stream that waits for its next request
      // does not keep the Impl alive.
      auto self = weak.lock();
      if (!self) co_return;
      limit = self->cfg.max_message_size;
      idle = self->cfg.query_timeout;
    }
    auto ex = co_await asio::this_coro::executor;
    p2p::detail::FrameReader reader(*in.stream, limit);
    for (;;) {
      Result<std::optional<Bytes>> frame = Error("not read");
      {
        // A new watchdog for each frame: the timeout limits the wait for one request, not the life
        // of a stream that carries many.
        p2p::detail::Watchdog watchdog(ex, idle, *in.stream);
        frame = co_await reader.next();
      }
      if (!frame || !*frame) break;  // an oversized message ends the stream unanswered
      auto req = decode(**frame);
      if (!req) break;
      // Locked again for each request, because the Kademlia object may have gone during the read.
      // The reference is dropped before the write, so a slow reader does not hold the Impl.
      auto self = weak.lock();
      if (!self) co_return;
      MessageType type = req->type;
      auto resp = self->answer(in.connection.peer, std::move(*req));
      self.reset();
      if (!resp) {
        // The sender of add_provider waits for no answer, so the stream stays open for further
        // requests. Other requests without a response end in a reset, which the asker sees as a
        // failure.
        if (type == MessageType::add_provider) continue;
        in.stream->reset();  // refused
        co_return;
      }
      Bytes out;
      p2p::detail::append_frame(out, encode(*resp));
      auto w = co_await net::write_all(*in.stream, out);
      if (!w) co_return;
    }
    co_await in.stream->shutdown_write();
  }

  // ---- connections: which peers are servers ----

  static asio::awaitable<void> watch_connection(std::weak_ptr<Impl> weak, ConnectionHandle conn) {
    // Lives in this coroutine's frame because open_stream reads the span while it negotiates.
    std::string protocol;
    {
      auto self = weak.lock();
      if (!self) co_return;
      protocol = self->cfg.protocol;
    }
    // A peer that accepts the protocol is a server: it goes into the routing table.
    const std::span<const std::string> protocols(&protocol, 1);
    // The stream serves only as a probe: successful negotiation is the proof, and it is closed
    // again without a request. keep_alive is false so the probe does not hold the connection open.
    auto s = co_await conn.open_stream(protocols, false);
    if (!s) co_return;
    co_await s->stream->shutdown_write();
    s->stream.reset();
    auto self = weak.lock();
    if (!self || conn.is_closed()) co_return;
    const PeerId peer = conn.info().peer;
    std::vector<Multiaddr> addrs;
    // Only an address we dialled is known to accept connections. The remote address of an inbound
    // connection usually has a temporary port that nobody listens on.
    if (conn.info().outbound) addrs.push_back(conn.info().remote_addr.without_peer_id());
    // Paired with Gone, which takes the count back however this coroutine ends, cancellation
    // included.
    ++self->live[peer];
    struct Gone {
      Impl& impl;
      PeerId peer;
      // With two connections to a peer, the first to end lowers the count from 2 to 1 and changes
      // nothing else; the second removes the entry and marks the peer disconnected. gone is
      // declared after self, so it is destroyed first, while the Impl still exists.
      ~Gone() {
        auto it = impl.live.find(peer);
        if (it == impl.live.end() || --it->second > 0) return;
        impl.live.erase(it);
        impl.table.set_disconnected(peer);
      }
    } gone{*self, peer};
    self->note_peer(peer, addrs, true);
    // Stay until the connection closes (the host cancels this then).
    asio::steady_timer forever(self->ex, Clock::time_point::max());
    // The timer is set to the latest time the clock can express, so in practice cancellation ends
    // this wait; leaving the frame then runs Gone.
    co_await forever.async_wait(kAsTuple);
  }

  // ---- asking ----

  // One request on a fresh stream; the response, or nullopt when none is expected.
  static asio::awaitable<Result<std::optional<KadMessage>>> exchange(Host h, PeerId peer,
                                                                     KadMessage req,
                                                                     std::string protocol,
                                                                     std::size_t limit,
                                                                     bool expect_response) {
    const std::span<const std::string> protocols(&protocol, 1);
    auto s = co_await h.open_stream(peer, protocols);
    if (!s) co_return std::move(s).error();
    Bytes out;
    p2p::detail::append_frame(out, encode(req));
    auto w = co_await net::write_all(*s->stream, out);
    if (!w) co_return std::move(w).error();
    // Without an expected response, success means that the request was written, not that the peer
    // accepted it.
    if (!expect_response) {
      co_await s->stream->shutdown_write();
      co_return std::optional<KadMessage>();
    }
    p2p::detail::FrameReader reader(*s->stream, limit);
    auto frame = co_await reader.next();
    co_await s->stream->shutdown_write();
    if (!frame) co_return std::move(frame).error();
    // The peer ended the stream before sending a frame. That is an error here, since an empty
    // result is reserved for requests that expect no response.
    if (!*frame) co_return Error("stream closed without an answer", Errc::unexpected_eof);
    auto resp = decode(**frame);
    if (!resp) co_return std::move(resp).error();
    co_return std::optional<KadMessage>(std::move(*resp));
  }

  // The same, bounded by the query timeout.
  asio::awaitable<Result<std::optional<KadMessage>>> request(PeerId peer, KadMessage req,
                                                             bool expect_response) {
    auto h = host.lock();
    if (!h) co_return Error("host is gone", Errc::cancelled);
    // The time starts before the stream is opened, so dialling and negotiation count towards the
    // same limit as the answer.
    asio::steady_timer deadline(ex, cfg.query_timeout);
    auto op = exchange(*h, std::move(peer), std::move(req), cfg.protocol, cfg.max_message_size,
                       expect_response);
    // The first of the three to finish cancels the others, and the index tells which it was: 0 the
    // exchange, 1 the deadline, 2 the host stopping.
    auto outcome = co_await (std::move(op) || deadline.async_wait(kAsTuple) || h->wait_stopped());
    if (outcome.index() == 1) co_return timeout_error();
    if (outcome.index() == 2) co_return Error("host stopped", Errc::cancelled);
    co_return std::move(std::get<0>(outcome));
  }

  // Owns its references by value: run_lookup may have returned, on a found value or a deadline,
  // while this request is still running, and both the Impl and the Lookup must last until it ends.
  static asio::awaitable<void> ask(std::shared_ptr<Impl> self, std::shared_ptr<Lookup> lk,
                                   PeerId peer, KadMessage req) {
    MessageType type = req.type;
    Bytes key = req.key;
    auto r = co_await self->request(peer, std::move(req), true);
    // The entry must exist because run_lookup took the peer from this map and nothing is ever
    // erased from it.
    auto& cand = lk->candidates.at(distance(lk->target, key_of(peer)));
    --lk->in_flight;
    if (!r || !*r) {
      cand.state = Lookup::State::failed;
      lk->wake.notify();
      co_return;
    }
    KadMessage& resp = **r;
    if (auto h = self->host.lock()) {
      for (auto& p : resp.closer_peers) {
        // Peers close to a target often name us as well; asking ourselves would waste a place in
        // the lookup.
        if (p.id == self->local) continue;
        // The addresses are in the host's address book before the peer becomes a candidate, so the
        // request that follows can dial it.
        if (!p.addrs.empty()) co_await h->add_addresses(p.id, p.addrs);
        lk->add(p.id);
      }
      for (auto& p : resp.provider_peers) {
        if (p.id != self->local && !p.addrs.empty()) co_await h->add_addresses(p.id, p.addrs);
        lk->providers.emplace_back(p.id, p.addrs);
      }
    }
    cand.state = Lookup::State::answered;
    // The first value that arrives for the right key wins and ends the lookup. A record under
    // another key is ignored, though the peer still counts as answered.
    if (type == MessageType::get_value && resp.record && resp.record->key == key && !lk->value) {
      lk->value = std::move(resp.record->value);
      lk->done = true;
    }
    lk->wake.notify();
  }

  // Walks towards the target until the k closest candidates have answered, nobody is left
  // to ask, the caller is satisfied or the deadline passes (then false).
  asio::awaitable<bool> run_lookup(std::shared_ptr<Lookup> lk, KadMessage req,
                                   Clock::time_point deadline) {
    auto self = shared_from_this();
    // Seeds the walk with the closest peers we know. With an empty table there are no candidates,
    // so the first pass settles at once and returns true with nobody having answered.
    for (auto& e : table.closest(lk->target, cfg.replication_factor)) lk->add(e.peer);
    // One timer for the whole walk; its deadline is not extended by answers that arrive.
    asio::steady_timer timer(ex, deadline);
    for (;;) {
      // Checked before the stop and the deadline, so a result that is already there is not lost to
      // them.
      if (lk->done) co_return true;
      if (stopped()) co_return false;
      std::size_t considered = 0;
      bool settled = true;
      // Looks at the nearest k candidates that have not failed. With k = 3 and the states
      // answered, failed, waiting, fresh, fresh, the first, third and fourth are considered: the
      // fourth is asked if parallelism allows, and the fifth must wait until one before it fails.
      for (auto& [d, c] : lk->candidates) {
        if (c.state == Lookup::State::failed) continue;
        if (considered++ == cfg.replication_factor) break;
        if (c.state == Lookup::State::answered) continue;
        settled = false;
        if (c.state == Lookup::State::fresh && lk->in_flight < cfg.parallelism) {
          // Marked before the coroutine is spawned, so a later pass cannot start a second request
          // to the same peer.
          c.state = Lookup::State::waiting;
          ++lk->in_flight;
          asio::co_spawn(ex, ask(self, lk, c.peer, req), asio::detached);
        }
      }
      // Settled means that all candidates in the window have answered, and no closer one is left
      // to ask.
      if (settled || lk->in_flight == 0) co_return true;
      bool woken = co_await wait_for(lk->wake, timer);
      if (!woken) co_return false;
    }
  }

  // Waits for a notification; false when the deadline passed or the host stopped first.
  asio::awaitable<bool> wait_for(p2p::detail::Notifier& wake, asio::steady_timer& deadline) {
    // Held across the wait, since wait_stopped works on this host. The flag is read again
    // afterwards because a notification and the stop may come together.
    auto h = host.lock();
    if (!h || h->is_stopped()) co_return false;
    auto woken = co_await (wake.wait() || deadline.async_wait(kAsTuple) || h->wait_stopped());
    co_return woken.index() == 0 && !h->is_stopped();
  }

  // A host that no longer exists counts as stopped.
  bool stopped() const {
    auto h = host.lock();
    return !h || h->is_stopped();
  }

  std::shared_ptr<Lookup> new_lookup(const Bytes& key) {
    return std::make_shared<Lookup>(ex, key_of(key));
  }

  // Puts a record at the k closest peers to its key.
  asio::awaitable<Result<void>> replicate(Record rec) {
    auto self = shared_from_this();
    // One deadline covers both the lookup and the puts: with a timeout of 60 s, a lookup that
    // takes 45 s leaves 15 s for storing.
    auto deadline = Clock::now() + cfg.query_timeout;
    auto lk = new_lookup(rec.key);
    KadMessage find{MessageType::find_node, rec.key, std::nullopt, {}, {}};
    bool finished = co_await run_lookup(lk, find, deadline);
    if (!finished) co_return timeout_error();
    auto peers = lk->answered(cfg.replication_factor);
    if (peers.empty()) co_return Error("QuorumFailed", Errc::not_found);

    WireRecord w{rec.key, rec.value, now_rfc3339(), std::nullopt, std::nullopt};
    if (rec.publisher) w.publisher = rec.publisher->bytes();
    if (rec.expires) {
      // The record may run out during the lookup. Without the lower bound, -1 second would turn
      // into 4294967295 as an unsigned value, a lifetime of over a century.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(*rec.expires - Clock::now());
      w.ttl_secs = static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0));
    }
    KadMessage put{MessageType::put_value, rec.key, std::move(w), {}, {}};
    struct Tally {
      explicit Tally(const asio::any_io_executor& e) : wake(e) {}
      std::size_t pending = 0, stored = 0;
      p2p::detail::Notifier wake;
    };
    // Shared with the put coroutines, because they may report after this function has stopped
    // waiting and returned.
    auto tally = std::make_shared<Tally>(ex);
    for (const auto& p : peers) {
      ++tally->pending;
      // The lambda captures nothing and gets its values as parameters, which are copied into the
      // coroutine's frame. Captures would belong to the lambda object, which is gone while the
      // coroutine still runs.
      auto one = [](std::shared_ptr<Impl> me, std::shared_ptr<Tally> t, PeerId peer,
                    KadMessage m) -> asio::awaitable<void> {
        Bytes key = m.key;
        auto r = co_await me->request(peer, std::move(m), true);
        // Counts a copy when the reply repeats the key, which is how answer confirms a put_value.
        if (r && *r && (*r)->key == key) ++t->stored;
        --t->pending;
        t->wake.notify();
      };
      asio::co_spawn(ex, one(self, tally, p, put), asio::detached);
    }
    asio::steady_timer timer(ex, deadline);
    // Passing the deadline just stops the waiting; copies confirmed by then still count.
    while (tally->pending > 0) {
      bool woken = co_await wait_for(tally->wake, timer);
      if (!woken) break;
    }
    // One confirmed copy is enough for success.
    if (tally->stored == 0) co_return Error("QuorumFailed", Errc::not_found);
    co_return ok();
  }

  asio::awaitable<Result<void>> provide(Bytes key) {
    auto self = shared_from_this();
    auto h = host.lock();
    if (!h) co_return Error("host is gone", Errc::cancelled);
    auto addrs = h->current_listen_addrs();
    ProviderRecord own{key, local, addrs, Clock::now() + cfg.provider_ttl};
    // Stored locally before the network is involved, so we answer get_providers for this key, and
    // upkeep can announce it again, even when the lookup fails.
    auto stored = store.add_provider(std::move(own));
    if (!stored) co_return std::move(stored).error();
    auto lk = new_lookup(key);
    KadMessage find{MessageType::find_node, key, std::nullopt, {}, {}};
    bool finished = co_await run_lookup(lk, find, Clock::now() + cfg.query_timeout);
    if (!finished) co_return timeout_error();
    KadMessage add{MessageType::add_provider, key, std::nullopt, {}, {WirePeer{local, addrs}}};
    for (const auto& p : lk->answered(cfg.replication_factor)) {
      auto one = [](std::shared_ptr<Impl> me, PeerId peer, KadMessage m) -> asio::awaitable<void> {
        auto r = co_await me->request(peer, std::move(m), false);
        (void)r;
      };
      // The announcements run detached, so ok means that they were started, not that peers
      // received them.
      asio::co_spawn(ex, one(self, p, add), asio::detached);
    }
    co_return ok();
  }

  asio::awaitable<Result<void>> run_bootstrap() {
    auto self = shared_from_this();
    if (table.size() == 0) co_return Error("NoKnownPeers", Errc::not_found);
    // Set before the lookup, so a manual run or one that times out also moves the periodic one
    // back by a full interval.
    next_bootstrap = Clock::now() + cfg.bootstrap_interval;
    Bytes own = local.bytes();
    // Looking up our own id makes peers near us name their neighbours, which become known to the
    // host on the way.
    auto lk = new_lookup(own);
    KadMessage find{MessageType::find_node, own, std::nullopt, {}, {}};
    bool finished = co_await run_lookup(lk, find, Clock::now() + cfg.query_timeout);
    if (!finished) co_return timeout_error();
    // Refresh the buckets beyond our neighbourhood with lookups of random keys in them.
    auto filled = table.filled_buckets();
    if (filled.empty()) co_return ok();
    // Works from the farthest bucket down to just above the first filled one: if that is 250,
    // buckets 255 to 251 are refreshed. The index is unsigned, but the comparison ends the loop at
    // 0 at the latest.
    for (std::size_t idx = 255; idx > filled.front() && !stopped(); --idx) {
      for (std::size_t t = 0; t < kBootstrapTries; ++t) {
        Bytes probe = crypto::random_bytes(32);
        auto b = bucket_index(distance(table.local_key(), key_of(probe)));
        // A random key cannot be aimed at a bucket through the hash, so keys are drawn until one
        // lands in it.
        if (!b || *b != idx) continue;
        auto refresh = new_lookup(probe);
        KadMessage msg{MessageType::find_node, probe, std::nullopt, {}, {}};
        // The result is ignored and each lookup has its own deadline, so one slow bucket does not
        // prevent the refresh of the next.
        co_await run_lookup(refresh, msg, Clock::now() + cfg.query_timeout);
        break;
      }
    }
    co_return ok();
  }

  // Runs a bootstrap soon after routing changes, at most once per throttle period.
  void request_bootstrap() {
    bootstrap_wanted = true;
    // The running task will see the flag set above, so no second one is needed.
    if (bootstrap_scheduled) return;
    bootstrap_scheduled = true;
    auto task = [](std::weak_ptr<Impl> weak,
                   std::chrono::milliseconds pause) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        // Pausing before the run, not after it, gathers a burst of new peers into a single
        // bootstrap.
        asio::steady_timer t(ex, pause);
        co_await t.async_wait(kAsTuple);
        auto self = weak.lock();
        if (!self) co_return;
        auto h = self->host.lock();
        // A pause during which nothing was asked for ends the task. Clearing scheduled lets the
        // next request start a new one.
        if (!h || h->is_stopped() || !self->bootstrap_wanted) {
          self->bootstrap_scheduled = false;
          co_return;
        }
        // Cleared before the run, so peers inserted while it is going on lead to another run after
        // the next pause.
        self->bootstrap_wanted = false;
        h.reset();
        auto r = co_await self->run_bootstrap();
        (void)r;
      }
    };
    asio::co_spawn(ex, task(weak_from_this(), cfg.automatic_bootstrap_throttle), asio::detached);
  }

  // ---- upkeep ----

  asio::awaitable<void> upkeep(Clock::time_point now) {
    auto self = shared_from_this();
    store.expire(now);
    // Peers that were waiting for a place enter the table here, outside note_peer, so their events
    // are sent here too.
    for (const auto& peer : table.apply_pending(now)) {
      if (const RoutingEntry* e = table.find(peer)) {
        RoutingUpdated ev{peer, e->addrs, true};
        events.try_send(boost::system::error_code{}, std::move(ev));
      }
    }
    if (cfg.bootstrap_interval.count() > 0 && now >= next_bootstrap && table.size() > 0) {
      auto r = co_await run_bootstrap();
      (void)r;
    }
    // Two schedules run side by side: records of others go out together at this interval, while
    // our own each follow their time in republish_at.
    bool replicate_all = now >= next_replication;
    if (replicate_all) next_replication = now + cfg.replication_interval;
    for (auto& rec : store.records()) {
      bool ours = rec.publisher && *rec.publisher == local;
      if (ours) {
        auto due = republish_at.find(rec.key);
        // A record that names us as publisher but was not stored through put_record has no entry
        // here, and is left alone.
        if (due == republish_at.end() || due->second > now) continue;
        due->second = now + cfg.publication_interval;
        // Publishing again renews the lifetime, in our store as well as in the copies sent out;
        // otherwise our own records would expire while we still publish them.
        rec.expires = now + cfg.record_ttl;
        (void)store.put(rec);
      } else if (!replicate_all) {
        continue;
      }
      // Records go out one after another, and the next tick comes after the last, so a long round
      // delays upkeep instead of overlapping with itself. A failure does not stop the round.
      auto r = co_await replicate(rec);
      (void)r;
    }
    if (now >= next_provider_publication) {
      next_provider_publication = now + cfg.provider_publication_interval;
      for (auto& key : store.provided()) {
        auto r = co_await provide(key);
        (void)r;
      }
    }
  }

  // Holds the host for one tick at a time and the Impl for one round of upkeep, so that either can
  // go away in between.
  static asio::awaitable<void> run_upkeep(std::weak_ptr<Impl> weak, WeakHost weak_host) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      {
        auto h = weak_host.lock();
        if (!h || h->is_stopped()) break;
        asio::steady_timer tick(ex, std::chrono::seconds(1));
        // Racing the tick against the stop lets the loop end at once when the host shuts down.
        co_await (tick.async_wait(kAsTuple) || h->wait_stopped());
        if (h->is_stopped()) break;
      }
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->upkeep(Clock::now());
    }
    // Closing the channel makes a waiting next_event return its error instead of hanging after the
    // shutdown.
    if (auto self = weak.lock()) self->events.close();
  }
};

Kademlia::Kademlia(Host host, Config config)
    : impl_(std::make_shared<Impl>(host, std::move(config))) {
  // The first periodic runs come a full interval after the start; until then bootstrap depends on
  // note_peer or an explicit call.
  auto now = Clock::now();
  impl_->next_replication = now + impl_->cfg.replication_interval;
  impl_->next_provider_publication = now + impl_->cfg.provider_publication_interval;
  impl_->next_bootstrap = now + impl_->cfg.bootstrap_interval;
  std::weak_ptr<Impl> weak = impl_;
  // Without the handler, peers that probe us in their watch_connection fail to negotiate the
  // protocol and do not take us for a server. We still watch connections and send queries.
  if (impl_->cfg.mode == Mode::server) {
    host.set_stream_handler(impl_->cfg.protocol,
                            [weak](IncomingStream in) { return Impl::serve(weak, std::move(in)); });
  }
  host.add_connection_hook(
      [weak](ConnectionHandle conn) { return Impl::watch_connection(weak, std::move(conn)); });
  asio::co_spawn(host.executor(), Impl::run_upkeep(weak, host.weak()), asio::detached);
}

Kademlia::~Kademlia() = default;

Result<void> Kademlia::put_local(const Bytes& key, Bytes value) {
  // No publisher and no expiry: upkeep treats the record as somebody else's and sends it at the
  // general replication interval, without a lifetime.
  return impl_->store.put(Record{key, std::move(value), std::nullopt, std::nullopt});
}

std::optional<Bytes> Kademlia::get_local(const Bytes& key) {
  const Record* r = impl_->store.get(key);
  if (!r) return std::nullopt;
  // Copied out, as the pointer refers to the store's own record.
  return r->value;
}

asio::awaitable<Result<void>> Kademlia::put_record(Bytes key, Bytes value) {
  // A strong reference for the whole call, so the Impl survives if the Kademlia object is
  // destroyed during a wait. The other coroutine methods do the same.
  auto impl = impl_;
  auto now = Clock::now();
  Record rec{key, std::move(value), impl->local, now + impl->cfg.record_ttl};
  auto stored = impl->store.put(rec);
  if (!stored) co_return std::move(stored).error();
  // Scheduled before the first attempt, so a record that reaches nobody now is tried again after
  // the publication interval.
  impl->republish_at[key] = now + impl->cfg.publication_interval;
  co_return co_await impl->replicate(std::move(rec));
}

asio::awaitable<Result<Bytes>> Kademlia::get_record(Bytes key) {
  auto impl = impl_;
  // A local copy is returned without asking the network.
  if (const Record* r = impl->store.get(key)) co_return r->value;
  auto lk = impl->new_lookup(key);
  KadMessage get{MessageType::get_value, key, std::nullopt, {}, {}};
  bool finished = co_await impl->run_lookup(lk, get, Clock::now() + impl->cfg.query_timeout);
  // Tested before the timeout, because a value may have arrived just as the deadline passed.
  if (lk->value) co_return std::move(*lk->value);
  if (!finished) co_return timeout_error();
  co_return Error("NotFound", Errc::not_found);
}

asio::awaitable<Result<void>> Kademlia::start_providing(Bytes key) {
  auto impl = impl_;
  co_return co_await impl->provide(std::move(key));
}

asio::awaitable<Result<std::vector<PeerId>>> Kademlia::get_providers(Bytes key) {
  auto impl = impl_;
  std::vector<PeerId> out;
  // Providers known locally come first, followed by new ones from the network in the order the
  // answers came in.
  for (auto& p : impl->store.providers(key)) out.push_back(p.provider);
  auto lk = impl->new_lookup(key);
  KadMessage get{MessageType::get_providers, key, std::nullopt, {}, {}};
  bool finished = co_await impl->run_lookup(lk, get, Clock::now() + impl->cfg.query_timeout);
  for (auto& [p, addrs] : lk->providers)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  // Finding some providers before the deadline is a success; the timeout is reported only when
  // there is nothing to return.
  if (!finished && out.empty()) co_return timeout_error();
  co_return out;
}

asio::awaitable<Result<std::vector<PeerId>>> Kademlia::get_closest_peers(Bytes key) {
  auto impl = impl_;
  auto lk = impl->new_lookup(key);
  KadMessage find{MessageType::find_node, key, std::nullopt, {}, {}};
  bool finished = co_await impl->run_lookup(lk, find, Clock::now() + impl->cfg.query_timeout);
  // Unlike get_providers, this gives no partial result: an unfinished walk cannot tell which peers
  // are closest.
  if (!finished) co_return timeout_error();
  co_return lk->answered(impl->cfg.replication_factor);
}

asio::awaitable<Result<void>> Kademlia::bootstrap() {
  auto impl = impl_;
  co_return co_await impl->run_bootstrap();
}

void Kademlia::add_address(const PeerId& peer, const Multiaddr& addr) {
  if (peer == impl_->local) return;
  Multiaddr plain = addr.without_peer_id();
  std::vector<Multiaddr> addrs{plain};
  if (auto h = impl_->host.lock()) {
    // This method is not a coroutine, so the address book command runs detached, and the address
    // may reach the book after the call returns.
    auto task = [](Host host, PeerId p, std::vector<Multiaddr> a) -> asio::awaitable<void> {
      co_await host.add_addresses(std::move(p), std::move(a));
    };
    asio::co_spawn(impl_->ex, task(*h, peer, addrs), asio::detached);
  }
  // The connected state is taken from live, so adding an address by hand does not mark a connected
  // peer as disconnected.
  impl_->note_peer(peer, addrs, impl_->live.contains(peer));
}

std::size_t Kademlia::routing_table_size() const {
  return impl_->table.size();
}

std::vector<PeerId> Kademlia::routing_table_peers() const {
  std::vector<PeerId> out;
  // Asking for as many peers as the table holds, by distance to our own key, lists them all,
  // nearest first.
  for (auto& e : impl_->table.closest(impl_->table.local_key(), impl_->table.size()))
    out.push_back(e.peer);
  return out;
}

asio::awaitable<Result<RoutingUpdated>> Kademlia::next_event() {
  auto impl = impl_;
  auto [ec, ev] = co_await impl->events.async_receive(kAsTuple);
  if (ec) co_return Error("kademlia stopped", Errc::cancelled);
  co_return std::move(ev);
}

}  // namespace zelk::p2p::kad
