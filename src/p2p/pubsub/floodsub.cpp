/*
 * Publishes signed messages and relays received ones by flooding them to subscribed peers. Impl
 * fills in the hooks of detail::Router, which runs the streams, queues and event channel, and the
 * public class forwards to Impl. Publishing and receiving record ids in the same seen cache, which
 * stops a message from circling. The constructor calls install only after make_shared, as install
 * takes a weak reference to the router.
 */
#include "p2p/pubsub/floodsub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/crypto.h"
#include "p2p/detail/frames.h"
#include "p2p/pubsub/detail/router.h"

namespace zelk::p2p::pubsub {

namespace asio = boost::asio;

class Floodsub::Impl : public detail::Router {
 public:
  Impl(Host& host, const FloodsubConfig& cfg)
      : Router(host, settings_of(cfg)), keypair_(host.keypair()), next_seqno_(initial_seqno()) {}

  static detail::RouterSettings settings_of(const FloodsubConfig& cfg) {
    detail::RouterSettings s;
    s.protocols = {std::string(kFloodsubProtocol)};
    s.max_transmit_size = cfg.max_transmit_size;
    s.max_topics_per_peer = cfg.max_topics_per_peer;
    s.event_capacity = cfg.event_capacity;
    s.seen_ttl = cfg.duplicate_cache;
    return s;
  }

  static std::uint64_t initial_seqno() {
    Bytes r = crypto::random_bytes(8);
    std::uint64_t v = 0;
    // The first byte ends up highest, so 01 02 would fold to 0x0102. A random start makes it
    // unlikely that a new run with the same key repeats earlier sequence numbers.
    for (auto b : r) v = (v << 8) | b;
    return v;
  }

  bool subscribe(const std::string& topic) {
    if (!topics_.insert(topic).second) return false;
    Rpc rpc;
    rpc.subscriptions.push_back({true, topic});
    Bytes frame = frame_of(rpc);
    // Peers whose link is not up are refused by send_frame; they get the whole topic list from
    // on_peer_up later.
    for (const auto& [peer, st] : peers_) send_frame(peer, frame);
    return true;
  }

  Result<void> publish(const std::string& topic, Bytes data) {
    Message m = make_signed(keypair_, next_seqno_++, {topic}, std::move(data));
    Rpc rpc;
    rpc.publish.push_back(std::move(m));
    Bytes body = encode(rpc);
    // Checked before anything is recorded or sent, though the sequence number is already used up.
    if (body.size() > settings_.max_transmit_size)
      return Error("message of " + std::to_string(body.size()) + " bytes is too large",
                   Errc::limit_exceeded);
    Bytes frame;
    p2p::detail::append_frame(frame, body);
    // Recorded before sending, so that copies coming back are dropped by the first check in
    // on_rpc.
    seen_.insert(message_id(rpc.publish.front()), detail::Clock::now());
    for (const auto& [peer, st] : peers_)
      if (st.topics.contains(topic)) send_frame(peer, frame);
    return ok();
  }

  void add_peer(const PeerId& peer) {
    auto host = host_.lock();
    if (!host) return;
    // Host and peer are parameters, not captures, because parameters live in the coroutine frame
    // while captures would vanish with the lambda object.
    auto task = [](Host h, PeerId p) -> asio::awaitable<void> {
      std::vector<std::string> protocols{std::string(kFloodsubProtocol)};
      auto s = co_await h.open_stream(p, protocols, false);
      (void)s;  // the connection hook opens the long-lived stream
    };
    asio::co_spawn(ex_, task(*host, peer), asio::detached);
  }

 protected:
  void on_peer_up(const PeerId& peer) override {
    if (topics_.empty()) return;
    Rpc rpc;
    for (const auto& t : topics_) rpc.subscriptions.push_back({true, t});
    send(peer, rpc);
  }

  void on_peer_down(const PeerId&) override {}

  void on_rpc(const PeerId& peer, Rpc rpc) override {
    apply_subscriptions(peer, rpc.subscriptions);
    auto now = detail::Clock::now();
    for (auto& m : rpc.publish) {
      std::string id = message_id(m);
      if (seen_.contains(id)) continue;  // before the signature check, as gossipsub does
      auto author = validate(m);
      if (!author) continue;
      if (*author && **author == local_) continue;  // our own, come back
      // The id is recorded only after validation, so a rejected message does not block a valid one
      // with the same id.
      seen_.insert(id, now);
      // Decides only the local report; forwarding goes on for topics we have not subscribed to.
      bool wanted = false;
      for (const auto& t : m.topics) wanted = wanted || topics_.contains(t);
      Rpc fwd;
      fwd.publish.push_back(m);
      Bytes frame = frame_of(fwd);
      for (const auto& [p, st] : peers_) {
        if (p == peer || (*author && p == **author)) continue;
        bool subscribed = false;
        for (const auto& t : m.topics) subscribed = subscribed || st.topics.contains(t);
        if (subscribed) send_frame(p, frame);
      }
      // Comes last because it moves the id and the message away.
      if (wanted) report(MessageReceived{peer, *author, std::move(id), std::move(m)});
    }
  }

 private:
  Keypair keypair_;
  std::uint64_t next_seqno_;
  std::unordered_set<std::string> topics_;
};

Floodsub::Floodsub(Host host, FloodsubConfig config) : impl_(std::make_shared<Impl>(host, config)) {
  impl_->install(host);
}

Floodsub::~Floodsub() = default;

bool Floodsub::subscribe(const std::string& topic) {
  return impl_->subscribe(topic);
}

Result<void> Floodsub::publish(const std::string& topic, std::vector<std::uint8_t> data) {
  return impl_->publish(topic, std::move(data));
}

void Floodsub::add_peer(const PeerId& peer) {
  impl_->add_peer(peer);
}

asio::awaitable<Result<Event>> Floodsub::next_event() {
  // Once started, the coroutine holds its own reference, so the handle may go while it waits.
  auto impl = impl_;
  co_return co_await impl->next_event();
}

std::vector<PeerId> Floodsub::reachable_peers(const std::string& topic) const {
  return impl_->reachable_subscribers(topic);
}

}  // namespace zelk::p2p::pubsub
