#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zelk::agent::runtime {

// The ids of the tasks a node is serving right now, whose bridged children the node's shutdown
// stops. A task is filed for as long as its body runs, under a ticket of its own: filing and
// removing it cost no hash of its id and no table, and entries come and go with every call
// without an allocation (they are kept by the thread for the next ones).
class ServedTasks {
 public:
  using Ticket = std::uint64_t;

  ServedTasks() = default;
  ~ServedTasks();
  ServedTasks(const ServedTasks&) = delete;
  ServedTasks& operator=(const ServedTasks&) = delete;

  // Files `id`; the ticket removes it.
  Ticket add(const std::string& id);
  void remove(Ticket ticket);

  // Calls fn(id, true) once for every id being served (a task id that two bodies serve at
  // once is visited once). fn must not call back into the table.
  void for_each(const std::function<void(const std::string&, bool)>& fn) const;

 private:
  struct Entry;
  // Filings of the threads that share a stripe, each behind the stripe's own lock, so that
  // loops filing at once rarely wait for each other.
  struct alignas(64) Stripe {
    mutable std::mutex mutex;
    Entry* first = nullptr;
  };
  static constexpr std::size_t kStripes = 8;
  Stripe stripes_[kStripes];
};

}  // namespace zelk::agent::runtime
