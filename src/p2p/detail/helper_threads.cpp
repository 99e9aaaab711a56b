// The helpers wait on a condition variable; after a job each one watches the queue for a
// short while before it sleeps again, so that the batches of a bulk transfer, which come one
// after another, are taken without a wake-up call each.
#include "p2p/detail/helper_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zelk::p2p::detail {

namespace {

// How long a helper that just finished a job looks for the next one before sleeping.
constexpr auto kLinger = std::chrono::microseconds(200);

class HelperPool {
 public:
  HelperPool() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    count_ = std::clamp(cores - 1, 1u, 2u);
    // Free from the start: a job offered before a helper runs is there when it looks.
    idle_ = count_;
    for (std::size_t i = 0; i < count_; ++i) std::thread([this] { run(); }).detach();
  }

  bool offer(std::shared_ptr<HelpJob> job) {
    std::unique_lock lock(m_);
    // A helper busy with another job takes this one when it is done: at most one job waits
    // for each of them.
    if (queue_.size() >= count_) return false;
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    // A helper that is still watching the queue takes the job without being woken.
    const bool wake = idle_ - sleeping_ < queue_.size();
    lock.unlock();
    if (wake) cv_.notify_one();
    return true;
  }

 private:
  void run() {
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + kLinger;
      for (unsigned spins = 0; queued_.load(std::memory_order_acquire) == 0;) {
        if (++spins % 64 == 0) {
          if (std::chrono::steady_clock::now() > until) break;
          std::this_thread::yield();  // whoever else wants this core
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      std::shared_ptr<HelpJob> job;
      {
        std::unique_lock lock(m_);
        if (queue_.empty()) {
          ++sleeping_;
          cv_.wait(lock, [this] { return !queue_.empty(); });
          --sleeping_;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        --idle_;
      }
      job->help();
      job.reset();
      std::lock_guard lock(m_);
      ++idle_;
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<HelpJob>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for watching without the lock
  std::size_t count_ = 0;               // helpers
  std::size_t idle_ = 0;                // helpers not inside a job
  std::size_t sleeping_ = 0;            // of those, the ones waiting on cv_
};

}  // namespace

bool offer_help(std::shared_ptr<HelpJob> job) {
  // Never destroyed: the helpers are detached and may be waiting on it at exit.
  static HelperPool* pool = new HelperPool();
  return pool->offer(std::move(job));
}

}  // namespace zelk::p2p::detail
