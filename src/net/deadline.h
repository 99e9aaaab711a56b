#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// A deadline for one piece of work: the work runs as one spawned coroutine, and a timer
// cancels it when the time passes; a second trigger (the owner stopping) can cancel it
// earlier. The caller learns whether the work ran to its end and what cut it short, and keeps
// its own rule for an answer that arrives as the time passes.
//
// The race rules, all on the deadline's executor: whichever comes first there, the work's end
// or a cut, decides. A cut after the work's end changes nothing; a work that still ends with
// a result after its cut (it did not notice the cancellation) gives both the result and the
// cut. Only the first cut counts.
namespace zelk::net {

enum class Cut { none, deadline, stopped };

template <class T>
struct Bounded {
  std::optional<T> value;  // the work's result when it ran to its end
  Cut cut = Cut::none;     // what cut it short before its end, if anything
};

class Deadline {
 public:
  // Arms a timer of `limit` on `ex`; the work, the timer and stop() all run on `ex`.
  Deadline(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration limit);
  // Disarms the timer (a work still running is not cut).
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Also runs `fn` when the time passes while the deadline is armed, even after the work
  // ended (for example to reset a stream whose last writes the deadline still bounds).
  void on_expiry(std::function<void()> fn);
  // The second trigger: cuts the work short now, unless it has ended or was cut already. Before
  // run(), the work is not started at all.
  void stop();
  Cut cut() const;

  // Runs `work` as one spawned coroutine until it ends or is cut; what it throws comes out
  // here.
  template <class T>
  boost::asio::awaitable<Bounded<T>> run(boost::asio::awaitable<T> work) {
    Bounded<T> out;
    auto storing = store(std::move(work), &out.value, state_.get());
    auto running = run_erased(std::move(storing));
    out.cut = co_await std::move(running);
    co_return out;
  }

  struct State;

 private:
  // The work's result goes to `out`, and its end is marked in `state` on the spot, before any
  // timer handler can run in between.
  template <class T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> work, std::optional<T>* out,
                                            State* state) {
    out->emplace(co_await std::move(work));
    mark_ended(*state);
  }
  static void mark_ended(State& state);
  static std::shared_ptr<State> make_state(const boost::asio::any_io_executor& ex,
                                           std::chrono::steady_clock::duration limit);
  boost::asio::awaitable<Cut> run_erased(boost::asio::awaitable<void> work);

  std::shared_ptr<State> state_;
};

}  // namespace zelk::net
