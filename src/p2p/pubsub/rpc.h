#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"

// The RPC that floodsub and gossipsub peers exchange, one per length-prefixed frame:
// subscription changes, published messages and (gossipsub) control messages.
namespace zelk::p2p::pubsub {

using Bytes = std::vector<std::uint8_t>;

// A published message as it travels. Floodsub may name several topics; gossipsub one.
struct Message {
  std::optional<Bytes> from;  // the author's peer id bytes
  Bytes data;
  std::optional<Bytes> seqno;  // 8 bytes, big-endian
  std::vector<std::string> topics;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;  // the author's public key, when the peer id does not inline it
  bool operator==(const Message&) const = default;
};

struct SubOpts {
  bool subscribe = true;
  std::string topic;
  bool operator==(const SubOpts&) const = default;
};

struct IHave {
  std::string topic;
  std::vector<std::string> message_ids;
  bool operator==(const IHave&) const = default;
};
struct IWant {
  std::vector<std::string> message_ids;
  bool operator==(const IWant&) const = default;
};
struct Graft {
  std::string topic;
  bool operator==(const Graft&) const = default;
};
struct Prune {
  std::string topic;
  std::optional<std::uint64_t> backoff_secs;
  bool operator==(const Prune&) const = default;
};
struct IDontWant {
  std::vector<std::string> message_ids;
  bool operator==(const IDontWant&) const = default;
};

struct Control {
  std::vector<IHave> ihave;
  std::vector<IWant> iwant;
  std::vector<Graft> graft;
  std::vector<Prune> prune;
  std::vector<IDontWant> idontwant;
  bool empty() const {
    return ihave.empty() && iwant.empty() && graft.empty() && prune.empty() && idontwant.empty();
  }
  bool operator==(const Control&) const = default;
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> publish;
  Control control;
  bool empty() const { return subscriptions.empty() && publish.empty() && control.empty(); }
  bool operator==(const Rpc&) const = default;
};

Bytes encode(const Rpc& rpc);
Result<Rpc> decode(std::span<const std::uint8_t> bytes);
// One message's own encoding (what signatures cover, less signature and key).
Bytes encode_message(const Message& m, bool with_signature = true);

// Builds a message signed by `key`: author, sequence number and signature set.
Message make_signed(const Keypair& key, std::uint64_t seqno, std::vector<std::string> topics,
                    Bytes data);

// Permissive validation: author, sequence number and signature may each be missing; any that
// is present must be right (an author that parses, an 8-byte sequence number, a signature
// that verifies with the author's key). The author's peer id when the message names one.
Result<std::optional<PeerId>> validate(const Message& m);

// The message id: the base58 text of the author's peer id followed by the decimal sequence
// number (a message without author counts as the id of the bytes 00 01 00, one without
// sequence number as 0).
std::string message_id(const Message& m);

}  // namespace zelk::p2p::pubsub
