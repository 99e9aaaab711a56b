/*
 * Turns Rpc structs into protobuf bytes and back, and signs, checks and names the messages they
 * carry. Encoding builds each nested message in a writer of its own and then embeds the finished
 * bytes in the parent, while decoding walks the fields with each_field and passes over field
 * numbers it doesn't know. Signing and checking both run encode_message without the signature
 * fields, so the two sides agree on the signed bytes. The functions keep no state between calls.
 */
#include "p2p/pubsub/rpc.h"

#include "p2p/base58.h"
#include "p2p/protobuf.h"

namespace zelk::p2p::pubsub {

namespace {

// Goes in front of the encoded message both when signing and when verifying; changing it makes
// signatures from peers that use the present prefix fail.
constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

Bytes to_bytes(std::span<const std::uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

std::string to_text(std::span<const std::uint8_t> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Returns a view, not a copy: the string must outlive the span and stay unmodified. The length
// comes from size(), so message ids may hold zero bytes.
std::span<const std::uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The field numbers here must match the cases in decode_control. Entries without ids or topic are
// still written, one sub-message per element.
Bytes encode_control(const Control& c) {
  ProtoWriter w;
  for (const auto& ih : c.ihave) {
    ProtoWriter m;
    m.string(1, ih.topic);
    for (const auto& id : ih.message_ids) m.bytes(2, text_bytes(id));
    w.bytes(1, m.data());
  }
  for (const auto& iw : c.iwant) {
    ProtoWriter m;
    for (const auto& id : iw.message_ids) m.bytes(1, text_bytes(id));
    w.bytes(2, m.data());
  }
  for (const auto& g : c.graft) {
    ProtoWriter m;
    m.string(1, g.topic);
    w.bytes(3, m.data());
  }
  for (const auto& p : c.prune) {
    ProtoWriter m;
    m.string(1, p.topic);
    // An absent backoff is left out, so the receiver can tell "not given" from a backoff of 0.
    if (p.backoff_secs) m.varint(3, *p.backoff_secs);
    w.bytes(4, m.data());
  }
  for (const auto& d : c.idontwant) {
    ProtoWriter m;
    for (const auto& id : d.message_ids) m.bytes(1, text_bytes(id));
    w.bytes(5, m.data());
  }
  return w.take();
}

// Calls fn(field) for each field of a sub-message; fails on malformed input.
template <class Fn>
Result<void> each_field(std::span<const std::uint8_t> bytes, Fn&& fn) {
  // By the time an error is found, fn has already run for the fields before it, so callers must
  // drop what they collected when this fails.
  ProtoReader r(bytes);
  ProtoField f;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error();
    if (!*more) return ok();
    fn(f);
  }
}

Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
  Message m;
  auto r = each_field(bytes, [&](const ProtoField& f) {
    // A known field number with another wire type is skipped rather than rejected. If a
    // single-valued field repeats, the last one wins, whereas topics add up.
    if (f.type != WireType::length) return;
    switch (f.number) {
      case 1:
        m.from = to_bytes(f.bytes);
        break;
      case 2:
        m.data = to_bytes(f.bytes);
        break;
      case 3:
        m.seqno = to_bytes(f.bytes);
        break;
      case 4:
        m.topics.push_back(to_text(f.bytes));
        break;
      case 5:
        m.signature = to_bytes(f.bytes);
        break;
      case 6:
        m.key = to_bytes(f.bytes);
        break;
      default:
        break;
    }
  });
  if (!r) return std::move(r).error();
  return m;
}

Result<Control> decode_control(std::span<const std::uint8_t> bytes) {
  Control c;
  // The field callback returns nothing, so errors from nested messages leave it through this
  // variable. An empty message text means no failure yet, and note keeps just the first one.
  Error failure;
  auto note = [&](Result<void> r) {
    if (!r && failure.message().empty()) failure = std::move(r).error();
  };
  auto r = each_field(bytes, [&](const ProtoField& f) {
    if (f.type != WireType::length) return;
    switch (f.number) {
      case 1: {
        IHave ih;
        note(each_field(f.bytes, [&](const ProtoField& g) {
          if (g.type != WireType::length) return;
          if (g.number == 1) ih.topic = to_text(g.bytes);
          if (g.number == 2) ih.message_ids.push_back(to_text(g.bytes));
        }));
        // The entry is stored even if its parsing failed, which does no harm because the whole
        // Control is discarded below once failure is set.
        c.ihave.push_back(std::move(ih));
        break;
      }
      case 2: {
        IWant iw;
        note(each_field(f.bytes, [&](const ProtoField& g) {
          if (g.type == WireType::length && g.number == 1)
            iw.message_ids.push_back(to_text(g.bytes));
        }));
        c.iwant.push_back(std::move(iw));
        break;
      }
      case 3: {
        Graft g;
        note(each_field(f.bytes, [&](const ProtoField& h) {
          if (h.type == WireType::length && h.number == 1) g.topic = to_text(h.bytes);
        }));
        c.graft.push_back(std::move(g));
        break;
      }
      case 4: {
        Prune p;
        note(each_field(f.bytes, [&](const ProtoField& h) {
          if (h.type == WireType::length && h.number == 1) p.topic = to_text(h.bytes);
          if (h.type == WireType::varint && h.number == 3) p.backoff_secs = h.number_value;
          // field 2 (peer exchange records) is not used
        }));
        c.prune.push_back(std::move(p));
        break;
      }
      case 5: {
        IDontWant d;
        note(each_field(f.bytes, [&](const ProtoField& g) {
          if (g.type == WireType::length && g.number == 1)
            d.message_ids.push_back(to_text(g.bytes));
        }));
        c.idontwant.push_back(std::move(d));
        break;
      }
      default:
        break;
    }
  });
  if (!r) return std::move(r).error();
  if (!failure.message().empty()) return failure;
  return c;
}

}  // namespace

// The signature covers these bytes, and validate re-encodes the parsed message to check it, so the
// order of the fields and the conditions for writing them are part of the signed format.
Bytes encode_message(const Message& m, bool with_signature) {
  ProtoWriter w;
  if (m.from) w.bytes(1, *m.from);
  w.bytes(2, m.data);
  if (m.seqno) w.bytes(3, *m.seqno);
  for (const auto& t : m.topics) w.string(4, t);
  if (with_signature) {
    if (m.signature) w.bytes(5, *m.signature);
    if (m.key) w.bytes(6, *m.key);
  }
  return w.take();
}

Bytes encode(const Rpc& rpc) {
  ProtoWriter w;
  for (const auto& s : rpc.subscriptions) {
    ProtoWriter m;
    // SubOpts starts with subscribe set to true, so decode takes a missing field as a
    // subscription; leaving a topic needs the explicit 0.
    m.varint(1, s.subscribe ? 1 : 0);
    m.string(2, s.topic);
    w.bytes(1, m.data());
  }
  for (const auto& msg : rpc.publish) w.bytes(2, encode_message(msg));
  if (!rpc.control.empty()) w.bytes(3, encode_control(rpc.control));
  return w.take();
}

Result<Rpc> decode(std::span<const std::uint8_t> bytes) {
  Rpc rpc;
  Error failure;
  auto r = each_field(bytes, [&](const ProtoField& f) {
    // each_field can't be stopped early, so after a nested failure the remaining fields are walked
    // but ignored.
    if (f.type != WireType::length || !failure.message().empty()) return;
    if (f.number == 1) {
      SubOpts s;
      auto sr = each_field(f.bytes, [&](const ProtoField& g) {
        if (g.number == 1 && g.type == WireType::varint) s.subscribe = g.number_value != 0;
        if (g.number == 2 && g.type == WireType::length) s.topic = to_text(g.bytes);
      });
      if (!sr) failure = std::move(sr).error();
      rpc.subscriptions.push_back(std::move(s));
    } else if (f.number == 2) {
      auto m = decode_message(f.bytes);
      if (!m)
        failure = std::move(m).error();
      else
        rpc.publish.push_back(std::move(*m));
    } else if (f.number == 3) {
      auto c = decode_control(f.bytes);
      if (!c)
        failure = std::move(c).error();
      else
        rpc.control = std::move(*c);
    }
  });
  // An error in the outer framing takes precedence over a nested one; either way the caller gets
  // no partial Rpc.
  if (!r) return std::move(r).error().context("pubsub rpc");
  if (!failure.message().empty()) return failure.context("pubsub rpc");
  return rpc;
}

Message make_signed(const Keypair& key, std::uint64_t seqno, std::vector<std::string> topics,
                    Bytes data) {
  Message m;
  m.from = key.peer_id().bytes();
  m.data = std::move(data);
  Bytes seq(8);
  // Most significant byte first: 258 (0x0102) gives six zero bytes, then 1 (shift 8) and 2 (shift
  // 0). message_id reads it back the same way.
  for (int i = 0; i < 8; ++i) seq[i] = static_cast<std::uint8_t>(seqno >> (56 - 8 * i));
  m.seqno = std::move(seq);
  m.topics = std::move(topics);
  Bytes signed_bytes(kSignPrefix.begin(), kSignPrefix.end());
  // Author, data, sequence number and topics must all be set by now, since later changes to them
  // would not match the signature. The key field stays unset, which leaves validate to take the
  // public key from the author's peer id.
  Bytes body = encode_message(m, false);
  signed_bytes.insert(signed_bytes.end(), body.begin(), body.end());
  auto sig = key.sign(signed_bytes);
  m.signature = Bytes(sig.begin(), sig.end());
  return m;
}

Result<std::optional<PeerId>> validate(const Message& m) {
  std::optional<PeerId> author;
  if (m.from) {
    auto id = PeerId::from_bytes(*m.from);
    if (!id) return Error("invalid author", Errc::invalid_data);
    author = std::move(*id);
  }
  if (m.seqno && m.seqno->size() != 8) return Error("invalid sequence number", Errc::invalid_data);
  std::optional<PublicKey> key;
  if (m.key) {
    auto k = PublicKey::decode_protobuf(*m.key);
    if (!k) return Error("invalid public key", Errc::invalid_data);
    // An enclosed key must belong to the named author even when there is no signature to verify.
    if (author && k->to_peer_id() != *author)
      return Error("public key does not match the author", Errc::permission_denied);
    key = *k;
  }
  if (m.signature) {
    // An enclosed key, already matched to any named author, is preferred; otherwise the key is
    // taken from the peer id, if it yields one. With a key but no author the signature is still
    // verified, yet the result is an empty optional.
    if (!key && author) key = author->public_key();
    if (!key) return Error("signature without a key", Errc::permission_denied);
    Bytes signed_bytes(kSignPrefix.begin(), kSignPrefix.end());
    Bytes body = encode_message(m, false);
    signed_bytes.insert(signed_bytes.end(), body.begin(), body.end());
    if (!key->verify(signed_bytes, *m.signature))
      return Error("invalid signature", Errc::permission_denied);
  }
  return author;
}

std::string message_id(const Message& m) {
  static const std::uint8_t kNoAuthor[] = {0, 1, 0};
  std::string id =
      m.from ? base58_encode(*m.from) : base58_encode(std::span<const std::uint8_t>(kNoAuthor));
  std::uint64_t seq = 0;
  // Other lengths count as 0, which also keeps the shifts within 64 bits. Six zero bytes followed
  // by 1 and 2 give 258, appended to the author text as "258" with no separator.
  if (m.seqno && m.seqno->size() == 8)
    for (auto b : *m.seqno) seq = (seq << 8) | b;
  return id + std::to_string(seq);
}

}  // namespace zelk::p2p::pubsub
