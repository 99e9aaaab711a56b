/*
 * Converts network addresses between slash-separated text, a compact binary form and a list of
 * components that both forms share. One table of protocols drives it: each entry's value kind
 * decides how a value is read, sized and printed, so the text and binary paths stay in step.
 * Parsing builds a plain list first and attaches it only on success, so a failure yields an error
 * and no partial address. Copies of an address share one list, and changes go through a single
 * copy-on-write step that keeps the other holders unaffected.
 */
#include "p2p/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <charconv>

#include "p2p/varint.h"

namespace zelk::p2p {

namespace {

// How a protocol's value is written. A new kind needs a case in value_from_text, value_size and
// value_text, and in is_varlen if its binary form carries a length.
enum class ValueKind { none, ip4, ip6, port, text, peer, cidr };

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  ValueKind kind;
};

// Protocols missing here are refused by both parse and from_bytes. The array size must match the
// rows: a spare entry would be zero-filled and make code 0 look like a known protocol without a
// value.
constexpr std::array<ProtocolInfo, 26> kProtocols{{
    {Protocol::ip4, "ip4", ValueKind::ip4},
    {Protocol::tcp, "tcp", ValueKind::port},
    {Protocol::dccp, "dccp", ValueKind::port},
    {Protocol::ip6, "ip6", ValueKind::ip6},
    {Protocol::ip6zone, "ip6zone", ValueKind::text},
    {Protocol::ipcidr, "ipcidr", ValueKind::cidr},
    {Protocol::dns, "dns", ValueKind::text},
    {Protocol::dns4, "dns4", ValueKind::text},
    {Protocol::dns6, "dns6", ValueKind::text},
    {Protocol::dnsaddr, "dnsaddr", ValueKind::text},
    {Protocol::sctp, "sctp", ValueKind::port},
    {Protocol::udp, "udp", ValueKind::port},
    {Protocol::p2p_circuit, "p2p-circuit", ValueKind::none},
    {Protocol::p2p, "p2p", ValueKind::peer},
    {Protocol::tls, "tls", ValueKind::none},
    {Protocol::sni, "sni", ValueKind::text},
    {Protocol::noise, "noise", ValueKind::none},
    {Protocol::quic, "quic", ValueKind::none},
    {Protocol::quic_v1, "quic-v1", ValueKind::none},
    {Protocol::webtransport, "webtransport", ValueKind::none},
    {Protocol::http, "http", ValueKind::none},
    {Protocol::https, "https", ValueKind::none},
    {Protocol::ws, "ws", ValueKind::none},
    {Protocol::wss, "wss", ValueKind::none},
    {Protocol::webrtc_direct, "webrtc-direct", ValueKind::none},
    {Protocol::webrtc, "webrtc", ValueKind::none},
}};

// Scans the table; the result points into static storage, so it never dangles, and is null for an
// unknown code.
const ProtocolInfo* find_protocol(std::uint64_t code) {
  for (const auto& p : kProtocols)
    if (static_cast<std::uint64_t>(p.protocol) == code) return &p;
  return nullptr;
}

// Since the alias is replaced before the lookup, "/ipfs/<id>" is stored as p2p and prints back as
// "/p2p/<id>".
const ProtocolInfo* find_protocol(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // the old name of /p2p
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

Error addr_error(std::string what) {
  return Error("multiaddr: " + std::move(what), Errc::invalid_data);
}

// Turns one text value into the bytes kept in a component, without any length prefix; to_bytes
// adds that later for kinds of variable length.
Result<std::vector<std::uint8_t>> value_from_text(const ProtocolInfo& info, std::string_view text) {
  // A copy, because inet_pton needs a terminated string and a string_view promises none.
  std::string s(text);
  switch (info.kind) {
    case ValueKind::none:
      return std::vector<std::uint8_t>{};
    case ValueKind::ip4: {
      std::array<std::uint8_t, 4> a{};
      if (inet_pton(AF_INET, s.c_str(), a.data()) != 1)
        return addr_error("invalid ip4 \"" + s + "\"");
      return std::vector<std::uint8_t>(a.begin(), a.end());
    }
    case ValueKind::ip6: {
      std::array<std::uint8_t, 16> a{};
      if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1)
        return addr_error("invalid ip6 \"" + s + "\"");
      return std::vector<std::uint8_t>(a.begin(), a.end());
    }
    case ValueKind::port:
    case ValueKind::cidr: {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      unsigned max = info.kind == ValueKind::port ? 65535 : 255;
      // from_chars stops at the first character that is no digit, so "80a" parses as 80 and is
      // caught only by the end check. Overflow shows up in ec, and 65536 for a port in the
      // comparison with max.
      if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v > max)
        return addr_error("invalid " + std::string(info.name) + " value \"" + s + "\"");
      if (info.kind == ValueKind::cidr)
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v)};
      // High byte first, the network order: 4001 is 0x0FA1 and becomes 0F A1.
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v)};
    }
    case ValueKind::text:
      if (s.empty()) return addr_error("empty " + std::string(info.name) + " value");
      return std::vector<std::uint8_t>(s.begin(), s.end());
    case ValueKind::peer: {
      auto id = PeerId::parse(s);
      if (!id) return std::move(id).error().context("multiaddr");
      return id->bytes();
    }
  }
  return addr_error("unknown value kind");
}

// Checks a binary value and says how many bytes it takes from `in` (after the code).
Result<std::size_t> value_size(const ProtocolInfo& info, std::span<const std::uint8_t> in,
                               std::size_t& header) {
  // The result counts the value alone; the length prefix before it is reported through header,
  // which stays 0 for kinds of fixed size. The caller has to skip both.
  header = 0;
  std::size_t fixed = 0;
  switch (info.kind) {
    case ValueKind::none:
      fixed = 0;
      break;
    case ValueKind::ip4:
      fixed = 4;
      break;
    case ValueKind::ip6:
      fixed = 16;
      break;
    case ValueKind::port:
      fixed = 2;
      break;
    case ValueKind::cidr:
      fixed = 1;
      break;
    case ValueKind::text:
    case ValueKind::peer: {
      auto len = decode_uvarint(in);
      if (!len) return addr_error("bad length of " + std::string(info.name));
      header = len->size;
      // Compared by subtraction, since adding the prefix size to a huge announced length could
      // wrap around and pass.
      if (len->value > in.size() - len->size)
        return addr_error("truncated " + std::string(info.name));
      return static_cast<std::size_t>(len->value);
    }
  }
  if (in.size() < fixed) return addr_error("truncated " + std::string(info.name));
  return fixed;
}

bool is_varlen(ValueKind k) {
  return k == ValueKind::text || k == ValueKind::peer;
}

}  // namespace

std::string_view protocol_name(Protocol p) {
  const ProtocolInfo* info = find_protocol(static_cast<std::uint64_t>(p));
  return info ? info->name : std::string_view("unknown");
}

// The reverse of value_from_text. It trusts the stored bytes to have the size their kind calls
// for, as parse and from_bytes ensure; whoever uses push must do the same.
std::string MultiaddrComponent::value_text() const {
  const ProtocolInfo* info = find_protocol(static_cast<std::uint64_t>(protocol));
  if (!info) return {};
  switch (info->kind) {
    case ValueKind::none:
      return {};
    case ValueKind::ip4:
    case ValueKind::ip6: {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(info->kind == ValueKind::ip4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case ValueKind::port:
      // 0F A1 gives 15 * 256 + 161 = 4001.
      return std::to_string((value[0] << 8) | value[1]);
    case ValueKind::cidr:
      return std::to_string(value[0]);
    case ValueKind::text:
      return std::string(value.begin(), value.end());
    case ValueKind::peer: {
      // Bytes that form no peer id give an empty text, not an error.
      auto id = PeerId::from_bytes(value);
      return id ? id->to_string() : std::string();
    }
  }
  return {};
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text.front() != '/')
    return addr_error("\"" + std::string(text) + "\" must start with /");
  Multiaddr out;
  std::vector<MultiaddrComponent> parts;
  std::size_t pos = 1;
  // Hands out the text between slashes, one part per call, and is used for names and values alike:
  // "/tcp/80" yields "tcp", then "80", then nothing.
  auto next = [&]() -> std::optional<std::string_view> {
    // A single closing slash ends here too: after the value in "/tcp/80/" pos is 8, the size of
    // the text.
    if (pos >= text.size()) return std::nullopt;
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (auto name = next()) {
    if (name->empty()) {
      if (pos >= text.size()) break;  // one trailing slash
      return addr_error("empty component in \"" + std::string(text) + "\"");
    }
    const ProtocolInfo* info = find_protocol(*name);
    if (!info) return addr_error("unknown protocol \"" + std::string(*name) + "\"");
    std::vector<std::uint8_t> value;
    if (info->kind != ValueKind::none) {
      // The part after the name is taken as the value whatever it looks like, so "/ip4/tcp/80"
      // fails on "tcp" as an invalid ip4.
      auto v = next();
      if (!v) return addr_error("missing value of " + std::string(info->name));
      auto parsed = value_from_text(*info, *v);
      if (!parsed) return std::move(parsed).error();
      value = std::move(*parsed);
    }
    parts.push_back({info->protocol, std::move(value)});
  }
  // An address without components keeps a null pointer and allocates nothing; components() covers
  // that case.
  if (!parts.empty())
    out.components_ = std::make_shared<std::vector<MultiaddrComponent>>(std::move(parts));
  return out;
}

// Each round takes a protocol code, an optional length and the value off the front, until nothing
// is left: 06 0F A1 is /tcp/4001. The input must end exactly at a component's end.
Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  Multiaddr out;
  std::vector<MultiaddrComponent> parts;
  while (!bytes.empty()) {
    auto code = decode_uvarint(bytes);
    if (!code) return addr_error("bad protocol code");
    bytes = bytes.subspan(code->size);
    const ProtocolInfo* info = find_protocol(code->value);
    if (!info) return addr_error("unknown protocol code " + std::to_string(code->value));
    std::size_t header = 0;
    auto size = value_size(*info, bytes, header);
    if (!size) return std::move(size).error();
    auto value = bytes.subspan(header, *size);
    // value_size checks only the length, so the id itself is verified here, before it is stored.
    if (info->kind == ValueKind::peer) {
      auto id = PeerId::from_bytes(value);
      if (!id) return std::move(id).error().context("multiaddr");
    }
    parts.push_back({info->protocol, {value.begin(), value.end()}});
    bytes = bytes.subspan(header + *size);
  }
  if (!parts.empty())
    out.components_ = std::make_shared<std::vector<MultiaddrComponent>>(std::move(parts));
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components()) {
    out += '/';
    out += protocol_name(c.protocol);
    // A protocol outside the table, which only push can bring in, prints as "/unknown" without its
    // value.
    const ProtocolInfo* info = find_protocol(static_cast<std::uint64_t>(c.protocol));
    if (info && info->kind != ValueKind::none) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components()) {
    append_uvarint(out, static_cast<std::uint64_t>(c.protocol));
    const ProtocolInfo* info = find_protocol(static_cast<std::uint64_t>(c.protocol));
    // Only these kinds get a length, matching what value_size expects; for the others the protocol
    // code already fixes the size.
    if (info && is_varlen(info->kind)) append_uvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

bool Multiaddr::has(Protocol p) const {
  for (const auto& c : components())
    if (c.protocol == p) return true;
  return false;
}

// Never null behind the reference: an address without a list gets one shared empty vector. The
// reference should not be kept across a change to the address, which may replace its list.
const std::vector<MultiaddrComponent>& Multiaddr::components() const {
  static const std::vector<MultiaddrComponent> none;
  return components_ ? *components_ : none;
}

// Gives a list that this address alone holds, creating or copying it if needed. Use the reference
// at once: if the address is copied in between, a later write through it would change the copy as
// well.
std::vector<MultiaddrComponent>& Multiaddr::edit() {
  if (!components_)
    components_ = std::make_shared<std::vector<MultiaddrComponent>>();
  else if (components_.use_count() > 1)
    components_ = std::make_shared<std::vector<MultiaddrComponent>>(*components_);
  else
    // Held by this address alone. Another thread may just have dropped its copy: its last
    // reads of the parts come before the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
  return *components_;
}

// Stores the value as given and returns the address, so calls can be chained.
Multiaddr& Multiaddr::push(Protocol p, std::vector<std::uint8_t> value) {
  edit().push_back({p, std::move(value)});
  return *this;
}

Multiaddr& Multiaddr::push_p2p(const PeerId& id) {
  return push(Protocol::p2p, id.bytes());
}

// Looks at the last component only: "/p2p/<id>/p2p-circuit" has no peer id by this measure.
std::optional<PeerId> Multiaddr::peer_id() const {
  const auto& parts = components();
  if (parts.empty() || parts.back().protocol != Protocol::p2p) return std::nullopt;
  auto id = PeerId::from_bytes(parts.back().value);
  if (!id) return std::nullopt;
  return *id;
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr out = *this;
  // out still shares its list with this address, so edit() copies it before the removal and the
  // original keeps its id. One component goes at most, even if another p2p precedes it.
  if (!empty() && components().back().protocol == Protocol::p2p) out.edit().pop_back();
  return out;
}

// A colon marks the address as IPv6: "::1" with port 80 becomes "/ip6/::1/tcp/80". Text that is no
// IP address, such as a host name, gives an empty Multiaddr instead of an error, so callers need
// to check empty().
Multiaddr tcp_multiaddr(std::string_view ip, std::uint16_t port) {
  bool v6 = ip.find(':') != std::string_view::npos;
  auto addr = Multiaddr::parse(std::string(v6 ? "/ip6/" : "/ip4/") + std::string(ip) + "/tcp/" +
                               std::to_string(port));
  return addr ? *addr : Multiaddr();
}

}  // namespace zelk::p2p
