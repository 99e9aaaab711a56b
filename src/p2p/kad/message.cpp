/*
 * Converts KadMessage to and from protobuf bytes. Nested peers and records are written with a
 * ProtoWriter of their own and embedded as length-delimited fields; decoding mirrors this, with
 * one reader loop per nesting level. A reader error at any level fails the whole message, while
 * fields with other numbers are passed over. The two directions share the field numbers, so they
 * must change together.
 */
#include "p2p/kad/message.h"

#include "p2p/protobuf.h"

namespace zelk::p2p::kad {

namespace {

// Used by both encode and decode_record; a new number would make peers on the old one ignore the
// field.
constexpr std::uint32_t kPublisherField = 666;
constexpr std::uint32_t kTtlField = 777;

Bytes encode_peer(const WirePeer& p) {
  ProtoWriter w;
  w.bytes(1, p.id.bytes());
  for (const auto& a : p.addrs) w.bytes(2, a.to_bytes());
  w.varint(3, 0);  // connection type: not reported
  return w.take();
}

// Two ways to come back without a peer: an error when the protobuf itself is malformed, an empty
// optional when no id parsed. If the id is repeated, the last one that parses wins.
Result<std::optional<WirePeer>> decode_peer(std::span<const std::uint8_t> bytes) {
  ProtoReader r(bytes);
  ProtoField f;
  std::optional<PeerId> id;
  std::vector<Multiaddr> addrs;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error();
    if (!*more) break;
    if (f.type != WireType::length) continue;
    if (f.number == 1) {
      if (auto p = PeerId::from_bytes(f.bytes)) id = std::move(*p);
    } else if (f.number == 2) {
      if (auto a = Multiaddr::from_bytes(f.bytes)) addrs.push_back(std::move(*a));
    }
  }
  if (!id) return std::optional<WirePeer>();
  return std::optional<WirePeer>(WirePeer{std::move(*id), std::move(addrs)});
}

Result<WireRecord> decode_record(std::span<const std::uint8_t> bytes) {
  WireRecord rec;
  ProtoReader r(bytes);
  ProtoField f;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error();
    if (!*more) break;
    if (f.type == WireType::length) {
      if (f.number == 1) rec.key.assign(f.bytes.begin(), f.bytes.end());
      if (f.number == 2) rec.value.assign(f.bytes.begin(), f.bytes.end());
      if (f.number == 5) rec.time_received = std::string(f.text());
      if (f.number == kPublisherField) rec.publisher = Bytes(f.bytes.begin(), f.bytes.end());
    } else if (f.type == WireType::varint && f.number == kTtlField) {
      // Clamped, because a plain cast would wrap: 4294967296 becomes 4294967295 here, not 0.
      rec.ttl_secs =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(f.number_value, UINT32_MAX));
    }
  }
  return rec;
}

}  // namespace

Bytes encode(const KadMessage& m) {
  ProtoWriter w;
  w.varint(1, static_cast<std::uint64_t>(m.type));
  if (!m.key.empty()) w.bytes(2, m.key);
  if (m.record) {
    // Built apart first, since the outer field needs the finished bytes. Key and value are written
    // even when empty; the optional fields only when present.
    ProtoWriter r;
    r.bytes(1, m.record->key);
    r.bytes(2, m.record->value);
    if (!m.record->time_received.empty()) r.string(5, m.record->time_received);
    if (m.record->publisher) r.bytes(kPublisherField, *m.record->publisher);
    if (m.record->ttl_secs) r.varint(kTtlField, *m.record->ttl_secs);
    w.bytes(3, r.data());
  }
  for (const auto& p : m.closer_peers) w.bytes(8, encode_peer(p));
  for (const auto& p : m.provider_peers) w.bytes(9, encode_peer(p));
  w.varint(10, 0);  // cluster level: unused
  return w.take();
}

Result<KadMessage> decode(std::span<const std::uint8_t> bytes) {
  KadMessage m;
  // KadMessage itself starts out as ping, so this assignment is needed.
  m.type = MessageType::put_value;  // the default when the field is left out
  ProtoReader r(bytes);
  ProtoField f;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error().context("kad message");
    if (!*more) break;
    if (f.number == 1 && f.type == WireType::varint) {
      // Checked before the cast so that m.type is one of the named values: 5 passes, 6 fails the
      // message.
      if (f.number_value > static_cast<std::uint64_t>(MessageType::ping))
        return Error("kad message: unknown type " + std::to_string(f.number_value),
                     Errc::invalid_data);
      m.type = static_cast<MessageType>(f.number_value);
      continue;
    }
    if (f.type != WireType::length) continue;
    if (f.number == 2) {
      m.key.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 3) {
      auto rec = decode_record(f.bytes);
      if (!rec) return std::move(rec).error().context("kad record");
      // A repeated record field replaces the earlier record; the two are not merged.
      m.record = std::move(*rec);
    } else if (f.number == 8 || f.number == 9) {
      auto p = decode_peer(f.bytes);
      if (!p) return std::move(p).error().context("kad peer");
      // An empty optional drops this peer alone and decoding goes on.
      if (*p) (f.number == 8 ? m.closer_peers : m.provider_peers).push_back(std::move(**p));
    }
  }
  return m;
}

}  // namespace zelk::p2p::kad
