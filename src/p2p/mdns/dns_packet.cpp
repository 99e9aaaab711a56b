/*
 * Converts between DnsPacket and the DNS wire format. encode() writes names out in full, while
 * decode() also follows compression pointers. Reader therefore keeps the whole packet, as a
 * pointer's offset counts from the packet's first byte. Its reading steps return false when the
 * bytes run out, and decode() turns the first such failure into an error for the whole packet.
 */
#include "p2p/mdns/dns_packet.h"

namespace zelk::p2p::mdns {

namespace {

constexpr std::size_t kMaxNameHops = 16;

// High byte first, the DNS byte order: 0x8400 becomes 84 00.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Writes length-prefixed labels and a closing zero: "a.bc" becomes 01 'a' 02 'b' 'c' 00.
void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // A longer label is cut to 63 bytes, since the top two bits of the length byte mark a pointer.
    std::size_t len = std::min<std::size_t>(dot - start, 63);
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(start + len));
    start = dot + 1;
  }
  out.push_back(0);
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > in_.size()) return false;
    v = static_cast<std::uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }
  // A name at the current position (following compression pointers).
  bool name(std::string& out) { return name_at(pos_, out, true); }
  bool skip(std::size_t n) {
    if (pos_ + n > in_.size()) return false;
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }
  // There is no bounds check here; the range must already have been passed with skip().
  std::span<const std::uint8_t> bytes(std::size_t at, std::size_t n) const {
    return in_.subspan(at, n);
  }
  // Reads a name starting at the given offset, which is moved past the name when advance is set.
  // After a failure the offset may have moved already, so the caller has to give up on the packet.
  bool name_at(std::size_t& at, std::string& out, bool advance) {
    std::size_t p = at;
    std::size_t hops = 0;
    bool jumped = false;
    out.clear();
    for (;;) {
      if (p >= in_.size()) return false;
      std::uint8_t len = in_[p];
      if ((len & 0xc0) == 0xc0) {
        // The hop limit ends chains of pointers that lead back to each other.
        if (p + 1 >= in_.size() || ++hops > kMaxNameHops) return false;
        // The pointer c0 0c gives offset 12, the first byte after the header.
        std::size_t target = static_cast<std::size_t>((len & 0x3f) << 8) | in_[p + 1];
        // Reading resumes right after the first pointer, wherever the name itself ends, so later
        // jumps leave the position alone.
        if (!jumped && advance) at = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if ((len & 0xc0) != 0) return false;
      if (len == 0) {
        if (!jumped && advance) at = p + 1;
        return true;
      }
      if (p + 1 + len > in_.size() || out.size() + len > 255) return false;
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(&in_[p + 1]), len);
      p += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode(const DnsPacket& p) {
  std::vector<std::uint8_t> out;
  put16(out, p.id);
  put16(out, p.response ? 0x8400 : 0x0000);  // response: authoritative answer
  put16(out, static_cast<std::uint16_t>(p.questions.size()));
  put16(out, static_cast<std::uint16_t>(p.answers.size()));
  put16(out, 0);
  put16(out, 0);
  for (const auto& q : p.questions) {
    put_name(out, q.name);
    put16(out, q.type);
    put16(out, kClassIn);
  }
  for (const auto& r : p.answers) {
    put_name(out, r.name);
    put16(out, r.type);
    put16(out, kClassIn);
    put32(out, r.ttl);
    // The length field precedes the data, so the data is built aside to learn its size first.
    std::vector<std::uint8_t> data;
    if (r.type == kTypePtr) {
      put_name(data, r.ptr);
    } else {
      for (const auto& s : r.txt) {
        std::size_t len = std::min<std::size_t>(s.size(), 255);
        data.push_back(static_cast<std::uint8_t>(len));
        data.insert(data.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len));
      }
    }
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

Result<DnsPacket> decode(std::span<const std::uint8_t> bytes) {
  auto bad = [] { return Error("mdns: malformed packet", Errc::invalid_data); };
  Reader r(bytes);
  DnsPacket p;
  std::uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(p.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return bad();
  // Of the flags, just the response bit is kept.
  p.response = (flags & 0x8000) != 0;
  for (std::uint16_t i = 0; i < qd; ++i) {
    DnsQuestion q;
    std::uint16_t cls = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return bad();
    p.questions.push_back(std::move(q));
  }
  std::size_t records = static_cast<std::size_t>(an) + ns + ar;
  for (std::size_t i = 0; i < records; ++i) {
    DnsRecord rec;
    std::uint16_t cls = 0, len = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(len))
      return bad();
    std::size_t at = r.pos();
    // Stepping over the declared length first puts the next record in the right place, even for
    // types that are skipped below.
    if (!r.skip(len)) return bad();
    if (rec.type == kTypePtr) {
      // The name is read from the whole packet, not from a slice of the record, because it may
      // point back to an earlier name.
      std::size_t p_at = at;
      if (!r.name_at(p_at, rec.ptr, false)) return bad();
    } else if (rec.type == kTypeTxt) {
      auto data = r.bytes(at, len);
      std::size_t k = 0;
      // The data 03 'a' 'b' 'c' 00 yields "abc" and an empty string; a length running past the end
      // fails the packet.
      while (k < data.size()) {
        std::size_t n = data[k];
        if (k + 1 + n > data.size()) return bad();
        rec.txt.emplace_back(reinterpret_cast<const char*>(data.data() + k + 1), n);
        k += 1 + n;
      }
    } else {
      continue;
    }
    // Authority records are parsed but dropped. With an = 1, ns = 2 and ar = 1, indexes 0 and 3
    // are kept and 1 and 2 are not.
    if (i < an || i >= static_cast<std::size_t>(an) + ns) p.answers.push_back(std::move(rec));
  }
  return p;
}

}  // namespace zelk::p2p::mdns
