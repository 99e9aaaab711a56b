#include "cli/cmds/doctor.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/cmds/find.h"
#include "cli/transcripts.h"
#include "cli/transcripts_config.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/version.h"
#include "discovery/embedding.h"
#include "http/client.h"
#include "transport/pipe_phase.h"

namespace zelk::cli::cmds::doctor {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kWire = "1.0.0";

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string str_of(const json& v, const char* key, const char* missing = "?") {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_string()) return it->get<std::string>();
  return missing;
}

std::optional<std::uint64_t> uint_of(const json& v, const char* key) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_number_unsigned())
      return it->get<std::uint64_t>();
  return std::nullopt;
}

json array_of(const json& v, const char* key) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_array()) return *it;
  return json::array();
}

// One request; an error for a transport failure, a status of 400 to 599 or a body that is
// not JSON.
Result<json> request(const std::string& method, const std::string& url, seconds limit,
                     const std::optional<std::string>& token, const std::string& body = {}) {
  auto made = http::Client::create({.timeout = limit});
  if (!made) return made.error();
  http::Headers headers;
  if (token && !token->empty()) headers.set("X-Zelk-Admin-Token", *token);
  auto res = method == "POST" ? made->post_blocking(url, body, "application/json", headers)
                              : made->get_blocking(url, headers);
  if (!res) return res.error();
  if (res->status >= 400 && res->status <= 599)
    return Error("HTTP status " + std::to_string(res->status) + " for url (" + url + ")");
  json v = json::parse(res->body, nullptr, false);
  if (v.is_discarded()) return Error("error decoding response body from " + url);
  return v;
}

}  // namespace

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

int run_checks(std::uint16_t port) {
  bool failed = false;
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
  const bool ready = info.is_object() && info.value("zelkServiceReady", json()).is_boolean() &&
                     info["zelkServiceReady"].get<bool>();
  say(ready ? "    ✓ embedding service ready"
            : "    ⚠ embedding service: not yet probed (no /find call has happened)");
  const std::string wire = str_of(info, "wireProtocolVersion");
  if (wire == kWire) {
    say("    wire protocol : " + wire + " (matches this binary = ✓)");
    say("    agent version : " + str_of(info, "agentVersion"));
  } else {
    say("    wire protocol : " + wire + " (matches this binary = ✗)");
    say("    agent version : " + str_of(info, "agentVersion"));
    bad("    ✗ wire mismatch with daemon — the daemon is on an older binary; restart it");
  }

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
    bad("    ✗ service returned empty vector");
  }

  say("\n[5/10] connected peers");
  auto peers = request("GET", base + "/peers", seconds(2), std::nullopt);
  if (!peers) {
    bad("    ✗ /peers err: " + peers.error().message());
  } else if (auto list = array_of(*peers, "peers"); list.empty()) {
    bad("    ✗ 0 peers — bootstrap unreachable?");
    say("      → check --bootstrap or your firewall");
  } else {
    say("    ✓ " + std::to_string(list.size()) + " peer(s)");
    for (std::size_t i = 0; i < list.size() && i < 5; ++i)
      if (list[i].is_string()) say("      - " + list[i].get<std::string>());
  }

  say("\n[6/10] circuit relay reservation");
  auto relays = request("GET", base + "/admin/relay-status", seconds(5), admin_token());
  if (!relays) {
    bad("    ✗ /admin/relay-status err: " + relays.error().message());
    std::size_t circuits = 0;
    for (const auto& a : array_of(info, "multiaddrs"))
      if (a.is_string() && a.get<std::string>().find("/p2p-circuit/") != std::string::npos)
        ++circuits;
    if (circuits > 0)
      say("    (fallback) ✓ " + std::to_string(circuits) + " circuit addr(es) seen in /info");
  } else if (relays->is_array() && !relays->empty()) {
    std::size_t active = 0;
    for (const auto& r : *relays)
      if (r.is_object() && str_of(r.value("status", json()), "kind") == "active") ++active;
    for (const auto& r : *relays) {
      const json status = r.is_object() ? r.value("status", json()) : json();
      const std::string kind = str_of(status, "kind");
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
    if (results.empty())
      say("      → broadcast cache has no remote caps yet; wait ~30s for the gossipsub mesh to "
          "converge");
  }

  // Transcripts.
  say("\ntranscripts:");
  const fs::path home = core::zelk_home();
  const fs::path config = home / "transcripts.json";
  std::error_code ec;
  const bool absent = !fs::exists(config, ec) || ec;
  say("    mode=" +
      std::string(transcripts_config::mode_text(transcripts_config::TranscriptsConfig::load())) +
      " (config: " + config.string() + ")" +
      (absent ? " — file absent, using new-install default" : ""));
  if (absent) {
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
  if (auto stored = transcripts::list_manifests(home / "transcripts"); stored && !stored->empty())
    say("    stored transcripts: " + std::to_string(stored->size()) +
        " (run `zelk transcript ls`)");

  say("\n[10/10] active pipe states");
  auto pipes = request("GET", base + "/admin/pipes", seconds(2), admin_token());
  if (!pipes) {
    bad("    (admin-gated /admin/pipes unreachable: " + pipes.error().message() + ")");
  } else {
    std::size_t total = 0, active = 0, stalled = 0, dial_failed = 0;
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
