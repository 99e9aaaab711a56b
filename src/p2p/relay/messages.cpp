/*
 * Translates hop and stop messages to and from protobuf, and signs and checks reservation
 * vouchers. Both decoders run decode_common() with their own field numbers, then check the type
 * against their own enum. Unknown fields are skipped and unparsable addresses dropped, but a bad
 * peer id or broken wire data fails the whole message. sign_voucher() and open_voucher() both
 * build the signed bytes with envelope_signed_bytes(), so a change there affects both sides at
 * once.
 */
#include "p2p/relay/messages.h"

#include <array>
#include <string>

#include "p2p/protobuf.h"
#include "p2p/varint.h"

namespace zelk::p2p::relay {

namespace {

Error malformed(std::string_view what) {
  return Error(std::string("relay message: ") + std::string(what), Errc::invalid_data);
}

// Writes one field 2 per address; decode_peer() appends them in the same order.
std::vector<std::uint8_t> encode_peer(const PeerInfo& p) {
  ProtoWriter w;
  w.bytes(1, p.id.bytes());
  for (const auto& a : p.addrs) w.bytes(2, a.to_bytes());
  return w.take();
}

// Zero means no limit and is left out; decode_limit() starts from zeros, so the value survives the
// round trip.
std::vector<std::uint8_t> encode_limit(const Limit& l) {
  ProtoWriter w;
  if (l.duration_secs) w.varint(1, l.duration_secs);
  if (l.data_bytes) w.varint(2, l.data_bytes);
  return w.take();
}

std::vector<std::uint8_t> encode_reservation(const Reservation& r) {
  ProtoWriter w;
  w.varint(1, r.expire);
  for (const auto& a : r.addrs) w.bytes(2, a.to_bytes());
  // An absent voucher decodes to an empty one, which reserve() takes as none sent.
  if (!r.voucher.empty()) w.bytes(3, r.voucher);
  return w.take();
}

// Only the id is required. It is held in an optional so that a missing id can be told from a
// default one; if the field repeats, the last one counts.
Result<PeerInfo> decode_peer(std::span<const std::uint8_t> in) {
  ProtoReader r(in);
  ProtoField f;
  std::optional<PeerId> id;
  PeerInfo out;
  for (;;) {
    // next() has three outcomes, here and in the other decoders: an error for broken input, false
    // at the end, and true with `f` filled in.
    auto more = r.next(f);
    if (!more) return std::move(more).error();
    if (!*more) break;
    if (f.type != WireType::length) continue;
    if (f.number == 1) {
      auto p = PeerId::from_bytes(f.bytes);
      if (!p) return malformed("bad peer id");
      id = std::move(*p);
    } else if (f.number == 2) {
      if (auto a = Multiaddr::from_bytes(f.bytes)) out.addrs.push_back(std::move(*a));
    }
  }
  if (!id) return malformed("peer without id");
  out.id = std::move(*id);
  return out;
}

// Both fields are optional, so empty input gives a Limit without bounds.
Result<Limit> decode_limit(std::span<const std::uint8_t> in) {
  ProtoReader r(in);
  ProtoField f;
  Limit out;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error();
    if (!*more) break;
    if (f.type != WireType::varint) continue;
    if (f.number == 1) out.duration_secs = static_cast<std::uint32_t>(f.number_value);
    if (f.number == 2) out.data_bytes = f.number_value;
  }
  return out;
}

// A field with the wrong wire type is ignored like an unknown one. A missing expiry stays 0, which
// the client's renewal loop treats as already past.
Result<Reservation> decode_reservation(std::span<const std::uint8_t> in) {
  ProtoReader r(in);
  ProtoField f;
  Reservation out;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error();
    if (!*more) break;
    if (f.number == 1 && f.type == WireType::varint) out.expire = f.number_value;
    if (f.number == 2 && f.type == WireType::length) {
      if (auto a = Multiaddr::from_bytes(f.bytes)) out.addrs.push_back(std::move(*a));
    }
    if (f.number == 3 && f.type == WireType::length)
      out.voucher.assign(f.bytes.begin(), f.bytes.end());
  }
  return out;
}

// The fields both messages share; `numbers` gives their field numbers in the message.
struct CommonFields {
  // Kept as a raw number because its meaning depends on the message: 1 is connect in a hop message
  // but status in a stop message.
  std::optional<std::uint32_t> type;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

// Protobuf field numbers start at 1, so 0 stands for a field the message does not have.
struct FieldNumbers {
  std::uint32_t peer, reservation, limit, status;
};

// The field numbers decide how a field is read: number 4 is the limit in a hop message and the
// status in a stop message. The first decoding error of a nested message ends the whole decode.
Result<CommonFields> decode_common(std::span<const std::uint8_t> in, FieldNumbers n) {
  ProtoReader r(in);
  ProtoField f;
  CommonFields out;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error().context("relay message");
    if (!*more) break;
    if (f.number == 1 && f.type == WireType::varint) {
      out.type = static_cast<std::uint32_t>(f.number_value);
    } else if (f.number == n.status && f.type == WireType::varint) {
      // Codes without an enumerator are kept, which the enum's fixed underlying type allows;
      // status_name() prints them as numbers.
      out.status = static_cast<Status>(f.number_value);
    } else if (f.type != WireType::length) {
      // The fields left to test are all nested messages, so other wire types are skipped here.
      continue;
    } else if (f.number == n.peer) {
      auto p = decode_peer(f.bytes);
      if (!p) return std::move(p).error();
      out.peer = std::move(*p);
    } else if (f.number == n.reservation) {
      auto rs = decode_reservation(f.bytes);
      if (!rs) return std::move(rs).error();
      out.reservation = std::move(*rs);
    } else if (f.number == n.limit) {
      auto l = decode_limit(f.bytes);
      if (!l) return std::move(l).error();
      out.limit = *l;
    }
  }
  // A missing type must not default to 0, which is a real request: reserve in a hop message,
  // connect in a stop message.
  if (!out.type) return malformed("no type");
  return out;
}

// Part of the signed bytes but not written to the envelope. A signature made over another domain
// therefore does not verify here.
constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
constexpr std::array<std::uint8_t, 2> kVoucherPayloadType{0x03, 0x02};

// What an envelope's signature covers: domain, payload type and payload, each behind its
// varint length.
std::vector<std::uint8_t> envelope_signed_bytes(std::span<const std::uint8_t> type,
                                                std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // The length prefixes fix where each part ends; without them, bytes could move between type and
  // payload and leave the signed data unchanged. For a 100-byte payload the result is 1+17 bytes
  // of domain, 1+2 of type and 1+100 of payload, 122 in all.
  append_uvarint(out, kVoucherDomain.size());
  out.insert(out.end(), kVoucherDomain.begin(), kVoucherDomain.end());
  append_uvarint(out, type.size());
  out.insert(out.end(), type.begin(), type.end());
  append_uvarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

// The switch has no default, so an unlisted code such as 300 falls through to the last line and
// gives "300".
std::string status_name(Status s) {
  switch (s) {
    case Status::unused:
      return "UNUSED";
    case Status::ok:
      return "OK";
    case Status::reservation_refused:
      return "RESERVATION_REFUSED";
    case Status::resource_limit_exceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case Status::permission_denied:
      return "PERMISSION_DENIED";
    case Status::connection_failed:
      return "CONNECTION_FAILED";
    case Status::no_reservation:
      return "NO_RESERVATION";
    case Status::malformed_message:
      return "MALFORMED_MESSAGE";
    case Status::unexpected_message:
      return "UNEXPECTED_MESSAGE";
  }
  return std::to_string(static_cast<std::uint32_t>(s));
}

std::vector<std::uint8_t> encode(const HopMessage& m) {
  ProtoWriter w;
  // Written even when it is 0, because decode_common() rejects a message without a type.
  w.varint(1, static_cast<std::uint32_t>(m.type));
  if (m.peer) w.bytes(2, encode_peer(*m.peer));
  if (m.reservation) w.bytes(3, encode_reservation(*m.reservation));
  if (m.limit) w.bytes(4, encode_limit(*m.limit));
  if (m.status) w.varint(5, static_cast<std::uint32_t>(*m.status));
  return w.take();
}

// The numbers differ from the hop message after the peer: limit is 3 and status is 4. They must
// match those that decode_stop() passes.
std::vector<std::uint8_t> encode(const StopMessage& m) {
  ProtoWriter w;
  w.varint(1, static_cast<std::uint32_t>(m.type));
  if (m.peer) w.bytes(2, encode_peer(*m.peer));
  if (m.limit) w.bytes(3, encode_limit(*m.limit));
  if (m.status) w.varint(4, static_cast<std::uint32_t>(*m.status));
  return w.take();
}

Result<HopMessage> decode_hop(std::span<const std::uint8_t> bytes) {
  // In the order of FieldNumbers: peer, reservation, limit, status.
  auto c = decode_common(bytes, {2, 3, 4, 5});
  if (!c) return std::move(c).error();
  // Checked before the cast, so the enum holds only its named values, 0 to 2 here and 0 to 1 in
  // decode_stop().
  if (*c->type > 2) return malformed("unknown hop message type");
  return HopMessage{static_cast<HopMessage::Type>(*c->type), std::move(c->peer),
                    std::move(c->reservation), c->limit, c->status};
}

Result<StopMessage> decode_stop(std::span<const std::uint8_t> bytes) {
  auto c = decode_common(bytes, {2, 0, 3, 4});
  if (!c) return std::move(c).error();
  if (*c->type > 1) return malformed("unknown stop message type");
  return StopMessage{static_cast<StopMessage::Type>(*c->type), std::move(c->peer), c->limit,
                     c->status};
}

// `relay_key` must be the key of `v.relay`, or open_voucher() rejects the result. The encoded body
// is signed and then stored as the same bytes, so the reader can verify it without encoding it
// again.
std::vector<std::uint8_t> sign_voucher(const Keypair& relay_key, const Voucher& v) {
  ProtoWriter payload;
  payload.bytes(1, v.relay.bytes());
  payload.bytes(2, v.peer.bytes());
  payload.varint(3, v.expiration);
  auto body = payload.take();
  auto sig = relay_key.sign(envelope_signed_bytes(kVoucherPayloadType, body));
  ProtoWriter env;
  env.bytes(1, relay_key.public_key().encode_protobuf());
  env.bytes(2, kVoucherPayloadType);
  env.bytes(3, body);
  env.bytes(5, sig);
  return env.take();
}

// Works in two passes: the first collects the envelope's parts as views into `envelope`, the
// second reads the payload, and only after its signature has verified. A missing part leaves an
// empty view.
Result<Voucher> open_voucher(std::span<const std::uint8_t> envelope) {
  ProtoReader r(envelope);
  ProtoField f;
  std::span<const std::uint8_t> key, type, payload, sig;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error().context("voucher");
    if (!*more) break;
    if (f.type != WireType::length) continue;
    if (f.number == 1) key = f.bytes;
    if (f.number == 2) type = f.bytes;
    if (f.number == 3) payload = f.bytes;
    if (f.number == 5) sig = f.bytes;
  }
  // This form of std::equal compares the lengths too, so a missing or shorter type fails.
  if (!std::equal(type.begin(), type.end(), kVoucherPayloadType.begin(), kVoucherPayloadType.end()))
    return Error("voucher: not a reservation voucher", Errc::invalid_data);
  auto pk = PublicKey::decode_protobuf(key);
  if (!pk) return std::move(pk).error().context("voucher");
  if (!pk->verify(envelope_signed_bytes(type, payload), sig))
    return Error("voucher: bad signature", Errc::invalid_data);
  Voucher v;
  ProtoReader pr(payload);
  // The flags tell a missing id from a default one. The expiration has none: if missing it stays
  // 0, and reserve() compares it with the reservation's expiry.
  bool have_relay = false, have_peer = false;
  for (;;) {
    auto more = pr.next(f);
    if (!more) return std::move(more).error().context("voucher");
    if (!*more) break;
    if (f.number == 1 && f.type == WireType::length) {
      auto id = PeerId::from_bytes(f.bytes);
      if (!id) return Error("voucher: bad relay id", Errc::invalid_data);
      v.relay = *id;
      have_relay = true;
    } else if (f.number == 2 && f.type == WireType::length) {
      auto id = PeerId::from_bytes(f.bytes);
      if (!id) return Error("voucher: bad peer id", Errc::invalid_data);
      v.peer = *id;
      have_peer = true;
    } else if (f.number == 3 && f.type == WireType::varint) {
      v.expiration = f.number_value;
    }
  }
  if (!have_relay || !have_peer) return Error("voucher: incomplete", Errc::invalid_data);
  // The signature only shows that the enclosed key signed the payload. Deriving the peer id from
  // that key ties it to the named relay; without this test, any key could vouch for any relay.
  if (v.relay != pk->to_peer_id())
    return Error("voucher: not signed by the relay it names", Errc::invalid_data);
  return v;
}

}  // namespace zelk::p2p::relay
