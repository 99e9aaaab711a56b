#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace zelk::net {

// The process's runtime: a fixed number of event loops, each run by one thread of its own.
// A task stays on the loop it was spawned on (a loop runs its own posts without waking any
// other thread); work spreads over the threads by giving each new connection a loop of its
// own in turn (connection_executor). Objects shared between loops need a lock or a strand
// like before; a task that blocks its thread stalls only the tasks of its own loop.
class Runtime {
 public:
  explicit Runtime(unsigned loops);
  // Drops what the loops still hold (after stop() and run()'s return).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t size() const;
  // Loop i (0 <= i < size()); loop 0 is the one run() runs on the calling thread.
  boost::asio::any_io_executor executor(std::size_t i) const;
  // The loops in turn, for a new connection.
  boost::asio::any_io_executor next_executor();
  // Loop 0 while fewer than two connections placed there this way are open, else
  // next_executor(). A lone client's connection then shares the loop of the program's own
  // tasks (the p2p host among them), so its requests reach them without waking another
  // thread; more connections open at the same time spread over the other loops. The loop 0
  // share is held until `hold` is dropped. The place is taken when the accept starts, so the
  // connection being served and the next one awaited fill both; one long-lived connection
  // there (an event stream) makes a lone client's connections alternate with the other loops.
  boost::asio::any_io_executor place_connection(std::shared_ptr<void>& hold);

  // Runs every loop until stop(): loop 0 on the calling thread, the others on threads of
  // their own, joined before it returns. While it runs, connections of its loops spread over
  // them (connection_executor).
  void run();
  // Whether run() is under way.
  bool running() const { return running_.load(); }
  // Ends run() from any thread; the tasks still waiting stay unrun.
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> running_{false};
  // Connections open on loop 0 through place_connection.
  std::shared_ptr<std::atomic<unsigned>> home_connections_ =
      std::make_shared<std::atomic<unsigned>>(0);
};

// The executor a connection accepted or dialled on `ex` should run on: the next loop of the
// runtime `ex` runs on (one of its loops or a strand on one) while that runtime runs; else
// `ex` itself (an event loop of a test or of a helper thread keeps its connections).
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& ex);

// Whether `ex` is itself one loop of a runtime (not a strand on one): what runs there runs on
// that loop's one thread, one handler at a time, with no strand needed to keep handlers apart.
// An executor of anything else (a test's event loop, a thread pool, a strand) gives false.
bool is_runtime_loop(const boost::asio::any_io_executor& ex);

// Whether the calling thread is inside `ex` now: in a handler of its loop, or of its strand
// over a loop (with or without outstanding work tracked), so that work for `ex` may run at
// once instead of through a hop of the executor. False for any other kind of executor.
bool runs_in_this_thread(const boost::asio::any_io_executor& ex);

// Starts `body` as co_spawn(ex, body, detached) would: at once, inside this call (until its
// first suspension), when the calling thread runs `ex` (runs_in_this_thread), else through
// co_spawn. `ex`'s work stays counted while the body runs, and whatever the body throws is
// dropped. Started at once, the body goes without co_spawn's hop onto `ex` before it and the
// post of its end after it, which a detached body has no use for.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

// The bottom frame of a thread of execution that its maker starts in place with launch_here,
// as spawn_detached starts its own: a coroutine of this type. It is the type co_spawn's entry
// has inside Asio (as of Boost 1.81, Asio 1.26: a Boost upgrade must check that it still
// exists and behaves so). The frame keeps its executor's work counted for as long as it needs.
using EntryFrame = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point,
                                          boost::asio::any_io_executor>;

// Starts `entry` at once, inside this call (until its first suspension), on the calling
// thread, which must run `ex` (runs_in_this_thread). `slot`, when connected, is the
// cancellation slot of the thread of execution: what it emits reaches the operation the
// thread waits on. Whatever the frame throws leaves through the handler that resumed it.
void launch_here(const boost::asio::any_io_executor& ex, EntryFrame entry,
                 boost::asio::cancellation_slot slot = {});

// Like connection_executor, through Runtime::place_connection: `hold` keeps the connection's
// share of loop 0 until the connection ends (left empty elsewhere).
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& ex,
                                                 std::shared_ptr<void>& hold);

}  // namespace zelk::net
