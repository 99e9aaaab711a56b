/*
 * Encodes and decodes protocol-buffers fields over flat byte buffers. The writer appends a key and
 * then a value to one growing vector, so a field must be written in a single call sequence. The
 * reader holds a span of the bytes not yet parsed and shortens it after every piece it takes.
 * Nothing is copied on reading, so the input must outlive the fields read from it.
 */
#include "p2p/protobuf.h"

#include "p2p/varint.h"

namespace zelk::p2p {

void ProtoWriter::tag(std::uint32_t field, std::uint32_t wire_type) {
  // The key holds the wire type in its low three bits and the field number above them: field 1
  // with type 2 gives (1 << 3) | 2 = 0x0a.
  append_uvarint(buf_, (static_cast<std::uint64_t>(field) << 3) | wire_type);
}

void ProtoWriter::varint(std::uint32_t field, std::uint64_t value) {
  tag(field, 0);
  append_uvarint(buf_, value);
}

void ProtoWriter::bytes(std::uint32_t field, std::span<const std::uint8_t> value) {
  tag(field, 2);
  append_uvarint(buf_, value.size());
  buf_.insert(buf_.end(), value.begin(), value.end());
}

void ProtoWriter::string(std::uint32_t field, std::string_view value) {
  bytes(field, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

Result<bool> ProtoReader::next(ProtoField& out) {
  if (in_.empty()) return false;
  auto bad = [](const char* what) { return Error(what, Errc::invalid_data); };
  // Protobuf varints may take up to 10 bytes; ours stay within 9 in practice, and the
  // messages read here never carry larger numbers.
  Uvarint key;
  if (read_uvarint(in_, key) != VarintStatus::ok) return bad("protobuf: bad field key");
  in_ = in_.subspan(key.size);
  std::uint64_t number = key.value >> 3;
  // Tested on the 64-bit value, since the cast below could otherwise cut an oversized number down
  // to a valid one.
  if (number == 0 || number > 0x1fffffff) return bad("protobuf: bad field number");
  out.number = static_cast<std::uint32_t>(number);
  switch (key.value & 7) {
    case 0: {
      Uvarint v;
      if (read_uvarint(in_, v) != VarintStatus::ok) return bad("protobuf: bad varint");
      in_ = in_.subspan(v.size);
      out.type = WireType::varint;
      out.number_value = v.value;
      out.bytes = {};
      return true;
    }
    case 1:
    case 5: {
      std::size_t n = (key.value & 7) == 1 ? 8 : 4;
      if (in_.size() < n) return bad("protobuf: truncated fixed field");
      std::uint64_t v = 0;
      // The lowest byte comes first, so 01 02 00 00 reads as 0x0201.
      for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in_[i]) << (8 * i);
      in_ = in_.subspan(n);
      out.type = n == 8 ? WireType::fixed64 : WireType::fixed32;
      out.number_value = v;
      out.bytes = {};
      return true;
    }
    case 2: {
      Uvarint len;
      if (read_uvarint(in_, len) != VarintStatus::ok) return bad("protobuf: bad length");
      in_ = in_.subspan(len.size);
      // Must come before first() and subspan(), which require a count within the span.
      if (len.value > in_.size()) return bad("protobuf: truncated field");
      out.type = WireType::length;
      out.bytes = in_.first(static_cast<std::size_t>(len.value));
      out.number_value = 0;
      in_ = in_.subspan(static_cast<std::size_t>(len.value));
      return true;
    }
    default:
      return bad("protobuf: unsupported wire type");
  }
}

}  // namespace zelk::p2p
