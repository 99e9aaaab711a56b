/*
 * Runs the daemon from start-up to exit. run catches signals first, then gathers addresses and the
 * node key, starts the node, registers the built-in, command-line and caps.json caps, and opens
 * the local API and its gateways before it spawns the background tasks. It waits for SIGTERM or
 * SIGINT, drains in-flight bridge calls within a time budget, kills the children that remain and
 * lets go of the node. Background coroutines share the node through a shared_ptr. The proxy bearer
 * and API port are set before caps.json entries are built, since building one may start a
 * credential proxy.
 */
#include "cli/cmds/serve.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdio>
#include "cli/daemon_fmt.h"

#include "agent/bridge/bridge_exec.h"
#include "agent/runtime/async_queue.h"
#include "cli/api/caps.h"
#include "cli/api/state.h"
#include "cli/auth_proxy_pool.h"
#include "cli/caps_reload.h"
#include "cli/caps_store.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/gateway.h"
#include "cli/cmds/serve_api.h"
#include "cli/daemon_key.h"
#include "cli/gateway.h"
#include "cli/std_streams.h"
#include "cli/version_hint.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/version.h"
#include "http/client.h"
#include "identity/owner_keys.h"
#include "identity/zelk_dir.h"
#include "protocol/cap_entry.h"
#include "sandbox/sandbox.h"
#include "session/proxy_mediated.h"
#include "transport/dns_seeds.h"

namespace zelk::cmds::serve {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::node::AgentNode;

namespace {

// Longest wait for in-flight calls after the first signal. With a poll each 500 ms that allows
// about 20 rounds of the drain loop.
constexpr std::chrono::seconds kDrainBudget{10};
constexpr std::chrono::milliseconds kDrainPoll{500};
constexpr std::chrono::milliseconds kApiWait{2000};
constexpr std::chrono::milliseconds kGatewayPause{500};

// Flushes after each text, so progress is visible at once even when the stream is redirected to a
// file or pipe.
void err_line(const std::string& text) {
  zelk::cli::err_stream() << text;
  zelk::cli::err_stream().flush();
}

void out_line(const std::string& text) {
  zelk::cli::out_stream() << text;
  zelk::cli::out_stream().flush();
}

// The error code is redirected into a local, so a cancelled timer ends the sleep early instead of
// throwing; callers can't tell the two apart.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The built-in cap "echo" of every daemon: answers {"echo": <input>}, summary "echoed".
class DaemonEcho : public agent::capability::Capability {
 public:
  DaemonEcho() {
    descriptor_.id = "echo";
    descriptor_.short_description = "echoes input back";
    descriptor_.description = "returns input verbatim with a summary";
    descriptor_.input_schema = nlohmann::json{{"type", "object"}};
    descriptor_.output_schema = nlohmann::json{{"type", "object"}};
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<agent::capability::ExecResult> execute(nlohmann::json input) const override {
    agent::capability::ExecOutput out;
    out.summary = "echoed";
    out.result = nlohmann::json{{"echo", std::move(input)}};
    co_return out;
  }

 private:
  protocol::CapabilityDescriptor descriptor_;
};

// The OS sandbox engine: ZELK_L3_ENGINE when set, else the first of bwrap, firejail and
// docker found on PATH.
struct Engine {
  std::string name;  // "none" when there is none
  std::optional<std::string> path;
};

// Walks PATH from left to right and returns the first entry the process may execute. Empty
// entries, as in "a::b", are skipped and not read as the current directory.
std::optional<std::string> which(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Engine detect_engine() {
  static const char* const kNames[] = {"sandbox-exec", "bwrap", "firejail", "docker"};
  if (const char* forced = std::getenv("ZELK_L3_ENGINE")) {
    std::string v(forced);
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A forced engine is returned even when it is not on PATH; its path is then empty and the
    // probe prints "?". This is also the only way to get sandbox-exec, which the search below does
    // not try.
    for (const char* name : kNames)
      if (v == name) return {name, which(name)};
    // Any other value, for example a misspelt name, falls through to the normal search as if the
    // variable were unset.
    if (v == "none" || v == "off") return {"none", std::nullopt};
  }
  for (const char* name : {"bwrap", "firejail", "docker"})
    if (auto p = which(name)) return {name, p};
  return {"none", std::nullopt};
}

// Only reports: nothing is stored, and a missing engine does not stop the start-up.
void sandbox_probe() {
  auto engine = detect_engine();
  err_line(daemon_fmt("[sandbox] engine={} path={}\n", engine.name, engine.path.value_or("?")));
  if (engine.name == "none")
    err_line(
        "[sandbox] ⚠ no L3 engine detected — useAuthProxy caps 会 fail-closed (除非 "
        "ZELK_ALLOW_UNSAFE_L3_FALLBACK=1).\n    建议 mac: 用自带 sandbox-exec / 装 "
        "OrbStack；linux: apt install bubblewrap.\n    详情：zelk doctor\n");
}

bool has_p2p(const p2p::Multiaddr& addr) {
  for (const auto& c : addr.components())
    if (c.protocol == p2p::Protocol::p2p) return true;
  return false;
}

// Keeps the first 8 and last 6 characters, so a 52-character id prints as 15 characters. Texts
// shorter than 25 are shown whole.
std::string short_peer(const std::string& peer) {
  if (peer.size() < 25) return peer;
  return peer.substr(0, 8) + "…" + peer.substr(peer.size() - 6);
}

// The settings every bridged cap built here starts from.
agent::bridge::bridge_exec::BridgeCapSettings bridge_settings(std::string id, std::string cmd) {
  agent::bridge::bridge_exec::BridgeCapSettings s;
  // Has to come before the next line, which moves `id` away.
  s.workspace_env = cli::api::caps::driver_home_env_var(id);
  s.id = std::move(id);
  s.cmd = std::move(cmd);
  return s;
}

// Unknown words fall back to stdin_text without an error, so register_bridge_option checks the
// word itself before calling this.
agent::bridge::bridge_exec::BridgeMode bridge_mode_of(std::string_view mode) {
  using agent::bridge::bridge_exec::BridgeMode;
  if (mode == "stdin-json") return BridgeMode::stdin_json;
  if (mode == "prompt-arg") return BridgeMode::prompt_arg;
  return BridgeMode::stdin_text;
}

// The --bridge option: one bridged cap described on the command line. Any failure stops the
// daemon.
Result<void> register_bridge_option(const Serve& args, agent::node::AgentNode& node) {
  if (!args.bridge) return ok();
  const std::string& text = *args.bridge;
  // Splits at the first '=' only, so later ones stay in the command: "my=tool --x=1" gives the id
  // "my" and the command "tool --x=1".
  auto eq = text.find('=');
  if (eq == std::string::npos) return Error("--bridge 格式必须 <cap-id>=<cmd> [args...]");
  auto words = split_bridge_argv(std::string_view(text).substr(eq + 1));
  if (words.empty()) return Error("--bridge cmd 缺");
  const std::string& mode = args.bridge_mode;
  if (mode != "stdin-json" && mode != "prompt-arg" && mode != "stdin-text")
    return Error("unknown --bridge-mode " + mode);
  if (args.bridge_output != "text-lines" && args.bridge_output != "ndjson-events")
    return Error("unknown --bridge-output " + args.bridge_output);
  std::string cmd;
  // The words are joined again with single spaces, which evens out the spacing of the original
  // text.
  for (const auto& w : words) cmd += (cmd.empty() ? "" : " ") + w;
  auto s = bridge_settings(text.substr(0, eq), std::move(cmd));
  s.mode = bridge_mode_of(mode);
  s.output_mode = args.bridge_output == "ndjson-events"
                      ? agent::bridge::bridge_exec::OutputMode::ndjson_events
                      : agent::bridge::bridge_exec::OutputMode::text_lines;
  s.short_description = args.bridge_short;
  s.description = args.bridge_desc;
  // --no-sandbox reaches this cap as trust in its caller; for caps.json entries the same option
  // travels as `sandboxed` in the build inputs.
  s.trust_caller = args.no_sandbox;
  auto built = agent::bridge::bridge_exec::BridgeCapability::create(std::move(s));
  if (!built) return std::move(built).error();
  node.state()->caps.register_capability(built->first);
  return ok();
}

// Moves older caps.json entries onto the credential proxy when their tool talks to a known
// provider; the file is rewritten once when anything changed.
std::vector<protocol::BridgeCapEntry> migrated_caps_entries() {
  auto entries = cli::caps_store::load();
  bool changed = false;
  for (auto& e : entries) {
    const auto provider = cli::cmds::entry::infer_provider(e.id, e.cmd);
    if (!e.use_auth_proxy && provider) {
      e.use_auth_proxy = true;
      e.provider = *provider;
      // Moving to the codex provider also withdraws trust in the caller, in both branches, because
      // a trusted cap runs with its sandbox off.
      if (*provider == "codex") e.trust_caller = false;
      err_line(
          daemon_fmt("ℹ auto-migrate cap `{}` → useAuthProxy=true, provider={}{}\n"
                     "  （host 凭据从此留在 daemon 进程内，朋友调进来不会泄漏；要回到旧行为：编辑 "
                     "~/.zelk/caps.json 把 useAuthProxy 改 false）\n",
                     e.id, *provider, *provider == "codex" ? " + trustCaller=false" : ""));
      changed = true;
    } else if (e.provider == "openai" && provider == "codex") {
      e.provider = "codex";
      e.trust_caller = false;
      err_line(
          daemon_fmt("ℹ auto-migrate cap `{}` → provider=codex (ChatGPT OAuth via auth-proxy)\n"
                     "  子进程不再读真 ~/.codex/auth.json；流量走 daemon 内嵌 proxy.\n",
                     e.id));
      changed = true;
    }
  }
  if (changed) {
    // A failed save is only a warning: the changed entries are still returned and take effect for
    // this run, and the next start goes through the migration again.
    if (auto saved = cli::caps_store::save(entries); !saved)
      err_line(daemon_fmt("⚠ caps.json 迁移写盘失败: {}（运行时仍按新设置生效）\n",
                          saved.error().message()));
  }
  return entries;
}

// The owner's active fingerprint, none when owner.json does not load.
std::optional<std::string> owner_fingerprint() {
  auto file = identity::owner_keys::OwnerKeyFile::load(identity::zelk_dir() / "owner.json");
  if (!file) return std::nullopt;
  return file->active.fingerprint;
}

// Registers the bridged caps of caps.json. Per-entry problems skip the entry; none stops the
// daemon. A cap whose credential proxy cannot start is registered without it (and warned).
void register_caps_json(const std::vector<protocol::BridgeCapEntry>& entries, bool sandboxed,
                        agent::node::AgentNode& node, asio::any_io_executor ex,
                        std::uint16_t api_port) {
  // These inputs are shared by all entries, so the owner fingerprint is read once, and a missing
  // owner file leaves it empty without stopping the registration.
  cli::caps_reload::BuildInputs in;
  in.sandboxed = sandboxed;
  in.owner = owner_fingerprint();
  in.executor = std::move(ex);
  in.pool = cli::auth_proxy_pool::AuthProxyPool::global();
  in.api_port = api_port;
  std::set<std::string> registered;
  for (const auto& e : entries) {
    auto built = cli::caps_reload::build_entry(e, in);
    // build_entry returns either a reason text or a built cap. The known prefixes select the
    // message, and each substr offset is the exact length of its prefix, such as 14 for "build
    // failed: ", so prefix and number have to change together. A reason with none of these
    // prefixes skips the entry without printing anything.
    if (auto* reason = std::get_if<std::string>(&built)) {
      std::string_view r = *reason;
      if (r.starts_with("workflow build failed: "))
        err_line(daemon_fmt("⚠ workflow cap `{}` replay failed (spec invalid?): {}\n", e.id,
                            r.substr(23)));
      else if (r.starts_with("sandboxLevel parse failed: "))
        err_line(daemon_fmt("⚠ cap `{}` sandboxLevel 字段错误: {} —— 跳过这个 cap\n", e.id,
                            r.substr(27)));
      else if (r.starts_with("auth-proxy / sandbox foot-gun rejected: "))
        err_line(daemon_fmt(
            "⚠ cap `{}` 注册被拒：{}\n"
            "  原因：useAuthProxy=true 配置了 L0/L1/L2 显式沙箱，子进程能 cat 真凭据.\n"
            "  修：编辑 ~/.zelk/caps.json，把 sandboxLevel 字段移除（走默认 L3）或者改 L3.\n",
            e.id, r.substr(40)));
      else if (r.starts_with("build failed: "))
        err_line(daemon_fmt("⚠ cap `{}` 注册失败：{}\n", e.id, r.substr(14)));
      continue;
    }
    auto& cap = std::get<cli::caps_reload::Built>(built);
    if (cap.proxy_error)
      err_line(daemon_fmt(
          "⚠ cap `{}` 起 auth-proxy (provider={}) 失败：{}\n"
          "  这个 cap 仍会注册，但子进程会按老路（HOME 改写）跑，大概率 `Not logged in`.\n",
          e.id, e.provider.value_or("anthropic"), *cap.proxy_error));
    if (e.trust_caller)
      err_line(
          daemon_fmt("ℹ cap `{}` trustCaller=true: 沙箱关闭，远程 caller 能读完整 host fs.\n"
                     "  仅适合本机自用 / 完全信任的 caller. 把它 share 出去之前想清楚.\n",
                     e.id));
    // Takes the id from the built descriptor, not from the file entry, so the set holds the names
    // under which the node knows the caps.
    registered.insert(cap.cap->descriptor().id);
    node.state()->caps.register_capability(cap.cap);
    cli::caps_reload::apply_approval(e, *node.state());
  }
  // Handed over after the loop, so the reload code learns only of entries that were really
  // registered, not of the skipped ones.
  cli::caps_reload::note_caps_json_ids(std::move(registered));
}

// Sleeps first and then sweeps, without end. A period of 0 would loop without a pause, so run does
// not spawn it in that case. With the defaults of 300 seconds and 30 minutes, a bridge just under
// the age limit at one sweep is caught at the next, at about 35 minutes.
asio::awaitable<void> zombie_reaper_task(std::uint64_t period_secs, std::uint64_t age_min) {
  for (;;) {
    co_await sleep_for(std::chrono::seconds(period_secs));
    auto reap = agent::bridge::bridge_exec::reap_stale_inflight(std::chrono::minutes(age_min));
    std::size_t n = co_await std::move(reap);
    if (n > 0) {
      std::string line = daemon_fmt("zombie-reaper swept {} bridges older than {}m", n, age_min);
      log::info("zelk::cmds::serve", line);
    }
  }
}

// Runs once, 12 seconds after it is spawned, so that some connections can exist by then. It asks
// each connected peer in turn for up to 32 others and dials the addresses it gets. A peer that
// does not answer, an address that does not parse and a failed dial are passed over.
asio::awaitable<void> peer_exchange_task(std::shared_ptr<AgentNode> node) {
  co_await sleep_for(12s);
  auto transport = node->state()->transport;
  if (!transport) co_return;
  auto listed = transport->get_connected_peers();
  auto peers = co_await std::move(listed);
  if (!peers) co_return;
  for (const auto& peer : *peers) {
    protocol::PexRequest request;
    request.max = 32;
    auto asked = transport->send_pex_request(peer, request);
    auto reply = co_await std::move(asked);
    if (!reply) continue;
    for (const auto& pex : *reply) {
      for (const auto& text : pex.multiaddrs) {
        auto addr = p2p::Multiaddr::parse(text);
        if (!addr) continue;
        auto dial = transport->dial(*addr);
        (void)co_await std::move(dial);
      }
    }
  }
}

// The first announcement comes 8 seconds after the spawn and further ones follow with pauses of
// 240 seconds. A failure is printed and simply tried again in the next round.
asio::awaitable<void> announce_task(std::shared_ptr<AgentNode> node) {
  co_await sleep_for(8s);
  for (;;) {
    auto announce = node->announce_capabilities();
    auto result = co_await std::move(announce);
    if (!result) err_line(daemon_fmt("⚠ announce failed: {}\n", result.error().message()));
    co_await sleep_for(240s);
  }
}

asio::awaitable<void> kill_one(std::string task_id,
                               std::shared_ptr<agent::runtime::AsyncQueue<int>> done) {
  auto kill = agent::bridge::bridge_exec::kill_inflight_graceful(task_id);
  (void)co_await std::move(kill);
  // Pushes whatever the kill returned, because reap_all_inflight waits for one item per child and
  // would hang if a failed kill stayed silent.
  done->try_push(1);
}

// SIGTERM, 30 s, SIGKILL to every bridged child of a served task, all at once; the
// self-update's own child is left alone.
asio::awaitable<void> reap_all_inflight(const std::shared_ptr<AgentNode>& node) {
  // The ids are copied out first, so the kills, which may take up to 30 seconds each, do not run
  // inside the walk over the task table.
  std::vector<std::string> ids;
  node->state()->served_tasks->for_each([&](const std::string& id, bool) {
    if (!id.starts_with("auto_update::")) ids.push_back(id);
  });
  if (ids.empty()) co_return;
  std::string line = daemon_fmt(
      "reap_all_inflight: graceful-killing {} surviving bridge subprocess(es)", ids.size());
  log::info("zelk_agent::bridge::bridge_exec", line);
  auto ex = co_await asio::this_coro::executor;
  // Has room for one entry per id, so each finished kill finds a place even if nobody is popping
  // yet.
  auto done = std::make_shared<agent::runtime::AsyncQueue<int>>(ids.size());
  for (const auto& id : ids) asio::co_spawn(ex, kill_one(id, done), asio::detached);
  // The kills run side by side, so the total wait is about that of the slowest child, not the sum.
  for (std::size_t i = 0; i < ids.size(); ++i) (void)co_await done->pop();
  err_line(
      daemon_fmt("[serve] reap-all-inflight: SIGTERM-30s-SIGKILL on {} surviving "
                 "subprocess(es)\n",
                 ids.size()));
}

}  // namespace

// Both input and output have to be terminals; piping either one makes the session count as
// non-interactive.
bool stdio_is_tty() {
  if (!::isatty(0)) return false;
  return ::isatty(1);
}

// Splits on white space only and gives quotes no meaning: `tool "a b"` yields three words, the
// last two with a quote mark each. Blank text yields an empty list, which register_bridge_option
// rejects.
std::vector<std::string> split_bridge_argv(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string> builtin_bootstrap_addrs() {
  // The project's public bootstrap nodes. Until they exist these name documentation
  // addresses (RFC 5737) and a name under .invalid: dials to them fail and cost nothing.
  static const std::vector<std::string> addrs = [] {
    // The id is computed from a fixed label by hash, key pair and peer id, so each run produces
    // the same addresses. If no key pair results, the id is empty.
    auto id = [](std::string_view label) {
      auto seed = crypto::sha256(as_bytes(label));
      auto pair = p2p::Keypair::from_seed(seed);
      return pair ? pair->peer_id().to_string() : std::string();
    };
    std::string first = id("zelk bootstrap node 1");
    std::string second = id("zelk bootstrap node 2");
    return std::vector<std::string>{
        "/ip4/203.0.113.10/tcp/9000/p2p/" + first,
        "/ip4/10.0.0.10/tcp/9000/p2p/" + first,
        "/dns4/boot.zelk.invalid/tcp/9443/tls/sni/boot.zelk.invalid/ws/p2p/" + first,
        "/ip4/203.0.113.20/tcp/9000/p2p/" + second,
    };
  }();
  return addrs;
}

bool default_bootstrap_disabled_by_env() {
  const char* v = std::getenv("ZELK_NO_DEFAULT_BOOTSTRAP");
  if (!v) return false;
  // The comparison ignores case, so "TRUE" works. Other values, including "yes" and the empty
  // text, leave the default nodes in use.
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true";
}

// Proxy-mediated session strategies check their sessions out through the program's HTTP
// client, with the strategy's own limit on the whole exchange.
static void install_checkout_client() {
  // Registers a factory, not a client: it is called with a time limit and makes a client with that
  // limit, so strategies with different limits do not affect each other. A failure to make the
  // client goes back to the caller as an error.
  session::set_default_checkout_client(
      [](std::chrono::milliseconds limit) -> Result<session::CheckoutPost> {
        http::ClientOptions options;
        options.timeout = limit;
        auto client = http::Client::create(options);
        if (!client) return std::move(client).error();
        // The function holds its own copy of the client, but URL, bearer and body are references.
        // As the body is a coroutine, those strings and the function object itself have to stay
        // alive until the awaited call has finished.
        session::CheckoutPost post =
            [client = *client](
                const std::string& url, const std::string& bearer,
                const std::string& json_body) -> asio::awaitable<Result<session::CheckoutReply>> {
          http::Headers headers;
          headers.set("Authorization", "Bearer " + bearer);
          auto sent = client.post(url, json_body, "application/json", headers);
          auto reply = co_await std::move(sent);
          if (!reply) co_return std::move(reply).error();
          co_return session::CheckoutReply{static_cast<unsigned>(reply->status),
                                           std::move(reply->body)};
        };
        return post;
      });
}

// Start-up problems are of two kinds. Signal set-up, the listen address, addresses given by the
// user, the node key, the node start, --bridge and the API start return an error and end the
// daemon. Bad built-in addresses and bad caps.json entries are only reported, and the rest goes
// on.
asio::awaitable<Result<void>> run(Serve args) {
  auto ex = co_await asio::this_coro::executor;

  // Signals are caught from the start, so a signal during start-up is not lost.
  asio::signal_set first_signal(ex);
  boost::system::error_code sig_ec;
  first_signal.add(SIGTERM, sig_ec);
  if (!sig_ec) first_signal.add(SIGINT, sig_ec);
  if (sig_ec) co_return Error(sig_ec.message()).context("install signal handler");

  co_await cli::version_hint::refresh_version_cache_if_stale();
  sandbox_probe();
  install_checkout_client();

  auto listen = p2p::Multiaddr::parse(daemon_fmt("/ip4/0.0.0.0/tcp/{}", args.port));
  if (!listen) co_return std::move(listen).error();

  std::vector<p2p::Multiaddr> bootstrap;
  for (const auto& text : args.bootstrap) {
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr) co_return std::move(addr).error().context("parse bootstrap multiaddrs");
    bootstrap.push_back(std::move(*addr));
  }
  // The built-in nodes are a last resort: one address given by the user is enough to leave them
  // out, as is the option or the environment variable.
  if (!args.no_default_bootstrap && !default_bootstrap_disabled_by_env() && bootstrap.empty()) {
    for (const auto& text : builtin_bootstrap_addrs()) {
      auto addr = p2p::Multiaddr::parse(text);
      if (!addr) {
        err_line(daemon_fmt("⚠ default bootstrap multiaddr {} unparseable: {}\n", text,
                            addr.error().message()));
        continue;
      }
      bootstrap.push_back(std::move(*addr));
    }
  }
  // Only addresses that name their peer id serve as relays. The list is made before the DNS seeds
  // are added, so resolved seeds are used for bootstrapping alone.
  std::vector<p2p::Multiaddr> relay_peers;
  for (const auto& a : bootstrap)
    if (has_p2p(a)) relay_peers.push_back(a);
  if (auto seeds = transport::dns_seeds::seed_names_from_env(); !seeds.empty()) {
    auto resolving = transport::dns_seeds::resolve_dns_seeds(seeds);
    auto found = co_await std::move(resolving);
    bootstrap.insert(bootstrap.end(), found.begin(), found.end());
  }

  // The key is read back from this file on later starts, which is what keeps the node's peer id
  // the same; losing the file means a new identity.
  auto key_path = identity::zelk_dir() / "node-key.json";
  auto keypair = daemon::load_or_create_key_file(key_path, daemon::node_key_texts());
  if (!keypair) co_return std::move(keypair).error().context("load/create node-key");

  transport::node::NodeConfig config;
  config.keypair = std::move(*keypair);
  config.listen_addrs = {std::move(*listen)};
  config.bootstrap_peers = std::move(bootstrap);
  config.relay_addrs = std::move(relay_peers);
  config.task_timeout_secs = args.task_timeout;
  config.enable_mdns = args.mdns;
  fs::path sessions_path = core::zelk_home() / "zelk.db";
  // An empty variable counts as unset, so it can't turn the path into an empty one.
  if (const char* p = std::getenv("ZELK_SESSIONS_PATH"); p && *p) sessions_path = p;

  auto starting = AgentNode::start(ex, std::move(config), sessions_path);
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  auto node = std::make_shared<AgentNode>(std::move(*started));

  // Caps of this machine.
  node->state()->caps.register_capability(std::make_shared<DaemonEcho>());
  if (auto bridge = register_bridge_option(args, *node); !bridge) co_return bridge;
  // Bearer and port have to be in place before register_caps_json, whose entries may start
  // credential proxies.
  cli::auth_proxy_pool::set_proxy_admin_bearer(cli::auth_proxy_pool::random_secret());
  (void)zelk::gateway::inbound_token();  // the gateway route's bearer exists from the start
  cli::api::state::set_local_api_port(args.api_port);
  register_caps_json(migrated_caps_entries(), !args.no_sandbox, *node, ex, args.api_port);
  cli::caps_reload::announce_through(node->state());

  std::string peer_text = node->state()->local_peer_text;
  out_line(daemon_fmt("zelk {}  peer {}\n", kVersion, short_peer(peer_text)));
  std::string ids;
  for (const auto& d : node->state()->caps.descriptors()) ids += (ids.empty() ? "" : ", ") + d.id;
  if (!ids.empty()) out_line(daemon_fmt("  caps   {}\n", ids));

  std::shared_ptr<ApiRuntime> api;
  // Port 0 means no local API. `api` then stays null, and the gateways, which talk to that API
  // over loopback, are not started either; the later shutdown steps test for this.
  if (args.api_port != 0) {
    auto starting_api = start_api(node, args);
    auto started_api = co_await std::move(starting_api);
    if (!started_api) co_return std::move(started_api).error();
    api = std::move(*started_api);
  }

  // The messaging gateways run beside the local API and end with the daemon.
  std::shared_ptr<cli::cmds::gateway::GatewayShutdown> gateways;
  if (api) {
    auto starting_gateways = cli::cmds::gateway::start_supervisors(
        "http://127.0.0.1:" + std::to_string(args.api_port), zelk::gateway::inbound_token());
    gateways = co_await std::move(starting_gateways);
  }

  std::uint64_t reaper_secs = env_unsigned("ZELK_ZOMBIE_REAPER_INTERVAL_SECS", 300);
  std::uint64_t reaper_age = env_unsigned("ZELK_ZOMBIE_REAPER_AGE_MIN", 30);
  // Setting the interval to 0 turns the reaper off.
  if (reaper_secs != 0)
    asio::co_spawn(ex, zombie_reaper_task(reaper_secs, reaper_age), asio::detached);
  asio::co_spawn(ex, peer_exchange_task(node), asio::detached);
  if (!args.no_announce) asio::co_spawn(ex, announce_task(node), asio::detached);
  out_line("  ^C to exit (SIGINT = hard kill, SIGTERM = drain in-flight first)\n");

  // Wait for SIGTERM or SIGINT.
  auto waiting = first_signal.async_wait(asio::use_awaitable);
  int signo = co_await std::move(waiting);
  // Takes both signals out of the first set; from here on the two sets below handle them.
  first_signal.clear(sig_ec);
  if (signo == SIGTERM)
    err_line(
        daemon_fmt("\n[serve] SIGTERM — closing :7878 listener + draining (up to {}s in-flight)…\n",
                   kDrainBudget.count()));
  else
    err_line(daemon_fmt(
        "\n[serve] SIGINT — closing :7878 listener + draining (up to {}s; send again for hard "
        "kill)…\n",
        kDrainBudget.count()));
  if (gateways) {
    // The gateways are told first and get half a second, so they can wind down while the API they
    // call is still open.
    gateways->requested = true;
    asio::steady_timer grace(ex, std::chrono::milliseconds(500));
    boost::system::error_code grace_ec;
    auto gracing = grace.async_wait(asio::redirect_error(asio::use_awaitable, grace_ec));
    co_await std::move(gracing);
  }
  // Starts closing the API before the drain, and the wait for its end comes after it, so closing
  // and draining overlap.
  if (api) begin_api_shutdown(*api);
  const auto drain_start = std::chrono::steady_clock::now();

  // A second SIGINT ends the drain early; a further SIGTERM changes nothing.
  asio::signal_set second_signal(ex);
  second_signal.add(SIGINT, sig_ec);
  if (sig_ec) co_return Error(sig_ec.message()).context("install signal handler");
  // As long as this set holds SIGTERM, the system's default action, which would end the process in
  // the middle of the drain, does not run.
  asio::signal_set swallow_term(ex);
  swallow_term.add(SIGTERM, sig_ec);
  swallow_term.async_wait([](boost::system::error_code, int) {});
  // Shared with the handler because that may still run after this coroutine has returned; a plain
  // local would be gone by then.
  auto second = std::make_shared<std::atomic<bool>>(false);
  second_signal.async_wait([second](boost::system::error_code ec, int) {
    // Cancelling the wait also calls this handler, but with an error code, so only a real signal
    // sets the flag.
    if (!ec) second->store(true);
  });

  for (;;) {
    // Counted afresh in each round. The loop ends when nothing is in flight, when the budget is
    // used up or on a second SIGINT, and all three ways lead to the same clean-up below.
    auto counting = agent::bridge::bridge_exec::inflight_count();
    std::size_t count = co_await std::move(counting);
    if (count == 0) {
      err_line("[serve] all in-flight calls finished, handing off to reap_all_inflight\n");
      break;
    }
    if (std::chrono::steady_clock::now() - drain_start >= kDrainBudget) {
      err_line(
          daemon_fmt("[serve] drain budget exhausted ({} still in-flight); "
                     "reap_all_inflight will SIGTERM-30s-SIGKILL stragglers\n",
                     count));
      break;
    }
    // Poll in small steps so a second SIGINT is seen at once.
    auto until = std::chrono::steady_clock::now() + kDrainPoll;
    while (!second->load() && std::chrono::steady_clock::now() < until) co_await sleep_for(20ms);
    if (second->load()) {
      err_line("[serve] second signal received, aborting drain\n");
      break;
    }
    err_line(daemon_fmt("[serve] waiting on {} in-flight call(s)…\n", count));
  }
  // Ends the wait but keeps SIGINT registered with the set, so a further SIGINT during the
  // clean-up does not end the process by default action.
  second_signal.cancel(sig_ec);

  if (api) {
    auto waiting_api = wait_api_server(*api, kApiWait);
    co_await std::move(waiting_api);
  }
  out_line("\n");
  if (api) co_await sleep_for(kGatewayPause);
  // Comes after the API has closed or used up its 2-second wait. Children left over from an
  // aborted drain are killed here, which can take 30 seconds.
  auto reaping = reap_all_inflight(node);
  co_await std::move(reaping);
  // Released only after the children have been dealt with, so the file stays in place while the
  // daemon is still cleaning up.
  if (api) release_pid_file(*api);
  api.reset();
  // Shutdown consumes the node, so it is moved out of the shared_ptr, which is allowed only when
  // no other holder could still use it. If a background task still has its copy, this step is left
  // out and run returns success all the same.
  if (node.use_count() == 1) {
    AgentNode last = std::move(*node);
    node.reset();
    auto stopping = AgentNode::shutdown(std::move(last));
    co_await std::move(stopping);
  }
  co_return ok();
}

// Starts the daemon with the defaults of Serve, as if no option had been given, and returns only
// when that daemon has ended.
asio::awaitable<Result<void>> run_foreground_fallback() {
  err_line(
      "[zelk] non-interactive stdio detected; starting foreground daemon (use `zelk chat "
      "--script <file>` for scripted chat)\n");
  Serve args;
  auto running = run(args);
  co_return co_await std::move(running);
}

}  // namespace zelk::cmds::serve
