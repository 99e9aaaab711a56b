/*
 * Runs a bootstrap node configured by environment variables until SIGINT arrives. The run
 * coroutine settles the key, the listen addresses and the peers, starts the agent node, registers
 * its announced addresses and prints a banner, then spawns the optional HTTP API, the cluster
 * check and the self-update poller. Small helpers read the environment and split address lists;
 * the cluster check fetches /info from the other bootstraps and turns each answer into one line of
 * output. Order matters in startup: the key must exist before the node is configured, and the node
 * must be running before its transport is asked for addresses.
 */
#include "cli/cmds/bootstrap.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/node.h"
#include "cli/api/info.h"
#include "cli/api/router.h"
#include "cli/auto_update/auto_update.h"
#include "cli/daemon_fmt.h"
#include "cli/daemon_key.h"
#include "cli/std_streams.h"
#include "core/env.h"
#include "core/files.h"
#include "core/log.h"
#include "embed_server/server.h"
#include "http/client.h"
#include "http/server.h"
#include "identity/zelk_dir.h"
#include "transport/dns_seeds.h"

namespace zelk::cmds::bootstrap {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Keeps "unset" apart from "set but empty": the second returns an empty string, so callers using
// value_or get their default only when the variable is unset. The text is copied, so later
// environment changes do not affect it.
std::optional<std::string> boot_env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Only the exact text "1" counts; "true", "yes" or " 1" leave the switch off.
bool boot_env_is_one(const char* name) {
  auto v = boot_env_text(name);
  return v && *v == "1";
}

// Falls back when the variable is unset, does not parse or exceeds 65535, without reporting it.
// The range check must precede the cast, since 65536 would otherwise wrap to 0.
std::uint16_t boot_env_port(const char* name, std::uint16_t fallback) {
  auto v = boot_env_text(name);
  if (!v) return fallback;
  auto n = parse_unsigned(*v);
  if (!n || *n > 65535) return fallback;
  return static_cast<std::uint16_t>(*n);
}

// Strips whitespace at both ends; all-blank input returns early because there is no first
// character to cut from. For " ab ", b is 1 and e is 2, so the length is 2 - 1 + 1 = 2.
std::string boot_trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool boot_has_p2p(const p2p::Multiaddr& addr) {
  for (const auto& c : addr.components())
    if (c.protocol == p2p::Protocol::p2p) return true;
  return false;
}

void boot_err_line(const std::string& text) {
  zelk::cli::err_stream() << text;
  zelk::cli::err_stream().flush();
}

// The timer's error goes into ec instead of being thrown, so a cancelled wait simply ends the
// sleep early.
asio::awaitable<void> boot_sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Takes the config by value so that the coroutine, which is spawned detached, owns it for as long
// as the server runs. Nobody awaits its result, so a failure is reported here and the node carries
// on.
asio::awaitable<void> boot_inline_embed_server(embed_server::EmbedServerConfig config) {
  auto serving = embed_server::serve(std::move(config));
  auto result = co_await std::move(serving);
  if (!result)
    boot_err_line(
        daemon_fmt("[bootstrap] inline embed-server exited: {}\n", result.error().message()));
}

// The key path, moving a bootstrap-key.json of the working directory into the state
// directory the first time.
Result<fs::path> boot_key_path() {
  // A configured path is returned as it stands, with no migration and no check that it exists; run
  // creates the key there if needed.
  if (auto configured = boot_env_text("BOOTSTRAP_KEY_FILE")) return fs::path(*configured);
  fs::path path = identity::zelk_dir() / "bootstrap-key.json";
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  auto cwd = fs::current_path(ec);
  if (ec)
    return Error(ec.message()).context("resolve current directory for bootstrap key migration");
  fs::path old = cwd / "bootstrap-key.json";
  // With neither file present the new path is still returned, which makes run generate a key at
  // that place.
  if (!fs::exists(old, ec)) return path;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error(ec.message()).context("mkdir " + path.parent_path().string());
  // Restrict the key before it moves into place.
  if (::chmod(old.c_str(), 0600) != 0) return os_error(errno).context("chmod 600 " + old.string());
  // A rename cannot cross filesystems, so in that case the error is returned and the old key stays
  // where it was. Returning the error also stops run from generating a fresh key, which would
  // change the node's peer id.
  fs::rename(old, path, ec);
  if (ec)
    return Error(ec.message())
        .context(daemon_fmt("migrate bootstrap key {} -> {}", old.string(), path.string()));
  boot_err_line(daemon_fmt("[bootstrap] migrated bootstrap-key.json: {} -> {}\n", old.string(),
                           path.string()));
  return path;
}

// The rule character takes several bytes in UTF-8, so it is appended as a string 52 times rather
// than through the fill constructor for a single char.
std::string boot_rule() {
  std::string r;
  for (int i = 0; i < 52; ++i) r += "═";
  return r;
}

}  // namespace

// Splits on commas and newlines, trims each piece and silently drops blank or unparsable ones.
// Duplicates are kept and the order is preserved.
std::vector<p2p::Multiaddr> next_listed_multiaddr(std::string_view text) {
  std::vector<p2p::Multiaddr> out;
  std::size_t i = 0;
  // The bound is `<=` so that the last piece is handled like the others. For "a,b" (size 3) the
  // ends are 1 and 3, then i becomes 4 and the loop stops; a trailing comma merely gives one empty
  // piece.
  while (i <= text.size()) {
    auto end = text.find_first_of(",\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = boot_trim(text.substr(i, end - i));
    if (!piece.empty())
      if (auto addr = p2p::Multiaddr::parse(piece)) out.push_back(std::move(*addr));
    i = end + 1;
  }
  return out;
}

// Same list as next_listed_multiaddr, narrowed to addresses that carry a p2p component and so name
// the peer's identity.
std::vector<p2p::Multiaddr> next_peer_multiaddr(std::string_view text) {
  std::vector<p2p::Multiaddr> out;
  for (auto& a : next_listed_multiaddr(text))
    if (boot_has_p2p(a)) out.push_back(std::move(a));
  return out;
}

std::vector<std::string> announce_list(std::string_view announce_ip, std::string_view extra_ips,
                                       std::uint16_t tcp_port) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string first = boot_trim(announce_ip);
  if (!first.empty()) {
    out.push_back(daemon_fmt("/ip4/{}/tcp/{}", first, tcp_port));
    seen.insert(first);
  }
  std::size_t i = 0;
  while (i <= extra_ips.size() && !extra_ips.empty()) {
    auto end = extra_ips.find(',', i);
    if (end == std::string_view::npos) end = extra_ips.size();
    std::string ip = boot_trim(extra_ips.substr(i, end - i));
    if (!ip.empty() && seen.insert(ip).second)
      out.push_back(daemon_fmt("/ip4/{}/tcp/{}", ip, tcp_port));
    i = end + 1;
  }
  return out;
}

// Returns the first ip4, dns or dns4 component. An address without one, such as a pure ip6
// address, gives nullopt and is skipped by check_cluster.
std::optional<std::string> cluster_host(const p2p::Multiaddr& addr) {
  for (const auto& c : addr.components())
    if (c.protocol == p2p::Protocol::ip4 || c.protocol == p2p::Protocol::dns ||
        c.protocol == p2p::Protocol::dns4)
      return c.value_text();
  return std::nullopt;
}

// Checks run from the outside in: HTTP status, JSON shape, field types, wire version, then
// readiness. The first that does not hold decides the line. Only the consistent case begins with
// "[cluster]", and check_cluster relies on that prefix to choose the output stream.
std::string cluster_line(const std::string& host, std::uint16_t port, int status,
                         std::string_view body) {
  if (status < 200 || status > 299)
    return daemon_fmt(
        "ℹ️ [cluster] peer {}:{} /info HTTP {} {} — remote may not have BOOTSTRAP_API_PORT "
        "set\n",
        host, port, status, http::reason_phrase(status));
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // before any lookup.
  auto info = nlohmann::json::parse(body, nullptr, false);
  if (info.is_discarded() || !info.is_object())
    return daemon_fmt("⚠️ [cluster] peer {}:{} /info parse err: {}\n", host, port,
                      info.is_discarded() ? "invalid JSON" : "expected an object");
  // Missing and null are both accepted as "no version" here and count as a mismatch below. Other
  // non-string types are rejected now, because the later get<std::string>() would throw on them.
  auto wire = info.find("wireProtocolVersion");
  if (wire != info.end() && !wire->is_null() && !wire->is_string())
    return daemon_fmt("⚠️ [cluster] peer {}:{} /info parse err: {}\n", host, port,
                      "wireProtocolVersion: expected a string");
  auto ready = info.find("zelkServiceReady");
  if (ready != info.end() && !ready->is_null() && !ready->is_boolean())
    return daemon_fmt("⚠️ [cluster] peer {}:{} /info parse err: {}\n", host, port,
                      "zelkServiceReady: expected a boolean");
  std::string mine = api::info::kWireProtocolVersion;
  if (wire == info.end() || wire->is_null() || wire->get<std::string>() != mine) {
    std::string shown = wire == info.end() || wire->is_null()
                            ? std::string("None")
                            : "Some(\"" + wire->get<std::string>() + "\")";
    return daemon_fmt(
        "⚠️ [cluster] peer {}:{} wire={} mismatches mine ({}) — operations need to upgrade\n",
        host, port, shown, mine);
  }
  // A missing, null or false flag falls through to the "not ready yet" line.
  if (ready != info.end() && ready->is_boolean() && ready->get<bool>())
    return daemon_fmt("[cluster] peer {} consistent (wire={})\n", host, mine);
  return daemon_fmt("ℹ️ [cluster] peer {}:{} service not ready yet\n", host, port);
}

// Owns both the listener and the router, since it runs detached after run has moved on. An exit
// with an error is logged and does not stop the node.
asio::awaitable<void> serve_api(asio::ip::tcp::acceptor listener, http::Router router) {
  http::Server server(std::move(router));
  auto serving = server.serve(std::move(listener));
  auto result = co_await std::move(serving);
  if (!result) {
    std::string line = "[bootstrap api] zelk-http exit: " + result.error().message();
    log::emit({log::Level::error, "zelk::cmds::bootstrap", line});
  }
}

// Makes a single pass after a ten-second delay, asking the peers one after another. The list is
// taken by value because the coroutine is spawned detached.
asio::awaitable<void> check_cluster(std::vector<p2p::Multiaddr> peers) {
  co_await boot_sleep_for(10s);
  // One API port is assumed for the whole cluster; the port inside each peer's multiaddress is not
  // used.
  std::uint16_t port = boot_env_port("CLUSTER_API_PORT", 7878);
  auto made = http::Client::create(http::ClientOptions{.timeout = std::chrono::seconds(4)});
  // If the client with the four-second timeout cannot be created, a default client is used, so the
  // check still runs.
  http::Client client = made ? *made : http::Client();
  for (const auto& peer : peers) {
    auto host = cluster_host(peer);
    if (!host) continue;
    std::string url = daemon_fmt("http://{}:{}/info", *host, port);
    auto asking = client.get(url);
    auto answer = co_await std::move(asking);
    if (!answer) {
      boot_err_line(
          daemon_fmt("ℹ️ [cluster] peer {}:{} unreachable: {} — remote may not have "
                     "BOOTSTRAP_API_PORT set\n",
                     *host, port, answer.error().message()));
      continue;
    }
    std::string line = cluster_line(*host, port, answer->status, answer->body);
    if (line.starts_with("[cluster]")) {
      zelk::cli::out_stream() << line;
      zelk::cli::out_stream().flush();
    } else {
      boot_err_line(line);
    }
  }
}

asio::awaitable<Result<void>> run() {
  auto ex = co_await asio::this_coro::executor;
  // Registered before any startup work. Asio queues a SIGINT that arrives while nothing is
  // waiting, so Ctrl-C during startup takes effect when the wait near the end is reached.
  asio::signal_set interrupt(ex, SIGINT);

  if (boot_env_is_one("EMBED_INLINE")) {
    embed_server::EmbedServerConfig config;
    config.port = boot_env_port("EMBED_PORT", 9002);
    config.host = boot_env_text("EMBED_HOST").value_or("0.0.0.0");
    config.model_version = boot_env_text("MODEL_VERSION").value_or("index-v1");
    config.model_path = boot_env_text("ZELK_MODEL_PATH");
    config.tokenizer_path = boot_env_text("ZELK_TOKENIZER_PATH");
    boot_err_line(
        daemon_fmt("[bootstrap] EMBED_INLINE=1 → starting inline embed-server on "
                   "http://{}:{}\n",
                   config.host, config.port));
    // The message above reads host and port, so it has to come before config is moved away. The
    // pause that follows gives the server time to start but does not confirm that it did.
    asio::co_spawn(ex, boot_inline_embed_server(std::move(config)), asio::detached);
    co_await boot_sleep_for(500ms);
  }

  const std::uint16_t tcp_port = boot_env_port("BOOTSTRAP_TCP_PORT", 9000);
  const std::uint16_t ws_port = boot_env_port("BOOTSTRAP_WS_PORT", 9001);
  const bool lan = boot_env_is_one("DHT_LAN");
  const std::string announce_ip = boot_env_text("ANNOUNCE_IP").value_or("");
  const std::string peers_text = boot_env_text("BOOTSTRAP_PEERS").value_or("");
  std::optional<std::uint16_t> api_port;
  // Being set is what turns the API on; the port number is read separately.
  if (boot_env_text("BOOTSTRAP_API_PORT")) api_port = boot_env_port("BOOTSTRAP_API_PORT", 0);

  auto path = boot_key_path();
  if (!path) co_return std::move(path).error();
  std::optional<p2p::Keypair> keypair;
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    // An existing key that cannot be read ends the run with an error. It is never replaced by a
    // new one, which would give the node a different identity.
    auto read = daemon::read_key_file(*path, daemon::bootstrap_key_texts());
    if (!read) co_return std::move(read).error();
    keypair = std::move(*read);
  } else {
    boot_err_line("[bootstrap] generating new keypair (first run)...\n");
    auto made = daemon::create_key_file(*path);
    if (!made) co_return std::move(made).error();
    keypair = std::move(*made);
    boot_err_line(daemon_fmt("[bootstrap] private key saved to {}\n", path->string()));
  }

  std::vector<p2p::Multiaddr> listen;
  auto tcp = p2p::Multiaddr::parse(daemon_fmt("/ip4/0.0.0.0/tcp/{}", tcp_port));
  if (!tcp) co_return std::move(tcp).error();
  listen.push_back(std::move(*tcp));
  // The WebSocket listener is plain, with TLS left to a proxy in front. LAN mode leaves it out,
  // just as DISABLE_WSS=1 does.
  if (!boot_env_is_one("DISABLE_WSS") && !lan) {
    auto ws = p2p::Multiaddr::parse(daemon_fmt("/ip4/0.0.0.0/tcp/{}/ws", ws_port));
    if (!ws) co_return std::move(ws).error();
    listen.push_back(std::move(*ws));
    boot_err_line(daemon_fmt(
        "[bootstrap] WS listener on /ip4/0.0.0.0/tcp/{}/ws (前置 nginx/Caddy 终结 TLS)\n",
        ws_port));
  }

  auto peers = next_listed_multiaddr(peers_text);
  if (auto seeds_text = boot_env_text("ZELK_DNS_SEEDS")) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i <= seeds_text->size()) {
      auto end = seeds_text->find(',', i);
      if (end == std::string::npos) end = seeds_text->size();
      std::string name = boot_trim(std::string_view(*seeds_text).substr(i, end - i));
      if (!name.empty()) names.push_back(name);
      i = end + 1;
    }
    if (!names.empty()) {
      auto resolving = transport::dns_seeds::resolve_dns_seeds(names);
      auto found = co_await std::move(resolving);
      for (auto& a : found) {
        bool dup = false;
        // Addresses are compared by their text. As peers grows inside the loop, repeats among the
        // DNS results are caught too, while the count printed below still includes them.
        for (const auto& p : peers) dup = dup || p.to_string() == a.to_string();
        if (!dup) peers.push_back(a);
      }
      zelk::cli::out_stream() << daemon_fmt("  [dns-seeds] dug {} peer(s) from {} domain(s)\n",
                                            found.size(), names.size());
    }
  }
  std::vector<p2p::Multiaddr> relays;
  if (auto relay_text = boot_env_text("ZELK_BOOTSTRAP_RELAY_PEERS"))
    relays = next_peer_multiaddr(*relay_text);
  // Without any usable explicit relay, the known peers that carry an identity serve as relays. If
  // none qualify, the list stays empty and the relay client is switched off below.
  if (relays.empty())
    for (const auto& p : peers)
      if (boot_has_p2p(p)) relays.push_back(p);

  transport::node::NodeConfig config;
  config.keypair = std::move(*keypair);
  config.listen_addrs = std::move(listen);
  // Copied rather than moved, because peers is needed later for the banner and the cluster check.
  config.bootstrap_peers = peers;
  config.relay_addrs = relays;
  config.agent_version_suffix = "role=bootstrap";
  config.task_timeout_secs = 1800;
  config.dht_server = true;
  config.enable_mdns = lan;
  config.enable_relay_server = true;
  config.enable_relay_client = !relays.empty();
  auto starting = agent::node::AgentNode::start(ex, std::move(config));
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error().context("start zelk transport");
  auto node = std::make_shared<agent::node::AgentNode>(std::move(*started));
  // Taken as a copy for the banner, so it does not depend on the node's state.
  const std::string peer_id = node->state()->local_peer_text;
  // Leaves the listeners a moment to bind before their addresses are listed. A failed listing only
  // leaves that part of the banner empty.
  co_await boot_sleep_for(500ms);
  std::vector<std::string> bound;
  if (auto transport = node->state()->transport) {
    auto listing = transport->get_listen_addrs();
    auto addrs = co_await std::move(listing);
    if (addrs)
      for (const auto& a : *addrs) bound.push_back(a.to_string());
  }

  // Uses the plain TCP port, so the WebSocket address is not announced.
  auto announce =
      announce_list(announce_ip, boot_env_text("EXTRA_ANNOUNCE_IPS").value_or(""), tcp_port);
  // An address that does not parse is not registered, and the outcome of a registration is
  // ignored, so neither stops startup.
  for (const auto& text : announce) {
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr || !node->state()->transport) continue;
    auto adding = node->state()->transport->add_external_address(*addr);
    (void)co_await std::move(adding);
  }

  std::string out = "\n" + boot_rule() + "\n  Bootstrap node running\n" + boot_rule() + "\n";
  out += daemon_fmt("  PeerId : {}\n", peer_id);
  out += "  Locally bound (NOT advertised — internal libp2p use only):\n";
  // The peer id is appended only where the transport has not already included it, which avoids a
  // doubled /p2p/ part.
  for (const auto& a : bound)
    out += a.find("/p2p/") != std::string::npos ? daemon_fmt("    {}\n", a)
                                                : daemon_fmt("    {}/p2p/{}\n", a, peer_id);
  out += "\n  Advertised to peers (only these go out over identify + DHT):\n";
  if (announce.empty())
    out += "    (none — set ANNOUNCE_IP env var to make bootstrap dialable from outside)\n";
  for (const auto& a : announce) out += daemon_fmt("    {}/p2p/{}\n", a, peer_id);
  out += "\n  ✅ Clients should use one of the advertised addresses\n" + boot_rule() + "\n\n";
  if (!peers.empty())
    out += daemon_fmt("[bootstrap] dialed {} other bootstrap(s) at start\n", peers.size());
  zelk::cli::out_stream() << out;
  zelk::cli::out_stream().flush();

  if (api_port) {
    // On every interface this node serves only what other nodes and operators read: /info
    // and /health. The admin and call routes stay off the network.
    std::string addr = daemon_fmt("0.0.0.0:{}", *api_port);
    zelk::cli::out_stream() << daemon_fmt("  HTTP /info: http://{}\n", addr);
    zelk::cli::out_stream().flush();
    // The listener is bound here, before the server is spawned, so a bind failure ends run with an
    // error instead of being lost in a detached coroutine.
    auto binding = auto_update::bind_with_retry(ex, addr, 30);
    auto listener = co_await std::move(binding);
    if (!listener) co_return std::move(listener).error();
    asio::co_spawn(ex, serve_api(std::move(*listener), api::public_router(node)), asio::detached);
  }
  if (!peers.empty()) asio::co_spawn(ex, check_cluster(peers), asio::detached);
  // The self-update: a bootstrap node has no local API of its own (port 0).
  asio::co_spawn(ex,
                 cli::auto_update::run_auto_update_poller(0, cli::auto_update::opt_out_from_env()),
                 asio::detached);

  // Holds run, and with it the local node reference, until SIGINT. The result is discarded because
  // shutdown follows either way.
  auto waiting = interrupt.async_wait(asio::use_awaitable);
  (void)co_await std::move(waiting);
  zelk::cli::out_stream() << "\n[bootstrap] shutting down...\n";
  zelk::cli::out_stream().flush();
  // Drops this coroutine's reference first; the short sleep then lets work still pending on the
  // executor proceed before run returns.
  node.reset();
  co_await boot_sleep_for(200ms);
  co_return ok();
}

}  // namespace zelk::cmds::bootstrap
