#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/sharded_map.h"

namespace zelk::agent::runtime {

// The ids of the tasks a node is serving right now, whose bridged children the node's shutdown
// stops. A task is filed for as long as its body runs, under a ticket of its own: filing and
// removing it cost no hash of its id, and entries come and go with every call without an
// allocation (their nodes are kept by the thread for the next ones).
class ServedTasks {
 public:
  using Ticket = std::uint64_t;

  // Files `id`; the ticket removes it.
  Ticket add(const std::string& id);
  void remove(Ticket ticket);

  // Calls fn(id, true) once for every id being served (a task id that two bodies serve at
  // once is visited once). fn must not call back into the table.
  void for_each(const std::function<void(const std::string&, bool)>& fn) const;

 private:
  using Table = ShardedMap<Ticket, std::string>;
  std::atomic<Ticket> next_{0};
  Table table_;
};

}  // namespace zelk::agent::runtime
