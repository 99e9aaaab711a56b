#include "p2p/detail/async.h"

#include <boost/asio/error.hpp>

namespace zelk::p2p::detail {

// The timer's wait holds the state weakly: a wait that completes after the watchdog went (or
// was stopped) finds nothing to do.
struct SharedWatchdog::State : std::enable_shared_from_this<State> {
  State(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration l)
      : timer(ex), limit(l) {}

  void arm(std::chrono::steady_clock::time_point at) {
    armed = true;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto st = weak.lock()) st->expire();
    });
  }

  // Resets the streams whose deadline passed (the first ones in the list), then waits for the
  // next deadline, if any.
  void expire() {
    armed = false;
    if (stopped) return;
    const auto now = std::chrono::steady_clock::now();
    while (head != nullptr && head->deadline_ <= now) {
      Watch* w = head;
      unlink(*w);
      w->fired_ = true;
      w->target_->reset();
    }
    if (head != nullptr) arm(head->deadline_);
  }

  void link(Watch& w) {
    w.prev_ = tail;
    w.next_ = nullptr;
    (tail != nullptr ? tail->next_ : head) = &w;
    tail = &w;
  }

  void unlink(Watch& w) {
    (w.prev_ != nullptr ? w.prev_->next_ : head) = w.next_;
    (w.next_ != nullptr ? w.next_->prev_ : tail) = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.state_ = nullptr;
  }

  boost::asio::steady_timer timer;
  std::chrono::steady_clock::duration limit;
  Watch* head = nullptr;
  Watch* tail = nullptr;
  bool armed = false;
  bool stopped = false;
};

SharedWatchdog::SharedWatchdog(const boost::asio::any_io_executor& ex,
                               std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(ex, limit)) {}

SharedWatchdog::~SharedWatchdog() {
  stop();
}

void SharedWatchdog::stop() {
  State& st = *state_;
  st.stopped = true;
  while (st.head != nullptr) st.unlink(*st.head);
  if (st.armed) {
    st.armed = false;
    st.timer.cancel();
  }
}

SharedWatchdog::Watch::Watch(SharedWatchdog& dog, net::ByteStream& target)
    : state_(dog.state_.get()),
      target_(&target),
      deadline_(std::chrono::steady_clock::now() + state_->limit) {
  if (state_->stopped) {
    state_ = nullptr;
    return;
  }
  state_->link(*this);
  if (!state_->armed) state_->arm(deadline_);
}

SharedWatchdog::Watch::~Watch() {
  if (state_ != nullptr) state_->unlink(*this);
}

boost::asio::awaitable<Result<void>> read_exact(net::ByteStream& stream,
                                                std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    net::IoResult r = co_await stream.read_some(buf);
    if (r.ec && r.ec != boost::asio::error::eof) co_return io_failure(r.ec, "read");
    if (r.bytes == 0) co_return Error("unexpected end of stream", Errc::unexpected_eof);
    buf = buf.subspan(r.bytes);
  }
  co_return ok();
}

Error io_failure(const boost::system::error_code& ec, std::string_view what) {
  Errc code = Errc::other;
  if (ec == boost::system::errc::timed_out) code = Errc::timed_out;
  if (ec == boost::asio::error::operation_aborted) code = Errc::cancelled;
  return Error(std::string(what) + ": " + ec.message(), code);
}

}  // namespace zelk::p2p::detail
