#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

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
  // Whether `ex` (or the strand it is) runs on one of the loops.
  bool owns(const boost::asio::any_io_executor& ex) const;

  // Runs every loop until stop(): loop 0 on the calling thread, the others on threads of
  // their own, joined before it returns. While it runs this is the process's current runtime.
  void run();
  // Ends run() from any thread; the tasks still waiting stay unrun.
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// The executor a connection accepted or dialled on `ex` should run on: the next loop of the
// runtime that is running, when `ex` runs on one of its loops; else `ex` itself (an event loop
// of a test or of a helper thread keeps its connections).
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& ex);

}  // namespace zelk::net
