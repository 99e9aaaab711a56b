#include "cli/cmds/find.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>

#include <unistd.h>

#include "agent/env_settings.h"
#include "agent/text_util.h"
#include "cli/cmds/cmd_router.h"
#include "cli/cmds/peers.h"
#include "cli/indexer_glue.h"
#include "cli/std_streams.h"
#include "cli/terminal_text.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/paths.h"
#include "http/client.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::find {

using codec::field;

ZELK_DEFINE_STRUCT(MatchResult, "MatchResult", field("peerId", &MatchResult::peer_id),
                   field("multiaddrs", &MatchResult::multiaddrs),
                   field("similarity", &MatchResult::similarity),
                   field("capability", &MatchResult::capability),
                   field("lastSeen", &MatchResult::last_seen).or_default());

ZELK_DEFINE_STRUCT(FindResp, "FindResp", field("results", &FindResp::results).or_default());

std::vector<MatchResult> read_find_reply(std::string_view body) {
  auto reply = codec::from_json<FindResp>(body);
  if (!reply) return {};
  return std::move(reply->results);
}

std::vector<MatchResult> at_least(std::vector<MatchResult> hits, float threshold) {
  std::erase_if(hits, [&](const MatchResult& h) { return !(h.similarity >= threshold); });
  return hits;
}

// --- request helpers ----------------------------------------------------------------------

std::string url_encode(std::string_view text) {
  return percent_encode(text);
}

std::uint16_t config_api_port() {
  const nlohmann::json config = core::read_config_json();
  auto it = config.find("apiPort");
  if (it == config.end() || !it->is_number_integer()) return 7878;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : 7878;
  }
  const auto v = it->get<std::int64_t>();
  return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : 7878;
}

namespace {

bool is_peer_id(std::string_view s) {
  if (s.size() < 30 || !s.starts_with("12D3Koo")) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view before = rest;
    const char32_t c = agent::next_code_point(rest);
    if (agent::is_unicode_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(before.substr(0, before.size() - rest.size()));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string shortest(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

std::string text_member(const nlohmann::json& v, const char* name) {
  if (!v.is_object()) return {};
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string find_url(std::string_view query, std::size_t k, const std::optional<float>& threshold,
                     bool detailed) {
  std::string url = "http://127.0.0.1:" + std::to_string(config_api_port()) +
                    "/find?query=" + url_encode(query) + "&k=" + std::to_string(k);
  if (detailed) url += "&detailed=1";
  if (threshold) url += "&threshold=" + url_encode(shortest(*threshold));
  return url;
}

std::string pad_right(std::string text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++chars;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

}  // namespace

std::optional<std::string> extract_peer_id(std::string_view text) {
  const std::string whole(agent::trim_unicode(text));
  if (is_peer_id(whole)) return whole;
  std::vector<std::string> tokens;
  std::string cur;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view before = rest;
    const char32_t c = agent::next_code_point(rest);
    if (agent::is_unicode_space(c) || c == '"' || c == '\'' || c == ',' || c == ':') {
      tokens.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(before.substr(0, before.size() - rest.size()));
    }
  }
  tokens.push_back(std::move(cur));
  for (const auto& t : tokens) {
    std::string_view s = agent::trim_unicode(t);
    while (s.starts_with("--peer-id=")) s.remove_prefix(10);
    while (s.starts_with("--pid=")) s.remove_prefix(6);
    while (!s.empty() && !is_alnum(s.front())) s.remove_prefix(1);
    while (!s.empty() && !is_alnum(s.back())) s.remove_suffix(1);
    if (is_peer_id(s)) return std::string(s);
  }
  return std::nullopt;
}

std::string trim_quotes(std::string_view text) {
  auto strip = [](char c) { return c == '"' || c == '\'' || c == ',' || c == ';'; };
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> extract_cap_arg(std::string_view text) {
  const auto words = split_white(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--cap" || w == "--capability") {
      if (i + 1 >= words.size()) return std::nullopt;
      return trim_quotes(words[i + 1]);
    }
    for (std::string_view prefix : {"--cap=", "--capability="})
      if (w.starts_with(prefix)) return trim_quotes(std::string_view(w).substr(prefix.size()));
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::optional<std::string>>> parse_pid_args(
    std::string_view text) {
  const auto words = split_white(text);
  if (words.empty()) return std::nullopt;
  std::optional<std::string> peer, cap;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--pid" || w == "--peer-id") {
      peer = i + 1 < words.size() ? std::optional<std::string>(words[++i]) : std::nullopt;
    } else if (w == "--cap") {
      cap = i + 1 < words.size() ? std::optional<std::string>(words[++i]) : std::nullopt;
    } else if (i == 0 && is_peer_id(w)) {
      peer = w;
    }
  }
  if (!peer) {
    peer = extract_peer_id(text);
    if (!peer) return std::nullopt;
  }
  if (!cap) cap = extract_cap_arg(text);
  return std::pair{*peer, cap};
}

// --- rendering ----------------------------------------------------------------------------

std::optional<std::string> json_field_either(const nlohmann::json& value, std::string_view camel,
                                             std::string_view snake) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(camel));
  if (it == value.end()) it = value.find(std::string(snake));
  if (it == value.end()) return std::nullopt;
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    const std::string_view t = agent::trim_unicode(s);
    if (t.empty() || t == "[]") return std::nullopt;
    return std::string(t);
  }
  if (it->is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& e : *it)
      if (e.is_string()) {
        joined += (any ? "," : "") + e.get<std::string>();
        any = true;
      }
    if (!any) return std::nullopt;
    return joined;
  }
  return std::nullopt;
}

std::string meta_line(const MatchResult& hit) {
  const nlohmann::json& cap = hit.capability;
  const bool online = !hit.multiaddrs.empty();
  std::string route = "unknown";
  if (std::any_of(hit.multiaddrs.begin(), hit.multiaddrs.end(), [](const std::string& a) {
        return a.find("/p2p-circuit/") != std::string::npos;
      }))
    route = "relay";
  else if (online)
    route = "direct";
  std::string visibility = "unknown";
  std::string approval = "no", workspace = "no";
  if (cap.is_object()) {
    for (const char* name : {"visibility", "access", "accessMode"}) {
      auto it = cap.find(name);
      if (it != cap.end() && it->is_string()) {
        const std::string s = it->get<std::string>();
        if (!agent::trim_unicode(s).empty()) {
          visibility = std::string(agent::trim_unicode(s));
          break;
        }
      }
    }
    if (auto it = cap.find("requiresApproval"); it != cap.end()) {
      if (it->is_boolean()) {
        approval = it->get<bool>() ? "yes" : "no";
      } else if (it->is_string()) {
        const std::string v = agent::ascii_lower(agent::trim_unicode(it->get<std::string>()));
        approval = (v == "yes" || v == "true" || v == "required") ? "yes" : "no";
      }
    }
    if (auto it = cap.find("workspaceMode"); it != cap.end() && it->is_string()) {
      const std::string v = agent::ascii_lower(agent::trim_unicode(it->get<std::string>()));
      if (!v.empty() && v != "off" && v != "none" && v != "false" && v != "disabled")
        workspace = "yes";
    }
  }
  const std::string requires_tools =
      json_field_either(cap, "requiresReverseTools", "requires_reverse_tools").value_or("no");
  const std::string optional_tools =
      json_field_either(cap, "optionalReverseTools", "optional_reverse_tools").value_or("no");
  return "online=" + std::string(online ? "yes" : "unknown") +
         " lastSeen=" + hit.last_seen.value_or("unknown") + " routeHint=" + route +
         " visibility=" + visibility + " requiresApproval=" + approval +
         " requiresWorkspace=" + workspace + " requiresReverseTools=" + requires_tools +
         " optionalReverseTools=" + optional_tools;
}

void push_list_line(std::vector<std::string>& lines, const nlohmann::json& tags,
                    std::string_view member, std::string_view label) {
  if (!tags.is_object()) return;
  auto it = tags.find(std::string(member));
  if (it == tags.end() || !it->is_array()) return;
  std::vector<std::string> items;
  for (const auto& e : *it)
    if (e.is_string()) {
      const std::string s = e.get<std::string>();
      if (!agent::trim_unicode(s).empty()) items.emplace_back(agent::trim_unicode(s));
    }
  if (items.empty()) return;
  std::string text;
  const std::size_t shown = std::min<std::size_t>(items.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) text += (i ? ", " : "") + items[i];
  if (items.size() > 5) text += ", ... (+" + std::to_string(items.size() - 5) + " more)";
  lines.push_back(std::string(label) + ": " + text);
}

void print_json_field(const nlohmann::json& value, std::string_view member,
                      std::string_view label) {
  if (!value.is_object()) return;
  auto it = value.find(std::string(member));
  if (it == value.end() || it->is_null()) return;
  std::printf("     %s:\n", std::string(label).c_str());
  for (const auto& line :
       lines_of(it->dump(2, ' ', false, nlohmann::json::error_handler_t::replace)))
    std::printf("       %s\n", terminal_text::strip_controls(line).c_str());
}

void print_cap_details(const nlohmann::json& capability) {
  print_json_field(capability, "inputSchema", "inputSchema");
  print_json_field(capability, "outputSchema", "outputSchema");
  if (capability.is_object()) {
    auto tags_it = capability.find("derivedTags");
    if (tags_it != capability.end() && !tags_it->is_null()) {
      const nlohmann::json& tags = *tags_it;
      std::vector<std::string> lines;
      for (const char* name :
           {"canDo", "cannotDo", "inputs", "outputs", "examplesYes", "examplesNo"})
        push_list_line(lines, tags, name, name);
      std::string digest;
      for (const char* name :
           {"version", "extractor", "extractedAt", "sourceSha256", "descriptorSha256"}) {
        if (!tags.is_object()) break;
        auto it = tags.find(name);
        if (it == tags.end() || !it->is_string()) continue;
        const std::string s = it->get<std::string>();
        const std::string_view t = agent::trim_unicode(s);
        if (t.empty()) continue;
        lines.push_back(std::string(name) + ": " + std::string(t));
        if (std::string_view(name) == "descriptorSha256") digest = std::string(t);
      }
      if (!digest.empty() && indexer_glue::descriptor_sha256(capability) != digest)
        lines.push_back(
            "stale: descriptor changed after DerivedTags extraction; publisher should run `zelk "
            "inspect tags <cap> --refresh`");
      if (lines.empty()) {
        std::printf("     AGENTS.md summary: derivedTags present but empty\n");
      } else {
        std::printf("     AGENTS.md summary:\n");
        for (const auto& l : lines)
          std::printf("       %s\n", terminal_text::strip_controls(l).c_str());
      }
    }
    for (const char* name : {"visibility", "requiresApproval", "requiresReverseTools",
                             "optionalReverseTools", "workspaceMode"}) {
      auto it = capability.find(name);
      if (it == capability.end() || it->is_null()) continue;
      std::printf("     %s: %s\n", name,
                  terminal_text::strip_controls(
                      it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                      .c_str());
    }
  }
}

// --- peer-targeted mode -------------------------------------------------------------------

namespace {

constexpr const char* kQueryWords[] = {"capability", "agent",           "tool",   "model",
                                       "assistant",  "claude",          "codex",  "developer",
                                       "architect",  "product manager", "tester", "echo"};

std::string peer_header_id(std::string_view peer) {
  if (peer.size() < 13) return std::string(peer);
  return std::string(peer.substr(0, 6)) + "…" + std::string(peer.substr(peer.size() - 4));
}

bool read_answer(std::string& line) {
  if (!std::getline(zelk::cli::in_stream(), line)) {
    line.clear();
    return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> find_peer_caps(const PeerCapsRequest& req) {
  auto client = http::Client::create({.timeout = std::chrono::seconds(12)});
  if (!client) return std::move(client).error();
  std::vector<std::string> words;
  if (req.cap)
    words.push_back(*req.cap);
  else
    words.assign(std::begin(kQueryWords), std::end(kQueryWords));
  const std::size_t k = std::max<std::size_t>(req.k, req.cap ? 20 : 50);
  std::map<std::string, MatchResult> found;
  for (const auto& word : words) {
    const std::string url = find_url(word, k, req.threshold, true);
    auto res = client->get_blocking(url);
    if (!res) return std::move(res).error().context("GET " + url);
    if (res->status < 200 || res->status > 299)
      return Error("HTTP status " + std::to_string(res->status) + " for " + url);
    for (auto& hit : read_find_reply(res->body)) {
      if (hit.peer_id != req.peer) continue;
      const std::string id = text_member(hit.capability, "id");
      if (id.empty() && !(hit.capability.is_object() && hit.capability.contains("id") &&
                          hit.capability["id"].is_string()))
        continue;
      if (req.cap && id != *req.cap && id.find(*req.cap) == std::string::npos) continue;
      auto it = found.find(id);
      if (it == found.end())
        found.emplace(id, std::move(hit));
      else if (hit.similarity > it->second.similarity)
        it->second = std::move(hit);
    }
  }
  if (found.empty()) {
    if (req.cap)
      std::printf("No cap `%s` found on peer %s.\n",
                  terminal_text::strip_controls(*req.cap).c_str(),
                  terminal_text::strip_controls(req.peer).c_str());
    else
      std::printf("No visible caps found on peer %s.\n",
                  terminal_text::strip_controls(req.peer).c_str());
    std::printf("  - The peer may be offline, private, or not yet in the broadcast cache\n");
    std::printf("  - Try `zelk find <description>` first, or rerun in a few seconds\n");
    return std::vector<std::string>{};
  }
  std::printf("Peer %s visible cap(s):\n",
              terminal_text::strip_controls(peer_header_id(req.peer)).c_str());
  std::vector<std::string> listed;
  std::vector<std::pair<std::string, std::string>> remembered;
  std::size_t n = 0;
  for (const auto& [id, hit] : found) {
    const std::string short_desc = text_member(hit.capability, "shortDescription");
    std::printf("  %zu. %s  —  %s\n", ++n, terminal_text::strip_controls(id).c_str(),
                terminal_text::strip_controls(short_desc).c_str());
    std::printf("     meta: %s\n", terminal_text::strip_controls(meta_line(hit)).c_str());
    if (req.detailed) {
      const std::string desc = text_member(hit.capability, "description");
      const std::string_view t = agent::trim_unicode(desc);
      if (!t.empty())
        std::printf("     %s\n", terminal_text::strip_controls(lines_of(t).front()).c_str());
      print_cap_details(hit.capability);
    }
    listed.push_back(id);
    remembered.emplace_back(id, short_desc);
  }
  if (!req.save) return listed;

  const std::string default_name = peers::short_name(req.peer);
  std::string name;
  std::vector<peers::ContactCap> chosen;
  if (::isatty(0)) {
    if (!req.alias || agent::trim_unicode(*req.alias).empty()) {
      std::printf("Contact name [%s]: ", terminal_text::strip_controls(default_name).c_str());
      if (std::fflush(stdout) != 0) return Error("flush stdout: output error");
      std::string line;
      read_answer(line);
      const std::string_view t = agent::trim_unicode(line);
      name = t.empty() ? default_name : std::string(t);
    } else {
      name = std::string(agent::trim_unicode(*req.alias));
    }
    std::printf("Add caps: `*` = all, Enter/space = peer only, or choose numbers/names.\n");
    std::printf("Caps to add [peer only]: ");
    if (std::fflush(stdout) != 0) return Error("flush stdout: output error");
    std::string line;
    read_answer(line);
    const std::string answer(agent::trim_unicode(line));
    std::vector<std::size_t> picks;
    auto pick = [&](std::size_t i) {
      if (std::find(picks.begin(), picks.end(), i) == picks.end()) picks.push_back(i);
    };
    if (answer == "*") {
      for (std::size_t i = 0; i < remembered.size(); ++i) pick(i);
    } else if (!answer.empty()) {
      std::string piece;
      auto take = [&] {
        if (piece.empty()) return;
        std::string_view digits = piece;
        if (digits.starts_with("+")) digits.remove_prefix(1);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
          const auto num = parse_unsigned(digits);
          if (num && *num >= 1 && *num <= remembered.size())
            pick(static_cast<std::size_t>(*num - 1));
          else
            std::printf("  ignoring out-of-range cap number: %s\n", std::string(digits).c_str());
        } else {
          auto it = std::find_if(remembered.begin(), remembered.end(),
                                 [&](const auto& r) { return r.first == piece; });
          if (it != remembered.end())
            pick(static_cast<std::size_t>(it - remembered.begin()));
          else
            std::printf("  ignoring unknown cap: %s\n",
                        terminal_text::strip_controls(piece).c_str());
        }
        piece.clear();
      };
      for (char c : answer) {
        if (c == ' ' || c == '\t' || c == ',' || c == ';')
          take();
        else
          piece.push_back(c);
      }
      take();
    }
    for (std::size_t i : picks) chosen.push_back({remembered[i].first, remembered[i].second});
  } else {
    name = req.alias ? *req.alias : default_name;
  }
  auto refs = peers::upsert_contact(req.peer, name, chosen);
  if (!refs) return std::move(refs).error();
  std::printf("\nSaved to contacts as `%s`:\n", terminal_text::strip_controls(name).c_str());
  if (refs->empty())
    std::printf("  (peer saved; no caps added)\n");
  else
    for (const auto& r : *refs)
      std::printf("  /use %s\n", terminal_text::strip_controls(r).c_str());
  return listed;
}

// --- the command --------------------------------------------------------------------------

Result<void> run(const FindOpts& opts) {
  std::optional<std::string> peer = opts.peer_id;
  if (!peer && opts.query) peer = extract_peer_id(*opts.query);
  if (!peer && !opts.query)
    return Error("usage: zelk find <description> or zelk find --pid <peerId> [--cap <cap>]");
  if (peer) {
    PeerCapsRequest req;
    req.peer = *peer;
    req.cap = opts.cap ? opts.cap : (opts.query ? extract_cap_arg(*opts.query) : std::nullopt);
    req.alias = opts.alias;
    req.threshold = opts.threshold;
    req.k = opts.k;
    req.save = !opts.no_save;
    req.detailed = opts.detailed;
    auto listed = find_peer_caps(req);
    if (!listed) return std::move(listed).error();
    return {};
  }
  const std::string& query = *opts.query;
  if (auto local = cmd_router::semantic_match(query, 3, opts.threshold, cmd_router::kModeLine);
      local && !local->empty()) {
    std::printf("📋 Local commands:\n");
    for (const auto& m : *local) {
      std::string_view name = m.canonical;
      while (name.starts_with("/")) name.remove_prefix(1);
      std::printf("  %s %s   [score %.2f]\n", pad_right("zelk " + std::string(name), 18).c_str(),
                  std::string(m.description).c_str(), static_cast<double>(m.score));
    }
    std::printf("\n");
  }
  auto client = http::Client::create({.timeout = std::chrono::seconds(10)});
  if (!client) return std::move(client).error();
  const std::string url = find_url(query, opts.k, opts.threshold, false);
  auto res = client->get_blocking(url);
  if (!res) return std::move(res).error().context("GET " + url + " (daemon 不在？先 `zelk start`)");
  if (res->status < 200 || res->status > 299)
    return Error("HTTP status " + std::to_string(res->status)).context("daemon /find 返回非 2xx");
  auto hits = read_find_reply(res->body);
  if (opts.threshold) hits = at_least(std::move(hits), *opts.threshold);
  if (auto exclude = agent::env_text("ZELK_EXCLUDE_PEERS")) {
    std::vector<std::string> own;
    std::string piece;
    for (char c : *exclude + ",") {
      if (c == ',') {
        const std::string_view t = agent::trim_unicode(piece);
        if (!t.empty()) own.emplace_back(t);
        piece.clear();
      } else {
        piece.push_back(c);
      }
    }
    const std::size_t before = hits.size();
    std::erase_if(hits, [&](const MatchResult& h) {
      return std::find(own.begin(), own.end(), h.peer_id) != own.end();
    });
    if (hits.size() < before)
      std::fprintf(stderr,
                   "[find] ZELK_EXCLUDE_PEERS dropped %zu candidate(s) (own broadcast peers)\n",
                   before - hits.size());
  }
  const std::string shown_query = terminal_text::strip_controls(query);
  if (hits.empty()) {
    std::printf("No capability matched \"%s\"%s.\n", shown_query.c_str(),
                opts.threshold ? (" (threshold=" + shortest(*opts.threshold) + ")").c_str() : "");
    std::printf("  - Try again in a few seconds (broadcast cache still converging)\n");
    std::printf("  - Or lower --threshold / rephrase\n");
    return {};
  }
  std::printf("Matches for \"%s\" (%zu hit(s)%s%s, decentralized):\n\n", shown_query.c_str(),
              hits.size(), opts.detailed ? ", detailed" : "",
              opts.threshold ? (", threshold=" + shortest(*opts.threshold)).c_str() : "");
  std::size_t n = 0;
  for (const auto& hit : hits) {
    std::string id = text_member(hit.capability, "id");
    if (id.empty() && !(hit.capability.is_object() && hit.capability.contains("id") &&
                        hit.capability["id"].is_string()))
      id = "?";
    std::printf(
        "  %zu. [%.1f%%] %s  —  %s\n", ++n, static_cast<double>(hit.similarity) * 100.0,
        terminal_text::strip_controls(id).c_str(),
        terminal_text::strip_controls(text_member(hit.capability, "shortDescription")).c_str());
    std::printf("     peer: %s\n", terminal_text::strip_controls(hit.peer_id).c_str());
    std::printf("     meta: %s\n", terminal_text::strip_controls(meta_line(hit)).c_str());
    if (!hit.multiaddrs.empty()) {
      std::printf("     addr: %s", terminal_text::strip_controls(hit.multiaddrs.front()).c_str());
      if (hit.multiaddrs.size() > 1) std::printf("  (+%zu more)", hit.multiaddrs.size() - 1);
      std::printf("\n");
    }
    if (opts.detailed) {
      const std::string desc = text_member(hit.capability, "description");
      const std::string_view t = agent::trim_unicode(desc);
      if (!t.empty()) {
        std::printf("     description:\n");
        for (const auto& line : lines_of(t))
          std::printf("       %s\n", terminal_text::strip_controls(line).c_str());
      }
      if (hit.capability.is_object()) {
        auto ex = hit.capability.find("taskExamples");
        if (ex != hit.capability.end() && ex->is_array() && !ex->empty()) {
          std::printf("     taskExamples (%zu):\n", ex->size());
          for (std::size_t i = 0; i < ex->size() && i < 3; ++i)
            if ((*ex)[i].is_string())
              std::printf("       %zu. %s\n", i + 1,
                          terminal_text::strip_controls((*ex)[i].get<std::string>()).c_str());
          if (ex->size() > 3) std::printf("       … %zu more\n", ex->size() - 3);
        }
      }
      print_cap_details(hit.capability);
    }
  }
  std::string first_id = text_member(hits.front().capability, "id");
  if (first_id.empty()) first_id = "?";
  const std::string first_peer = terminal_text::strip_controls(hits.front().peer_id);
  first_id = terminal_text::strip_controls(first_id);
  std::printf("\nNext:\n");
  std::printf("  zelk call --query \"%s\" --input '{\"...\":\"...\"}'\n", shown_query.c_str());
  std::printf("  zelk call --peer-id %s --cap %s --input '...'\n", first_peer.c_str(),
              first_id.c_str());
  std::printf("  zelk find --pid %s --cap %s   # pin/save this peer+cap\n", first_peer.c_str(),
              first_id.c_str());
  return {};
}

}  // namespace zelk::cli::cmds::find
