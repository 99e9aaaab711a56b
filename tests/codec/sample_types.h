#pragma once

// Small types declared the way the program declares its messages, for the codec's own tests.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/datetime.h"

namespace zelk::codec::sample {

struct StreamOpen {
  std::string stream_id;
};
ZELK_CODEC(StreamOpen);

struct TaskRow {
  std::string task_id;
  std::string peer_id;
  std::uint32_t attempts = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool urgent = false;
  float score = 0;
  nlohmann::json input;
};
ZELK_CODEC(TaskRow);

enum class Phase { created, running, completed };
ZELK_CODEC(Phase);

// A session strategy: tagged by "kind", one unit variant and three struct variants.
struct Stateless {};
struct NativeCli {
  std::string flag;
  std::optional<std::string> capture;
  std::uint32_t max_turns = 0;
};
struct ProxyMediated {
  std::string upstream;
  std::optional<std::uint64_t> window;
};
struct Fallback {
  std::vector<std::string> order;
  std::optional<DateTime> since;
};
struct SessionStrategy : std::variant<Stateless, NativeCli, ProxyMediated, Fallback> {
  using variant::variant;
};
ZELK_CODEC(SessionStrategy);

// A message that holds a tagged enum and free-form values.
struct Envelope {
  std::string id;
  SessionStrategy strategy;
  std::vector<SessionStrategy> history;
  std::optional<std::int64_t> offset;
  std::optional<double> ratio;
};
ZELK_CODEC(Envelope);

// A tagged message that carries a struct: everything inside it is read from the buffered item.
struct Ping {};
struct Wrap {
  Envelope env;
};
struct Message : std::variant<Ping, Wrap> {
  using variant::variant;
};
ZELK_CODEC(Message);

}  // namespace zelk::codec::sample
