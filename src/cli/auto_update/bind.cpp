/*
 * Describes the restart outcome and the restart strategies to the codec, and opens a listening TCP
 * socket while waiting out a port that is still in use. The field lists of the three strategies
 * that carry data are declared first, because the tagged definition of RestartStrategy refers to
 * them by name. For the socket, bind_with_retry parses the address once and then calls try_bind in
 * a loop, sleeping between attempts. Only "address in use" leads to another attempt; a bad address
 * or another socket error goes straight back to the caller.
 */
#include "cli/auto_update/auto_update.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include "cli/daemon_fmt.h"

#include "codec/codec.h"
#include "core/files.h"
#include "core/log.h"

namespace zelk::cli::auto_update {

using codec::field;

// These names are also part of the state file, since PersistedRestartState holds an outcome in
// last_restart_verify. Renaming a key here changes how a file written by an earlier run is read.
ZELK_DEFINE_STRUCT(
    RestartVerifyOutcome, "RestartVerifyOutcome",
    field("supervisor_pid", &RestartVerifyOutcome::supervisor_pid).write_null(),
    field("listen_pid", &RestartVerifyOutcome::listen_pid).write_null(),
    field("listen_pid_command", &RestartVerifyOutcome::listen_pid_command).write_null(),
    field("supervisor_program", &RestartVerifyOutcome::supervisor_program).write_null(),
    field("agent_version_observed", &RestartVerifyOutcome::agent_version_observed).write_null(),
    field("peer_id_observed", &RestartVerifyOutcome::peer_id_observed).write_null(),
    field("ok", &RestartVerifyOutcome::ok),
    field("reason", &RestartVerifyOutcome::reason).write_null());

ZELK_FIELDS(LaunchctlKickstart, field("domain", &LaunchctlKickstart::domain));
ZELK_FIELDS(SystemctlRestart, field("unit", &SystemctlRestart::unit),
            field("scope", &SystemctlRestart::scope));
ZELK_FIELDS(WinswRestart, field("service_name", &WinswRestart::service_name),
            field("exe_path", &WinswRestart::exe_path));
ZELK_DEFINE_TAGGED(RestartStrategy, "RestartStrategy", "kind",
                   codec::variant<LaunchctlKickstart>("launchctl_kickstart", "LaunchctlKickstart",
                                                      zelk_fields_LaunchctlKickstart),
                   codec::variant<SystemctlRestart>("systemctl_restart", "SystemctlRestart",
                                                    zelk_fields_SystemctlRestart),
                   codec::unit_variant<SpawnDetachFallback>("spawn_detach_fallback",
                                                            "SpawnDetachFallback"),
                   codec::unit_variant<ManualOnly>("manual_only", "ManualOnly"),
                   codec::unit_variant<NoOp>("no_op", "NoOp"),
                   codec::variant<WinswRestart>("winsw_restart", "WinswRestart",
                                                zelk_fields_WinswRestart));

}  // namespace zelk::cli::auto_update

namespace zelk::auto_update {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Splits at the last colon, so the colons inside an IPv6 address stay with the host: "[::1]:7878"
// gives host "::1" and port 7878. The host must be a literal address, as no name lookup is done.
std::optional<tcp::endpoint> parse_socket_addr(std::string_view text, std::string& why) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    why = "invalid socket address syntax";
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // At most five digits get through, so std::stoul below can neither throw nor overflow. A value
  // such as 99999 passes here and is stopped by the range check.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    why = "invalid socket address syntax";
    return std::nullopt;
  }
  unsigned long port = std::stoul(std::string(port_text));
  if (port > 65535) {
    why = "invalid socket address syntax";
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  // IPv6 needs its brackets: "::1:80" could be a whole address or an address with a port, so it is
  // refused.
  if (ec || (ip.is_v6() && !bracketed)) {
    why = "invalid socket address syntax";
    return std::nullopt;
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

// Each step runs only if the one before it succeeded, so ec holds the first failure. The address
// must be made reusable before bind, because the option has no effect on a bind already done.
std::optional<tcp::acceptor> try_bind(asio::any_io_executor ex, const tcp::endpoint& ep,
                                      boost::system::error_code& ec) {
  tcp::acceptor acceptor(ex);
  ec.clear();
  acceptor.open(ep.protocol(), ec);  // Asio opens sockets close-on-exec
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) {
    // A separate code for close keeps the real cause in ec, which bind_with_retry examines.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::nullopt;
  }
  return std::optional<tcp::acceptor>(std::move(acceptor));
}

}  // namespace

// Tenths are cut off, not rounded: 800 gives "800ms", 5000 gives "5s" and 1650 gives "1.6s".
std::string retry_delay_text(std::chrono::milliseconds delay) {
  auto ms = delay.count();
  if (ms < 1000) return daemon_fmt("{}ms", ms);
  if (ms % 1000 == 0) return daemon_fmt("{}s", ms / 1000);
  return daemon_fmt("{}.{}s", ms / 1000, (ms % 1000) / 100);
}

asio::awaitable<Result<tcp::acceptor>> bind_with_retry(asio::any_io_executor ex, std::string addr,
                                                       std::uint64_t budget_secs) {
  std::string why;
  auto ep = parse_socket_addr(addr, why);
  if (!ep) co_return Error(daemon_fmt("parse bind addr {}: {}", addr, why), Errc::invalid_data);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget_secs);
  std::chrono::milliseconds delay{100};
  const std::chrono::milliseconds cap{5000};
  for (;;) {
    boost::system::error_code ec;
    auto bound = try_bind(ex, *ep, ec);
    if (bound) co_return std::move(*bound);
    if (ec != asio::error::address_in_use) co_return os_error(ec.value());
    // The deadline is checked after a failed attempt, so a budget of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string line =
          daemon_fmt("[bind-retry] {} still busy after {}s budget; giving up", addr, budget_secs);
      log::emit({log::Level::error, "zelk::auto_update", line});
      co_return os_error(ec.value());
    }
    std::string line = daemon_fmt("[bind-retry] {} busy (EADDRINUSE); retrying in {}", addr,
                                  retry_delay_text(delay));
    log::emit({log::Level::warn, "zelk::auto_update", line});
    asio::steady_timer timer(ex, delay);
    co_await timer.async_wait(asio::use_awaitable);
    // The waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, where they stay.
    delay = std::min(delay * 2, cap);
  }
}

}  // namespace zelk::auto_update
