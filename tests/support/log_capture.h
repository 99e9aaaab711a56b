#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace zelk::test {

// Collects the log events emitted while it lives (from any thread) and puts the previous
// sink back afterwards.
class LogCapture {
 public:
  struct Entry {
    log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  LogCapture() {
    prev_ = log::set_sink([this](const log::Event& e) {
      Entry entry{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) entry.fields[std::string(f.name)] = std::string(f.value);
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    });
  }
  ~LogCapture() { log::set_sink(prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The events with this message.
  std::vector<Entry> with_message(std::string_view message) const {
    std::vector<Entry> out;
    for (auto& e : entries())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // The trace events of this kind, as their rendered field objects.
  std::vector<std::string> traces(std::string_view kind) const {
    std::vector<std::string> out;
    for (auto& e : entries())
      if (e.target == "zelk.trace" && e.fields["trace_kind"] == kind)
        out.push_back(e.fields["trace_fields"]);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  log::Sink prev_;
};

}  // namespace zelk::test
