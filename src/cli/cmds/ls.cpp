/*
 * Finds daemons by asking each port of the range in turn for /info, and keeps those that answer
 * with a JSON object holding a string "peerId". A second pass asks only these for /peers and
 * /capabilities and stores the answers in the same object under "_peers" and "_caps". The small
 * readers below take values from that object and fall back when one is missing or of the wrong
 * type, so both the JSON and the table can show a daemon whose second pass failed.
 */
#include "cli/cmds/ls.h"

#include <cstdio>
#include <set>

namespace zelk::cli::cmds::ls {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Counts the bytes that do not continue a UTF-8 character, so a two-byte "é" counts as one.
// Padding by byte length would shift the columns after such text.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}
// Pads but never cuts: a longer value is kept whole and pushes the rest of its row to the right.
std::string left(std::string s, std::size_t w) {
  std::size_t n = chars(s);
  if (n < w) s.append(w - n, ' ');
  return s;
}
std::string right(std::string s, std::size_t w) {
  std::size_t n = chars(s);
  if (n < w) s.insert(0, w - n, ' ');
  return s;
}

std::string peer_id_of(const FoundDaemon& d) {
  auto it = d.info.find("peerId");
  return it != d.info.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::string visibility_of(const FoundDaemon& d) {
  auto it = d.info.find("visibility");
  return it != d.info.end() && it->is_string() ? it->get<std::string>() : std::string("public");
}
// A count that is missing, negative or not an integer reads as 0. It comes from the daemon's own
// "connected" value, not from the length of the peer list, so the two can differ.
std::uint64_t connected_of(const FoundDaemon& d) {
  auto p = d.info.find("_peers");
  if (p == d.info.end() || !p->is_object()) return 0;
  auto c = p->find("connected");
  if (c != p->end() &&
      (c->is_number_unsigned() || (c->is_number_integer() && c->get<std::int64_t>() >= 0)))
    return c->get<std::uint64_t>();
  return 0;
}
// An entry without a string "id" is skipped, and the others are kept in order.
std::vector<std::string> caps_of(const FoundDaemon& d) {
  std::vector<std::string> out;
  auto c = d.info.find("_caps");
  if (c == d.info.end() || !c->is_array()) return out;
  for (const auto& e : *c)
    if (e.is_object())
      if (auto id = e.find("id"); id != e.end() && id->is_string()) out.push_back(*id);
  return out;
}
std::vector<std::string> peers_of(const FoundDaemon& d) {
  std::vector<std::string> out;
  auto p = d.info.find("_peers");
  if (p == d.info.end() || !p->is_object()) return out;
  auto list = p->find("peers");
  if (list == p->end() || !list->is_array()) return out;
  for (const auto& e : *list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A byte cut that does not split a UTF-8 character: moved back to the character's start.
std::size_t char_start(const std::string& s, std::size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

asio::awaitable<std::optional<json>> probe_json(const http::Client& client, std::uint16_t port,
                                                std::string path) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + path;
  auto getting = client.get(url);
  auto res = co_await std::move(getting);
  if (!res || res->status < 200 || res->status > 299) co_return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into none.
  json v = json::parse(res->body, nullptr, false);
  if (v.is_discarded()) co_return std::nullopt;
  co_return v;
}

std::string short_id(const std::string& id) {
  // The shortened form of an ASCII id has 14 + 3 + 6 = 23 bytes, so from 25 bytes on it is always
  // the shorter one. A cut that lands inside a character moves back to its start, which makes the
  // head shorter or the tail longer.
  if (id.size() < 25) return id;
  const std::size_t head = char_start(id, 14);
  const std::size_t tail = char_start(id, id.size() - 6);
  return id.substr(0, head) + "..." + id.substr(tail);
}

std::string json_text(const std::vector<FoundDaemon>& found) {
  json arr = json::array();
  for (const auto& d : found)
    arr.push_back({{"port", d.port},
                   {"peerId", peer_id_of(d)},
                   {"visibility", visibility_of(d)},
                   {"connected", connected_of(d)},
                   {"capabilities", caps_of(d)},
                   {"peers", peers_of(d)}});
  return arr.dump(2) + "\n";
}

std::string table_text(const std::vector<FoundDaemon>& found, std::uint16_t start,
                       std::uint16_t end, bool peers) {
  if (found.empty())
    return "no zelk daemon found on ports " + std::to_string(start) + "-" + std::to_string(end) +
           ".\n  → run `zelk serve --api-port <PORT>` to start one\n"
           "  → or change the scan range: zelk ls --port-start <S> --port-end <E>\n";
  std::string out = left("DAEMON", 10) + " " + left("PEERID", 46) + " " + left("VISIBILITY", 10) +
                    " " + right("CONN", 6) + "  CAPS\n";
  for (const auto& d : found) {
    std::string caps;
    for (const auto& c : caps_of(d)) caps += (caps.empty() ? "" : ",") + c;
    std::string pid = peer_id_of(d);
    // The colon takes one of the ten places under DAEMON, so the port is padded to nine.
    out += ":" + left(std::to_string(d.port), 9) + " " +
           left(short_id(pid.empty() ? "?" : pid), 46) + " " + left(visibility_of(d), 10) + " " +
           right(std::to_string(connected_of(d)), 6) + "  " + (caps.empty() ? "-" : caps) + "\n";
  }
  if (!peers) return out;
  std::set<std::string> local;
  // Holds the ids of all daemons found in this scan, to tell peers on this machine from remote
  // ones.
  for (const auto& d : found) local.insert(peer_id_of(d));
  out += "\n";
  for (const auto& d : found) {
    const std::string own = peer_id_of(d);
    out += "=== :" + std::to_string(d.port) + "  peerId=" + short_id(own) + " ===\n";
    auto list = peers_of(d);
    if (list.empty()) out += "  (no connected peers — daemon hasn't joined the network yet)\n";
    for (const auto& p : list) {
      std::string mark;
      // A daemon's own id is in `local` too, so this test has to come before the set lookup.
      if (p == own)
        mark = " ← 自己（不应该出现）";
      else if (local.contains(p))
        mark = " ← 你的另一个 daemon";
      out += "  - " + short_id(p) + mark + "\n";
    }
    out += "\n";
  }
  out +=
      "Note: 'your other daemon' = another zelk process you started on this machine;\n"
      "      everything else is usually a zelk public bootstrap server or transient peers.\n";
  return out;
}

asio::awaitable<Result<void>> run(std::uint16_t port_start, std::uint16_t port_end, bool peers,
                                  bool as_json) {
  // Equal bounds are allowed and scan a single port.
  if (port_end < port_start)
    co_return Error("--port-start (" + std::to_string(port_start) + ") > --port-end (" +
                    std::to_string(port_end) + ")");
  // Ports are tried one after another, so the timeout adds up: eleven silent ports at 300 ms each
  // take about 3.3 s.
  auto made = http::Client::create({.timeout = std::chrono::milliseconds(300)});
  if (!made) co_return std::move(made).error();
  const http::Client client = *made;
  std::vector<FoundDaemon> found;
  // The counter is wider than a port on purpose. With 16 bits and an end of 65535, the increment
  // would wrap to 0 and the loop would not end.
  for (std::uint32_t port = port_start; port <= port_end; ++port) {
    auto probing = probe_json(client, static_cast<std::uint16_t>(port), "info");
    auto info = co_await std::move(probing);
    if (!info || !info->is_object()) continue;
    auto pid = info->find("peerId");
    // Another HTTP server in the range may also return JSON; without a string "peerId" it is not
    // listed.
    if (pid == info->end() || !pid->is_string()) continue;
    found.push_back({static_cast<std::uint16_t>(port), std::move(*info)});
  }
  for (auto& d : found) {
    auto probing_peers = probe_json(client, d.port, "peers");
    auto p = co_await std::move(probing_peers);
    // On failure the key is simply not added, and the row then shows 0 connections. A failed
    // /capabilities likewise shows "-".
    if (p) d.info["_peers"] = std::move(*p);
    auto probing_caps = probe_json(client, d.port, "capabilities");
    auto c = co_await std::move(probing_caps);
    if (c) d.info["_caps"] = std::move(*c);
  }
  const std::string out =
      as_json ? json_text(found) : table_text(found, port_start, port_end, peers);
  std::fputs(out.c_str(), stdout);
  co_return ok();
}

}  // namespace zelk::cli::cmds::ls
