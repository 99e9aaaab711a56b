#include "p2p/request_response.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/kept_nodes.h"
#include "net/deadline.h"
#include "net/runtime.h"
#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/detail/waiter.h"
#include "p2p/multistream.h"

namespace zelk::p2p {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// What the slot and the exchange waiting on it share (on the host's executor): the response
// once sent, and whether the slot is still to be used. The exchange waits on `ready` (as the
// waiter's handler, with no coroutine), which wake() ends: the slot wakes it when it sends or
// goes unanswered, and a cut of the exchange does too. The response to the only exchange of its
// behaviour that waits for one, sent on the host's executor, resumes the exchange at once, inside
// send(): the response is queued on the stream in the sender's turn, and leaves with what the
// connection's writer sends next (a round of the loop fewer for a lone answer). While several wait,
// the exchanges answered on the host's executor resume in one posted turn of their behaviour, in
// the order of their answers, so that the answers given in one turn are queued together before the
// writer's turn. Every other wake goes through the queue too, never inside the caller (the slot's
// destructor, a send from another thread, a cut). A wake with nobody waiting is lost: the
// exchange checks the response, `open` and its cut before every wait.
//
// A state that nobody else holds when its exchange ends is made ready for another one of its
// behaviour (Answers::spare) rather than freed: its waiter stays as it is, listed with its
// context, and its executor converted, so that an exchange takes neither the registry's lock nor
// a conversion of its own.
struct ResponseSlot::State {
  // What the exchanges of one behaviour that wait for their response share, on the host's
  // executor.
  struct Answers {
    explicit Answers(const asio::any_io_executor& ex) : resumed(ex) {}
    std::size_t waiting = 0;    // exchanges waiting for their response now
    detail::WakeRound resumed;  // those answered on the executor while others wait
    // States whose exchanges ended, ready for the next ones (the last to come goes first).
    static constexpr std::size_t kSpare = 128;
    std::vector<std::shared_ptr<State>> spare;

    // A state for a new exchange of the behaviour on `ex` (this behaviour's executor).
    std::shared_ptr<State> take(const asio::any_io_executor& ex) {
      if (spare.empty()) return std::allocate_shared<State>(KeptBlockAllocator<State>(), ex, *this);
      std::shared_ptr<State> s = std::move(spare.back());
      spare.pop_back();
      return s;
    }
    // The exchange that held `s` ended (closed): made ready for another if no slot holds it any
    // more; let go otherwise.
    void give(std::shared_ptr<State>& s) {
      if (s.use_count() != 1 || spare.size() == kSpare || s->ready.waiting()) {
        s.reset();
        return;
      }
      // What the last slot did to the state (maybe on another thread) came before its release.
      std::atomic_thread_fence(std::memory_order_acquire);
      s->response.reset();
      s->open = true;
      s->closed = false;
      spare.push_back(std::move(s));
    }
  };
  State(const asio::any_io_executor& ex, Answers& a) : executor(ex), ready(ex), answers(a) {}
  asio::any_io_executor executor;
  std::optional<Bytes> response;
  detail::Waiter ready;
  // The behaviour's (used only while the exchange is not closed: the exchange keeps the
  // behaviour's state until then).
  Answers& answers;
  bool open = true;     // neither sent nor dropped yet
  bool closed = false;  // the exchange ended; nobody waits any more
  void wake() { ready.wake_later(); }
  // The slot went without an answer.
  void drop() {
    if (!open) return;
    open = false;
    wake();
  }
};

ResponseSlot::ResponseSlot() = default;
ResponseSlot::ResponseSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}
ResponseSlot::ResponseSlot(ResponseSlot&&) noexcept = default;
ResponseSlot& ResponseSlot::operator=(ResponseSlot&& o) noexcept {
  if (state_ && !state_->closed) state_->drop();
  state_ = std::move(o.state_);
  return *this;
}
ResponseSlot::~ResponseSlot() {
  // Dropping the slot unanswered lets the responder close the stream without a response.
  if (state_) state_->drop();
}

bool ResponseSlot::send(std::vector<std::uint8_t> response) {
  if (!is_open()) return false;
  // A used slot holds nothing more: its share goes now.
  std::shared_ptr<State> held = std::move(state_);
  State& st = *held;
  st.response = std::move(response);
  st.open = false;
  if (!net::runs_in_this_thread(st.executor)) {
    st.ready.wake_later();
    return true;
  }
  // On the executor, an exchange that is not closed holds its own share until it ends: the
  // slot's goes before the wake (which may end the exchange in here), so that the state can
  // serve another exchange after this one.
  held.reset();
  if (st.answers.waiting == 1)
    st.ready.wake_now();
  else
    st.answers.resumed.wake(st.ready);
  return true;
}

bool ResponseSlot::is_open() const {
  return state_ && !state_->closed && state_->open;
}

namespace request_response {

// One exchange as its behaviour's deadlines and the host's stop see it: the stream that the
// deadline resets (inbound), the coroutine that a cut cancels (an inbound hand-up that waits,
// or an outbound exchange), and while an inbound response is awaited, the slot that a cut
// wakes. Listed under its deadline from its construction until the exchange ends.
struct Watch {
  Watch(detail::SharedWatchdog& deadlines, net::ByteStream* s)
      : stream(s), listed(deadlines, &Watch::deadline_passed, this) {}

  net::ByteStream* stream = nullptr;
  ResponseSlot::State* slot = nullptr;
  asio::cancellation_signal* cancel = nullptr;
  net::Cut cut = net::Cut::none;
  detail::SharedWatchdog::Watch listed;  // last: listed once the rest is set

  void delist() { listed.release(); }

  // The first cut counts. The cancellation goes last, and nothing of the watch is touched
  // after it: what it ends may end the exchange, and the watch with it.
  void cut_short(net::Cut why) {
    if (cut != net::Cut::none) return;
    cut = why;
    if (slot) slot->wake();
    if (auto* c = cancel) c->emit(asio::cancellation_type::terminal);
  }

  // Its deadline passed (it is delisted by then).
  static void deadline_passed(void* self) {
    auto& w = *static_cast<Watch*>(self);
    if (w.stream) w.stream->reset();  // ends a read or write under way
    w.cut_short(net::Cut::deadline);
  }
  // The host stopped: an inbound exchange waiting for its response stops waiting.
  static void host_stopped(void* self) {
    auto& w = *static_cast<Watch*>(self);
    if (w.slot) w.cut_short(net::Cut::stopped);
  }
};

// Exchanges under way per key (a connection inbound, a peer outbound). The entry whose count
// dropped to zero last stays in the table (exchanges made one after another toward the same
// key find it at once: no entry made and taken out per exchange); it goes when another entry
// drops to zero, so that the table holds one idle entry at most. The node of an entry taken
// out is kept for the next key that needs one (a key assigned over the kept one reuses its
// storage).
template <class Key>
class ActiveTable {
 public:
  using Entry = std::pair<const Key, std::size_t>;

  // The key's entry, made (with a count of zero) when it has none; true when made here.
  std::pair<Entry*, bool> find_or_add(const Key& key) {
    if (auto it = map_.find(key); it != map_.end()) return {&*it, false};
    if (spare_.empty()) return {&*map_.try_emplace(key).first, true};
    spare_.key() = key;
    spare_.mapped() = 0;
    return {&*map_.insert(std::move(spare_)).position, true};
  }
  // Once its count is zero, the entry becomes the idle one, and the idle one before it (if
  // still at zero) is taken out, keeping its node. Entries keep their addresses in the map.
  void drop_if_unused(Entry& entry) {
    if (entry.second != 0) return;
    Entry* before = std::exchange(idle_, &entry);
    if (!before || before == &entry || before->second != 0) return;
    auto node = map_.extract(map_.find(before->first));
    if (spare_.empty()) spare_ = std::move(node);
  }

 private:
  std::unordered_map<Key, std::size_t> map_;
  typename std::unordered_map<Key, std::size_t>::node_type spare_;
  Entry* idle_ = nullptr;  // the entry that dropped to zero last (its count may have risen)
};

struct Behaviour::State {
  State(Host h, Config c)
      : host(h.weak()),
        executor(h.executor()),
        config(std::move(c)),
        proposal(multistream::encode_proposal(config.protocol)),
        answers(executor),
        slot_freed(executor),
        deadlines(executor, config.timeout) {}
  WeakHost host;
  asio::any_io_executor executor;
  Config config;
  Bytes proposal;  // the protocol's proposal, sent in front of every request
  ActiveTable<ConnectionId> inbound_active;
  ResponseSlot::State::Answers answers;  // of the inbound exchanges
  ActiveTable<PeerId> outbound_active;
  detail::Notifier slot_freed;
  std::uint64_t next_request_id = 1;
  RequestSink sink;  // none: requests go up as host events

  // The exchanges under their deadlines. Every exchange has the same timeout, so one timer,
  // set for the first deadline, serves them all: an exchange costs no timer of its own.
  detail::SharedWatchdog deadlines;
  std::shared_ptr<void> stop_hook;

  // Once the host stopped or the behaviour is gone, the timer is not kept set for nothing:
  // it goes when the last exchange does (a stale deadline would keep the loop busy).
  void retire() { deadlines.retire(); }
  // The host stops: every inbound exchange waiting for its response stops waiting.
  void host_stopped() {
    retire();
    deadlines.for_each_action(&Watch::host_stopped);
  }
};

// What an outbound exchange's coroutine returns: its result. The default, an empty failure,
// stands only for the result of a coroutine that threw (a spawn needs one; it is never read). Not
// in the unnamed namespace: it lives in the frame of send_request, which is not.
struct Exchanged : Result<Bytes> {
  using Result<Bytes>::Result;
  Exchanged() : Result<Bytes>(Error()) {}
};

namespace {

// Counts an exchange in a per-key table for as long as it lives. It holds the table's entry
// (whose address a rehash keeps), not a copy of the key.
template <class Key>
class ActiveGuard {
 public:
  // `entry`: the key's entry, already found (or made) in the table.
  ActiveGuard(ActiveTable<Key>& table, typename ActiveTable<Key>::Entry& entry,
              detail::Notifier* freed)
      : table_(table), entry_(&entry), freed_(freed) {
    ++entry_->second;
  }
  ~ActiveGuard() {
    --entry_->second;
    table_.drop_if_unused(*entry_);
    if (freed_) freed_->notify();
  }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  ActiveTable<Key>& table_;
  typename ActiveTable<Key>::Entry* entry_;
  detail::Notifier* freed_;
};

// The hand-ups that may wait, each a coroutine of its own that the exchange's deadline cuts:
// the request as a host event, and a sink's own wait. True once the request is handed up.
asio::awaitable<bool> hand_up(Host host, InboundRequest request) {
  HostEvent event = std::move(request);
  auto emitting = host.emit(std::move(event));
  co_await std::move(emitting);
  co_return true;
}
asio::awaitable<bool> taken(asio::awaitable<void> taking) {
  co_await std::move(taking);
  co_return true;
}

// Reports an exchange that failed as a host event. A coroutine of its own, so that the event
// (the host's largest type) takes room only when something failed, not in every exchange's
// frame.
asio::awaitable<void> report_failure(Host host, InboundRequestFailed failed) {
  HostEvent ev = std::move(failed);
  co_await host.emit(std::move(ev));
}

// How the wait for the response ended.
enum class Ended { answered, timed_out, host_stopped };

struct Inbound;
void await_response(std::unique_ptr<Inbound> ex);

// One inbound exchange, from its stream's arrival to its end: what lives across it, in one
// block the thread keeps. While the response is awaited, nothing else of the exchange is
// alive: no coroutine waits for the slot. The block itself is the slot's waiter's handler: the
// wake carries the exchange on, and the write of the response and the reports run as a
// coroutine started then (its frames come and go in that turn); dropped unwoken (its context
// shut down), it ends the exchange.
struct Inbound final : detail::Waiter::Handler {
  Inbound(std::shared_ptr<Behaviour::State> s, Host h, std::unique_ptr<net::ByteStream> io,
          PeerId p, ConnectionId c, ActiveTable<ConnectionId>::Entry& entry)
      : st(std::move(s)),
        host(std::move(h)),
        stream(std::move(io)),
        peer(std::move(p)),
        connection(c),
        active(st->inbound_active, entry, nullptr),
        watch(st->deadlines, stream.get()) {}
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;
  ~Inbound() override {
    if (awaiting) --st->answers.waiting;
    // Every exchange leaves its slot closed as it goes, also one that ends otherwise than
    // through its end (it threw, or its context shut down while it waited); the slot's state
    // then serves another exchange unless a slot still holds it.
    if (!slot) return;
    slot->closed = true;
    st->answers.give(slot);
  }

  std::shared_ptr<Behaviour::State> st;
  Host host;
  std::unique_ptr<net::ByteStream> stream;
  PeerId peer;
  ConnectionId connection;
  std::uint64_t id = 0;
  ActiveGuard<ConnectionId> active;
  std::shared_ptr<ResponseSlot::State> slot;
  // One deadline for the whole exchange: when it passes the stream is reset (which ends a
  // read or write under way) and the wait for the response ends. The host's stop ends the
  // wait too.
  Watch watch;            // last: delisted first as the block goes
  bool awaiting = false;  // waits for its response (counted in the behaviour's answers)

  void complete(boost::system::error_code) override {
    std::unique_ptr<Inbound> self(this);
    awaiting = false;
    --st->answers.waiting;
    await_response(std::move(self));
  }
  void clear_cancellation() override {}

  static void* operator new(std::size_t) { return KeptBlocks<Inbound>::take(); }
  static void operator delete(void* block) noexcept { KeptBlocks<Inbound>::give(block); }
};

// Writes the response (none when the slot was dropped) and closes, or gives up on a cut
// exchange; then reports what failed, if anything.
asio::awaitable<void> finish(std::unique_ptr<Inbound> ex) {
  Inbound& x = *ex;
  ResponseSlot::State& slot = *x.slot;
  x.watch.slot = nullptr;
  x.watch.cancel = nullptr;
  // A response that came before the interruption still counts.
  const net::Cut cut = x.watch.cut;
  const Ended ended = slot.response               ? Ended::answered
                      : cut == net::Cut::deadline ? Ended::timed_out
                      : cut == net::Cut::stopped  ? Ended::host_stopped
                                                  : Ended::answered;
  slot.closed = true;
  Error failure;
  if (ended != Ended::answered) {
    failure = ended == Ended::timed_out ? Error("request timed out", Errc::timed_out)
                                        : Error("host stopped", Errc::cancelled);
  } else {
    if (slot.response) {
      Bytes response = std::move(*slot.response);
      auto writing = net::write_all(*x.stream, response);
      auto w = co_await std::move(writing);
      if (!w) failure = std::move(w).error().context("write response");
    } else {
      failure = Error("response dropped", Errc::cancelled);  // close without an answer
    }
    co_await x.stream->shutdown_write();
  }
  if (!failure.message().empty()) {
    auto reporting = report_failure(
        x.host,
        InboundRequestFailed{x.st->config.protocol, std::move(x.peer), x.id, std::move(failure)});
    co_await std::move(reporting);
  }
}

// Waits for the exchange's response without a coroutine (the exchange goes to the slot's
// waiter), or ends the exchange when its wait is over: the slot was used, or the exchange cut.
void await_response(std::unique_ptr<Inbound> ex) {
  Inbound& x = *ex;
  ResponseSlot::State& slot = *x.slot;
  if (!slot.response && slot.open && x.watch.cut == net::Cut::none) {
    ++x.st->answers.waiting;
    x.awaiting = true;
    slot.ready.wait_with(std::move(ex));
    return;
  }
  if (slot.response) {
    // The common case: the stream takes the whole response and its close at once (room in its
    // window), and the exchange ends here, with no coroutine. What is left goes on in finish.
    std::span<const std::uint8_t> rest = *slot.response;
    while (!rest.empty()) {
      std::optional<net::IoResult> now = x.stream->write_now(rest);
      if (!now || now->ec || now->bytes == 0) break;
      rest = rest.subspan(now->bytes);
    }
    if (rest.empty() && x.stream->shutdown_write_now()) {
      x.watch.slot = nullptr;
      slot.closed = true;
      return;
    }
    // Left for finish: what was not written (the stream's window or its session's buffer ran
    // out on the way).
    slot.response->erase(
        slot.response->begin(),
        slot.response->begin() + static_cast<std::ptrdiff_t>(slot.response->size() - rest.size()));
  }
  const asio::any_io_executor executor = x.st->executor;
  net::spawn_detached(executor, finish(std::move(ex)));
}

// A hand-up that has to wait (the host's event channel, or a sink that could not take the
// request at once), run as a coroutine of its own that a cut cancels. What it threw, if
// anything.
asio::awaitable<std::exception_ptr> wait_handed_up(Inbound& x, asio::awaitable<bool> waiting) {
  asio::cancellation_signal cancel;
  x.watch.cancel = &cancel;
  auto spawned = asio::co_spawn(
      x.st->executor, std::move(waiting),
      asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  auto [failed, handed] = co_await std::move(spawned);
  x.watch.cancel = nullptr;
  co_return failed;
}

// One inbound exchange: reads the request whole and hands it up with its slot; the wait for
// the response goes on without this coroutine (see Inbound).
asio::awaitable<void> serve(std::shared_ptr<Behaviour::State> st,
                            std::unique_ptr<net::ByteStream> stream, PeerId peer,
                            ConnectionId connection) {
  auto host = st->host.lock();
  if (!host) co_return;
  const Config& cfg = st->config;
  // The connection's entry, looked up once (a connection without one gets it here).
  auto& entry = *st->inbound_active.find_or_add(connection).first;
  if (entry.second >= cfg.max_concurrent_streams) {
    st->inbound_active.drop_if_unused(entry);
    stream->reset();
    auto reporting = report_failure(
        *host, InboundRequestFailed{cfg.protocol, std::move(peer), 0,
                                    Error("too many concurrent requests", Errc::limit_exceeded)});
    co_await std::move(reporting);
    co_return;
  }
  auto ex = std::make_unique<Inbound>(std::move(st), std::move(*host), std::move(stream),
                                      std::move(peer), connection, entry);
  Inbound& x = *ex;
  auto reading = net::read_to_end(*x.stream, cfg.request_limit);
  auto request = co_await std::move(reading);
  if (!request) {
    Error e = x.watch.cut == net::Cut::deadline ? Error("request timed out", Errc::timed_out)
                                                : std::move(request).error();
    auto reporting = report_failure(
        x.host, InboundRequestFailed{cfg.protocol, std::move(x.peer), 0, std::move(e)});
    co_await std::move(reporting);
    co_return;
  }
  x.id = x.st->next_request_id++;
  x.slot = x.st->answers.take(x.st->executor);
  x.watch.slot = x.slot.get();
  if (x.host.is_stopped()) x.watch.cut_short(net::Cut::stopped);
  std::exception_ptr thrown;
  try {
    if (x.watch.cut == net::Cut::none) {
      std::optional<asio::awaitable<bool>> waiting;
      {
        // A sink is the behaviour's own: its requests leave their protocol out.
        InboundRequest in{std::string(),       x.peer, connection, x.id, std::move(*request),
                          ResponseSlot(x.slot)};
        if (!x.st->sink) {
          in.protocol = cfg.protocol;
          waiting.emplace(hand_up(x.host, std::move(in)));
        } else if (auto taking = x.st->sink(std::move(in))) {
          waiting.emplace(taken(std::move(*taking)));
        }
      }
      if (waiting) {
        auto handing = wait_handed_up(x, std::move(*waiting));
        thrown = co_await std::move(handing);
      }
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  // A hand-up that threw fails the exchange (its stream reset), unless the exchange was cut
  // meanwhile, with no response yet.
  if (thrown &&
      (x.slot->response || (x.watch.cut != net::Cut::deadline && x.watch.cut != net::Cut::stopped)))
    std::rethrow_exception(thrown);
  await_response(std::move(ex));
}

asio::awaitable<void> nothing_to_serve() {
  co_return;
}

// Takes an outbound exchange off the list of deadlines as its coroutine ends (its result is
// set by then), so that the timer cannot cut it between its end and its callback.
class DelistAtEnd {
 public:
  explicit DelistAtEnd(Watch* watch) : watch_(watch) {}
  ~DelistAtEnd() {
    if (watch_) watch_->delist();
  }
  DelistAtEnd(const DelistAtEnd&) = delete;
  DelistAtEnd& operator=(const DelistAtEnd&) = delete;

 private:
  Watch* watch_;
};

// Waits for a free slot toward the peer, then runs the exchange: opens a stream, writes the
// request and half-closes, reads the response to its end. One coroutine for both. `listed`:
// the exchange's entry in the list of deadlines, taken off as it ends (none: the caller's
// deadline is its own). `peer` is the caller's, kept until the exchange has ended.
asio::awaitable<Exchanged> request_with_slot(std::shared_ptr<Behaviour::State> st, Host host,
                                             const PeerId& peer, Bytes request,
                                             Watch* listed = nullptr) {
  const DelistAtEnd delist(listed);
  // The peer's entry, looked up once: a peer with none under way (its entry made here, or
  // idle) has a free slot.
  ActiveTable<PeerId>::Entry* entry = nullptr;
  for (;;) {
    auto* found = st->outbound_active.find_or_add(peer).first;
    if (found->second == 0 || found->second < st->config.max_concurrent_streams) {
      entry = found;
      break;
    }
    bool notified = co_await st->slot_freed.wait();
    if (!notified) co_return Error("request cancelled", Errc::cancelled);
  }
  ActiveGuard<PeerId> active(st->outbound_active, *entry, &st->slot_freed);
  const Config& cfg = st->config;
  auto opening = host.open_unnegotiated_stream_to_kept(peer);
  auto s = co_await std::move(opening);
  if (!s) co_return std::move(s).error();
  net::ByteStream& stream = *s->stream;
  // The proposal of the protocol, the request and the half-close go out together, without
  // waiting for the responder to accept the protocol: one round trip for the exchange. A
  // write the stream takes at once (the common case: room in the window) goes without the
  // coroutine of write_some, and a close that never waits without that of shutdown_write.
  std::optional<Error> unsent;
  boost::system::error_code failed;
  const std::span<const std::uint8_t> parts[] = {st->proposal, request};
  for (std::size_t i = 0; i < 2 && !unsent; ++i) {
    for (std::span<const std::uint8_t> rest = parts[i]; !rest.empty();) {
      net::IoResult r;
      if (std::optional<net::IoResult> now = stream.write_now(rest)) {
        r = *now;
      } else {
        r = co_await stream.write_some(rest);
      }
      if (r.ec || r.bytes == 0) {
        failed = r.ec;
        Error e = net::write_failure(r);
        unsent = i == 0 ? std::move(e).context("multistream").context("open stream")
                        : std::move(e).context("write request");
        break;
      }
      rest = rest.subspan(r.bytes);
    }
  }
  if (!unsent) {
    if (std::optional<boost::system::error_code> now = stream.shutdown_write_now()) {
      failed = *now;
    } else {
      failed = co_await stream.shutdown_write();
    }
    if (failed) unsent = detail::io_failure(failed, "close request");
  }
  // The acceptance comes before the response. A responder that refused the protocol resets
  // the stream once it reads the request as a further proposal: what failed then is the
  // protocol, not the write (and a reset stream still gives what came before the reset).
  if (unsent && failed != asio::error::connection_reset) co_return std::move(*unsent);
  auto answering = host.read_lazy_answer(stream, cfg.protocol);
  auto answer = co_await std::move(answering);
  if (!answer) co_return std::move(answer).error();
  if (unsent) co_return std::move(*unsent);
  auto reading = net::read_to_end(stream, cfg.response_limit);
  auto response = co_await std::move(reading);
  if (!response) co_return std::move(response).error().context("read response");
  co_return std::move(*response);
}

}  // namespace

namespace {

// An outbound exchange that start_request began, until its callback has run: listed under its
// deadline (which cancels it) from the start, in one block with its callback.
struct Outbound {
  Outbound(std::shared_ptr<Behaviour::State> s, PeerId p, Behaviour::Done d)
      : st(std::move(s)), peer(std::move(p)), done(std::move(d)), watch(st->deadlines, nullptr) {
    watch.cancel = &cancel;
  }
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  std::shared_ptr<Behaviour::State> st;
  PeerId peer;  // read by the exchange, and handed to the callback
  Behaviour::Done done;
  asio::cancellation_signal cancel;
  Watch watch;  // last: delisted first as the block goes

  // One per exchange: its block is kept by the thread for the next.
  static void* operator new(std::size_t) { return KeptBlocks<Outbound>::take(); }
  static void operator delete(void* block) noexcept { KeptBlocks<Outbound>::give(block); }
};

// The outcome of one outbound request under its deadline: an answer that came as the time
// passed still counts. `value`: the exchange's result, none when it did not run to its end; it
// is moved from.
Result<Bytes> outbound_outcome(const Behaviour::State& st, Result<Bytes>* value, net::Cut cut) {
  const bool answered = value && value->has_value();
  if (!answered && (cut == net::Cut::deadline || !value))
    return Error(st.config.protocol + ": request timed out", Errc::timed_out);
  if (!answered) return std::move(*value).error().context(st.config.protocol);
  return std::move(*value);
}

// The bottom of an outbound exchange's thread of execution when it starts on its own thread
// (net::launch_here), in place of co_spawn's entry: the executor's work counted while the
// exchange runs, and the callback called as it ends, in the same turn. The exchange's frame
// goes before the callback runs, as it did under co_spawn (it is gone once it gave its result),
// and the result goes to the callback without a copy on the way.
net::EntryFrame outbound_entry(std::unique_ptr<Outbound> out, asio::awaitable<Exchanged> exchange) {
  // The executor it was launched on.
  const auto work = asio::prefer(out->st->executor, asio::execution::outstanding_work.tracked);
  asio::awaitable<Exchanged> running = std::move(exchange);
  Exchanged got = co_await std::move(running);  // named: no temporary around the co_await
  Result<Bytes> outcome = outbound_outcome(*out->st, &got, out->watch.cut);
  out->done(std::move(outcome), out->peer);
}
}  // namespace

Behaviour::Behaviour(Host host, Config config)
    : state_(std::make_shared<State>(host, std::move(config))) {
  std::weak_ptr<State> weak = state_;
  if (host.is_stopped())
    state_->retire();
  else
    state_->stop_hook = host.on_stopped([weak] {
      if (auto st = weak.lock()) st->host_stopped();
    });
  if (state_->config.inbound) {
    // Not a coroutine itself: the exchange's own coroutine is the stream's handler.
    host.set_stream_handler(state_->config.protocol,
                            [weak](IncomingStream in) -> asio::awaitable<void> {
                              auto st = weak.lock();
                              if (!st) return nothing_to_serve();
                              return serve(std::move(st), std::move(in.stream),
                                           std::move(in.connection.peer), in.connection.id);
                            });
  }
}

Behaviour::~Behaviour() {
  state_->retire();  // exchanges still under way keep the state, and the timer while they need it
  if (auto host = state_->host.lock(); host && state_->config.inbound)
    host->remove_stream_handler(state_->config.protocol);
}

const Config& Behaviour::config() const {
  return state_->config;
}

void Behaviour::set_request_sink(RequestSink sink) {
  state_->sink = std::move(sink);
}

asio::awaitable<Result<Bytes>> Behaviour::send_request(PeerId peer, Bytes request) {
  auto st = state_;
  auto host = st->host.lock();
  if (!host) co_return Error("host is gone", Errc::cancelled);
  // The deadline cancels the exchange (which then ends with whatever failure) and makes its
  // outcome a timeout.
  net::Deadline deadline(st->executor, st->config.timeout);
  auto exchange = deadline.run(request_with_slot(st, *host, peer, std::move(request)));
  net::Bounded<Exchanged> r = co_await std::move(exchange);
  co_return outbound_outcome(*st, r.value ? &*r.value : nullptr, r.cut);
}

void Behaviour::start_request(PeerId peer, Bytes request, Done done) {
  auto st = state_;
  auto host = st->host.lock();
  if (!host) {
    done(Error("host is gone", Errc::cancelled), peer);
    return;
  }
  // The block is the handler's alone (it keeps it until the callback has run).
  auto out = std::make_unique<Outbound>(st, std::move(peer), std::move(done));
  // The exchange's own coroutine is the one spawned, its result passed to the handler (which
  // keeps the block, and so the peer the exchange reads). It leaves the list of deadlines as
  // it ends, before the timer can cut it in between.
  auto exchange = request_with_slot(st, *host, out->peer, std::move(request), &out->watch);
  // From another thread, through co_spawn (onto the executor).
  if (!net::runs_in_this_thread(st->executor)) {
    auto& cancel = out->cancel;
    auto finish = [out = std::move(out)](std::exception_ptr thrown, Exchanged result) {
      if (thrown) std::rethrow_exception(thrown);
      out->done(outbound_outcome(*out->st, &result, out->watch.cut), out->peer);
    };
    asio::co_spawn(st->executor, std::move(exchange),
                   asio::bind_cancellation_slot(cancel.slot(), std::move(finish)));
    return;
  }
  // On the executor's own thread, at once, inside this call until the exchange first waits:
  // without co_spawn's dispatch in front of it, its work counts, the proxy slot between the
  // deadline's signal and the exchange, and the dispatch of the callback. The deadline's
  // signal is the slot of the exchange's thread of execution itself.
  asio::cancellation_slot slot = out->cancel.slot();
  net::launch_here(st->executor, outbound_entry(std::move(out), std::move(exchange)), slot);
}

}  // namespace request_response
}  // namespace zelk::p2p
