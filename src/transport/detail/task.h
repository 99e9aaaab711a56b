#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/detail/connected_peers.h"
#include "transport/detail/handle_impl.h"
#include "transport/detail/relay_supervisor.h"
#include "transport/detail/sticky.h"
#include "transport/detail/swarm.h"

// The transport task: the one coroutine that owns the swarm. Everything it reacts to (its
// timers, the commands, the swarm's events and the outcomes of the work it started) arrives
// as one stream of inputs, handled one at a time to completion.
namespace zelk::transport::node::detail {

enum class Proto { agent, file, pex, cap_list };

namespace loop_input {
enum class TickKind { pipe, relay, bootstrap, sticky };
struct Tick {
  TickKind kind;
};
struct Command {
  NodeCommand command;
};
struct CommandsEnded {};
struct HostEvent {
  p2p::HostEvent event;
};
struct KadEvent {
  p2p::kad::RoutingUpdated event;
};
struct PubsubEvent {
  bool gossip = false;
  p2p::pubsub::Event event;
};
struct MdnsEvent {
  p2p::mdns::Event event;
};
struct OutboundDone {
  Proto proto;
  std::uint64_t id = 0;
  p2p::PeerId peer;
  Result<Bytes> result;
  bool mark_sticky = false;
};
struct DhtDone {
  std::uint64_t query = 0;
  Result<std::optional<Bytes>> result;
};
struct ListenDone {
  ListenerId listener = 0;
  p2p::Multiaddr addr;
  std::optional<p2p::PeerId> relay;  // a relay supervisor request
  Result<std::vector<p2p::Multiaddr>> result;
  Reply<void> reply;  // a ListenOn command
};
}  // namespace loop_input

using LoopInput = std::variant<loop_input::Tick, loop_input::Command, loop_input::CommandsEnded,
                               loop_input::HostEvent, loop_input::KadEvent, loop_input::PubsubEvent,
                               loop_input::MdnsEvent, loop_input::DhtDone, loop_input::ListenDone>;
using Inbox = transport::detail::Mailbox<LoopInput>;

// The failure text of a request on a request-response protocol: the kind of failure
// ("DialFailure", "Timeout", "ConnectionClosed", "UnsupportedProtocols", "Io(...)").
std::string outbound_failure_text(const Error& e);

// The slots of inbound agent requests waiting for their answers, by request id: each id has
// one place in an array, its low bits (the ids come one after another, so those waiting at
// once seldom share a place), and an id whose place is taken waits in a hashed table beside
// it. The array doubles when more than half of it is in use, so that filing and taking a slot
// touch one entry and allocate nothing once it has grown to the most requests waiting at once.
// `Slot` is default-constructible and movable, and assigning to a default or moved-from one
// does nothing else.
template <class Slot>
class ParkedSlots {
 public:
  // Files `slot` under `id` (a request id, never 0); a slot filed under the same id before is
  // dropped.
  void park(std::uint64_t id, Slot slot) {
    if (entries_.empty()) entries_.resize(kFirstSize);
    Entry* e = &entries_[place_of(id)];
    if (e->id != 0 && e->id != id && 2 * placed_ >= entries_.size()) {
      grow();
      e = &entries_[place_of(id)];
    }
    if (e->id == id) {
      e->slot = std::move(slot);
    } else if (e->id != 0) {
      aside_.insert_or_assign(id, std::move(slot));
    } else if (auto it = aside_.empty() ? aside_.end() : aside_.find(id); it != aside_.end()) {
      it->second = std::move(slot);  // filed aside while its place was taken
    } else {
      e->id = id;
      e->slot = std::move(slot);
      ++placed_;
    }
  }

  // Takes the slot filed under `id` into `out`; false when none is.
  bool take(std::uint64_t id, Slot& out) {
    if (id == 0 || entries_.empty()) return false;
    if (Entry& e = entries_[place_of(id)]; e.id == id) {
      out = std::move(e.slot);
      e.id = 0;
      --placed_;
      return true;
    }
    if (aside_.empty()) return false;
    auto it = aside_.find(id);
    if (it == aside_.end()) return false;
    out = std::move(it->second);
    aside_.erase(it);
    return true;
  }

  std::size_t size() const { return placed_ + aside_.size(); }

  // Drops every slot.
  void clear() {
    std::vector<Entry> dropped = std::move(entries_);
    entries_.clear();
    placed_ = 0;
    aside_.clear();
  }

 private:
  static constexpr std::size_t kFirstSize = 64;  // a power of two
  struct Entry {
    std::uint64_t id = 0;  // 0: a free place
    Slot slot;
  };
  std::size_t place_of(std::uint64_t id) const { return id & (entries_.size() - 1); }
  // Twice the places; what was filed aside goes to its place if it is free now.
  void grow() {
    std::vector<Entry> before = std::exchange(entries_, std::vector<Entry>(2 * entries_.size()));
    std::unordered_map<std::uint64_t, Slot> aside = std::move(aside_);
    aside_.clear();
    placed_ = 0;
    for (Entry& e : before)
      if (e.id != 0) park(e.id, std::move(e.slot));
    for (auto& [id, slot] : aside) park(id, std::move(slot));
  }

  std::vector<Entry> entries_;
  std::size_t placed_ = 0;  // entries of entries_ in use
  std::unordered_map<std::uint64_t, Slot> aside_;
};

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(Swarm swarm, std::vector<p2p::Multiaddr> bootstrap_list,
       std::vector<p2p::Multiaddr> relay_list, std::shared_ptr<EventBox> events,
       std::shared_ptr<CommandBox> commands, std::shared_ptr<pipe_phase::PipeTable> pipes,
       std::shared_ptr<FinishedBox> finished);

  boost::asio::awaitable<void> run();

  // The agent protocol's fast lane, on the task's strand (commands.cpp). An outbound agent
  // request starts at once when no command waits for the loop (so it overtakes none: a dial
  // queued before it is handled first), and its outcome goes to `reply` where the exchange
  // ends; false (with `peer`, `request` and `reply` untouched) means "go through the command
  // channel".
  // An answer to an inbound agent request fills its slot at once.
  static bool start_agent_request(const std::weak_ptr<Task>& task, p2p::PeerId& peer,
                                  Bytes& request, bool mark_sticky,
                                  Reply<protocol::AgentResponse>& reply);
  void answer_agent(std::uint64_t id, Bytes response);

  // The peers with an open connection, readable from any thread (swarm_events.cpp keeps it).
  const ConnectedPeers& connected_peers() const { return connected_peers_; }

 private:
  struct PendingDht {
    bool put = false;
    Reply<void> put_reply;
    Reply<std::optional<Bytes>> get_reply;
  };

  // plumbing (event_loop.cpp)
  void spawn(boost::asio::awaitable<void> work);
  void start_inputs();
  boost::asio::awaitable<void> pump_commands();
  boost::asio::awaitable<void> deliver(NodeEvent& event);
  boost::asio::awaitable<bool> handle(LoopInput& input);
  void pipe_supervisor();
  void end();

  // periodic duties (duties.cpp)
  void relay_tick();
  void bootstrap_tick();
  boost::asio::awaitable<void> sticky_tick();
  // Dials in the background and logs a failure; `ended` (if any) is answered when it ends.
  void dial_logged(p2p::Multiaddr addr, std::string failure_prefix, Reply<void> ended = {});
  void listen_on(p2p::Multiaddr addr, ListenerId id, std::optional<p2p::PeerId> relay,
                 Reply<void> reply);
  void on_listen_done(loop_input::ListenDone& done);

  // commands (commands.cpp)
  boost::asio::awaitable<bool> on_command(NodeCommand& command);
  template <class Req, class Resp>
  void send_request(Proto proto, const p2p::PeerId& peer, const Req& request, Reply<Resp> reply,
                    bool mark_sticky = false);
  boost::asio::awaitable<void> request_and_report(Proto proto, std::uint64_t id, p2p::PeerId peer,
                                                  Bytes request, bool mark_sticky);
  void on_outbound_done(loop_input::OutboundDone& done);
  Result<protocol::AgentResponse> agent_outcome(const p2p::PeerId& peer, const Result<Bytes>& raw,
                                                bool mark_sticky);
  // An event the channel had no room for, delivered once it has.
  static boost::asio::awaitable<void> deliver_held(std::shared_ptr<Task> self, NodeEvent event);
  // Inbound agent requests, taken from the agent member straight into the event channel:
  // nothing to wait for when the channel had room (see RequestSink).
  static std::optional<boost::asio::awaitable<void>> on_agent_request(
      const std::weak_ptr<Task>& task, p2p::InboundRequest& in);
  void start_agent_lane();
  void on_dht_done(loop_input::DhtDone& done);
  boost::asio::awaitable<void> on_inbound_request(p2p::InboundRequest& request);

  // swarm events (swarm_events.cpp)
  boost::asio::awaitable<void> on_host_event(p2p::HostEvent& event);
  boost::asio::awaitable<void> on_pubsub_event(bool gossip, p2p::pubsub::Event& event);
  boost::asio::awaitable<void> on_mdns_event(p2p::mdns::Event& event);
  ListenerId listener_of(const p2p::Multiaddr& addr, bool forget);

  bool is_connected(const p2p::PeerId& peer) const { return connections_.contains(peer); }
  p2p::request_response::Behaviour& member(Proto proto);

  Swarm swarm_;
  std::vector<p2p::Multiaddr> bootstrap_list_;
  std::vector<p2p::Multiaddr> relay_list_;
  std::shared_ptr<EventBox> events_;
  std::shared_ptr<CommandBox> commands_;
  std::shared_ptr<pipe_phase::PipeTable> pipes_;
  std::shared_ptr<FinishedBox> finished_;
  std::shared_ptr<Inbox> inbox_;
  bool ended_ = false;                 // end() ran: outcomes still coming in are dropped
  bool loop_busy_ = false;             // the loop is handling an input
  std::size_t commands_in_inbox_ = 0;  // commands sent to the loop and not handled yet
  std::vector<std::shared_ptr<boost::asio::steady_timer>> timers_;

  RelaySupervisor relays_;
  BootstrapTargets bootstrap_;
  std::set<p2p::PeerId> lost_bootstrap_;
  StickyTable sticky_;
  std::unordered_map<p2p::PeerId, std::size_t> connections_;  // open connections per peer
  ConnectedPeers connected_peers_;  // the peers of connections_, for other threads
  std::vector<p2p::Multiaddr> external_addrs_;

  std::uint64_t next_query_ = 1;
  std::map<std::uint64_t, PendingDht> dht_pending_;
  std::uint64_t next_outbound_[4] = {1, 1, 1, 1};
  std::map<std::uint64_t, Reply<protocol::AgentResponse>> agent_out_;
  std::map<std::uint64_t, Reply<protocol::FileResponse>> file_out_;
  std::map<std::uint64_t, Reply<std::vector<protocol::PexPeer>>> pex_out_;
  std::map<std::uint64_t, Reply<protocol::CapListReply>> cap_list_out_;
  ParkedSlots<p2p::ResponseSlot> agent_in_;
  std::map<std::uint64_t, p2p::ResponseSlot> file_in_;
  std::map<std::uint64_t, p2p::ResponseSlot> pex_in_;
  std::map<std::uint64_t, p2p::ResponseSlot> cap_list_in_;
};

}  // namespace zelk::transport::node::detail
