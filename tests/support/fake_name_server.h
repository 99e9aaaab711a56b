/*
 * Lets resolver code be tested against real sockets without an outside server. The constructor
 * binds both sockets and spawns one coroutine per transport; each passes the raw query to
 * answer(), which looks it up in the shared zone and counts it. Nothing is locked, so change the
 * tables only on the thread that runs the io_context or while it is not running. The coroutines
 * work through this object, so it must stay alive as long as the io_context may resume them.
 */
#pragma once

// A name server of the test's own on 127.0.0.1, answering DNS queries from a fixed table.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "p2p/detail/async.h"
#include "p2p/dns/message.h"
#include "p2p/dns/resolver.h"

namespace zelk::p2p::test {

// A name server answering from a fixed table over UDP and TCP on one port. Names it does not
// know get "no such name". Over UDP, names listed in `truncate` get an empty truncated
// answer (the client must ask again over TCP), and names in `spoof` get a wrong-id answer
// first.
struct FakeNameServer {
  using tcp = boost::asio::ip::tcp;
  using udp = boost::asio::ip::udp;
  using Rdata = std::vector<std::uint8_t>;
  // Keyed by name and record type; each element of a value is the raw data of one answer record.
  // Lookup is exact, letter case included.
  std::map<std::pair<std::string, std::uint16_t>, std::vector<Rdata>> zone;
  std::set<std::string> truncate, spoof;
  int queries = 0;
  udp::socket usock;
  tcp::acceptor acceptor;

  explicit FakeNameServer(boost::asio::io_context& io) : usock(io), acceptor(io) {
    // A free UDP port whose TCP twin may be taken by another test: try again until both are
    // ours.
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    for (int attempt = 0;; ++attempt) {
      // Port 0 lets the system choose. The assignment closes the previous attempt's socket, so
      // each round asks afresh; the 51st failure throws.
      usock = udp::socket(io, udp::endpoint(loopback, 0));
      boost::system::error_code ec;
      acceptor = tcp::acceptor(io);
      acceptor.open(tcp::v4(), ec);
      if (!ec) acceptor.bind(tcp::endpoint(loopback, usock.local_endpoint().port()), ec);
      if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
      if (!ec) break;
      if (attempt == 50) throw boost::system::system_error(ec, "fake name server bind");
    }
    boost::asio::co_spawn(io, serve_udp(), boost::asio::detached);
    boost::asio::co_spawn(io, serve_tcp(), boost::asio::detached);
  }
  // Closing ends a pending receive or accept with an error, which makes its coroutine return the
  // next time the io_context runs.
  void stop() {
    boost::system::error_code ec;
    usock.close(ec);
    acceptor.close(ec);
  }
  dns::NameServer address() const { return {"127.0.0.1", usock.local_endpoint().port()}; }

  // TXT data is a run of strings, each behind a one-byte length, so a string may have at most 255
  // bytes. The strings ab and c become 2 a b 1 c.
  static Rdata txt(std::vector<std::string> strings) {
    Rdata out;
    for (const auto& s : strings) {
      out.push_back(static_cast<std::uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }
  void add_txt(const std::string& name, std::vector<std::string> strings) {
    zone[{name, 16}].push_back(txt(std::move(strings)));
  }
  void add_a(const std::string& name, std::string addr) {
    auto b = boost::asio::ip::make_address_v4(addr).to_bytes();
    zone[{name, 1}].push_back(Rdata(b.begin(), b.end()));
  }
  void add_aaaa(const std::string& name, std::string addr) {
    auto b = boost::asio::ip::make_address_v6(addr).to_bytes();
    zone[{name, 28}].push_back(Rdata(b.begin(), b.end()));
  }

  // Builds the reply from the query itself: header and question are copied, so the id matches, and
  // records are appended. The query must hold a full header and one question.
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& q, bool over_udp) {
    ++queries;
    std::string name;
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[at + 1]), q[at]);
      at += 1 + q[at];
    }
    // Here at rests on the zero byte that ends the name; type and class follow in two bytes each,
    // big-endian. For the name a, at is 14 and the reply starts with 14 + 5 = 19 copied bytes.
    std::uint16_t type = static_cast<std::uint16_t>((q[at + 1] << 8) | q[at + 2]);
    std::vector<std::uint8_t> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(at + 5));
    out[2] = 0x81;
    out[3] = 0x80;
    auto it = zone.find({name, type});
    bool known_name = false;
    // A name held under another type is still known: asked for TXT when only an A record exists,
    // the reply has no answers but also no error.
    for (const auto& [k, v] : zone) known_name |= k.first == name;
    if (!known_name) out[3] |= 3;  // no such name
    if (over_udp && truncate.contains(name)) {
      out[2] |= 0x02;
      return out;
    }
    std::uint16_t count = it == zone.end() ? 0 : static_cast<std::uint16_t>(it->second.size());
    out[6] = static_cast<std::uint8_t>(count >> 8);
    out[7] = static_cast<std::uint8_t>(count);
    if (it == zone.end()) return out;
    for (const auto& rd : it->second) {
      // The first two bytes are a compression pointer to offset 12, where the question's name
      // begins, so the name is not repeated.
      std::uint8_t head[] = {0xC0,
                             0x0C,
                             static_cast<std::uint8_t>(type >> 8),
                             static_cast<std::uint8_t>(type),
                             0,
                             1,
                             0,
                             0,
                             0,
                             60,
                             static_cast<std::uint8_t>(rd.size() >> 8),
                             static_cast<std::uint8_t>(rd.size())};
      out.insert(out.end(), std::begin(head), std::end(head));
      out.insert(out.end(), rd.begin(), rd.end());
    }
    return out;
  }

  boost::asio::awaitable<void> serve_udp() {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] =
          co_await usock.async_receive_from(boost::asio::buffer(buf), from, detail::kAsTuple);
      if (ec == boost::asio::error::operation_aborted || !usock.is_open()) co_return;
      if (ec) continue;
      std::vector<std::uint8_t> q(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      auto reply = answer(q, true);
      if (spoof.size()) {
        auto forged = reply;
        // Flipping bits in the first byte is certain to change the id, while the rest stays a
        // plausible reply.
        forged[0] ^= 0x55;
        for (const auto& s : spoof) {
          auto r = dns::parse_response(reply);
          if (r && !r->questions.empty() && r->questions.front().name == s)
            co_await usock.async_send_to(boost::asio::buffer(forged), from, detail::kAsTuple);
        }
      }
      co_await usock.async_send_to(boost::asio::buffer(reply), from, detail::kAsTuple);
    }
  }

  // Serves one connection at a time and one query on each; sock closes when the round ends.
  boost::asio::awaitable<void> serve_tcp() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(detail::kAsTuple);
      if (ec) co_return;
      std::uint8_t len[2];
      auto [lec, ln] =
          co_await boost::asio::async_read(sock, boost::asio::buffer(len), detail::kAsTuple);
      if (lec) continue;
      // DNS over TCP puts a two-byte big-endian length before each message: bytes 1 and 2 mean
      // 258.
      std::vector<std::uint8_t> q((len[0] << 8) | len[1]);
      auto [qec, qn] =
          co_await boost::asio::async_read(sock, boost::asio::buffer(q), detail::kAsTuple);
      if (qec) continue;
      auto reply = answer(q, false);
      std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(reply.size() >> 8),
                                       static_cast<std::uint8_t>(reply.size())};
      framed.insert(framed.end(), reply.begin(), reply.end());
      co_await boost::asio::async_write(sock, boost::asio::buffer(framed), detail::kAsTuple);
    }
  }
};

}  // namespace zelk::p2p::test
