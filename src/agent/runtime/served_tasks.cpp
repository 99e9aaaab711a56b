#include "agent/runtime/served_tasks.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <utility>

#include "core/kept_nodes.h"

namespace zelk::agent::runtime {

// One filing: the id in its own room (kept with the entry for the next filing), linked into
// its stripe's list.
struct ServedTasks::Entry {
  std::string id;
  Stripe* stripe = nullptr;
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

namespace {

// The stripe of the calling thread, drawn once per thread (threads take the stripes in turn).
std::atomic<std::size_t> g_next_served_stripe{0};
thread_local std::size_t t_served_stripe = SIZE_MAX;

std::size_t served_stripe_of_thread(std::size_t stripes) {
  if (t_served_stripe == SIZE_MAX)
    t_served_stripe = g_next_served_stripe.fetch_add(1, std::memory_order_relaxed) % stripes;
  return t_served_stripe;
}

}  // namespace

ServedTasks::~ServedTasks() {
  for (Stripe& s : stripes_) {
    while (Entry* e = s.first) {
      s.first = e->next;
      delete e;
    }
  }
}

ServedTasks::Ticket ServedTasks::add(const std::string& id) {
  Entry* e = KeptObjects<Entry>::take();
  e->id = id;  // into the kept entry's own room
  Stripe& s = stripes_[served_stripe_of_thread(kStripes)];
  e->stripe = &s;
  e->prev = nullptr;
  {
    std::lock_guard lock(s.mutex);
    e->next = s.first;
    if (s.first != nullptr) s.first->prev = e;
    s.first = e;
  }
  return reinterpret_cast<std::uintptr_t>(e);
}

void ServedTasks::remove(Ticket ticket) {
  auto* e = reinterpret_cast<Entry*>(static_cast<std::uintptr_t>(ticket));
  if (e == nullptr) return;
  {
    std::lock_guard lock(e->stripe->mutex);
    if (e->prev != nullptr)
      e->prev->next = e->next;
    else
      e->stripe->first = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
  }
  if (kept_text(e->id))
    KeptObjects<Entry>::give(e);
  else
    delete e;
}

void ServedTasks::for_each(const std::function<void(const std::string&, bool)>& fn) const {
  std::set<std::string> ids;
  for (const Stripe& s : stripes_) {
    std::lock_guard lock(s.mutex);
    for (const Entry* e = s.first; e != nullptr; e = e->next) ids.insert(e->id);
  }
  for (const auto& id : ids) fn(id, true);
}

}  // namespace zelk::agent::runtime
