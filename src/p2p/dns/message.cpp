/*
 * Encodes and decodes DNS messages in wire format, and checks and normalizes names. Encoding
 * appends header, questions and records to one growing buffer, without name compression. Decoding
 * walks the message with an offset: each reader gets the whole message and a start, and reports
 * through `next` where its item ended, which is where the following one begins. The whole message
 * is passed because compressed names point back to earlier offsets in it.
 */
#include "p2p/dns/message.h"

#include <algorithm>

namespace zelk::p2p::dns {

namespace {

Error malformed_dns(std::string_view what) {
  return Error("malformed DNS message: " + std::string(what), Errc::invalid_data);
}

// Wire integers are big-endian: 0x0102 is written as 01 02.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// A dotted name as labels (each cut to 63 bytes), ending with the root.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  // "a.bc" becomes 1 'a' 2 'b' 'c' 0. A trailing dot adds no label, and an empty name is the root
  // byte alone.
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    // A length of at most 63 leaves the top two bits clear, which readers use to tell a label from
    // a compression pointer.
    std::size_t len = std::min<std::size_t>(dot - start, 63);
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(start + len));
    start = dot + 1;
  }
  out.push_back(0);
}

// Does no bounds check: callers make sure that at + 1 lies inside the message.
std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

// Reads a possibly compressed name starting at `at`; `next` is where the record continues.
Result<std::string> read_name(std::span<const std::uint8_t> m, std::size_t at, std::size_t& next) {
  std::string name;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (at >= m.size()) return malformed_dns("name runs past the end");
    std::uint8_t len = m[at];
    // Two set top bits mark a pointer, whose other 14 bits are an offset from the start of the
    // message: C0 0C points to 12, the first byte after the header.
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size()) return malformed_dns("truncated name pointer");
      std::size_t target = ((len & 0x3F) << 8) | m[at + 1];
      // Only the first pointer sets `next`: the record goes on right after its two bytes, however
      // far the rest of the name jumps.
      if (!jumped) next = at + 2;
      jumped = true;
      // Pointers go backwards; a bounded number of them cannot loop.
      if (target >= at || ++jumps > 64) return malformed_dns("bad name pointer");
      at = target;
      continue;
    }
    // The remaining prefixes, 01 and 10, are neither a plain label nor a pointer.
    if (len & 0xC0) return malformed_dns("bad label type");
    if (len == 0) {
      if (!jumped) next = at + 1;
      break;
    }
    // A label may end exactly at the end of the message; the next pass then fails, since the
    // terminating zero is missing.
    if (at + 1 + len > m.size()) return malformed_dns("label runs past the end");
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(m.data() + at + 1), len);
    if (name.size() > 255) return malformed_dns("name too long");
    at += 1 + len;
  }
  return name;
}

// For these types the record data is itself a name, kept in Record::target instead of
// Record::data. Encoding and decoding both ask here, so they agree on which field is used.
bool holds_name(std::uint16_t type) {
  return type == static_cast<std::uint16_t>(RecordType::ptr) ||
         type == static_cast<std::uint16_t>(RecordType::cname);
}

void put_record(std::vector<std::uint8_t>& out, const Record& r) {
  put_name(out, r.name);
  put16(out, r.type);
  put16(out, 1);  // class IN
  put32(out, r.ttl);
  // The name is encoded aside first because its length has to be written before it.
  std::vector<std::uint8_t> name_data;
  if (holds_name(r.type)) put_name(name_data, r.target);
  const auto& data = holds_name(r.type) ? name_data : r.data;
  put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// One record at `at`; `next` is where the following one starts.
Result<Record> read_record(std::span<const std::uint8_t> m, std::size_t at, std::size_t& next) {
  auto name = read_name(m, at, next);
  if (!name) return std::move(name).error();
  // The fixed part after the name is 10 bytes: type 2, class 2, TTL 4, data length 2. The class is
  // stepped over without being looked at.
  if (next + 10 > m.size()) return malformed_dns("truncated record");
  Record rec;
  rec.name = std::move(*name);
  rec.type = get16(m, next);
  // Widened before the shift, as a high half of 0x8000 or more would not fit a signed int once
  // shifted.
  rec.ttl = (static_cast<std::uint32_t>(get16(m, next + 4)) << 16) | get16(m, next + 6);
  std::size_t len = get16(m, next + 8);
  std::size_t data_at = next + 10;
  if (data_at + len > m.size()) return malformed_dns("record data runs past the end");
  // The next record starts where the length field says, wherever a name inside the data ends;
  // `after` is therefore not used further.
  next = data_at + len;
  if (holds_name(rec.type)) {
    std::size_t after = data_at;
    // Read from the whole message rather than a slice of the data, as the name may point to
    // earlier parts.
    auto target = read_name(m, data_at, after);
    if (!target) return std::move(target).error();
    rec.target = std::move(*target);
  } else {
    rec.data.assign(m.begin() + static_cast<std::ptrdiff_t>(data_at),
                    m.begin() + static_cast<std::ptrdiff_t>(next));
  }
  return rec;
}

}  // namespace

// Gives one spelling per name, so that results can be compared as plain strings: "Example.COM."
// becomes "example.com". One trailing dot is dropped; "." alone is then empty and refused.
Result<std::string> normalize_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  auto bad = [&](std::string_view why) {
    return Error("invalid DNS name \"" + std::string(name) + "\": " + std::string(why),
                 Errc::invalid_data);
  };
  if (name.empty()) return bad("empty");
  // On the wire a name gains the first label's length byte and the final zero, so 253 characters
  // make the full 255 bytes.
  if (name.size() > 253) return bad("longer than 253 bytes");
  std::string out;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // Catches a leading dot and two dots in a row; the check after the loop catches a name still
      // ending in a dot.
      if (label == 0) return bad("empty label");
      label = 0;
      out += c;
      continue;
    }
    bool ok_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!ok_char) return bad("character not allowed");
    if (++label > 63) return bad("label longer than 63 bytes");
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (label == 0) return bad("empty label");
  return out;
}

std::vector<std::uint8_t> encode(const Message& m) {
  std::vector<std::uint8_t> out;
  put16(out, m.id);
  // The response code takes the low four bits; the flags are set above it. A plain query asking
  // for recursion has 0x0100.
  std::uint16_t flags = static_cast<std::uint16_t>(m.rcode) & 0x000F;
  if (m.response) flags |= 0x8000;
  if (m.authoritative) flags |= 0x0400;
  if (m.truncated) flags |= 0x0200;
  if (m.recursion_desired) flags |= 0x0100;
  put16(out, flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  // The authority count is zero, as no such section is written. The sections below must follow in
  // the order of these counts, since nothing else marks where one ends.
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(m.additional.size()));
  for (const auto& q : m.questions) {
    put_name(out, q.name);
    put16(out, q.type);
    put16(out, 1);  // class IN
  }
  for (const auto& r : m.answers) put_record(out, r);
  for (const auto& r : m.additional) put_record(out, r);
  return out;
}

Result<Message> decode(std::span<const std::uint8_t> m) {
  if (m.size() < 12) return malformed_dns("shorter than a header");
  Message r;
  r.id = get16(m, 0);
  std::uint16_t flags = get16(m, 2);
  r.response = flags & 0x8000;
  r.authoritative = flags & 0x0400;
  r.truncated = flags & 0x0200;
  r.recursion_desired = flags & 0x0100;
  r.rcode = static_cast<Rcode>(flags & 0x000F);
  std::uint16_t qd = get16(m, 4), an = get16(m, 6), ns = get16(m, 8), ar = get16(m, 10);
  std::size_t at = 12;
  for (std::uint16_t i = 0; i < qd; ++i) {
    std::size_t next = at;
    auto name = read_name(m, at, next);
    if (!name) return std::move(name).error();
    // The question's type and class take 4 bytes; only the type is kept.
    if (next + 4 > m.size()) return malformed_dns("truncated question");
    r.questions.push_back({std::move(*name), get16(m, next)});
    at = next + 4;
  }
  // Summed as size_t because three 16-bit counts can add up to 196605.
  const std::size_t records = static_cast<std::size_t>(an) + ns + ar;
  for (std::size_t i = 0; i < records; ++i) {
    std::size_t next = at;
    auto rec = read_record(m, at, next);
    if (!rec) {
      // Keeps the records read so far. The questions get no such leniency: one cut short fails the
      // whole message.
      if (r.truncated) break;  // a truncated message may end anywhere
      return std::move(rec).error();
    }
    // Authority records are parsed only to find where they end, then dropped. With an = 1, ns = 2
    // and ar = 1, record 0 is an answer, 1 and 2 are skipped, and 3 is additional.
    if (i < an)
      r.answers.push_back(std::move(*rec));
    else if (i >= static_cast<std::size_t>(an) + ns)
      r.additional.push_back(std::move(*rec));
    at = next;
  }
  return r;
}

// The name is encoded as given, without normalize_name's checks, so an overlong label would be cut
// rather than refused.
std::vector<std::uint8_t> encode_query(std::uint16_t id, std::string_view name, RecordType type) {
  Message q;
  q.id = id;
  q.recursion_desired = true;
  q.questions.push_back({std::string(name), static_cast<std::uint16_t>(type)});
  return encode(q);
}

// Decoding errors pass through unchanged. A response carrying an error code still succeeds here,
// so callers look at rcode themselves.
Result<Message> parse_response(std::span<const std::uint8_t> bytes) {
  auto m = decode(bytes);
  if (m && !m->response) return malformed_dns("not a response");
  return m;
}

// Each string is preceded by a one-byte length, so anything beyond 255 bytes is cut off. {"ab",
// "c"} becomes 2 'a' 'b' 1 'c'.
std::vector<std::uint8_t> txt_data(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  for (const auto& s : strings) {
    std::size_t len = std::min<std::size_t>(s.size(), 255);
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return out;
}

// Reverses txt_data. Empty data gives an empty list, while a zero length byte gives an empty
// string.
Result<std::vector<std::string>> txt_strings(std::span<const std::uint8_t> data) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t len = data[at];
    if (at + 1 + len > data.size()) return malformed_dns("TXT string runs past the end");
    out.emplace_back(reinterpret_cast<const char*>(data.data() + at + 1), len);
    at += 1 + len;
  }
  return out;
}

std::string rcode_text(Rcode r) {
  switch (r) {
    case Rcode::no_error:
      return "no error";
    case Rcode::format_error:
      return "format error";
    case Rcode::server_failure:
      return "server failure";
    case Rcode::name_error:
      return "no such name";
    case Rcode::not_implemented:
      return "not implemented";
    case Rcode::refused:
      return "refused";
  }
  // decode casts the four header bits without checking them, so a code that no case names is shown
  // by its number.
  return "response code " + std::to_string(static_cast<int>(r));
}

}  // namespace zelk::p2p::dns
