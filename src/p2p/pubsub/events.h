#pragma once

#include <optional>
#include <string>
#include <variant>

#include "p2p/peer_id.h"
#include "p2p/pubsub/rpc.h"

// What the floodsub and gossipsub routers report.
namespace zelk::p2p::pubsub {

// A message for a topic we are subscribed to, seen for the first time.
struct MessageReceived {
  PeerId propagation_source;  // the peer that sent it to us
  std::optional<PeerId> author;
  std::string message_id;
  Message message;
};
struct PeerSubscribed {
  PeerId peer;
  std::string topic;
};
struct PeerUnsubscribed {
  PeerId peer;
  std::string topic;
};

using Event = std::variant<MessageReceived, PeerSubscribed, PeerUnsubscribed>;

}  // namespace zelk::p2p::pubsub
