/*
 * Looks up names in DNS and turns multiaddrs with a DNS part into ones that can be dialled. A
 * lookup passes from Resolver to Impl::query, which tries the cache, then runs ask_server on a
 * group of servers and lets judge decide whether an answer ends the search. resolve_multiaddr
 * works on top of that and follows dnsaddr entries recursively. The cache and the hosts table live
 * in Impl, which running coroutines keep alive by shared pointer. No lock guards the cache, so the
 * coroutines of one resolver must not run in parallel.
 */
#include "p2p/dns/resolver.h"

#include <openssl/rand.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "p2p/detail/async.h"
#include "p2p/dns/message.h"

namespace zelk::p2p::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using detail::kAsTuple;

std::vector<NameServer> default_name_servers() {
  return {
      {"8.8.8.8", 53}, {"8.8.4.4", 53}, {"2001:4860:4860::8888", 53}, {"2001:4860:4860::8844", 53}};
}

namespace {

// Size of the receive buffer for one UDP answer; a longer datagram loses its tail.
constexpr std::size_t kMaxUdpAnswer = 4096;
// Depths 0 to 3 may look up TXT data; an entry that would need a lookup at depth 4 is refused.
// This also ends entries that point back at each other.
constexpr std::size_t kMaxDnsaddrDepth = 4;
// Holds for the whole recursion, since every level appends to the same vector.
constexpr std::size_t kMaxDnsaddrResults = 32;

std::uint16_t random_id() {
  std::uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  return id;
}

// Whether an answer belongs to our question: same id, name (in any case) and type.
bool answers_question(const Message& r, std::uint16_t id, const std::string& name,
                      RecordType type) {
  // The empty check must come before front(), which is undefined on an empty vector.
  if (r.id != id || r.questions.empty()) return false;
  const Question& q = r.questions.front();
  // The question comes back in the case the server sent, so it is normalized before comparing;
  // `name` must already be canonical.
  auto asked = normalize_name(q.name);
  return asked && *asked == name && q.type == static_cast<std::uint16_t>(type);
}

// Address entries of a hosts file: name -> addresses, in file order.
std::multimap<std::string, asio::ip::address> load_hosts(const std::string& path) {
  std::multimap<std::string, asio::ip::address> out;
  if (path.empty()) return out;
  // A file that cannot be opened makes the first getline fail, which leaves the table empty and
  // sends every lookup to DNS.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addr_text, name;
    if (!(fields >> addr_text)) continue;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(addr_text, ec);
    if (ec) continue;
    while (fields >> name) {
      auto n = normalize_name(name);
      if (n) out.emplace(*n, addr);
    }
  }
  return out;
}

}  // namespace

std::string type_name(RecordType t) {
  switch (t) {
    case RecordType::a:
      return "A";
    case RecordType::aaaa:
      return "AAAA";
    case RecordType::txt:
      return "TXT";
    case RecordType::cname:
      return "CNAME";
    case RecordType::ptr:
      return "PTR";
  }
  // Reached only by a value outside the enumerators, as a cast from a number can produce.
  return "?";
}

// What one server's answer means: final (records, no such name, no records of the type) or
// a failure that moves on to the next server.
struct Verdict {
  // False lets query go on to other servers; true ends the search, even when `result` is an error.
  bool final = false;
  Result<std::vector<Record>> result = Error("no answer");
  // Starts as the upper limit in seconds for caching; judge only lowers it.
  std::uint32_t ttl = 3600;
};

// Sorts an answer into final or not. A failed exchange or an rcode such as server_failure stays
// non-final, since another server may do better. A missing name, or a good answer without records
// of the type, is final with not_found, so callers can tell it from a failure.
Verdict judge(Result<Message> r, RecordType type, const std::string& name) {
  Verdict v;
  if (!r) {
    v.result = std::move(r).error();
    return v;
  }
  if (r->rcode == Rcode::name_error) {
    v.final = true;
    v.result = Error("no such name: " + name, Errc::not_found);
    return v;
  }
  if (r->rcode != Rcode::no_error) {
    v.result = Error("name server answered: " + rcode_text(r->rcode));
    return v;
  }
  std::vector<Record> records;
  for (auto& rec : r->answers) {
    if (rec.type != static_cast<std::uint16_t>(type)) continue;  // CNAME chain links
    // The shortest TTL counts for the whole set: records with 300 and 60 give 60, while a single
    // one with 86400 stays at 3600.
    v.ttl = std::min(v.ttl, rec.ttl);
    records.push_back(std::move(rec));
  }
  v.final = true;
  if (records.empty())
    v.result = Error("no " + type_name(type) + " records for " + name, Errc::not_found);
  else
    v.result = std::move(records);
  return v;
}

struct Resolver::Impl : std::enable_shared_from_this<Resolver::Impl> {
  // Members are initialized in declaration order, so `cfg` must stay declared before `hosts`,
  // which reads the path from the member and not from the moved-from parameter.
  Impl(const asio::any_io_executor& ex_, ResolverConfig cfg_)
      : ex(ex_), cfg(std::move(cfg_)), hosts(load_hosts(cfg.hosts_file)) {}

  asio::any_io_executor ex;
  ResolverConfig cfg;
  // Read once at construction; later edits of the file are not seen by this resolver.
  std::multimap<std::string, asio::ip::address> hosts;
  // One successful answer. `key` is the type number and the canonical name, and `until` is when
  // the entry stops being served.
  struct CacheEntry {
    std::string key;
    std::vector<Record> records;
    std::chrono::steady_clock::time_point until;
  };
  // Oldest entry first. Expired entries are passed over by lookups and leave only when they reach
  // the front and room is needed.
  std::deque<CacheEntry> cache;

  asio::awaitable<Result<Message>> udp_query(udp::endpoint server, std::vector<std::uint8_t> q,
                                             std::uint16_t id, std::string name, RecordType type) {
    // The arguments are taken by value because the coroutine starts only when awaited and must own
    // what it uses across each wait.
    udp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(server.protocol(), ec);
    if (ec) co_return detail::io_failure(ec, "open UDP socket");
    auto [sec, sent] = co_await sock.async_send_to(asio::buffer(q), server, kAsTuple);
    if (sec) co_return detail::io_failure(sec, "send to " + server.address().to_string());
    std::vector<std::uint8_t> buf(kMaxUdpAnswer);
    // Datagrams that do not fit are dropped and the wait goes on, so a stray packet cannot end the
    // query. The loop has no time limit of its own: the deadline in ask_server cancels it.
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kAsTuple);
      if (rec) co_return detail::io_failure(rec, "receive from " + server.address().to_string());
      if (from != server) continue;  // not our server: ignore
      auto r = parse_response(std::span(buf).first(n));
      if (!r || !answers_question(*r, id, name, type)) continue;  // forged or stale
      co_return r;
    }
  }

  asio::awaitable<Result<Message>> tcp_query(tcp::endpoint server, std::vector<std::uint8_t> q,
                                             std::uint16_t id, std::string name, RecordType type) {
    tcp::socket sock(ex);
    auto [cec] = co_await sock.async_connect(server, kAsTuple);
    if (cec) co_return detail::io_failure(cec, "connect to " + server.address().to_string());
    // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes are
    // framed as 0x01 0x2C.
    std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(q.size() >> 8),
                                     static_cast<std::uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    auto [wec, w] = co_await asio::async_write(sock, asio::buffer(framed), kAsTuple);
    if (wec) co_return detail::io_failure(wec, "send to " + server.address().to_string());
    std::uint8_t len[2];
    auto [lec, ln] = co_await asio::async_read(sock, asio::buffer(len), kAsTuple);
    if (lec) co_return detail::io_failure(lec, "receive from " + server.address().to_string());
    // The reverse of the framing above: 0x01 0x2C gives 256 + 44 = 300. Two bytes limit the
    // allocation to 65535.
    std::vector<std::uint8_t> msg((len[0] << 8) | len[1]);
    auto [mec, mn] = co_await asio::async_read(sock, asio::buffer(msg), kAsTuple);
    if (mec) co_return detail::io_failure(mec, "receive from " + server.address().to_string());
    auto r = parse_response(msg);
    if (!r) co_return r;
    // Unlike over UDP, a mismatch ends the query, as this connection was opened for one question
    // and one answer.
    if (!answers_question(*r, id, name, type))
      co_return Error("DNS answer does not match the question", Errc::invalid_data);
    co_return r;
  }

  // One server, bounded by the timeout: UDP, then TCP when the answer was truncated.
  asio::awaitable<Result<Message>> ask_server(NameServer ns, std::string name, RecordType type) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(ns.address, ec);
    if (ec) co_return Error("bad name server address " + ns.address, Errc::invalid_data);
    std::uint16_t id = random_id();
    auto q = encode_query(id, name, type);
    asio::steady_timer deadline(ex, cfg.timeout);
    auto udp_task = udp_query(udp::endpoint(addr, ns.port), q, id, name, type);
    // Whichever finishes first cancels the other. Index 0 is the query's own result, index 1 means
    // the timer ran out.
    auto outcome = co_await (std::move(udp_task) || deadline.async_wait(kAsTuple));
    if (outcome.index() == 1) co_return Error("DNS query timed out", Errc::timed_out);
    auto r = std::move(std::get<0>(outcome));
    // An answer cut short is not used, even if it held some records; from here on only the TCP
    // result counts.
    if (!r || !r->truncated) co_return r;
    id = random_id();
    q = encode_query(id, name, type);
    // TCP gets a full timeout of its own. With 5 s, a truncated answer after 4 s can make this
    // server take up to 9 s.
    deadline.expires_after(cfg.timeout);
    auto tcp_task = tcp_query(tcp::endpoint(addr, ns.port), q, id, name, type);
    auto tcp_outcome = co_await (std::move(tcp_task) || deadline.async_wait(kAsTuple));
    if (tcp_outcome.index() == 1) co_return Error("DNS query over TCP timed out", Errc::timed_out);
    co_return std::move(std::get<0>(tcp_outcome));
  }

  // Asks the servers, `concurrent` at a time, for `attempts` rounds. A definite answer
  // (records, no such name, no records) ends the search; failures move on.
  asio::awaitable<Result<std::vector<Record>>> query(std::string raw_name, RecordType type) {
    auto self = shared_from_this();
    auto name = normalize_name(raw_name);
    if (!name) co_return std::move(name).error();
    // The type is part of the key, so A and AAAA answers for a name stay apart: "1 example.org"
    // and "28 example.org".
    std::string key = std::to_string(static_cast<int>(type)) + " " + *name;
    // Also the start of the TTL for a new entry, so time spent on the query counts against it. The
    // strict comparison below means a TTL of 0 is never served from the cache.
    auto now = std::chrono::steady_clock::now();
    for (const auto& e : cache)
      if (e.key == key && e.until > now) co_return e.records;
    if (cfg.servers.empty()) co_return Error("no name servers", Errc::not_found);

    // Gives the channel a payload with a default value, which it needs when a receive ends in an
    // error.
    struct Outcome {
      Result<Message> r = Error("no answer");
    };
    Error last("no answer");
    // At least 1, since a step of 0 would keep the server loop from advancing.
    std::size_t group = std::max<std::size_t>(1, cfg.concurrent);
    // Four servers, two at a time, for two rounds make four groups; if every UDP query times out
    // at 5 s, that takes about 20 s.
    for (int attempt = 0; attempt < std::max(1, cfg.attempts); ++attempt) {
      for (std::size_t first = 0; first < cfg.servers.size(); first += group) {
        std::size_t count = std::min(group, cfg.servers.size() - first);
        // Room for one result from each task, so try_send always finds space. The tasks share
        // ownership, as they may finish after this query has returned.
        auto results =
            std::make_shared<asio::experimental::channel<void(boost::system::error_code, Outcome)>>(
                ex, count);
        for (std::size_t i = 0; i < count; ++i) {
          // Captures nothing and takes all it needs as parameters: those are kept in the
          // coroutine's frame, while the lambda object is gone after this loop pass.
          auto task = [](std::shared_ptr<Impl> me, NameServer ns, std::string n, RecordType t,
                         decltype(results) out) -> asio::awaitable<void> {
            auto r = co_await me->ask_server(std::move(ns), std::move(n), t);
            Outcome o{std::move(r)};
            out->try_send(boost::system::error_code{}, std::move(o));
          };
          asio::co_spawn(ex, task(self, cfg.servers[first + i], *name, type, results),
                         asio::detached);
        }
        // Results come in order of arrival, so the fastest definite answer wins. The next group
        // starts only after every server of this one has failed.
        for (std::size_t i = 0; i < count; ++i) {
          auto [ec, o] = co_await results->async_receive(kAsTuple);
          if (ec) break;
          auto verdict = judge(std::move(o.r), type, *name);
          if (!verdict.final) {
            last = std::move(verdict.result).error();
            continue;
          }
          // Only records are cached; a not_found answer is asked for again next time.
          if (verdict.result && cfg.cache_size > 0) {
            if (cache.size() >= cfg.cache_size) cache.pop_front();
            cache.push_back({key, *verdict.result, now + std::chrono::seconds(verdict.ttl)});
          }
          co_return std::move(verdict.result);
        }
      }
    }
    co_return last.context("resolve " + *name);
  }

  asio::awaitable<Result<std::vector<std::string>>> addresses(std::string raw_name, bool v6) {
    // The hosts table is keyed by canonical names, so the lookup needs the same form.
    auto name = normalize_name(raw_name);
    if (!name) co_return std::move(name).error();
    std::vector<std::string> out;
    auto [lo, hi] = hosts.equal_range(*name);
    for (auto it = lo; it != hi; ++it)
      if (it->second.is_v6() == v6) out.push_back(it->second.to_string());
    if (!out.empty()) co_return out;
    auto records = co_await query(*name, v6 ? RecordType::aaaa : RecordType::a);
    if (!records) co_return std::move(records).error();
    for (const auto& r : *records) {
      // The size check protects the copy into a fixed array of 4 or 16 bytes; records of another
      // size are skipped.
      if (!v6 && r.data.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(r.data.begin(), r.data.end(), b.begin());
        out.push_back(asio::ip::address_v4(b).to_string());
      } else if (v6 && r.data.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(r.data.begin(), r.data.end(), b.begin());
        out.push_back(asio::ip::address_v6(b).to_string());
      }
    }
    if (out.empty()) co_return Error("no usable address for " + *name, Errc::not_found);
    co_return out;
  }
};

Resolver::Resolver(const asio::any_io_executor& ex, ResolverConfig config)
    : impl_(std::make_shared<Impl>(ex, std::move(config))) {}
Resolver::~Resolver() = default;

asio::awaitable<Result<std::vector<std::vector<std::string>>>> Resolver::txt(std::string name) {
  // Keeps Impl alive if the Resolver is destroyed during the wait. The coroutine body runs only
  // once awaited, so the Resolver must still exist at that point.
  auto impl = impl_;
  auto records = co_await impl->query(std::move(name), RecordType::txt);
  if (!records) co_return std::move(records).error();
  std::vector<std::vector<std::string>> out;
  for (const auto& r : *records) {
    auto strings = txt_strings(r.data);
    // One malformed record fails the whole lookup, even if others were read.
    if (!strings) co_return std::move(strings).error();
    out.push_back(std::move(*strings));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> Resolver::ipv4(std::string name) {
  auto impl = impl_;
  co_return co_await impl->addresses(std::move(name), false);
}

asio::awaitable<Result<std::vector<std::string>>> Resolver::ipv6(std::string name) {
  auto impl = impl_;
  co_return co_await impl->addresses(std::move(name), true);
}

namespace {

Multiaddr replace_host(const Multiaddr& addr, Protocol p, const std::string& text) {
  auto head = Multiaddr::parse("/" + std::string(protocol_name(p)) + "/" + text);
  Multiaddr out = head ? *head : Multiaddr();
  const auto& c = addr.components();
  for (std::size_t i = 1; i < c.size(); ++i) out.push(c[i].protocol, c[i].value);
  return out;
}

// Appends what `addr` resolves to onto `out`. The references must stay valid until the coroutine
// ends. Success does not promise a result: a dnsaddr whose entries are all skipped adds nothing,
// and resolve_multiaddr reports that.
asio::awaitable<Result<void>> resolve_into(Resolver& resolver, const Multiaddr& addr,
                                           std::size_t depth, std::vector<Multiaddr>& out) {
  if (addr.empty()) co_return ok();
  const auto& first = addr.components()[0];
  std::string host = first.value_text();
  if (first.protocol == Protocol::dns4 || first.protocol == Protocol::dns6 ||
      first.protocol == Protocol::dns) {
    // Each flag is off only for the other family's protocol, so plain dns sets both.
    bool v4 = first.protocol != Protocol::dns6, v6 = first.protocol != Protocol::dns4;
    Error last("no address");
    bool any = false;
    if (v4) {
      auto a = co_await resolver.ipv4(host);
      if (a) {
        for (const auto& t : *a) out.push_back(replace_host(addr, Protocol::ip4, t));
        any = true;
      } else {
        last = std::move(a).error();
      }
    }
    if (v6) {
      auto a = co_await resolver.ipv6(host);
      if (a) {
        for (const auto& t : *a) out.push_back(replace_host(addr, Protocol::ip6, t));
        any = true;
      } else if (!any) {
        // A failed IPv6 lookup matters only when IPv4 gave nothing; one family is enough for
        // success.
        last = std::move(a).error();
      }
    }
    if (!any) co_return last;
    co_return ok();
  }
  if (first.protocol != Protocol::dnsaddr) {
    out.push_back(addr);
    co_return ok();
  }
  if (depth >= kMaxDnsaddrDepth) co_return Error("dnsaddr nested too deep: " + addr.to_string());
  auto want = addr.peer_id();
  auto entries = co_await resolver.txt("_dnsaddr." + host);
  if (!entries) co_return std::move(entries).error();
  for (const auto& entry : *entries) {
    for (const auto& s : entry) {
      if (!s.starts_with("dnsaddr=")) continue;
      auto m = Multiaddr::parse(std::string_view(s).substr(8));
      if (!m) continue;
      // With a wanted peer, an entry that names no peer is dropped too, since an empty optional
      // differs from a set one.
      if (want && m->peer_id() != want) continue;
      auto sub = co_await resolve_into(resolver, *m, depth + 1, out);
      (void)sub;  // one entry that does not resolve does not spoil the others
      // Checked after each entry, because one entry can add several addresses at once. The calling
      // levels see the full vector and stop as well.
      if (out.size() >= kMaxDnsaddrResults) {
        out.resize(kMaxDnsaddrResults);
        co_return ok();
      }
    }
  }
  co_return ok();
}

}  // namespace

asio::awaitable<Result<std::vector<Multiaddr>>> resolve_multiaddr(Resolver& resolver,
                                                                  const Multiaddr& addr) {
  std::vector<Multiaddr> out;
  auto r = co_await resolve_into(resolver, addr, 0, out);
  if (!r) co_return std::move(r).error().context("resolve " + addr.to_string());
  if (out.empty()) co_return Error("resolve " + addr.to_string() + ": no address", Errc::not_found);
  co_return out;
}

}  // namespace zelk::p2p::dns
