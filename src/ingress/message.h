#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

// Inbound messages from the places a user talks to the node (the terminal first), as one
// ordered stream that its consumer takes once.
namespace zelk::ingress {

struct IngressMessage {
  std::string owner_id;
  std::string device_id;
  std::string session_id;
  std::string channel;
  std::string reply_to;
  std::uint64_t received_at_ms = 0;
  std::array<std::uint8_t, 8> flags{};
  nlohmann::json payload;
  std::string id;
};

// An error an adapter reports on its stream ("stdin read: ...").
struct IngressError {
  std::string message;
};

using IngressItem = std::variant<IngressMessage, IngressError>;

// The consumer's end: items in the order they were sent. `next` gives none once every
// producer is gone; a stream made by `never_yielding` waits forever.
class IngressStream {
 public:
  virtual ~IngressStream() = default;
  virtual boost::asio::awaitable<std::optional<IngressItem>> next() = 0;
};

std::unique_ptr<IngressStream> never_yielding();

}  // namespace zelk::ingress
