#include "p2p/dns/message.h"

namespace zelk::p2p::dns {

namespace {

Error malformed_dns(std::string_view what) {
  return Error("malformed DNS answer: " + std::string(what), Errc::invalid_data);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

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
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size()) return malformed_dns("truncated name pointer");
      std::size_t target = ((len & 0x3F) << 8) | m[at + 1];
      if (!jumped) next = at + 2;
      jumped = true;
      // Pointers go backwards; a bounded number of them cannot loop.
      if (target >= at || ++jumps > 64) return malformed_dns("bad name pointer");
      at = target;
      continue;
    }
    if (len & 0xC0) return malformed_dns("bad label type");
    if (len == 0) {
      if (!jumped) next = at + 1;
      break;
    }
    if (at + 1 + len > m.size()) return malformed_dns("label runs past the end");
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(m.data() + at + 1), len);
    if (name.size() > 255) return malformed_dns("name too long");
    at += 1 + len;
  }
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace

Result<std::string> normalize_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  auto bad = [&](std::string_view why) {
    return Error("invalid DNS name \"" + std::string(name) + "\": " + std::string(why),
                 Errc::invalid_data);
  };
  if (name.empty()) return bad("empty");
  if (name.size() > 253) return bad("longer than 253 bytes");
  std::string out;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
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

std::vector<std::uint8_t> encode_query(std::uint16_t id, std::string_view name, RecordType type) {
  std::vector<std::uint8_t> out;
  put16(out, id);
  put16(out, 0x0100);  // a standard query, recursion desired
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, static_cast<std::uint16_t>(type));
  put16(out, 1);  // class IN
  return out;
}

Result<Response> parse_response(std::span<const std::uint8_t> m) {
  if (m.size() < 12) return malformed_dns("shorter than a header");
  Response r;
  r.id = get16(m, 0);
  std::uint16_t flags = get16(m, 2);
  if (!(flags & 0x8000)) return malformed_dns("not a response");
  r.truncated = flags & 0x0200;
  r.rcode = static_cast<Rcode>(flags & 0x000F);
  std::uint16_t qd = get16(m, 4), an = get16(m, 6);
  std::size_t at = 12;
  for (std::uint16_t i = 0; i < qd; ++i) {
    std::size_t next = at;
    auto name = read_name(m, at, next);
    if (!name) return std::move(name).error();
    if (next + 4 > m.size()) return malformed_dns("truncated question");
    if (i == 0) {
      r.question_name = std::move(*name);
      r.question_type = get16(m, next);
    }
    at = next + 4;
  }
  for (std::uint16_t i = 0; i < an; ++i) {
    std::size_t next = at;
    auto name = read_name(m, at, next);
    if (!name) {
      if (r.truncated) break;  // a truncated answer may end anywhere
      return std::move(name).error();
    }
    if (next + 10 > m.size()) {
      if (r.truncated) break;
      return malformed_dns("truncated record");
    }
    Record rec;
    rec.name = std::move(*name);
    rec.type = get16(m, next);
    rec.ttl = (static_cast<std::uint32_t>(get16(m, next + 4)) << 16) | get16(m, next + 6);
    std::uint16_t len = get16(m, next + 8);
    if (next + 10 + len > m.size()) {
      if (r.truncated) break;
      return malformed_dns("record data runs past the end");
    }
    rec.data.assign(m.begin() + static_cast<std::ptrdiff_t>(next + 10),
                    m.begin() + static_cast<std::ptrdiff_t>(next + 10 + len));
    r.answers.push_back(std::move(rec));
    at = next + 10 + len;
  }
  return r;
}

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
  return "response code " + std::to_string(static_cast<int>(r));
}

}  // namespace zelk::p2p::dns
