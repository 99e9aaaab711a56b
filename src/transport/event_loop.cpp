#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/detail/diagnostics.h"
#include "transport/detail/reply.h"
#include "transport/detail/task.h"

namespace zelk::transport::node::detail {

namespace asio = boost::asio;
using loop_input::TickKind;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// An interval that skips missed ticks: a late tick fires at once, the next one returns to
// the grid of start plus whole periods. The first tick (at start) is consumed here.
asio::awaitable<void> tick_pump(std::shared_ptr<Inbox> inbox,
                                std::shared_ptr<asio::steady_timer> timer, TickKind kind,
                                Clock::duration period) {
  const auto start = Clock::now();
  auto next = start + period;
  for (;;) {
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(kAsTuple);
    if (ec) co_return;
    LoopInput tick = loop_input::Tick{kind};
    bool taken = co_await inbox->send(std::move(tick));
    if (!taken) co_return;
    auto now = Clock::now();
    next += period;
    if (next <= now) next = start + ((now - start) / period + 1) * period;
  }
}

LoopInput wrap_host(p2p::HostEvent e) {
  return loop_input::HostEvent{std::move(e)};
}
LoopInput wrap_kad(p2p::kad::RoutingUpdated e) {
  return loop_input::KadEvent{std::move(e)};
}
LoopInput wrap_flood(p2p::pubsub::Event e) {
  return loop_input::PubsubEvent{false, std::move(e)};
}
LoopInput wrap_gossip(p2p::pubsub::Event e) {
  return loop_input::PubsubEvent{true, std::move(e)};
}
LoopInput wrap_mdns(p2p::mdns::Event e) {
  return loop_input::MdnsEvent{std::move(e)};
}

// Forwards a member's events into the task's inbox until the member stops.
template <class Source, class Event>
asio::awaitable<void> event_pump(std::shared_ptr<Inbox> inbox, Source* source,
                                 LoopInput (*wrap)(Event), std::shared_ptr<void> keep_alive) {
  for (;;) {
    auto ev = co_await source->next_event();
    if (!ev) co_return;
    LoopInput in = wrap(std::move(*ev));
    bool taken = co_await inbox->send(std::move(in));
    if (!taken) co_return;
  }
}

}  // namespace

Task::Task(Swarm swarm, std::vector<p2p::Multiaddr> bootstrap_list,
           std::vector<p2p::Multiaddr> relay_list, std::shared_ptr<EventBox> events,
           std::shared_ptr<CommandBox> commands, std::shared_ptr<pipe_phase::PipeTable> pipes,
           std::shared_ptr<FinishedBox> finished)
    : swarm_(std::move(swarm)),
      bootstrap_list_(std::move(bootstrap_list)),
      relay_list_(std::move(relay_list)),
      events_(std::move(events)),
      commands_(std::move(commands)),
      pipes_(std::move(pipes)),
      finished_(std::move(finished)),
      inbox_(std::make_shared<Inbox>(0)),
      relays_(relay_list_),
      bootstrap_(bootstrap_targets(bootstrap_list_)) {}

// Commands reach the loop in their order. While the loop waits for input and no command
// handed to it is still unhandled, a command is handled here at once, on the task's strand
// (no command handler waits), which is what the loop would do with it next; otherwise it
// goes through the inbox, so a loop blocked on its events holds the commands back. The end of
// the commands (a Shutdown, or every handle gone) always goes through the inbox.
// The commands queued behind one are taken in the same turn, in order: an agent request sent
// while a command waits is queued as a command too (it must not overtake it), so taking one
// command a round would keep requests made meanwhile on this path for as long as they come.
asio::awaitable<void> Task::pump_commands() {
  auto self = shared_from_this();
  for (;;) {
    std::optional<NodeCommand> command = co_await commands_->receive();
    do {
      const bool ends = !command || std::holds_alternative<node_command::Shutdown>(*command);
      if (!ends && !loop_busy_ && commands_in_inbox_ == 0 && !ended_) {
        (void)co_await on_command(*command);
        continue;
      }
      LoopInput in = command ? LoopInput(loop_input::Command{std::move(*command)})
                             : LoopInput(loop_input::CommandsEnded{});
      ++commands_in_inbox_;
      bool taken = co_await inbox_->send(std::move(in));
      if (!taken || ends) co_return;
    } while ((command = commands_->try_receive()));
  }
}

void Task::spawn(asio::awaitable<void> work) {
  asio::co_spawn(swarm_.host.executor(), std::move(work), asio::detached);
}

void Task::start_inputs() {
  auto self = shared_from_this();
  auto ex = swarm_.host.executor();
  auto add_timer = [&](TickKind kind, Clock::duration period) {
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timers_.push_back(timer);
    spawn(tick_pump(inbox_, timer, kind, period));
  };
  add_timer(TickKind::pipe, std::chrono::seconds(10));
  if (!relay_list_.empty()) add_timer(TickKind::relay, std::chrono::seconds(1));
  if (!bootstrap_.empty()) add_timer(TickKind::bootstrap, std::chrono::seconds(30));
  add_timer(TickKind::sticky, std::chrono::seconds(1));

  start_agent_lane();
  spawn(pump_commands());
  auto& b = swarm_.behaviour;
  spawn(event_pump(inbox_, &swarm_.host, &wrap_host, self));
  spawn(event_pump(inbox_, b.kad.get(), &wrap_kad, self));
  spawn(event_pump(inbox_, b.floodsub.get(), &wrap_flood, self));
  spawn(event_pump(inbox_, b.gossipsub.get(), &wrap_gossip, self));
  if (b.mdns) spawn(event_pump(inbox_, b.mdns.get(), &wrap_mdns, self));
}

asio::awaitable<void> Task::deliver(NodeEvent& event) {
  // A receiver that is gone makes the send fail: the event is dropped.
  (void)co_await events_->send(std::move(event));
}

void Task::pipe_supervisor() {
  std::size_t stalled = pipes_->sweep_stalled(pipe_phase::pipe_stall_secs());
  if (stalled != 0)
    verbose("[pipe-supervisor] " + std::to_string(stalled) + " pipe(s) marked stalled");
  pipes_->remove_finished();
}

asio::awaitable<bool> Task::handle(LoopInput& input) {
  if (auto* t = std::get_if<loop_input::Tick>(&input)) {
    switch (t->kind) {
      case TickKind::pipe:
        pipe_supervisor();
        break;
      case TickKind::relay:
        relay_tick();
        break;
      case TickKind::bootstrap:
        bootstrap_tick();
        break;
      case TickKind::sticky:
        if (!sticky_.empty()) co_await sticky_tick();
        break;
    }
    co_return false;
  }
  if (auto* c = std::get_if<loop_input::Command>(&input)) co_return co_await on_command(c->command);
  if (std::holds_alternative<loop_input::CommandsEnded>(input)) co_return true;
  if (auto* h = std::get_if<loop_input::HostEvent>(&input)) {
    co_await on_host_event(h->event);
  } else if (auto* k = std::get_if<loop_input::KadEvent>(&input)) {
    NodeEvent ev = node_event::DhtRoutingUpdated{k->event.peer};
    co_await deliver(ev);
  } else if (auto* p = std::get_if<loop_input::PubsubEvent>(&input)) {
    co_await on_pubsub_event(p->gossip, p->event);
  } else if (auto* m = std::get_if<loop_input::MdnsEvent>(&input)) {
    co_await on_mdns_event(m->event);
  } else if (auto* d = std::get_if<loop_input::DhtDone>(&input)) {
    on_dht_done(*d);
  } else if (auto* l = std::get_if<loop_input::ListenDone>(&input)) {
    on_listen_done(*l);
  }
  co_return false;
}

asio::awaitable<void> Task::run() {
  auto self = shared_from_this();
  start_inputs();
  for (;;) {
    std::optional<LoopInput> input = co_await inbox_->receive();
    if (!input) break;
    loop_busy_ = true;
    bool stop = co_await handle(*input);
    loop_busy_ = false;
    if (std::holds_alternative<loop_input::Command>(*input)) --commands_in_inbox_;
    if (stop) break;
  }
  info("[transport] event loop exiting");
  end();
  co_await swarm_.host.shutdown();
  finished_->release_sender();
}

void Task::end() {
  ended_ = true;
  inbox_->close();
  commands_->close();  // what is still queued is dropped: its waiters see the channel closed
  for (auto& t : timers_) t->cancel();
  dht_pending_.clear();
  agent_out_.clear();
  file_out_.clear();
  pex_out_.clear();
  cap_list_out_.clear();
  agent_in_.clear();
  file_in_.clear();
  pex_in_.clear();
  cap_list_in_.clear();
  events_->release_sender();
}

}  // namespace zelk::transport::node::detail
