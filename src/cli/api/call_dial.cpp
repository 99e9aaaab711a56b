// Reaching the target of a plain call: the execution step and the diagnosis of a failed dial.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/p2p_facade.h"
#include "agent/remote_call.h"
#include "agent/runtime/execute.h"
#include "agent/text_util.h"
#include "cli/api/call.h"
#include "core/encoding.h"

namespace zelk::cli::api::call {

namespace asio = boost::asio;

namespace {

// Addresses that only make the kernel pick the outbound interface; nothing is sent to them.
constexpr const char* kProbeAddrs[] = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};

// Connecting a datagram socket makes the kernel choose a route and a source address, which
// getsockname then reads back. A probe that fails at any step is skipped, so the list may come
// back empty; local_outbound_ip then has nothing to compare and reports no hairpin.
std::vector<std::string> probe_outbound_ipv4() {
  std::vector<std::string> out;
  for (const char* target : kProbeAddrs) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      continue;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    ::inet_pton(AF_INET, target, &remote.sin_addr);
    int rc;
    // A signal can interrupt connect, so that one error is retried; any other failure ends this
    // probe.
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      sockaddr_in got{};
      socklen_t len = sizeof got;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0 &&
          got.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &got.sin_addr, text, sizeof text);
        const std::string addr(text);
        // In host order the top byte is the first octet, and 127 marks loopback, which says
        // nothing about the LAN. Probes often leave through the same interface, hence the
        // duplicate check.
        const bool loopback = (ntohl(got.sin_addr.s_addr) >> 24) == 127;
        if (!loopback && std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
      }
    }
    ::close(fd);
  }
  return out;
}

std::optional<std::array<unsigned, 4>> ipv4_octets(std::string_view text) {
  in_addr a{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  const std::uint32_t v = ntohl(a.s_addr);
  return std::array<unsigned, 4>{v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff};
}

// Finds the number after the first "tcp" or "udp" segment that has a usable one:
// "/udp/4001/quic-v1" splits into "", "udp", "4001" and "quic-v1", giving 4001. Without such a
// pair the result is 0, and the hint prints that 0.
std::uint16_t port_of(std::string_view target) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= target.size()) {
    const auto slash = target.find('/', pos);
    parts.push_back(
        target.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "tcp" && parts[i] != "udp") continue;
    std::string_view v = parts[i + 1];
    // from_chars does not accept a leading plus sign, so one is dropped first.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    // The whole segment must be consumed and fit 16 bits: "4001x" and "70000" are both passed over
    // and the search goes on.
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) return port;
  }
  return 0;
}

// The longest a call waits for a freshly dialled connection before it goes on regardless.
constexpr std::chrono::milliseconds kDialSettle{300};

// Suspends only this coroutine, not the thread. A timer error lands in ec and is ignored instead
// of being thrown.
asio::awaitable<void> call_dial_pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// True means at least one relay dial was handed over, not that the peer is connected yet;
// execute_or_send therefore pauses before it sends.
asio::awaitable<bool> call_relay_dial(const agent::node::NodeState& node, const p2p::PeerId& peer) {
  auto dialing = agent::p2p_facade::dial_via_relay(node, peer);
  const std::size_t handed = co_await std::move(dialing);
  co_return handed > 0;
}

}  // namespace

// Matches by substring on lowercased text, so "Connection refused" counts through "connection".
// The answer decides whether execute_or_send retries through a relay or turns the error into a
// dial hint.
bool is_dial_error(std::string_view error_text) {
  const std::string lower = agent::unicode_lower(error_text);
  for (const char* marker : {"no addresses", "dial", "noaddresses", "not connected", "connection",
                             "timed out", "transport"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::optional<std::string> multiaddr_ipv4(std::string_view addr) {
  const std::vector<std::string_view> parts = split(addr, '/');
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "ip4") continue;
    // Advancing i here consumes the value, so it is not read again as a segment name. If it is no
    // IP address, the loop looks for a later "ip4".
    const std::string value(parts[++i]);
    in6_addr v6{};
    if (ipv4_octets(value) || ::inet_pton(AF_INET6, value.c_str(), &v6) == 1) return value;
  }
  return std::nullopt;
}

DialDiagnosis local_outbound_ip(std::string_view target, std::string_view error,
                                std::optional<std::vector<std::string>> outbound) {
  DialDiagnosis d;
  d.target = std::string(target);
  d.error = std::string(error);
  auto ip = multiaddr_ipv4(target);
  if (!ip) return d;
  d.target_address = *ip;
  const auto t = ipv4_octets(*ip);
  if (!t) return d;  // an IPv6 text after "ip4": nothing to compare with
  // A supplied list, even an empty one, suppresses the probe; only nullopt opens sockets.
  std::vector<std::string> locals = outbound ? std::move(*outbound) : probe_outbound_ipv4();
  for (const auto& local : locals) {
    const auto l = ipv4_octets(local);
    if (!l || (*l)[0] == 127) continue;
    if ((*l)[0] == (*t)[0] && (*l)[1] == (*t)[1]) {
      d.hairpin_likely = true;
      d.local_address = local;
      break;
    }
  }
  return d;
}

std::string dial_failure_hint(const DialDiagnosis& d) {
  std::string out = "✗ zelk could not dial peer at " + d.target + "\n";
  out += "  underlying error: " + d.error + "\n";
  if (!d.hairpin_likely) return out + "  diagnose: `zelk doctor`\n";
  out += "  likely cause: NAT hairpinning — your machine (" + d.local_address.value_or("") +
         ") is on the same LAN as the target, and the edge router doesn't loop port " +
         std::to_string(port_of(d.target)) + " back. Try the target's LAN address instead.\n";
  out += "  diagnose: `zelk doctor` (auto-detects hairpin + suggests LAN address)\n";
  return out;
}

// With an address, the peer is dialled directly and a failure is final. Without one, a relay is
// tried when no connection exists, and a connectivity failure earns exactly one more relay dial
// and send. Error carries the call's own failure, DialFailed a finished hint text. Taking node by
// shared_ptr value keeps it alive across every suspension.
asio::awaitable<ExecOutcome> execute_or_send(std::shared_ptr<agent::node::NodeState> node,
                                             std::string cap_id,
                                             std::optional<std::string> session_id,
                                             nlohmann::json input, bool self, p2p::PeerId peer,
                                             std::optional<p2p::Multiaddr> address) {
  if (self) {
    auto running = agent::runtime::execute_with_session(node, cap_id, session_id, std::move(input));
    Result<agent::capability::ExecOutput> out = co_await std::move(running);
    if (!out) co_return ExecOutcome(std::move(out).error());
    co_return ExecOutcome(std::move(*out));
  }
  if (address) {
    auto dialing = agent::p2p_facade::dial_and_settle(*node, *address, kDialSettle);
    Result<void> dialed = co_await std::move(dialing);
    if (!dialed)
      co_return ExecOutcome(DialFailed{
          dial_failure_hint(local_outbound_ip(address->to_string(), dialed.error().message()))});
  } else {
    // Read from the transport's own count of connections, without a trip through its loop.
    const bool connected = node->transport && node->transport->is_connected(peer);
    if (!connected) {
      const bool relayed = co_await call_relay_dial(*node, peer);
      if (relayed) co_await call_dial_pause(std::chrono::milliseconds(700));
    }
  }
  // input and session_id are not moved here because the second send below may still need them.
  auto sending = agent::remote_call::call_remote(node, peer, cap_id, input, session_id);
  Result<agent::capability::ExecOutput> first = co_await std::move(sending);
  if (first) co_return ExecOutcome(std::move(*first));
  // The transport takes a dial and reports its failure only through what follows: a request to
  // the given address that cannot reach the peer is that dial's failure.
  if (address && is_dial_error(first.error().message()))
    co_return ExecOutcome(DialFailed{
        dial_failure_hint(local_outbound_ip(address->to_string(), first.error().message()))});
  // An error that does not read as a connectivity failure is returned without a second send, and
  // so is any error when the caller gave an address.
  if (address || !is_dial_error(first.error().message()))
    co_return ExecOutcome(std::move(first).error());
  const bool relayed = co_await call_relay_dial(*node, peer);
  // With no relay dial handed over a resend has no new path, so the first error is the one
  // reported.
  if (!relayed) co_return ExecOutcome(std::move(first).error());
  co_await call_dial_pause(std::chrono::milliseconds(700));
  auto again =
      agent::remote_call::call_remote(node, peer, cap_id, std::move(input), std::move(session_id));
  Result<agent::capability::ExecOutput> second = co_await std::move(again);
  if (second) co_return ExecOutcome(std::move(*second));
  // The second attempt's error replaces the first, and no further retry follows.
  co_return ExecOutcome(std::move(second).error());
}

}  // namespace zelk::cli::api::call
