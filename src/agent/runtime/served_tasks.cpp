#include "agent/runtime/served_tasks.h"

#include <set>
#include <utility>

#include "core/kept_nodes.h"

namespace zelk::agent::runtime {

ServedTasks::Ticket ServedTasks::add(const std::string& id) {
  const Ticket ticket = next_.fetch_add(1, std::memory_order_relaxed);
  Table::Node node = KeptNodes<Table::Node>::take();
  if (node.empty()) {
    table_.insert(ticket, id);
    return ticket;
  }
  node.key() = ticket;
  node.mapped() = id;  // into the kept node's own room
  KeptNodes<Table::Node>::give(table_.insert(std::move(node), Table::hash_of(ticket)));
  return ticket;
}

void ServedTasks::remove(Ticket ticket) {
  Table::Node node = table_.extract(ticket);
  if (!node.empty() && kept_text(node.mapped())) KeptNodes<Table::Node>::give(std::move(node));
}

void ServedTasks::for_each(const std::function<void(const std::string&, bool)>& fn) const {
  std::set<std::string> ids;
  table_.for_each([&](Ticket, const std::string& id) { ids.insert(id); });
  for (const auto& id : ids) fn(id, true);
}

}  // namespace zelk::agent::runtime
