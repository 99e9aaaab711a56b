#include "core/random_pool.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "core/crypto.h"

namespace zelk::crypto {

namespace {

// Bumped in the child after every fork(): each thread's pool remembers the generation it was
// filled in and drops its bytes when that is no longer the current one. Only the forking
// thread goes on in the child, and it checks this before every draw.
std::atomic<std::uint64_t> g_fork_generation{0};

void after_fork_in_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Draws up to this size come from the pool; larger ones go to fill_random.
constexpr std::size_t kLargestPooledDraw = 128;

class RandomPool {
 public:
  // One refill serves 128 draws of 32 bytes: the library's cost per call (its locks, the
  // generator's bookkeeping and reseed checks) is spread over all of them.
  static constexpr std::size_t kSize = 4096;

  RandomPool() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    (void)registered;
  }
  ~RandomPool() { wipe(bytes_); }
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  void take(std::span<std::uint8_t> out) {
    const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (generation_ != generation) {
      wipe(bytes_);
      next_ = kSize;
      generation_ = generation;
    }
    if (kSize - next_ < out.size()) {
      fill_random(bytes_);
      next_ = 0;
    }
    const std::span<std::uint8_t> taken(bytes_.data() + next_, out.size());
    std::copy(taken.begin(), taken.end(), out.begin());
    wipe(taken);
    next_ += out.size();
  }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
  std::size_t next_ = kSize;  // bytes_[next_..] are unused; kSize: empty
  std::uint64_t generation_ = 0;
};

}  // namespace

void fill_random_pooled(std::span<std::uint8_t> out) {
  if (out.size() > kLargestPooledDraw) return fill_random(out);
  // On the heap, made on the thread's first draw: in the static TLS block it would be zeroed
  // at the start of every thread of every process.
  thread_local std::unique_ptr<RandomPool> pool;
  if (!pool) pool = std::make_unique<RandomPool>();
  pool->take(out);
}

}  // namespace zelk::crypto
