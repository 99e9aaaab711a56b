#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/experimental/channel.hpp>

#include "p2p/detail/async.h"
#include "p2p/host.h"
#include "p2p/pubsub/events.h"
#include "p2p/pubsub/rpc.h"

// The plumbing floodsub and gossipsub share: one outbound stream per peer (opened on each new
// connection, the first that negotiates wins) fed from a bounded queue, inbound streams read
// frame by frame, a bounded event channel, and a cache of message ids seen lately.
namespace zelk::p2p::pubsub::detail {

using Clock = std::chrono::steady_clock;

struct RouterSettings {
  std::vector<std::string> protocols;  // in order of preference
  std::size_t max_transmit_size = 1 << 20;
  std::size_t send_queue = 5000;           // frames waiting per peer; more are dropped
  std::size_t max_topics_per_peer = 1024;  // subscriptions kept per peer; more are ignored
  std::size_t event_capacity = 64;
  std::chrono::milliseconds seen_ttl{60'000};  // the duplicate cache
  std::chrono::milliseconds first_tick{1000};  // on_tick: first call after start
  std::chrono::milliseconds tick{1000};        // then this often (missed ticks skipped)
};

// Message ids seen within a time window.
class SeenCache {
 public:
  explicit SeenCache(Clock::duration ttl) : ttl_(ttl) {}
  // True when the id is new (and now remembered).
  bool insert(const std::string& id, Clock::time_point now);
  bool contains(const std::string& id) const { return ids_.contains(id); }
  void expire(Clock::time_point now);

 private:
  Clock::duration ttl_;
  std::unordered_set<std::string> ids_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  Router(Host& host, RouterSettings settings);
  virtual ~Router() = default;

  // Registers the stream handlers and the connection hook (after construction, since the
  // handlers keep a weak reference).
  void install(Host& host);

  boost::asio::awaitable<Result<Event>> next_event();

  // Subscriptions peers told us about.
  const std::unordered_set<std::string>* peer_topics(const PeerId& peer) const;
  bool peer_in_topic(const PeerId& peer, const std::string& topic) const;
  // Subscribers of a topic that our stream to is open: the peers a message for the topic can
  // be sent to now.
  std::vector<PeerId> reachable_subscribers(const std::string& topic) const;

 protected:
  struct PeerState {
    std::unordered_set<std::string> topics;
    std::string protocol;   // negotiated on our outbound stream; empty until it is up
    bool outbound = false;  // the connection carrying it was dialled by us
  };

  // Hooks for the router proper; all run on the host's executor.
  virtual void on_peer_up(const PeerId& peer) = 0;
  virtual void on_peer_down(const PeerId& peer) = 0;
  virtual void on_rpc(const PeerId& peer, Rpc rpc) = 0;
  virtual void on_tick(Clock::time_point now) { seen_.expire(now); }

  // Queues an RPC to a peer whose stream is up; false when it is not or the queue is full.
  bool send(const PeerId& peer, const Rpc& rpc) { return send_frame(peer, frame_of(rpc)); }
  // The same with the RPC framed once for many peers.
  static Bytes frame_of(const Rpc& rpc);
  bool send_frame(const PeerId& peer, const Bytes& frame);
  // Reports an event once the current RPC is handled.
  void report(Event ev) { pending_events_.push_back(std::move(ev)); }
  // Records subscription changes of an RPC, reporting them; returns the topics joined.
  std::vector<std::string> apply_subscriptions(const PeerId& peer, const std::vector<SubOpts>& subs,
                                               std::vector<std::string>* left = nullptr);

  WeakHost host_;
  boost::asio::any_io_executor ex_;
  RouterSettings settings_;
  PeerId local_;
  std::unordered_map<PeerId, PeerState> peers_;
  SeenCache seen_;

 private:
  struct Link;
  struct LinkRelease;
  static boost::asio::awaitable<void> run_link(std::weak_ptr<Router> weak, ConnectionHandle conn);
  static boost::asio::awaitable<void> run_ticks(std::weak_ptr<Router> weak, WeakHost host);
  static boost::asio::awaitable<void> read_inbound(std::weak_ptr<Router> weak, IncomingStream in);
  boost::asio::awaitable<void> flush_events();
  void drop_peer_if_gone(const PeerId& peer);

  std::unordered_map<PeerId, std::shared_ptr<Link>> links_;
  std::unordered_map<PeerId, std::size_t> inbound_streams_;
  p2p::detail::Notifier link_freed_;
  std::vector<Event> pending_events_;
  boost::asio::experimental::channel<void(boost::system::error_code, Event)> events_;
};

}  // namespace zelk::p2p::pubsub::detail
