#include "net/runtime.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelk::net {

namespace asio = boost::asio;

// A loop's event loop. Concurrency hint 1: one thread runs the loop, so what it posts to itself
// goes on its own queue without waking another thread. Posts from other threads stay safe
// (locked). Its own type tells a loop of a runtime from any other event loop, and it knows the
// runtime it belongs to.
struct LoopContext : asio::io_context {
  explicit LoopContext(Runtime& owner);
  ~LoopContext();
  using asio::io_context::shutdown;  // the first half of destruction, for every loop at once

  Runtime& owner;
};

namespace {

// Every loop of every runtime alive (a process may run more than one runtime, as a benchmark of
// two nodes does), for is_runtime_loop and for finding the runtime of a loop's executor.
// Never destroyed, so that a runtime ended during the program's exit still finds it.
struct Loops {
  std::mutex mutex;
  std::vector<const LoopContext*> contexts;

  // The loop of a runtime that `ex` runs on (the loop itself or a strand on one), if any. The
  // caller holds the lock.
  const LoopContext* find(const asio::any_io_executor& ex) const {
    const asio::execution_context* context = &asio::query(ex, asio::execution::context);
    auto it = std::find(contexts.begin(), contexts.end(), context);
    return it == contexts.end() ? nullptr : *it;
  }
};
Loops& loops() {
  static Loops* all = new Loops;
  return *all;
}

}  // namespace

LoopContext::LoopContext(Runtime& owner) : asio::io_context(1), owner(owner) {
  Loops& all = loops();
  std::lock_guard lock(all.mutex);
  all.contexts.push_back(this);
}

LoopContext::~LoopContext() {
  Loops& all = loops();
  std::lock_guard lock(all.mutex);
  std::erase(all.contexts, this);
}

struct Runtime::Loop {
  explicit Loop(Runtime& owner) : ctx(owner) {}
  LoopContext ctx;
  // Keeps an idle loop running until stop().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ctx)};
};

Runtime::Runtime(unsigned loops) {
  if (loops == 0) loops = 1;
  loops_.reserve(loops);
  for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>(*this));
}

Runtime::~Runtime() {
  for (auto& l : loops_) l->work.reset();
  // Tasks still waiting on one loop may hold sockets and timers of another: every loop drops
  // its waiting tasks before any loop is destroyed. Dropping a task can queue work on a loop
  // that has already dropped its own, hence the second pass.
  for (int pass = 0; pass < 2; ++pass)
    for (auto& l : loops_) l->ctx.shutdown();
  loops_.clear();
}

std::size_t Runtime::size() const {
  return loops_.size();
}

asio::any_io_executor Runtime::executor(std::size_t i) const {
  return loops_.at(i)->ctx.get_executor();
}

asio::any_io_executor Runtime::next_executor() {
  // Loop 0 carries the tasks of the program itself (the body run() was started with and what
  // it spawns); with more than one loop, connections take the others in turn.
  const std::size_t n = loops_.size();
  if (n == 1) return executor(0);
  return executor(1 + next_.fetch_add(1, std::memory_order_relaxed) % (n - 1));
}

asio::any_io_executor Runtime::place_connection(std::shared_ptr<void>& hold) {
  if (loops_.size() == 1) return executor(0);
  // Two, not one: a lone client that opens a connection per request often opens the next
  // one before loop 0 has seen the last one close.
  constexpr unsigned kHomeConnections = 2;
  unsigned open = home_connections_->load(std::memory_order_relaxed);
  while (open < kHomeConnections) {
    if (home_connections_->compare_exchange_weak(open, open + 1, std::memory_order_acq_rel)) {
      // The share goes back when the connection drops the hold, whatever loop that runs on.
      struct Share {
        explicit Share(std::shared_ptr<std::atomic<unsigned>> c) : count(std::move(c)) {}
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { count->fetch_sub(1, std::memory_order_acq_rel); }
        std::shared_ptr<std::atomic<unsigned>> count;
      };
      hold = std::make_shared<Share>(home_connections_);
      return executor(0);
    }
  }
  return next_executor();
}

void Runtime::run() {
  running_.store(true);
  std::vector<std::thread> threads;
  threads.reserve(loops_.size() - 1);
  for (std::size_t i = 1; i < loops_.size(); ++i)
    threads.emplace_back([this, i] { loops_[i]->ctx.run(); });
  try {
    loops_[0]->ctx.run();
  } catch (...) {
    stop();
    for (auto& t : threads) t.join();
    running_.store(false);
    throw;
  }
  for (auto& t : threads) t.join();
  running_.store(false);
}

void Runtime::stop() {
  for (auto& l : loops_) l->ctx.stop();
}

namespace {
// The runtime one of whose loops `ex` is (or a strand on one) while that runtime runs, else
// none. Found through the loop itself: runtimes of other threads, started and ended in any
// order, play no part.
Runtime* running_owner(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  Loops& all = loops();
  std::lock_guard lock(all.mutex);
  const LoopContext* loop = all.find(ex);
  return loop != nullptr && loop->owner.running() ? &loop->owner : nullptr;
}
}  // namespace

asio::any_io_executor connection_executor(const asio::any_io_executor& ex) {
  if (Runtime* running = running_owner(ex)) return running->next_executor();
  return ex;
}

bool is_runtime_loop(const asio::any_io_executor& ex) {
  if (!ex || ex.target<asio::io_context::executor_type>() == nullptr) return false;
  Loops& all = loops();
  std::lock_guard lock(all.mutex);
  return all.find(ex) != nullptr;
}

bool runs_in_this_thread(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::basic_executor_type<std::allocator<void>, 0>;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* loop = ex.target<Plain>()) return loop->running_in_this_thread();
  if (const auto* loop = ex.target<Tracked>()) return loop->running_in_this_thread();
  if (const auto* strand = ex.target<asio::strand<Plain>>())
    return strand->running_in_this_thread();
  if (const auto* strand = ex.target<asio::strand<Tracked>>())
    return strand->running_in_this_thread();
  return false;
}

void launch_here(const asio::any_io_executor& ex, EntryFrame entry, asio::cancellation_slot slot) {
  // How co_spawn starts its entry inside Asio (detail::awaitable_handler, Boost 1.81).
  asio::cancellation_state state{slot};
  asio::detail::awaitable_handler<asio::any_io_executor, void>(std::move(entry), ex, slot, state)
      .launch();
}

namespace {
// The bottom of a detached body's thread of execution, in place of co_spawn's own entry: the
// executor's work counted while the body runs, whatever it throws dropped.
EntryFrame detached_entry(asio::awaitable<void> body) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  try {
    co_await std::move(body);
  } catch (...) {
  }
}
}  // namespace

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  if (!runs_in_this_thread(ex)) {
    asio::co_spawn(ex, std::move(body), asio::detached);
    return;
  }
  launch_here(ex, detached_entry(std::move(body)));
}

asio::any_io_executor connection_executor(const asio::any_io_executor& ex,
                                          std::shared_ptr<void>& hold) {
  if (Runtime* running = running_owner(ex)) return running->place_connection(hold);
  return ex;
}

}  // namespace zelk::net
