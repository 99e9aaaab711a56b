/*
 * Announces the local node's addresses over multicast DNS and collects those of other peers on the
 * network. Two coroutines share one Impl: receive() answers queries and enters announced addresses
 * in known, while tick() sends queries and removes lapsed entries. Both report through the events
 * channel, which next_event() reads. close() ends them, called by the destructor or by tick() once
 * the host is gone or stopped. The shared state has no lock, so the coroutines and calls on Mdns
 * must not run in parallel.
 */
#include "p2p/mdns/mdns.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/crypto.h"
#include "p2p/detail/async.h"
#include "p2p/dns/message.h"

namespace zelk::p2p::mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using p2p::detail::kAsTuple;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kFirstProbe{500};
constexpr std::size_t kMaxPacket = 9000;
constexpr std::size_t kMaxKnown = 1024;  // discovered peer addresses kept
constexpr std::string_view kTxtPrefix = "dnsaddr=";
constexpr auto kTypePtr = static_cast<std::uint16_t>(dns::RecordType::ptr);
constexpr auto kTypeTxt = static_cast<std::uint16_t>(dns::RecordType::txt);

std::string random_label() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto r = crypto::random_bytes(32);
  std::string out;
  // The alphabet has 36 characters, so a byte of 40 picks index 4, 'e'. The 32 characters stay
  // below the 63-byte limit of a DNS label.
  for (auto b : r) out += kAlphabet[b % 36];
  return out;
}

}  // namespace

// State shared by Mdns and its coroutines. It refers to the host weakly, so discovery does not
// keep the host alive.
struct Mdns::Impl : std::enable_shared_from_this<Mdns::Impl> {
  Impl(Host& h, Config c)
      : host(h.weak()),
        ex(h.executor()),
        cfg(std::move(c)),
        local(h.local_peer_id()),
        socket(ex),
        peer_name(random_label() + "." + std::string(kServiceName)),
        events(ex, cfg.event_capacity),
        stop(ex) {}

  WeakHost host;
  // Members are built in declaration order: socket, events and stop need ex, and events also reads
  // cfg, so these two must stay ahead of them.
  asio::any_io_executor ex;
  Config cfg;
  PeerId local;
  udp::socket socket;
  udp::endpoint group;
  std::string peer_name;
  // One entry per peer and address pair, with the time it lapses.
  std::vector<std::pair<PeerAddr, Clock::time_point>> known;  // few: searched in order
  asio::experimental::channel<void(boost::system::error_code, Event)> events;
  p2p::detail::Notifier stop;
  bool stopped = false;

  Result<void> open() {
    boost::system::error_code ec;
    auto group_addr = asio::ip::make_address_v4(cfg.multicast_group, ec);
    if (ec) return Error("mdns: bad multicast group " + cfg.multicast_group, Errc::invalid_data);
    auto iface = asio::ip::make_address_v4(cfg.interface_address, ec);
    if (ec) return Error("mdns: bad interface " + cfg.interface_address, Errc::invalid_data);
    group = udp::endpoint(group_addr, cfg.port);
    auto fail = [&](const char* what) {
      return Error(std::string("mdns: ") + what + ": " + ec.message(), Errc::unsupported);
    };
    socket.open(udp::v4(), ec);
    if (ec) return fail("open");
    // This must precede bind, so that other mDNS programs on the machine can share the port.
    socket.set_option(udp::socket::reuse_address(true), ec);
    if (ec) return fail("reuse address");
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), cfg.port), ec);
    if (ec) return fail("bind");
    socket.set_option(asio::ip::multicast::join_group(group_addr, iface), ec);
    if (ec) return fail("join group");
    if (!iface.is_unspecified()) {
      socket.set_option(asio::ip::multicast::outbound_interface(iface), ec);
      if (ec) return fail("outbound interface");
    }
    // Loopback lets other nodes on the same machine hear us. Our own announcements come back as
    // well, and read_response() drops them.
    socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (ec) return fail("multicast loopback");
    socket.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return fail("multicast hops");
    return ok();
  }

  void close() {
    if (stopped) return;
    // The flag is set before the socket closes, so receive() finds it when its aborted read
    // resumes. Closing the channel releases a waiting next_event(), and the notification wakes
    // tick() from its sleep.
    stopped = true;
    boost::system::error_code ec;
    socket.close(ec);
    events.close();
    stop.notify();
  }

  asio::awaitable<void> send(const dns::Message& p) {
    // The encoded bytes live in the coroutine frame, because asio::buffer does not own them and
    // the send may suspend.
    auto bytes = dns::encode(p);
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(bytes), group, kAsTuple);
    (void)ec;  // a lost multicast packet is retried by the next query
    (void)n;
  }

  dns::Message query() const {
    dns::Message p;
    p.questions.push_back({std::string(kServiceName), kTypePtr});
    return p;
  }

  // Builds a PTR record from the service name to peer_name and a TXT record under peer_name with
  // the addresses. Nothing is announced when the host is gone or no address fits.
  std::optional<dns::Message> response() const {
    auto h = host.lock();
    if (!h) return std::nullopt;
    std::vector<std::string> strings;
    std::size_t size = 0;
    for (auto a : h->current_listen_addrs()) {
      // A reader skips addresses without a peer id, so ours is appended where it is missing.
      if (!a.peer_id()) a.push_p2p(local);
      std::string s = std::string(kTxtPrefix) + a.to_string();
      // A TXT string has a one-byte length, hence 255. The total stays within 4500 bytes: at 4400,
      // a string of 120 is passed over, but a later one of 90 still fits.
      if (s.size() > 255 || size + s.size() > kMaxPacket / 2) continue;
      size += s.size();
      strings.push_back(std::move(s));
    }
    if (strings.empty()) return std::nullopt;
    dns::Message p;
    p.response = true;
    p.authoritative = true;
    p.answers.push_back({std::string(kServiceName), kTypePtr, ttl_secs(), {}, peer_name});
    p.answers.push_back({peer_name, kTypeTxt, ttl_secs(), dns::txt_data(strings), {}});
    return p;
  }

  std::uint32_t ttl_secs() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(cfg.ttl).count());
  }

  // The peers a response announces, with their expiry.
  std::vector<std::pair<PeerAddr, Clock::time_point>> read_response(const dns::Message& p) const {
    std::vector<std::pair<PeerAddr, Clock::time_point>> out;
    auto now = Clock::now();
    // Both sections are pooled, since the TXT record may arrive in a different section from the
    // PTR record that names it.
    std::vector<const dns::Record*> records;
    for (const auto* section : {&p.answers, &p.additional})
      for (const auto& r : *section) records.push_back(&r);
    for (const auto* ptr : records) {
      if (ptr->type != kTypePtr || ptr->name != kServiceName) continue;
      for (const auto* txt : records) {
        if (txt->type != kTypeTxt || txt->name != ptr->target) continue;
        auto strings = dns::txt_strings(txt->data);
        if (!strings) continue;
        for (const auto& s : *strings) {
          if (!s.starts_with(kTxtPrefix)) continue;
          auto addr = Multiaddr::parse(std::string_view(s).substr(kTxtPrefix.size()));
          if (!addr) continue;
          auto peer = addr->peer_id();
          // A bad string or address costs just itself, not the rest of the response.
          if (!peer || *peer == local) continue;
          // The expiry follows the TTL of the TXT record, not that of the PTR record.
          out.emplace_back(PeerAddr{*peer, addr->without_peer_id()},
                           now + std::chrono::seconds(txt->ttl));
        }
      }
    }
    return out;
  }

  asio::awaitable<void> emit(Event ev) {
    if (!events.is_open()) co_return;
    // A full channel suspends the caller, so a user who stops calling next_event() will in time
    // pause receive() and tick().
    co_await events.async_send(boost::system::error_code{}, std::move(ev), kAsTuple);
  }

  // Holds a strong reference, so the Impl lives until this loop ends; that is why close() has to
  // be called explicitly.
  static asio::awaitable<void> receive(std::shared_ptr<Impl> self) {
    std::vector<std::uint8_t> buf(kMaxPacket);
    udp::endpoint from;
    while (!self->stopped) {
      auto [ec, n] = co_await self->socket.async_receive_from(asio::buffer(buf), from, kAsTuple);
      if (ec) {
        if (self->stopped || ec == asio::error::operation_aborted) break;
        // Other receive errors concern a single read, and the loop goes on.
        continue;
      }
      auto packet = dns::decode(std::span<const std::uint8_t>(buf.data(), n));
      if (!packet) continue;
      if (!packet->response) {
        bool asks = std::any_of(packet->questions.begin(), packet->questions.end(),
                                [](const dns::Question& q) { return q.name == kServiceName; });
        if (!asks) continue;
        // The answer goes to the whole group, not just to the sender.
        if (auto resp = self->response()) co_await self->send(*resp);
        continue;
      }
      std::vector<PeerAddr> found;
      for (auto& [pa, expires] : self->read_response(*packet)) {
        auto it = std::find_if(self->known.begin(), self->known.end(),
                               [&](const auto& k) { return k.first == pa; });
        if (it != self->known.end()) {
          // An expiry is extended but not shortened: an entry valid until second 300 stays so when
          // a response at second 100 brings a TTL of 120.
          it->second = std::max(it->second, expires);
          continue;
        }
        // With the list full, new addresses are neither stored nor reported; a later response can
        // add them once others lapse.
        if (self->known.size() >= kMaxKnown) continue;
        self->known.emplace_back(pa, expires);
        found.push_back(pa);
      }
      if (!found.empty()) {
        Event ev = Discovered{std::move(found)};
        co_await self->emit(std::move(ev));
      }
    }
  }

  // Queries (quickly at first, then every query_interval) and retires lapsed peers.
  static asio::awaitable<void> tick(std::weak_ptr<Impl> weak) {
    auto ex = co_await asio::this_coro::executor;
    Clock::duration probe = kFirstProbe;
    auto next_query = Clock::now();
    for (;;) {
      auto self = weak.lock();
      if (!self || self->stopped) co_return;
      auto h = self->host.lock();
      if (!h || h->is_stopped()) {
        self->close();
        co_return;
      }
      // The host is released before the first suspension, or the sleeping coroutine would keep it
      // alive.
      h.reset();
      auto now = Clock::now();
      if (now >= next_query) {
        dns::Message q = self->query();
        co_await self->send(q);
        // The gap doubles from 500 ms up to query_interval, so with a long interval queries go out
        // at about 0, 0.5, 1.5 and 3.5 seconds.
        next_query = now + probe;
        probe = std::min<Clock::duration>(probe * 2, self->cfg.query_interval);
      }
      // Entries are erased before the event is sent, so no iterator into known is held while
      // receive() may change it.
      std::vector<PeerAddr> gone;
      for (auto it = self->known.begin(); it != self->known.end();) {
        if (it->second <= now) {
          gone.push_back(it->first);
          it = self->known.erase(it);
        } else {
          ++it;
        }
      }
      if (!gone.empty()) {
        Event ev = Expired{std::move(gone)};
        co_await self->emit(std::move(ev));
      }
      // Sleeping at most a second keeps expiry and the host check timely even between distant
      // queries. The wait is negative if sending took past the next query, and is then raised to
      // zero.
      auto wait = std::min<Clock::duration>(next_query - Clock::now(), std::chrono::seconds(1));
      asio::steady_timer t(ex, std::max<Clock::duration>(wait, Clock::duration::zero()));
      co_await (t.async_wait(kAsTuple) || self->stop.wait());
    }
  }
};

Result<std::unique_ptr<Mdns>> Mdns::start(Host host, Config config) {
  auto impl = std::make_shared<Impl>(host, std::move(config));
  // Opening comes before the coroutines are spawned, so a failed start leaves none behind.
  auto opened = impl->open();
  if (!opened) return std::move(opened).error();
  asio::co_spawn(impl->ex, Impl::receive(impl), asio::detached);
  asio::co_spawn(impl->ex, Impl::tick(impl), asio::detached);
  return std::unique_ptr<Mdns>(new Mdns(impl));
}

Mdns::~Mdns() {
  // Needed because receive() shares ownership: dropping impl_ alone would not end it.
  impl_->close();
}

asio::awaitable<Result<Event>> Mdns::next_event() {
  // The local copy keeps the channel alive if the Mdns object is destroyed during the wait, which
  // then ends with the cancelled error.
  auto impl = impl_;
  auto [ec, ev] = co_await impl->events.async_receive(kAsTuple);
  if (ec) co_return Error("mdns stopped", Errc::cancelled);
  co_return std::move(ev);
}

// A peer with several addresses appears once for each, and a lapsed one stays listed until tick()
// next runs.
std::vector<PeerAddr> Mdns::discovered() const {
  std::vector<PeerAddr> out;
  for (const auto& [pa, t] : impl_->known) out.push_back(pa);
  return out;
}

}  // namespace zelk::p2p::mdns
