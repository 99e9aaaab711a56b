/*
 * Prints a numbered health report of the local node and turns it into an exit status. run_checks
 * drives it: it asks the daemon for /info first and stops there if that fails, then goes through
 * the embedding service, peers, relays, search, command-line tools, sandbox, transcripts and pipes
 * in order. Requests go through one helper that folds transport, status and JSON errors into a
 * Result, and small readers pull typed fields out of replies without throwing on odd shapes. A
 * failed check sets one shared flag and the report goes on, so a single run shows as many problems
 * as it can.
 */
#include "cli/cmds/doctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/api/call.h"
#include "cli/caps_store.h"
#include "cli/cmds/find.h"
#include "cli/cmds/llm_presets.h"
#include "cli/cmds/serve.h"
#include "cli/transcripts.h"
#include "cli/transcripts_config.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/version.h"
#include "discovery/embedding.h"
#include "http/client.h"
#include "sandbox/sandbox.h"
#include "transport/pipe_phase.h"

namespace zelk::cli::cmds::doctor {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Compared as exact text with the wireProtocolVersion the daemon reports, so a daemon answering
// "1.0" would count as a mismatch. Changing it makes this report fail against daemons that still
// send the old value.
constexpr const char* kWire = "1.0.0";

// Writes by length, then adds the newline. Output goes through stdio's buffer, which is why
// run_checks flushes before it returns.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Text made up of whitespace alone gives an empty string. For " a b\n" the first kept index is 1
// and the last is 3, so three characters remain: "a b".
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  // The lead byte gives the length of each sequence, and continuation bytes are not checked, so
  // the input should be valid UTF-8. With "héllo" and n = 2, i goes to 1 and then 3, which keeps
  // "hé" whole where a two-byte cut would split it.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A sequence cut short at the end of the text can push i past the size, hence the clamp.
  return s.substr(0, std::min(i, s.size()));
}

// A value that is not an object, an absent key and a non-string value all give the fallback;
// numbers are not converted. The "?" is printed as it is, and it also matches none of the kinds,
// modes or versions the report compares with.
std::string str_of(const json& v, const char* key, const char* missing = "?") {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_string()) return it->get<std::string>();
  return missing;
}

// The JSON parser stores non-negative integers as unsigned, so a negative number, a fraction or a
// number in quotes gives nothing here.
std::optional<std::uint64_t> uint_of(const json& v, const char* key) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_number_unsigned())
      return it->get<std::uint64_t>();
  return std::nullopt;
}

// Returns a copy, and an empty array for a missing or mistyped field. Callers can therefore test
// for emptiness alone, but cannot tell "absent" from "present and empty".
json array_of(const json& v, const char* key) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_array()) return *it;
  return json::array();
}

// One request; an error for a transport failure, a status of 400 to 599 or a body that is
// not JSON.
Result<json> request(const std::string& method, const std::string& url, seconds limit,
                     const std::optional<std::string>& token, const std::string& body = {}) {
  // A client is made for each request, so every call sets its own time limit.
  auto made = http::Client::create({.timeout = limit});
  if (!made) return made.error();
  http::Headers headers;
  // Without a token the request is still sent, just with no header, and a refusal by the daemon
  // comes back as an ordinary HTTP status error.
  if (token && !token->empty()) headers.set("X-Zelk-Admin-Token", *token);
  auto res = method == "POST" ? made->post_blocking(url, body, "application/json", headers)
                              : made->get_blocking(url, headers);
  if (!res) return res.error();
  if (res->status >= 400 && res->status <= 599)
    return Error("HTTP status " + std::to_string(res->status) + " for url (" + url + ")");
  // The last argument turns exceptions off: bad JSON yields a discarded value, which the next line
  // turns into an error.
  json v = json::parse(res->body, nullptr, false);
  if (v.is_discarded()) return Error("error decoding response body from " + url);
  return v;
}

// The port after the first "tcp" or "udp" segment: digits with one optional leading "+".
std::optional<std::uint16_t> target_port(std::string_view addr) {
  const std::vector<std::string_view> parts = split(addr, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "tcp" && parts[i] != "udp") continue;
    if (i + 1 >= parts.size()) return std::nullopt;
    std::string_view v = parts[i + 1];
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    std::uint16_t port = 0;
    // The digits were checked above, so what can still fail here is range: 70000 does not fit 16
    // bits and gives no port.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return port;
  }
  return std::nullopt;
}

// inet_pton takes dotted-quad text alone, so host names and IPv6 addresses are turned away.
bool is_ipv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// One dry-run of an engine's wrapped /bin/echo: its result line, and whether it passed.
std::pair<std::string, bool> dry_run(const sandbox::Candidate& c) {
  const std::string name(sandbox::engine_name(c.engine));
  // The program, arguments and extra environment come from the candidate's own wrapping, so this
  // exercises the engine rather than a plain echo. Standard input is null, so the child cannot
  // wait on the terminal.
  core::process::SpawnOptions o;
  o.program = c.command.program;
  o.args = c.command.args;
  o.env = core::process::inherited_env_with(c.command.env);
  o.in = core::process::Stdio::null;
  // A child that outlives the limit is killed with its whole group and reaped.
  auto ran = core::process::run(o, {}, std::chrono::seconds(5));
  if (!ran)
    return {"    ✗ dry-run engine=" + name + ": spawn err: " + ran.error().message(), false};
  if (ran->timed_out) return {"    ✗ dry-run engine=" + name + ": timeout 5s", false};
  const int code = core::process::exit_code(ran->status);
  // Exit code 0 is not enough; the marker word must also appear in the output, which shows that
  // the wrapped echo really ran and that its output came back.
  if (code == 0 && agent::utf8_lossy(ran->out).find("zelk-sandbox-ok") != std::string::npos)
    return {"    ✓ dry-run engine=" + name + ": ok", true};
  return {"    ✗ dry-run engine=" + name + ": exit=" + std::to_string(code) +
              " stderr=" + first_chars(trim(agent::utf8_lossy(ran->err)), 120),
          false};
}

}  // namespace

// The variable is used exactly as set, while the file's text is trimmed, since a token file
// commonly ends in a newline. A missing HOME, an unreadable file and a blank file all mean no
// token rather than an error. The value is looked up anew on each call.
std::optional<std::string> admin_token() {
  if (const char* t = std::getenv("ZELK_ADMIN_TOKEN"); t && *t) return std::string(t);
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  auto text = zelk::read_file(fs::path(home) / ".zelk" / ".admin-token");
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

int run() {
  return run_checks(find::config_api_port());
}

bool tcp_probe(const std::string& address) {
  // Splitting at the last colon lets IPv6 through: "[::1]:7878" gives host "[::1]" and port 7878,
  // and the brackets come off further down. The host must be a numeric address, as no name lookup
  // is done.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = address.substr(0, colon);
  std::uint16_t port = 0;
  const std::string digits = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole tail must be a number that fits 16 bits, so "80x", "70000" and an empty port are
  // refused before a socket is opened.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
      ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) != 1) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  }
  // The socket is non-blocking so that connect returns at once and the wait below can be bounded;
  // a blocking connect could hang for the system's much longer timeout. From here on, every path
  // reaches the close.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  if (!connected && errno == EINPROGRESS) {
    // A fixed deadline, with the remaining time worked out on each pass, keeps the limit at 3
    // seconds even when signals interrupt poll and the loop starts over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
      if (r < 0 && errno == EINTR) continue;
      // Zero means the time ran out and a negative value is a poll error other than an
      // interruption; both leave connected false.
      if (r <= 0) break;
      // A socket becomes writable when the attempt ends, whether it succeeded or was refused.
      // SO_ERROR holds the real outcome, so writability alone must not be taken for success.
      int so_error = 0;
      socklen_t so_len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
      connected = so_error == 0 && !(p.revents & (POLLERR | POLLHUP));
      break;
    }
  }
  ::close(fd);
  return connected;
}

// Purely diagnostic: it returns nothing and sets no failure flag. Both call sites in run_checks
// have already recorded the failure before calling it.
void check_bootstrap_reachability() {
  say("\n[5a/10] bootstrap reachability (hairpin sniff)");
  for (const std::string& target : zelk::cmds::serve::builtin_bootstrap_addrs()) {
    say("    target: " + target);
    const auto port = target_port(target);
    const auto address = api::call::multiaddr_ipv4(target);
    // A target without a usable port or dotted-quad address is noted and skipped, not reported as
    // unreachable.
    if (!port || !address || !is_ipv4(*address)) {
      say("      (non-IPv4 target — skipping TCP probe)");
      continue;
    }
    const std::string where = *address + ":" + std::to_string(*port);
    if (tcp_probe(where)) {
      say("      ✓ TCP " + where + " reachable — daemon should be able to connect");
      continue;
    }
    say("      ✗ TCP " + where + " NOT reachable");
    const auto diagnosis = api::call::local_outbound_ip(target, "TCP connect timed out");
    // Two different pieces of advice follow: with a likely hairpin the user is told to use the LAN
    // address with the same port, otherwise the bootstrap or the network in between is the
    // suspect.
    if (diagnosis.hairpin_likely) {
      const std::string p = std::to_string(*port);
      say("      → NAT hairpin suspected: your IP " + diagnosis.local_address.value_or("?") +
          " is on the same LAN");
      say("        as the target. Public address fails because the edge router");
      say("        doesn't loop port " + p + " back to internal hosts.");
      say("      → Fix: find bootstrap's LAN address (ssh into it: `ip -4 addr`)");
      say("        then start zelk with `--bootstrap /ip4/<lan-ip>/tcp/" + p + "/p2p/<peer-id>`");
    } else {
      say("      → bootstrap may be down, blocked by your firewall, or behind a captive portal");
    }
  }
}

// Informational, since it returns nothing: missing tools or keys do not change the exit status of
// the report.
void check_llm_presets() {
  say("\n[8/10] LLM CLI presets (PATH + env)");
  std::size_t installed = 0;
  std::vector<std::string> keyless;
  for (const std::string& id : llm_presets::preset_ids()) {
    auto preset = llm_presets::find_preset(id);
    if (!preset) continue;
    std::string padded = preset->id;
    // Pads short ids to ten columns so the names line up; longer ids are kept whole.
    if (padded.size() < 10) padded.resize(10, ' ');
    auto path = llm_presets::find_on_path(preset->program);
    if (!path) {
      say("    · " + padded + " " + preset->display_name + " (not installed; " +
          preset->install_hint + ")");
      continue;
    }
    ++installed;
    const auto missing = llm_presets::missing_env_vars(preset->env_vars);
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ",") + m;
    std::string note;
    // The emptiness test matters: a tool that needs no variables has 0 missing of 0, which would
    // otherwise pass as "all unset". With two variables, two missing puts the tool on the keyless
    // list, one missing gives the milder note, and none missing gives the tick.
    if (!preset->env_vars.empty() && missing.size() == preset->env_vars.size()) {
      note = " (env ⚠ all unset: " + joined + ")";
      keyless.push_back(preset->id);
    } else if (!missing.empty()) {
      note = " (env ⚠ unset: " + joined + ")";
    } else if (!preset->env_vars.empty()) {
      note = " (env ✓)";
    }
    say("    ✓ " + padded + " " + preset->display_name + " @ " + *path + note);
  }
  say("");
  if (installed > 0)
    say("    " + std::to_string(installed) +
        " LLM CLI(s) available; `zelk bridge <id>` for the wiring command.");
  else
    say("    No LLM CLI found; install one and run `zelk bridge <id>` for the wiring command.");
  if (!keyless.empty()) {
    std::string ids;
    for (const auto& k : keyless) ids += (ids.empty() ? "" : ", ") + k;
    say("    ⚠ " + std::to_string(keyless.size()) +
        " CLI(s) installed but with no API key set: " + ids);
  }
}

// Keeps two results apart. passed means at least one engine worked and drives the advice and the
// strict-mode state; all_ok means no dry-run failed and is what the function returns. With one
// engine passing and another failing, the state reads "ok" yet the result is false.
bool check_sandbox(std::uint16_t port) {
  say("\n[9/10] sandbox engine + dry-run");
  const sandbox::SandboxEngine primary = sandbox::detect_l3_engine();
  const auto present = sandbox::available_engines();
  const std::string primary_name(sandbox::engine_name(primary));
  say("    detect: primary=" + primary_name +
      " path=" + sandbox::which_engine(primary).value_or("?"));
  if (present.size() >= 2) {
    std::string chain;
    // Starts at index 1, so the first available engine is left out and the rest are joined in
    // order: three engines print as "second → third".
    for (std::size_t i = 1; i < present.size(); ++i)
      chain += (i == 1 ? "" : " → ") + std::string(sandbox::engine_name(present[i]));
    say("    fallback chain: " + chain);
  }
  // With no engine there is nothing to dry-run, so the check fails here and the strict-mode
  // summary is not printed.
  if (primary == sandbox::SandboxEngine::none) {
    say("    ✗ no L3 sandbox engine detected — caller_root sandbox 会 fail-closed");
    say("      → mac: 装 OrbStack/Docker Desktop 或确认 sandbox-exec（自带）");
    say("      → linux: apt install bubblewrap；或 docker，并启动 daemon");
    return false;
  }
  sandbox::SandboxPolicy policy;
  policy.sandbox_level = sandbox::SandboxLevel::l3;
  policy.engine = sandbox::detect_l3_engine();
  policy.env_allowlist = sandbox::default_env_passthrough();
  bool passed = false, all_ok = true;
  // Asks for strict wrapping with no plain fallback, so the test matches the conditions for strict
  // caps; a candidate whose engine is none is passed over in the loop.
  for (const auto& c : sandbox::build_sandboxed_command(policy, "/bin/echo", {"zelk-sandbox-ok"},
                                                        /*allow_plain_fallback=*/false,
                                                        /*strict=*/true)) {
    if (c.engine == sandbox::SandboxEngine::none) continue;
    auto [line, ok] = dry_run(c);
    say(line);
    passed = passed || ok;
    all_ok = all_ok && ok;
  }
  if (!passed) {
    say("    ⚠ 所有候选 engine dry-run 都没过。建议：");
    say("      → ZELK_L3_ENGINE=<engine> 强制选一个（sandbox-exec/bwrap/docker）");
    say("      → docker 路径要求 daemon 已起：docker info");
  }
  // Every cap is strict on a public node; otherwise those bound to the credential proxy.
  bool everyone = false;
  // If /access cannot be read, everyone stays false and the count covers just the caps that use
  // the auth proxy. That failure is not reported here.
  if (auto access = request("GET", "http://127.0.0.1:" + std::to_string(port) + "/access",
                            seconds(2), std::nullopt))
    everyone = str_of(*access, "visibility", "") == "public";
  std::vector<std::string> strict;
  for (const auto& cap : caps_store::load())
    if (everyone || cap.use_auth_proxy) strict.push_back(cap.id);
  const std::string state = passed ? "ok" : "all-failed";
  say("    strict-mode caps: " + std::to_string(strict.size()) +
      " 个 cap 因 visibility=public 或 useAuthProxy=true 不允许 L1 fallback；当前 engine " +
      primary_name + " dry-run 状态 " + state);
  // Caps are listed as affected when no dry-run passed; a single working engine is enough to leave
  // this warning out.
  if (!strict.empty() && !passed) {
    std::string ids;
    for (const auto& id : strict) ids += (ids.empty() ? "" : ", ") + id;
    say("      ⚠ 受影响 cap: " + ids + " — 当前 spawn 失败会 fail-closed (503)");
  }
  return all_ok;
}

int run_checks(std::uint16_t port) {
  bool failed = false;
  // Prints like say and also sets the flag behind the exit status. Use say for hints and warnings
  // that should not make the command fail.
  auto bad = [&](const std::string& line) {
    failed = true;
    say(line);
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  say("═══ zelk doctor ═══\n");
  say("[1/10] binary");
  say(std::string("    ✓ agent version : ") + kVersion);
  say(std::string("    ✓ wire protocol : ") + kWire);

  say("\n[2/10] daemon (api " + base + "/info)");
  auto info_r = request("GET", base + "/info", seconds(2), std::nullopt);
  // The later sections lean on this daemon, so the report ends here with status 1 instead of
  // repeating the same failure; sections 4 to 10 do not run.
  if (!info_r) {
    say("    ✗ unreachable: " + info_r.error().message());
    say("      → start it: zelk start");
    std::fflush(stdout);
    return 1;
  }
  const json info = *info_r;
  say("    ✓ alive");

  say("\n[3/10] /info");
  say("    peerId        : " + str_of(info, "peerId"));
  // value throws on a non-object, hence the is_object test first. Indexing a const json needs the
  // key to exist, and the boolean test has just shown that it does, because a missing key yields
  // null.
  const bool ready = info.is_object() && info.value("zelkServiceReady", json()).is_boolean() &&
                     info["zelkServiceReady"].get<bool>();
  say(ready ? "    ✓ embedding service ready"
            : "    ⚠ embedding service: not yet probed (no /find call has happened)");
  const std::string wire = str_of(info, "wireProtocolVersion");
  // A reply without the field reads as "?", which differs from kWire and so counts as a mismatch.
  if (wire == kWire) {
    say("    wire protocol : " + wire + " (matches this binary = ✓)");
    say("    agent version : " + str_of(info, "agentVersion"));
  } else {
    say("    wire protocol : " + wire + " (matches this binary = ✗)");
    say("    agent version : " + str_of(info, "agentVersion"));
    bad("    ✗ wire mismatch with daemon — the daemon is on an older binary; restart it");
  }

  // ZELK_SERVER_URL wins over ZELK_EMBED_URL, and the built-in address is used when neither is
  // set.
  std::string embed_base = discovery::embedding::kDefaultEmbedBase;
  if (const char* s = std::getenv("ZELK_SERVER_URL"))
    embed_base = s;
  else if (const char* e = std::getenv("ZELK_EMBED_URL"))
    embed_base = e;
  say("\n[4/10] service (" + embed_base + ")");
  std::string embed_url = embed_base;
  while (!embed_url.empty() && embed_url.back() == '/') embed_url.pop_back();
  auto embed = request("POST", embed_url + "/embed", seconds(8), std::nullopt,
                       R"({"text":"doctor","type":"query"})");
  if (!embed) {
    bad("    ✗ service unreachable: " + embed.error().message());
    bad(std::string("      → check ZELK_SERVER_URL; the built-in service is ") +
        discovery::embedding::kDefaultEmbedBase);
  } else if (auto v = array_of(*embed, "vector"); !v.empty()) {
    say("    ✓ service ready (vector dim=" + std::to_string(v.size()) + ")");
  } else {
    // Also reached when the reply is valid JSON but has no "vector" array, because array_of gives
    // an empty array for that.
    bad("    ✗ service returned empty vector");
  }

  say("\n[5/10] connected peers");
  auto peers = request("GET", base + "/peers", seconds(2), std::nullopt);
  // An error from /peers and an empty list both fail the check and lead to the bootstrap probe.
  // With peers present the probe is skipped, and at most five are listed.
  if (!peers) {
    bad("    ✗ /peers err: " + peers.error().message());
    check_bootstrap_reachability();
  } else if (auto list = array_of(*peers, "peers"); list.empty()) {
    bad("    ✗ 0 peers — bootstrap unreachable?");
    say("      → check --bootstrap or your firewall");
    check_bootstrap_reachability();
  } else {
    say("    ✓ " + std::to_string(list.size()) + " peer(s)");
    for (std::size_t i = 0; i < list.size() && i < 5; ++i)
      if (list[i].is_string()) say("      - " + list[i].get<std::string>());
  }

  say("\n[6/10] circuit relay reservation");
  auto relays = request("GET", base + "/admin/relay-status", seconds(5), admin_token());
  if (!relays) {
    bad("    ✗ /admin/relay-status err: " + relays.error().message());
    // The circuit addresses in the /info reply fetched earlier offer a second view of relaying
    // when the admin route cannot be read. Finding some does not clear the failure already
    // recorded.
    std::size_t circuits = 0;
    for (const auto& a : array_of(info, "multiaddrs"))
      if (a.is_string() && a.get<std::string>().find("/p2p-circuit/") != std::string::npos)
        ++circuits;
    if (circuits > 0)
      say("    (fallback) ✓ " + std::to_string(circuits) + " circuit addr(es) seen in /info");
  } else if (relays->is_array() && !relays->empty()) {
    // Active relays are counted in a pass of their own, and the total picks the verdict below the
    // list: 0 fails, 1 warns about a single point of failure, 2 or more is fine. One active beside
    // two in backoff is thus a warning, not a failure.
    std::size_t active = 0;
    for (const auto& r : *relays)
      if (r.is_object() && str_of(r.value("status", json()), "kind") == "active") ++active;
    for (const auto& r : *relays) {
      const json status = r.is_object() ? r.value("status", json()) : json();
      const std::string kind = str_of(status, "kind");
      // A kind not handled below keeps the "?" mark and is still printed by name.
      std::string mark = "?", suffix;
      if (kind == "active") {
        mark = "✓";
        if (auto t = uint_of(status, "active_since_ms"))
          suffix = " active_since_ms=" + std::to_string(*t);
      } else if (kind == "listening") {
        mark = "⌛";
        if (auto t = uint_of(status, "listening_since_ms"))
          suffix = " listening_since_ms=" + std::to_string(*t);
      } else if (kind == "backoff" || kind == "denied") {
        mark = "⚠";
      } else if (kind == "not_started") {
        mark = "○";
      }
      say("    " + mark + " " + first_chars(str_of(r, "peer_id"), 20) + "... " + kind + suffix);
      if (status.is_object() && status.value("last_error", json()).is_string())
        say("        last error: " + status["last_error"].get<std::string>());
    }
    if (active == 0)
      bad("    ✗ NO ACTIVE relay reservations — NAT-after peers cannot reach you");
    else if (active == 1)
      say("    ⚠ only 1 active reservation (single point of failure)");
    else
      say("    ✓ " + std::to_string(active) + " active reservations (redundant)");
  } else {
    // Taken for an empty list and for any reply that is not an array; it is a warning and leaves
    // the exit status alone.
    say("    ⚠ no bootstrap seeds configured");
  }

  say("\n[7/10] /find self-test");
  auto found = request("GET", base + "/find?query=hello&k=3", seconds(8), std::nullopt);
  if (!found) {
    bad("    ✗ /find err: " + found.error().message());
  } else {
    auto results = array_of(*found, "results");
    say("    ✓ /find ok: source=" + str_of(*found, "source") +
        " results=" + std::to_string(results.size()));
    // No results is a hint, not a failure, since a node that has just started may not have heard
    // any broadcasts yet.
    if (results.empty())
      say("      → broadcast cache has no remote caps yet; wait ~30s for the gossipsub mesh to "
          "converge");
  }

  check_llm_presets();
  // The function prints its own findings, so the flag is set directly here instead of through bad.
  if (!check_sandbox(port)) failed = true;

  // Transcripts.
  say("\ntranscripts:");
  const fs::path home = core::zelk_home();
  const fs::path config = home / "transcripts.json";
  // The error_code overload keeps a file system error from throwing; such an error counts as the
  // file being absent.
  std::error_code ec;
  const bool absent = !fs::exists(config, ec) || ec;
  say("    mode=" +
      std::string(transcripts_config::mode_text(transcripts_config::TranscriptsConfig::load())) +
      " (config: " + config.string() + ")" +
      (absent ? " — file absent, using new-install default" : ""));
  if (absent) {
    // Any one of these files marks a home directory already in use, so the notice about the new
    // feature goes to existing users and not to a fresh install.
    bool existing = false;
    for (const char* f : {"caps.json", "zelk.db", "node-key.json", "agent.json", "peers.json"})
      existing = existing || fs::exists(home / f, ec);
    if (existing && !fs::exists(config, ec)) {
      say("    ℹ new feature available: portable transcripts (your conversations, owned by you)");
      say("      `zelk transcript mode auto`   → enable (recommended for new conversations)");
      say("      `zelk transcript mode off`    → opt out (preserves alpha.50 behavior)");
      say("      see ~/.zelk/transcripts/ once enabled; details: docs/TRANSCRIPTS.md");
    }
  }
  // A listing error and an empty list both print nothing, so transcripts cannot make the report
  // fail.
  if (auto stored = transcripts::list_manifests(home / "transcripts"); stored && !stored->empty())
    say("    stored transcripts: " + std::to_string(stored->size()) +
        " (run `zelk transcript ls`)");

  say("\n[10/10] active pipe states");
  auto pipes = request("GET", base + "/admin/pipes", seconds(2), admin_token());
  if (!pipes) {
    bad("    (admin-gated /admin/pipes unreachable: " + pipes.error().message() + ")");
  } else {
    // total counts every entry while the others count known phases, so they need not add up.
    // Entries in connected, request-sent, stalled and an unlisted phase give 4 total, 2 active, 1
    // stalled, 0 dial-failed.
    std::size_t total = 0, active = 0, stalled = 0, dial_failed = 0;
    // Points into the pipes reply, which stays alive and unchanged until the function ends.
    // Copying the pointers elsewhere would leave them dangling.
    std::vector<const json*> stalled_entries;
    if (pipes->is_array())
      for (const auto& p : *pipes) {
        ++total;
        const std::string phase = str_of(p, "phase", "");
        if (phase == "connected" || phase == "request-sent" || phase == "response-streaming")
          ++active;
        else if (phase == "stalled") {
          ++stalled;
          stalled_entries.push_back(&p);
        } else if (phase == "dial-failed")
          ++dial_failed;
      }
    say("    " + std::to_string(total) + " entries total: " + std::to_string(active) + " active, " +
        std::to_string(stalled) + " stalled, " + std::to_string(dial_failed) + " dial-failed");
    // Stalled pipes are a warning and do not set the failure flag; up to five are shown in detail.
    if (stalled > 0) {
      say("    ⚠ " + std::to_string(stalled) + " pipe(s) stalled (no wire bytes for " +
          "ZELK_PIPE_STALL_SECS=" + std::to_string(transport::pipe_phase::pipe_stall_secs()) +
          "s)");
      for (std::size_t i = 0; i < stalled_entries.size() && i < 5; ++i)
        say("      stalled  peer=" + first_chars(str_of(*stalled_entries[i], "peerId"), 16) +
            "…  lastByte=" + str_of(*stalled_entries[i], "lastByteAt"));
    } else if (pipes->is_array()) {
      say("    ✓ no stalled pipes");
    }
  }
  // The lifecycle settings sit behind the admin guard too.
  if (auto lc = request("GET", base + "/admin/lifecycle-config", seconds(2), admin_token())) {
    // If this request fails the whole block is skipped without a word. Idle limits that are
    // missing or not unsigned print as 0.
    const std::string mode = str_of(*lc, "timeoutMode");
    say("    timeout-mode=" + mode +
        "  task-idle=" + std::to_string(uint_of(*lc, "taskIdleSec").value_or(0)) +
        "s  bridge-idle=" + std::to_string(uint_of(*lc, "bridgeIdleSec").value_or(0)) + "s");
    if (mode == "none") say("    ℹ none mode = no outer wall-clock; daemon ceilings only");
    if (mode == "wall")
      say("    ℹ wall mode = alpha.55-69 hard-cap semantics (120s default for chat-invoke)");
  }
  say("\n═══ done ═══");
  std::fflush(stdout);
  return failed ? 1 : 0;
}

}  // namespace zelk::cli::cmds::doctor
