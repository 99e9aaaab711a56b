/*
 * Holds forwarded calls until someone decides on them or the time runs out. hold_and_wait enters a
 * call in a map, writes its pending file, sends an event and then waits on a wake-up channel raced
 * against a timer. resolve finds the entry by id, claims it once and stores the decision in the
 * entry's DecisionSlot. The slot's mutex settles a decision that races the timeout: what was
 * stored before close() is the outcome, and a later delivery is refused. Entry and file are
 * removed through finish, called by the gate itself or by its guard.
 */
#include "cli/chain_approval.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/api/events.h"
#include "cli/std_streams.h"
#include "codec/codec.h"
#include "core/datetime.h"
#include "core/files.h"

namespace zelk::cli::chain_approval {

using codec::field;

ZELK_DEFINE_STRUCT(AlternateOption, "AlternateOption", field("peerId", &AlternateOption::peer_id),
                   field("capId", &AlternateOption::cap_id),
                   field("similarity", &AlternateOption::similarity),
                   field("short", &AlternateOption::short_description));

ZELK_DEFINE_STRUCT(PendingChainCall, "PendingChainCall", field("id", &PendingChainCall::id),
                   field("srcAgent", &PendingChainCall::src_agent),
                   field("srcTaskId", &PendingChainCall::src_task_id),
                   field("dstPeer", &PendingChainCall::dst_peer),
                   field("dstCap", &PendingChainCall::dst_cap),
                   field("inputPreview", &PendingChainCall::input_preview),
                   field("alternates", &PendingChainCall::alternates).or_default(),
                   field("receivedAt", &PendingChainCall::received_at),
                   field("sessionId", &PendingChainCall::session_id));

namespace {

// The case numbers follow the order of the alternatives in ChainDecision, so reordering that
// variant changes the names without a compile error. Both display functions handle a pick
// themselves and come here for the rest.
std::string decision_name(const ChainDecision& d) {
  switch (d.index()) {
    case 0:
      return "Accept";
    case 1:
      return "Reject";
    case 2:
      return "Pick";
    default:
      return "TimedOut";
  }
}

}  // namespace

std::string display(const ChainDecision& decision) {
  const auto* pick = std::get_if<ChainPick>(&decision);
  if (!pick) return decision_name(decision);
  return "Pick { peer_id: " + codec::debug_quoted(pick->peer_id) +
         ", cap_id: " + codec::debug_quoted(pick->cap_id) + " }";
}

std::string display_multiline(const ChainDecision& decision) {
  const auto* pick = std::get_if<ChainPick>(&decision);
  if (!pick) return decision_name(decision);
  return "Pick {\n    peer_id: " + codec::debug_quoted(pick->peer_id) +
         ",\n    cap_id: " + codec::debug_quoted(pick->cap_id) + ",\n}";
}

// Depends on the same variant order as decision_name. The word is also what hold_and_wait puts
// into the ChainResolved event, so changing one changes what watchers receive.
std::string_view decision_word(const ChainDecision& decision) {
  switch (decision.index()) {
    case 0:
      return "accept";
    case 1:
      return "reject";
    case 2:
      return "pick";
    default:
      return "timeout";
  }
}

// The gate's side of one held call: the decision once it is given, and a wake-up signal.
class DecisionSlot {
 public:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Room for one signal lets a wake-up sent before the gate has started to receive stay in the
  // channel, so an early decision still ends the wait at once.
  explicit DecisionSlot(boost::asio::any_io_executor ex) : wake_(std::make_shared<Wake>(ex, 1)) {}

  // False once the gate stopped waiting.
  bool deliver(ChainDecision decision) {
    // Testing closed_ and storing the decision happen under one lock, so a decision is either seen
    // by close() or refused here, with nothing in between.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    decision_ = std::move(decision);
    // The channel carries only the signal; the decision itself travels in decision_. It is stored
    // first so that the woken gate finds it.
    wake_->try_send(boost::system::error_code{});
    return true;
  }
  // Ends delivery and returns what was delivered up to now, or nothing. A second call is harmless
  // and returns the same decision.
  std::optional<ChainDecision> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return decision_;
  }
  const std::shared_ptr<Wake>& wake() const { return wake_; }

 private:
  // Guards closed_ and decision_. wake_ is set once in the constructor and read without the lock.
  std::mutex mutex_;
  bool closed_ = false;
  std::optional<ChainDecision> decision_;
  std::shared_ptr<Wake> wake_;
};

namespace {

std::string short_duration(std::chrono::seconds s) {
  return std::to_string(s.count()) + "s";
}

}  // namespace

// Kept in a coroutine frame of external linkage: not in the anonymous namespace.
namespace detail {

// Removes the held entry and its file when the waiting coroutine ends, however it ends.
struct HeldCallGuard {
  // A plain pointer: the queue must outlive each coroutine that is waiting in hold_and_wait.
  ChainApprovalQueue* queue;
  std::string id;
  std::shared_ptr<DecisionSlot> slot;
  // Set once the normal path takes over the clean-up and the final event; the destructor then does
  // nothing.
  bool announced = false;
  ~HeldCallGuard() {
    if (announced) return;
    // Closing the slot first makes a racing resolve return false instead of reporting a decision
    // as sent to a gate that is gone.
    slot->close();
    // The event goes out only when the entry was still in the map, so an exit before the call was
    // entered announces nothing.
    if (queue->finish(id)) {
      zelk::cli::err_stream() << "[chain-approval] gate id=" << id
                              << " abandoned before a decision\n";
      api::events::ChainResolved ended{id, "timeout", std::nullopt, std::nullopt};
      queue->events().send(api::events::ChainApprovalEvent(std::move(ended)));
    }
  }
};

}  // namespace detail

using detail::HeldCallGuard;

ChainApprovalQueue::ChainApprovalQueue(std::filesystem::path pending_dir,
                                       std::chrono::seconds decision_timeout)
    : pending_dir_(std::move(pending_dir)),
      decision_timeout_(decision_timeout),
      events_(std::make_shared<api::events::ChainEventSender>(64)) {}

ChainApprovalQueue::~ChainApprovalQueue() = default;

// For example "90" and "+90" give 90 seconds, while "", "+", "-5" and "1.5" give 60. "0" is
// accepted and makes hold_and_wait skip the wait.
std::chrono::seconds ChainApprovalQueue::timeout_from_env() {
  const char* raw = std::getenv("ZELK_CHAIN_APPROVAL_TIMEOUT_SECS");
  constexpr std::chrono::seconds kDefault{60};
  if (!raw) return kDefault;
  std::string_view v(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because n * 10 + d would wrap silently. With n =
    // 1844674407370955161 a next digit of 5 still fits in 64 bits, and a 6 gives the default.
    if (n > (UINT64_MAX - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  // Durations beyond what the clock can add mean "no limit" in practice.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  // The cap is 3153600000 seconds. A larger number that fits in 64 bits is lowered to it rather
  // than replaced by the default, and the cast to a signed type stays in range.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kMax)));
}

// The object's address serves as the identifier, so equal values in the gate's and the decider's
// log lines show that both used the same queue.
std::string ChainApprovalQueue::identity() const {
  std::ostringstream out;
  out << std::hex << reinterpret_cast<std::uintptr_t>(this);
  return out.str();
}

// The entry goes into the map before the file and the event make its id known, because a decision
// may come back at once and resolve would not find it otherwise.
boost::asio::awaitable<ChainDecision> ChainApprovalQueue::hold_and_wait(PendingChainCall call) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string id = call.id;
  auto entry = std::make_shared<PendingEntry>();
  entry->held_call = call;
  entry->slot = std::make_shared<DecisionSlot>(ex);
  // Built before the insert, so that an exception or the destruction of the coroutine frame at any
  // later point still removes the entry and its file.
  HeldCallGuard guard{this, id, entry->slot};
  held_calls_.insert(id, entry);

  // The pending file, for people and outside tools; the daemon never reads it back.
  {
    // Failures to create the directory or write the file are ignored: the call is held in memory
    // and can be decided without its file.
    std::error_code ec;
    std::filesystem::create_directories(pending_dir_, ec);
    // The temporary name does not end in ".json", so a tool looking for pending files by that
    // ending does not pick up a half-written one.
    const auto tmp = pending_dir_ / ("." + id + ".tmp");
    (void)write_file_atomic(pending_dir_ / (id + ".json"), codec::to_json_pretty(call),
                            FileMode::normal, tmp);
  }
  zelk::cli::err_stream() << "[chain-approval] pending id=" << id << " " << call.src_agent
                          << " \u2192 " << short_peer(call.dst_peer) << "/" << call.dst_cap
                          << " preview=" << codec::debug_quoted(call.input_preview) << "\n";
  events_->send(api::events::ChainApprovalEvent(call));

  const auto start = std::chrono::steady_clock::now();
  zelk::cli::err_stream() << "[chain-approval] gate awaiting id=" << id
                          << " timeout=" << short_duration(decision_timeout_) << " queue=0x"
                          << identity() << "\n";
  bool woke = false;
  // With a timeout of zero the slot is closed right away, and the call counts as timed out unless
  // a decision has already been stored.
  if (decision_timeout_.count() > 0) {
    boost::asio::steady_timer timer(ex, decision_timeout_);
    auto wake = entry->slot->wake();
    // as_tuple turns errors into values, so cancelling the side that loses the race does not throw
    // out of this function.
    auto receiving = wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto timing = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The first operation to finish ends the wait and the other one is cancelled.
    auto race = std::move(receiving) || std::move(timing);
    auto first = co_await std::move(race);
    // Index 0 is the channel side, and the inner value is its error code. The flag only chooses
    // the log line below; the outcome comes from the slot.
    woke = first.index() == 0 && !std::get<0>(std::get<0>(first));
  }
  // Asking the slot rather than the flag keeps a decision that was stored just after the timer
  // fired but before this call.
  std::optional<ChainDecision> decided = entry->slot->close();
  const auto elapsed =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
  guard.announced = true;
  // The entry is gone before the final event is sent, so a watcher that lists the queue on that
  // event no longer sees this call.
  finish(id);
  ChainDecision outcome = ChainTimedOut{};
  if (decided) {
    outcome = *decided;
    zelk::cli::err_stream() << "[chain-approval] gate woke id=" << id << " after " << elapsed
                            << "ms decision=" << display(outcome) << "\n";
  } else if (!woke) {
    zelk::cli::err_stream() << "[chain-approval] gate id=" << id << " timed-out after " << elapsed
                            << "ms (no decide call)\n";
  } else {
    zelk::cli::err_stream() << "[chain-approval] gate id=" << id << " sender dropped after "
                            << elapsed << "ms \u2192 timed-out\n";
  }
  api::events::ChainResolved resolved{id, std::string(decision_word(outcome)), std::nullopt,
                                      std::nullopt};
  // Only a pick names a target; for the other outcomes both ids stay unset in the event.
  if (const auto* pick = std::get_if<ChainPick>(&outcome)) {
    resolved.peer_id = pick->peer_id;
    resolved.cap_id = pick->cap_id;
  }
  events_->send(api::events::ChainApprovalEvent(std::move(resolved)));
  co_return outcome;
}

// The result tells which caller really took the entry out, which the guard uses to decide whether
// to announce. The error_code form keeps a missing file from throwing.
bool ChainApprovalQueue::finish(const std::string& id) {
  const bool was_held = held_calls_.remove(id).has_value();
  std::error_code ec;
  std::filesystem::remove(pending_dir_ / (id + ".json"), ec);
  return was_held;
}

// Returns false in three cases: the id is not held, another decision has claimed the entry, or the
// gate has closed its slot. Each case has its own log line.
bool ChainApprovalQueue::resolve(const std::string& id, ChainDecision decision) {
  std::shared_ptr<PendingEntry> entry;
  if (auto found = held_calls_.get(id)) entry = *found;
  if (!entry) {
    zelk::cli::err_stream() << "[chain-approval] decide id=" << id << " NOT-FOUND (queue=0x"
                            << identity() << ", pending_len=" << held_calls_.size() << ")\n";
    return false;
  }
  std::shared_ptr<DecisionSlot> slot;
  {
    // Testing and setting the flag under the entry's lock lets exactly one of several concurrent
    // deciders get the slot. The claim is not given back if the delivery then fails.
    std::lock_guard lock(entry->mutex);
    if (!entry->taken) {
      entry->taken = true;
      slot = entry->slot;
    }
  }
  if (!slot) {
    zelk::cli::err_stream() << "[chain-approval] decide id=" << id
                            << " slot ALREADY-TAKEN (someone else decided first)\n";
    return false;
  }
  // The text is made before the decision is moved away, since the failure message below still
  // needs it.
  const std::string shown = display(decision);
  if (!slot->deliver(std::move(decision))) {
    zelk::cli::err_stream() << "[chain-approval] decide id=" << id
                            << " send FAILED \u2014 receiver gone (rejected=" << shown << ")\n";
    return false;
  }
  zelk::cli::err_stream() << "[chain-approval] decide id=" << id << " sent (queue=0x" << identity()
                          << ")\n";
  return true;
}

std::vector<PendingChainCall> ChainApprovalQueue::list_pending() const {
  std::vector<PendingChainCall> out;
  held_calls_.for_each([&](const std::string&, const std::shared_ptr<PendingEntry>& e) {
    out.push_back(e->held_call);
  });
  // The map gives no order by time, so the copies are sorted here. Calls with the same received_at
  // keep the order in which the map visited them.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.received_at < b.received_at; });
  return out;
}

// The map is used as a set: runs_room tests only whether the key is there, and the stored value is
// not read.
void ChainApprovalQueue::register_room(const std::string& room_id) {
  rooms_.insert(room_id, true);
}
void ChainApprovalQueue::unregister_room(const std::string& room_id) {
  rooms_.remove(room_id);
}
bool ChainApprovalQueue::runs_room(const std::string& room_id) const {
  return rooms_.contains(room_id);
}

// A key whose value is not a string is passed over, so {"text":5,"query":"hi"} gives "hi". An
// empty string still counts as found, so {"text":"","query":"hi"} gives an empty preview.
std::string input_preview(const nlohmann::json& input) {
  std::string source;
  bool found = false;
  if (input.is_object()) {
    for (const char* key : {"text", "prompt", "query", "input"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) {
        source = it->get<std::string>();
        found = true;
        break;
      }
    }
  }
  if (!found) {
    // dump throws when a string inside the input is not valid UTF-8; the preview is then empty and
    // the call can still be held.
    try {
      source = input.dump();
    } catch (const nlohmann::json::exception&) {
      source.clear();
    }
  }
  // Count characters (UTF-8 sequences), not bytes.
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < source.size() && chars < 200) {
    const auto c = static_cast<unsigned char>(source[i]);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, so three; 0xF0 >> 3 is 30, so four. A stray byte counts as one character.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // The limit keeps a sequence cut off at the end of the text from moving the index past it.
    i = std::min(source.size(), i + n);
    ++chars;
  }
  // Reaching the end means that everything fitted, so a text of exactly 200 characters gets no
  // ellipsis.
  if (i >= source.size()) return source;
  return source.substr(0, i) + "\u2026";
}

// Lengths are in bytes: the 15-byte "abcdefghijklmno" becomes "abcdef…lmno".
std::string short_peer(std::string_view peer) {
  if (peer.size() <= 14) return std::string(peer);
  return std::string(peer.substr(0, 6)) + "\u2026" + std::string(peer.substr(peer.size() - 4));
}

}  // namespace zelk::cli::chain_approval
