/*
 * Bounds many stream operations with one shared timer, and gives reads an exact length and uniform
 * errors. A new watch joins the tail of the list and arms the timer only if no wait is pending;
 * when that wait ends, expire() ends the overdue watches from the head and waits for the next
 * deadline. List, flags and timer have no lock, so everything must run on one executor.
 */
#include "p2p/detail/async.h"

#include <optional>

#include <boost/asio/error.hpp>

namespace zelk::p2p::detail {

// The timer's wait holds the state weakly: a wait that completes after the watchdog went (or
// was stopped) finds nothing to do.
struct SharedWatchdog::State : List, std::enable_shared_from_this<State> {
  State(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration l)
      : List(l), timer(ex) {}

  // Ends the watches whose deadline passed (the first ones in the list), then waits for the
  // next deadline, if any. Nothing of a watch is touched after its expiry: it may end it.
  void expire() {
    armed = false;
    if (stopped) return;
    const auto now = std::chrono::steady_clock::now();
    // With a limit of 10 s, a watch begun at 0 s and soon let go, and another begun at 4 s, the
    // wait still ends at 10 s, finds the head due at 14 s and is armed again for then.
    while (head != nullptr && head->deadline_ <= now) {
      Watch* w = head;
      w->unlink();
      w->fired_ = true;
      if (w->expire_ != nullptr)
        w->expire_(w->context_);
      else
        w->target_->reset();
    }
    if (head != nullptr) arm(head->deadline_);
  }

  boost::asio::steady_timer timer;
};

void SharedWatchdog::List::arm(std::chrono::steady_clock::time_point at) {
  auto& st = static_cast<State&>(*this);
  armed = true;
  st.timer.expires_at(at);
  st.timer.async_wait([weak = st.weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    // The locked pointer keeps State alive through expire(), even if an expiry action destroys the
    // watchdog.
    if (auto locked = weak.lock()) locked->expire();
  });
}

void SharedWatchdog::List::disarm() {
  if (!armed) return;
  armed = false;
  static_cast<State&>(*this).timer.cancel();
}

SharedWatchdog::SharedWatchdog(const boost::asio::any_io_executor& ex,
                               std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(ex, limit)), list_(state_.get()) {}

SharedWatchdog::~SharedWatchdog() {
  stop();
}

void SharedWatchdog::stop() {
  List& l = *list_;
  l.stopped = true;
  while (l.head != nullptr) l.head->unlink();
  l.disarm();
}

void SharedWatchdog::retire() {
  List& l = *list_;
  l.retired = true;
  if (l.head == nullptr) l.disarm();
}

void SharedWatchdog::for_each_action(void (*action)(void* context)) {
  for (Watch* w = list_->head; w != nullptr;) {
    // Taken before the call, since the action may destroy w.
    Watch* next = w->next_;
    if (w->expire_ != nullptr) action(w->context_);
    w = next;
  }
}

boost::asio::awaitable<Result<void>> read_exact(net::ByteStream& stream,
                                                std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    net::IoResult r;
    if (std::optional<net::IoResult> now = stream.read_now(buf)) {
      r = *now;
    } else {
      r = co_await stream.read_some(buf);
    }
    // Bytes that arrive together with eof still count: if 6 of 10 come that way, they are kept and
    // the loop asks for the other 4.
    if (read_failed(r)) co_return read_failure(r);
    buf = buf.subspan(r.bytes);
  }
  co_return ok();
}

bool read_failed(const net::IoResult& r) {
  // No bytes is a failure even without an error code; otherwise read_exact could loop without
  // progress.
  return (r.ec && r.ec != boost::asio::error::eof) || r.bytes == 0;
}

Error read_failure(const net::IoResult& r) {
  if (r.ec && r.ec != boost::asio::error::eof) return io_failure(r.ec, "read");
  return Error("unexpected end of stream", Errc::unexpected_eof);
}

Error io_failure(const boost::system::error_code& ec, std::string_view what) {
  Errc code = Errc::other;
  if (ec == boost::system::errc::timed_out) code = Errc::timed_out;
  if (ec == boost::asio::error::operation_aborted) code = Errc::cancelled;
  return Error(std::string(what) + ": " + ec.message(), code);
}

}  // namespace zelk::p2p::detail
