/*
 * Spreads messages through a mesh of peers per topic and fills gaps by gossiping message ids to
 * peers outside it. An accepted message for a subscribed topic is cached, forwarded to the mesh
 * and reported; other peers learn its id from an IHAVE and fetch it with an IWANT. Handlers and
 * the heartbeat gather control entries per peer in control_, and flush_control sends each peer's
 * share as one RPC. The heartbeat repairs the meshes, emits gossip and then shifts the message
 * cache, so cache windows count heartbeats.
 */
#include "p2p/pubsub/gossipsub.h"

#include <algorithm>
#include <map>
#include <random>

#include "core/crypto.h"
#include "p2p/detail/frames.h"
#include "p2p/pubsub/detail/router.h"

namespace zelk::p2p::pubsub {

namespace asio = boost::asio;
using detail::Clock;

namespace {
// How long an IDONTWANT keeps a message from being sent to the peer that asked.
constexpr std::chrono::seconds kDontSendFor{3};
}  // namespace

namespace detail {

// Messages of the last few heartbeats, by id, with the windows they arrived in.
class MessageCache {
 public:
  MessageCache(std::size_t history, std::size_t gossip) : gossip_(gossip) {
    // At least one window must exist, since put and shift use front() and back() without checking.
    windows_.resize(std::max<std::size_t>(history, 1));
  }

  void put(const std::string& id, const Message& m, const std::string& topic) {
    // The first copy wins, which keeps each id in exactly one window and lets shift erase it
    // without looking at the others.
    if (entries_.contains(id)) return;
    entries_.emplace(id, Entry{m, topic, {}});
    windows_.front().push_back(id);
  }

  // The message for an IWANT, unless this peer asked for it `limit` times already.
  const Message* get_for(const std::string& id, const PeerId& peer, std::size_t limit) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    // Counted per peer and message, refusals included: with a limit of 3 the fourth request gets
    // nothing. The count goes when the entry leaves the cache.
    if (++it->second.asked[peer] > limit) return nullptr;
    return &it->second.message;
  }

  std::vector<std::string> gossip_ids(const std::string& topic) const {
    std::vector<std::string> out;
    // Looks at the newest windows only. With a history of 5 and a gossip of 3, ids from windows 0
    // to 2 are advertised, while messages in windows 3 and 4 can still be fetched by peers that
    // ask late.
    for (std::size_t w = 0; w < gossip_ && w < windows_.size(); ++w)
      for (const auto& id : windows_[w])
        if (auto it = entries_.find(id); it != entries_.end() && it->second.topic == topic)
          out.push_back(id);
    return out;
  }

  // The number of windows stays constant. With a history of 5, a message survives four shifts and
  // is erased by the fifth.
  void shift() {
    for (const auto& id : windows_.back()) entries_.erase(id);
    windows_.pop_back();
    windows_.emplace_front();
  }

 private:
  struct Entry {
    Message message;
    std::string topic;
    std::unordered_map<PeerId, std::size_t> asked;
  };
  std::size_t gossip_;
  std::deque<std::vector<std::string>> windows_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace detail

namespace {
// Folds eight random bytes into one number, the first byte highest. One call gives the first
// sequence number and another seeds the generator behind the shuffles.
std::uint64_t random_u64() {
  Bytes r = crypto::random_bytes(8);
  std::uint64_t v = 0;
  for (auto b : r) v = (v << 8) | b;
  return v;
}

}  // namespace

class Gossipsub::Impl : public detail::Router {
 public:
  Impl(Host& host, const GossipsubConfig& cfg)
      : Router(host, settings_of(cfg)),
        cfg_(cfg),
        keypair_(host.keypair()),
        next_seqno_(random_u64()),
        mcache_(cfg.history_length, cfg.history_gossip),
        rng_(random_u64()) {}

  static detail::RouterSettings settings_of(const GossipsubConfig& cfg) {
    detail::RouterSettings s;
    // Newest first, because the router takes this list in order of preference.
    s.protocols = {std::string(kGossipsubV12), std::string(kGossipsubV11),
                   std::string(kGossipsubV10)};
    s.max_transmit_size = cfg.max_transmit_size;
    s.max_topics_per_peer = cfg.max_topics_per_peer;
    s.event_capacity = cfg.event_capacity;
    s.seen_ttl = cfg.duplicate_cache;
    s.first_tick = cfg.heartbeat_initial_delay;
    s.tick = cfg.heartbeat_interval;
    return s;
  }

  // ---- local operations ----

  bool subscribe(const std::string& topic) {
    if (!subscribed_.insert(topic).second) return false;
    Rpc sub;
    sub.subscriptions.push_back({true, topic});
    Bytes sub_frame = frame_of(sub);
    // Peers whose link is not up yet are refused here and get the full list from on_peer_up.
    for (const auto& [peer, st] : peers_) send_frame(peer, sub_frame);
    // The mesh starts from the fanout peers, topped up with other subscribers.
    auto& mesh = mesh_[topic];
    if (auto f = fanout_.find(topic); f != fanout_.end()) {
      for (const auto& p : f->second)
        if (mesh.size() < cfg_.mesh_n && !in_backoff(topic, p)) mesh.insert(p);
      fanout_.erase(f);
      // Both fanout maps drop the topic together, as the heartbeat finds expired fanout sets
      // through the publish times. From now on publish finds the topic in mesh_ and leaves the
      // fanout alone.
      fanout_last_pub_.erase(topic);
    }
    if (mesh.size() < cfg_.mesh_n) {
      auto more = candidates(topic, [&](const PeerId& p) { return !mesh.contains(p); });
      for (auto& p : more) {
        if (mesh.size() >= cfg_.mesh_n) break;
        mesh.insert(p);
      }
    }
    // Peers are already in our mesh when the GRAFT goes out; one that refuses answers with a
    // PRUNE, and handle_prune takes it out again.
    for (const auto& p : mesh) control_for(p).graft.push_back({topic});
    flush_control();
    return true;
  }

  Result<std::string> publish(const std::string& topic, Bytes data) {
    Message m = make_signed(keypair_, next_seqno_++, {topic}, std::move(data));
    Rpc rpc;
    rpc.publish.push_back(m);
    Bytes body = encode(rpc);
    if (body.size() > settings_.max_transmit_size)
      return Error("MessageTooLarge", Errc::limit_exceeded);
    std::string id = message_id(m);
    if (seen_.contains(id)) return Error("Duplicate", Errc::already_exists);

    std::vector<PeerId> recipients;
    if (cfg_.flood_publish) {
      // Flood publishing goes to every known gossipsub subscriber, without regard to mesh
      // membership or backoff.
      for (const auto& [p, st] : peers_)
        if (is_gossip_peer(st) && st.topics.contains(topic)) recipients.push_back(p);
    } else if (auto mesh = mesh_.find(topic); mesh != mesh_.end()) {
      recipients.assign(mesh->second.begin(), mesh->second.end());
    } else {
      // Without a subscription there is no mesh, so a random set of subscribers is picked once and
      // reused by later publishes. Each publish renews its time, and the heartbeat drops the set
      // when fanout_ttl passes without one.
      auto& fan = fanout_[topic];
      if (fan.empty()) {
        auto more = candidates(topic, [](const PeerId&) { return true; });
        for (auto& p : more)
          if (fan.size() < cfg_.mesh_n) fan.insert(p);
      }
      recipients.assign(fan.begin(), fan.end());
      fanout_last_pub_[topic] = Clock::now();
    }
    // Returning before the two inserts leaves an unsent message out of both caches. Success in
    // turn means that recipients were chosen, not that each queue had room.
    if (recipients.empty()) return Error("InsufficientPeers", Errc::not_found);
    seen_.insert(id, Clock::now());
    mcache_.put(id, m, topic);
    Bytes frame;
    p2p::detail::append_frame(frame, body);
    for (const auto& p : recipients) send_frame(p, frame);
    return id;
  }

  std::vector<PeerId> mesh_peers(const std::string& topic) const {
    auto it = mesh_.find(topic);
    if (it == mesh_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  std::vector<PeerId> topic_peers(const std::string& topic) const {
    std::vector<PeerId> out;
    for (const auto& [p, st] : peers_)
      if (st.topics.contains(topic)) out.push_back(p);
    return out;
  }

 protected:
  // ---- peers ----

  void on_peer_up(const PeerId& peer) override {
    if (subscribed_.empty()) return;
    Rpc rpc;
    for (const auto& t : subscribed_) rpc.subscriptions.push_back({true, t});
    send(peer, rpc);
  }

  // Clears what depends on a live link, including control entries that could no longer be sent.
  // Backoffs are kept, so a peer that reconnects is still bound by them.
  void on_peer_down(const PeerId& peer) override {
    for (auto& [t, m] : mesh_) m.erase(peer);
    for (auto& [t, f] : fanout_) f.erase(peer);
    gossip_.erase(peer);
    control_.erase(peer);
  }

  void on_rpc(const PeerId& peer, Rpc rpc) override {
    std::vector<std::string> left;
    auto joined = apply_subscriptions(peer, rpc.subscriptions, &left);
    for (const auto& t : left) {
      if (auto m = mesh_.find(t); m != mesh_.end()) m->second.erase(peer);
      if (auto f = fanout_.find(t); f != fanout_.end()) f->second.erase(peer);
    }
    auto st = peers_.find(peer);
    // The protocol is set when our outbound stream comes up, so until then a peer's control
    // entries are ignored while its subscriptions and messages still count.
    bool gossip_peer = st != peers_.end() && is_gossip_peer(st->second);
    for (const auto& t : joined) {
      // A new subscriber fills a mesh that is short of peers at once.
      auto m = mesh_.find(t);
      if (!gossip_peer || m == mesh_.end() || m->second.size() >= cfg_.mesh_n_low ||
          m->second.contains(peer) || in_backoff(t, peer))
        continue;
      m->second.insert(peer);
      control_for(peer).graft.push_back({t});
    }
    // Messages come before the IHAVE lists, so ids delivered in this RPC already count as seen and
    // are not requested.
    for (auto& msg : rpc.publish) handle_message(peer, std::move(msg));
    if (gossip_peer) {
      handle_ihave(peer, rpc.control.ihave);
      handle_iwant(peer, rpc.control.iwant);
      handle_graft(peer, rpc.control.graft);
      handle_prune(peer, rpc.control.prune);
      handle_idontwant(peer, rpc.control.idontwant);
    }
    flush_control();
  }

  void on_tick(Clock::time_point now) override {
    // The base class expires the seen cache, so this call must stay.
    Router::on_tick(now);
    heartbeat(now);
  }

 private:
  // What one peer has used of its allowances. The heartbeat zeroes both counters, which turns the
  // configured maximums into limits per heartbeat.
  struct PeerGossip {
    std::size_t ihave_heeded = 0;  // IHAVE messages this heartbeat
    std::size_t ids_asked = 0;     // ids requested from the peer this heartbeat
    // Message id to the time until which that message is withheld from the peer.
    std::unordered_map<std::string, Clock::time_point> dont_send;
  };

  static bool is_gossip_peer(const PeerState& st) {
    return st.protocol == kGossipsubV12 || st.protocol == kGossipsubV11 ||
           st.protocol == kGossipsubV10;
  }
  bool speaks_v11(const PeerId& p) const {
    auto it = peers_.find(p);
    return it != peers_.end() &&
           (it->second.protocol == kGossipsubV11 || it->second.protocol == kGossipsubV12);
  }
  bool speaks_v12(const PeerId& p) const {
    auto it = peers_.find(p);
    return it != peers_.end() && it->second.protocol == kGossipsubV12;
  }

  bool in_backoff(const std::string& topic, const PeerId& peer) const {
    auto t = backoff_.find(topic);
    if (t == backoff_.end()) return false;
    auto p = t->second.find(peer);
    // The time is compared here as well, so a backoff ends on time even if the heartbeat has not
    // removed it yet.
    return p != t->second.end() && p->second > Clock::now();
  }
  void set_backoff(const std::string& topic, const PeerId& peer, Clock::duration d) {
    auto until = Clock::now() + d;
    auto& slot = backoff_[topic][peer];
    // A backoff is never shortened: with 40 s left, a PRUNE asking for 10 s changes nothing. A new
    // slot starts at the clock's epoch, so the later time wins there too.
    slot = std::max(slot, until);
  }

  // Subscribers of a topic that speak gossipsub, are not backing off and pass `keep`, in a
  // random order.
  template <class Keep>
  std::vector<PeerId> candidates(const std::string& topic, Keep keep) {
    std::vector<PeerId> out;
    for (const auto& [p, st] : peers_)
      if (is_gossip_peer(st) && st.topics.contains(topic) && !in_backoff(topic, p) && keep(p))
        out.push_back(p);
    // Callers take peers from the front until they have enough, so this shuffle is what makes
    // their choice random.
    std::shuffle(out.begin(), out.end(), rng_);
    return out;
  }

  Control& control_for(const PeerId& p) { return control_[p]; }

  Prune prune_for(const PeerId& p, const std::string& topic) const {
    Prune pr{topic, std::nullopt};
    // Peers on v1.0 get a PRUNE without a backoff time, although we apply our own backoff to them
    // all the same.
    if (speaks_v11(p))
      pr.backoff_secs =
          std::chrono::duration_cast<std::chrono::seconds>(cfg_.prune_backoff).count();
    return pr;
  }

  void flush_control() {
    for (auto& [p, c] : control_) {
      if (c.empty()) continue;
      Rpc rpc;
      rpc.control = std::move(c);
      send(p, rpc);
    }
    // Everything is cleared whether or not send could queue it, so a refused entry is not tried
    // again.
    control_.clear();
  }

  // ---- messages ----

  void handle_message(const PeerId& from, Message m) {
    if (m.topics.empty()) return;
    // A copy of a message already taken is dropped before the costly signature check; a
    // forgery cannot claim an id ahead of the real message, as only valid ones are recorded.
    std::string id = message_id(m);
    if (seen_.contains(id)) return;
    auto author = validate(m);
    if (!author) return;                        // rejected
    if (*author && **author == local_) return;  // our own, come back
    // The last topic alone decides the mesh and the cache entry: a message for a and b is handled
    // as one for b. The check at the top guarantees that there is one.
    const std::string topic = m.topics.back();
    auto now = Clock::now();
    // Recorded even when we are not subscribed, so further copies skip validation.
    seen_.insert(id, now);
    auto mesh = mesh_.find(topic);
    if (!subscribed_.contains(topic) || mesh == mesh_.end()) return;
    mcache_.put(id, m, topic);
    Rpc fwd;
    fwd.publish.push_back(m);
    Bytes frame;  // framed once, for the first peer that gets it
    std::size_t size = encode_message(m).size();
    // Above this size it pays to tell v1.2 mesh peers that we have the message, so that they need
    // not send their copies. The sender is left out, as it has sent its copy already.
    if (size > cfg_.idontwant_message_size) {
      for (const auto& p : mesh->second)
        if (p != from && speaks_v12(p)) control_for(p).idontwant.push_back({{id}});
      flush_control();  // before the forwards, so that they arrive first
    }
    for (const auto& p : mesh->second) {
      if (p == from || (*author && p == **author)) continue;
      if (auto g = gossip_.find(p); g != gossip_.end()) {
        auto d = g->second.dont_send.find(id);
        // The peer asked with an IDONTWANT not to get this id; the request lapses by time, even
        // between heartbeats.
        if (d != g->second.dont_send.end() && d->second > now) continue;
      }
      if (frame.empty()) frame = frame_of(fwd);
      send_frame(p, frame);
    }
    // Moves the id, author and message, so it has to follow the forwarding loop that reads them.
    report(MessageReceived{from, std::move(*author), std::move(id), std::move(m)});
  }

  // ---- control ----

  void handle_ihave(const PeerId& peer, const std::vector<IHave>& ihaves) {
    if (ihaves.empty()) return;
    auto& g = gossip_[peer];
    std::vector<std::string> want;
    std::unordered_set<std::string> picked;
    for (const auto& ih : ihaves) {
      // Counts entries across all RPCs of a heartbeat: with a maximum of 10, the eleventh ends the
      // loop.
      if (++g.ihave_heeded > cfg_.max_ihave_messages) break;
      if (!mesh_.contains(ih.topic)) continue;
      for (const auto& id : ih.message_ids) {
        // The budget covers the whole heartbeat too. With a maximum of 5000 and 4990 ids asked for
        // earlier, at most 10 more are taken.
        if (g.ids_asked + want.size() >= cfg_.max_ihave_length) break;
        // The seen cache is not changed by asking, so picked is needed to drop an id listed twice
        // in this RPC.
        if (!seen_.contains(id) && picked.insert(id).second) want.push_back(id);
      }
    }
    if (want.empty()) return;
    // Must precede the push below, which moves the list out and leaves no size to add.
    g.ids_asked += want.size();
    control_for(peer).iwant.push_back({std::move(want)});
  }

  void handle_iwant(const PeerId& peer, const std::vector<IWant>& iwants) {
    for (const auto& iw : iwants) {
      for (const auto& id : iw.message_ids) {
        const Message* m = mcache_.get_for(id, peer, cfg_.gossip_retransmission);
        if (!m) continue;
        Rpc rpc;
        rpc.publish.push_back(*m);
        // Each message travels in its own RPC, so a long request does not pile up into one huge
        // frame. The pointer stays valid because nothing shifts the cache during this loop.
        send(peer, rpc);
      }
    }
  }

  void handle_graft(const PeerId& peer, const std::vector<Graft>& grafts) {
    // The caller has found this peer in peers_, so the lookup does not create an entry.
    bool outbound = peers_[peer].outbound;
    for (const auto& g : grafts) {
      auto mesh = mesh_.find(g.topic);
      if (mesh == mesh_.end()) {  // not subscribed: refuse
        control_for(peer).prune.push_back(prune_for(peer, g.topic));
        continue;
      }
      if (mesh->second.contains(peer)) continue;
      // A peer we dialled may enter a full mesh, which protects our share of outbound links; the
      // heartbeat trims the excess. With a high mark of 12, such a peer can become the thirteenth
      // while an inbound one is refused. Grafting during a backoff starts the full period anew.
      if (in_backoff(g.topic, peer) || (mesh->second.size() >= cfg_.mesh_n_high && !outbound)) {
        set_backoff(g.topic, peer, cfg_.prune_backoff);
        control_for(peer).prune.push_back(prune_for(peer, g.topic));
        continue;
      }
      mesh->second.insert(peer);
    }
  }

  void handle_prune(const PeerId& peer, const std::vector<Prune>& prunes) {
    for (const auto& p : prunes) {
      if (auto mesh = mesh_.find(p.topic); mesh != mesh_.end()) mesh->second.erase(peer);
      Clock::duration backoff = cfg_.prune_backoff;
      // The peer's own figure replaces our default but is capped at an hour, so 86400 becomes
      // 3600. The cap also keeps a huge number from overflowing the time arithmetic.
      if (p.backoff_secs)
        backoff = std::chrono::seconds(std::min<std::uint64_t>(*p.backoff_secs, 3600));
      set_backoff(p.topic, peer, backoff);
    }
  }

  void handle_idontwant(const PeerId& peer, const std::vector<IDontWant>& lists) {
    if (lists.empty() || !speaks_v12(peer)) return;
    auto& g = gossip_[peer];
    auto until = Clock::now() + kDontSendFor;
    for (const auto& l : lists)
      for (const auto& id : l.message_ids) {
        // A full table ends the handling of all remaining lists; room returns when the heartbeat
        // removes lapsed ids.
        if (g.dont_send.size() >= cfg_.max_idontwant_ids) return;
        g.dont_send[id] = until;
      }
  }

  // ---- heartbeat ----

  void heartbeat(Clock::time_point now) {
    // Topics left without any backoff are erased too, so the outer map does not grow with topics
    // no longer in use.
    for (auto it = backoff_.begin(); it != backoff_.end();) {
      std::erase_if(it->second, [&](const auto& kv) { return kv.second <= now; });
      it = it->second.empty() ? backoff_.erase(it) : std::next(it);
    }
    for (auto& [p, g] : gossip_) {
      g.ihave_heeded = 0;
      g.ids_asked = 0;
      std::erase_if(g.dont_send, [&](const auto& kv) { return kv.second <= now; });
    }

    for (auto& [topic, mesh] : mesh_) {
      // Peers that are no longer subscribed leave without a PRUNE. This runs first so that the
      // sizes compared below count real subscribers.
      std::erase_if(mesh, [&](const PeerId& p) { return !peer_in_topic(p, topic); });
      // Refills to mesh_n, not merely to the low mark: with a low mark of 5 and a target of 6, a
      // mesh of 4 gains two peers. Sizes between the two marks are left alone, which avoids
      // changing peers at every heartbeat.
      if (mesh.size() < cfg_.mesh_n_low) {
        auto more = candidates(topic, [&](const PeerId& p) { return !mesh.contains(p); });
        for (auto& p : more) {
          if (mesh.size() >= cfg_.mesh_n) break;
          mesh.insert(p);
          control_for(p).graft.push_back({topic});
        }
      }
      if (mesh.size() > cfg_.mesh_n_high) {
        // Works on a copy, because peers are erased from the set as the choice is made.
        std::vector<PeerId> all(mesh.begin(), mesh.end());
        std::shuffle(all.begin(), all.end(), rng_);
        // Keep D peers, with the outbound quota among them where possible.
        std::stable_partition(all.begin(), all.end(),
                              [&](const PeerId& p) { return peers_[p].outbound; });
        std::size_t outbound = 0;
        for (const auto& p : all) outbound += peers_[p].outbound ? 1 : 0;
        // With 14 members of which 5 are outbound, a minimum of 2 and a target of 6, two outbound
        // peers are kept first, four more are drawn at random from the other 12, and eight are
        // pruned.
        std::size_t keep_out = std::min(outbound, cfg_.mesh_outbound_min);
        std::vector<PeerId> keep(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep_out));
        std::vector<PeerId> rest(all.begin() + static_cast<std::ptrdiff_t>(keep_out), all.end());
        std::shuffle(rest.begin(), rest.end(), rng_);
        for (auto& p : rest) {
          if (keep.size() < cfg_.mesh_n) {
            keep.push_back(p);
            continue;
          }
          mesh.erase(p);
          // The backoff also holds for us: candidates skips these peers, so the outbound step
          // below does not graft them straight back.
          set_backoff(topic, p, cfg_.prune_backoff);
          control_for(p).prune.push_back(prune_for(p, topic));
        }
      }
      if (mesh.size() >= cfg_.mesh_n_low) {
        std::size_t outbound = 0;
        for (const auto& p : mesh) outbound += peers_[p].outbound ? 1 : 0;
        // Outbound peers are added and none is removed in exchange, so the mesh may grow past
        // mesh_n here. The extra lookup in peers_ is only made for members and known peers.
        if (outbound < cfg_.mesh_outbound_min) {
          auto more = candidates(
              topic, [&](const PeerId& p) { return !mesh.contains(p) && peers_[p].outbound; });
          for (auto& p : more) {
            if (outbound >= cfg_.mesh_outbound_min) break;
            mesh.insert(p);
            ++outbound;
            control_for(p).graft.push_back({topic});
          }
        }
      }
    }

    // Expired topics go before the refill below, which would otherwise pick new peers for sets
    // about to be dropped.
    for (auto it = fanout_last_pub_.begin(); it != fanout_last_pub_.end();) {
      if (now - it->second > cfg_.fanout_ttl) {
        fanout_.erase(it->first);
        it = fanout_last_pub_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [topic, fan] : fanout_) {
      std::erase_if(fan, [&](const PeerId& p) { return !peer_in_topic(p, topic); });
      if (fan.size() < cfg_.mesh_n) {
        auto more = candidates(topic, [&](const PeerId& p) { return !fan.contains(p); });
        for (auto& p : more)
          if (fan.size() < cfg_.mesh_n) fan.insert(p);
      }
    }

    // Gossip has to be queued before the flush that sends it and before the shift. Shifting first
    // would put an empty window in front and push the oldest advertised ids out of reach one
    // heartbeat early.
    emit_gossip(mesh_);
    emit_gossip(fanout_);
    flush_control();
    mcache_.shift();
  }

  void emit_gossip(const std::unordered_map<std::string, std::unordered_set<PeerId>>& sets) {
    for (const auto& [topic, members] : sets) {
      auto ids = mcache_.gossip_ids(topic);
      if (ids.empty()) continue;
      std::shuffle(ids.begin(), ids.end(), rng_);
      // The shuffle before this cut makes the ids that fit a random sample and not simply the
      // newest.
      if (ids.size() > cfg_.max_ihave_length) ids.resize(cfg_.max_ihave_length);
      // Members are left out because they get the full messages already.
      auto eligible = candidates(topic, [&](const PeerId& p) { return !members.contains(p); });
      // The larger of a fixed number and a share: with a lazy count of 6 and a factor of 0.25, 40
      // eligible peers give 10 and 12 give 6. The loop also stops at the end of the list when
      // fewer are eligible.
      std::size_t n = std::max(cfg_.gossip_lazy,
                               static_cast<std::size_t>(cfg_.gossip_factor * eligible.size()));
      for (std::size_t i = 0; i < eligible.size() && i < n; ++i)
        control_for(eligible[i]).ihave.push_back({topic, ids});
    }
  }

  GossipsubConfig cfg_;
  Keypair keypair_;
  std::uint64_t next_seqno_;
  detail::MessageCache mcache_;
  std::mt19937_64 rng_;
  std::unordered_set<std::string> subscribed_;
  // Holds a key for each subscribed topic, even with no peers in the set. Code that asks whether
  // we take part in a topic tests for the key, so an empty set must not be erased.
  std::unordered_map<std::string, std::unordered_set<PeerId>> mesh_;
  // Peers for topics we publish to without a subscription. A topic is never in both this map and
  // mesh_, so it is gossiped once per heartbeat.
  std::unordered_map<std::string, std::unordered_set<PeerId>> fanout_;
  std::unordered_map<std::string, Clock::time_point> fanout_last_pub_;
  // Topic, then peer, to the time before which neither side's graft is accepted.
  std::unordered_map<std::string, std::unordered_map<PeerId, Clock::time_point>> backoff_;
  std::unordered_map<PeerId, PeerGossip> gossip_;
  // Control entries waiting for flush_control, which empties the map; code that adds to it relies
  // on a flush before its entry point returns.
  std::unordered_map<PeerId, Control> control_;
};

Gossipsub::Gossipsub(Host host, GossipsubConfig config)
    : impl_(std::make_shared<Impl>(host, config)) {
  // Separate from construction because install needs the shared ownership that make_shared sets
  // up.
  impl_->install(host);
}

Gossipsub::~Gossipsub() = default;

bool Gossipsub::subscribe(const std::string& topic) {
  return impl_->subscribe(topic);
}

Result<std::string> Gossipsub::publish(const std::string& topic, std::vector<std::uint8_t> data) {
  return impl_->publish(topic, std::move(data));
}

asio::awaitable<Result<Event>> Gossipsub::next_event() {
  // Keeps the router alive for the length of the wait, even without the handle.
  auto impl = impl_;
  co_return co_await impl->next_event();
}

std::vector<PeerId> Gossipsub::mesh_peers(const std::string& topic) const {
  return impl_->mesh_peers(topic);
}

std::vector<PeerId> Gossipsub::topic_peers(const std::string& topic) const {
  return impl_->topic_peers(topic);
}

std::vector<PeerId> Gossipsub::reachable_peers(const std::string& topic) const {
  return impl_->reachable_subscribers(topic);
}

}  // namespace zelk::p2p::pubsub
