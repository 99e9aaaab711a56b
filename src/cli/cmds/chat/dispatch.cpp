/*
 * Takes one line of the chat and runs the command that claims it, or reports that the line is no
 * command, or that the user wants to leave. The tests in dispatch run in a fixed order and the
 * first match wins; a pending /find list is asked after the file and network commands and before
 * the session and mode ones. The handlers share ChatState: the daemon probe fills net, contacts
 * and searches fill targets, and roster is rebuilt from both, so a refresh has to go in that
 * order. The header is not drawn here; handlers only set header_dirty.
 */
#include "cli/cmds/chat/dispatch.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "cli/cmds/chat/forwarded.h"
#include "cli/cmds/chat/handoff.h"
#include "cli/cmds/chat/network.h"
#include "cli/cmds/chat/patches.h"
#include "cli/cmds/chat/peer_text.h"
#include "cli/cmds/chat/render.h"
#include "cli/cmds/chat/tasks.h"
#include "cli/cmds/chat/workspace.h"
#include "cli/cmds/cmd_router.h"
#include "cli/cmds/find.h"
#include "cli/cmds/peers.h"
#include "cli/cmds/roundtable.h"
#include "cli/transcripts.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "http/client.h"

namespace zelk::cli::cmds::chat::dispatch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The whole content of a new .zelkignore, written byte for byte by `/files init-ignore`. A change
// here reaches only files written afterwards; workspaces that already have one keep their rules.
const char* const kZelkIgnoreTemplate =
    "# Zelk workspace upload ignore template.\n"
    "# Keep secrets, local tool state, dependencies, build outputs, caches, and archives out "
    "of remote snapshots.\n"
    "\n"
    ".env\n.env.*\n.git/\n.zelk/\n.codex/\n.claude/\n.ssh/\n.cargo/\n.rustup/\n.npm/\n"
    ".pnpm-store/\n.bun/\n.aws/\n.config/\n.docker/\n.gnupg/\n.kube/\nLibrary/\nMobileSync/\n"
    "Applications/\n"
    "\n"
    "node_modules/\ntarget/\ndist/\nbuild/\n.next/\n.turbo/\n.cache/\n"
    "\n"
    "*.pem\n*.key\n*.p12\n*.sqlite\n*.db\n.DS_Store\n.bash_history\n.zsh_history\n"
    ".python_history\n.Rhistory\n.mysql_history\n*.tar\n*.tar.gz\n*.tgz\n";

namespace {

// Terminal style switches: green, yellow, dim, bold and reset. A style stays on until R is sent,
// so each coloured piece of a message has to be followed by R or it runs on into the next text.
constexpr const char* G = "\x1b[32m";
constexpr const char* Y = "\x1b[33m";
constexpr const char* D = "\x1b[2m";
constexpr const char* B = "\x1b[1m";
constexpr const char* R = "\x1b[0m";

// Standard output is flushed first so that buffered text printed earlier appears before the error,
// as the two streams have separate buffers.
void say_err(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Compares the whole line without trimming, so `/help` matches while `/help x` or a trailing space
// does not.
bool is_exact(std::string_view line, std::string_view word) {
  return line == word;
}

// Reads a decimal number that fills the whole word; one leading `+` is dropped, and an empty word,
// a sign `-`, a space or a letter gives nothing. `+12` gives 12 and `12s` gives nothing.
std::optional<std::uint64_t> unsigned_word(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // The limit of 19 digits is what keeps the sum below from wrapping: the largest such value,
  // 9999999999999999999, is still under the 64-bit maximum of 18446744073709551615. Leading zeros
  // count as digits too.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The empty string stands for "the daemon's peer id is not known"; callers pass it on as it is.
std::string own_peer(const ChatState& st) {
  return st.net.peer_id.value_or("");
}

std::string escape_backticks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '`') out += '\\';
    out += c;
  }
  return out;
}

// Needs at least the command word in w, since w[1] is read as soon as the size is not 1. The bare
// command shows the bindings held in memory, while `list` reads the manifests stored on disk, so
// the two can differ.
asio::awaitable<void> session_command(DispatchContext& ctx, std::vector<std::string> w) {
  ChatState& st = ctx.state;
  if (w.size() == 1) {
    for (const auto& [k, v] : st.sessions) say("  " + k + " -> " + v + "\n");
    co_return;
  }
  const std::string& sub = w[1];
  if (sub == "list" || sub == "ls") {
    auto listed = transcripts::list_manifests(core::transcripts_dir());
    if (!listed) {
      say(std::string(Y) + "✗" + R + " session list: " + listed.error().message() + "\n");
      co_return;
    }
    if (listed->empty()) {
      say(std::string(D) + "(no stored transcripts)" + R + "\n");
      co_return;
    }
    // snprintf cuts a row at the buffer size instead of writing past it. The widths only pad: an
    // id longer than 38 characters pushes the later columns to the right.
    char line[512];
    std::snprintf(line, sizeof line, "%-38s  %-22s  %-6s  UPDATED\n", "SESSION", "CAPABILITY",
                  "TURNS");
    std::string text = line;
    std::size_t n = 0;
    for (const auto& l : *listed) {
      // Stops after 30 rows, in the order list_manifests returned them; with 31 stored transcripts
      // the last one is not shown.
      if (n++ == 30) break;
      std::string when = format_rfc3339(l.manifest.updated_at);
      std::snprintf(line, sizeof line, "%-38s  %-22s  %6u  %s UTC\n", l.manifest.session_id.c_str(),
                    l.manifest.capability_id.c_str(), l.manifest.turn_count, when.c_str());
      text += line;
    }
    say(text);
    co_return;
  }
  if (sub == "resume") {
    if (w.size() < 3) {
      say("usage: /session resume <session-id>\n");
    } else if (st.current.empty()) {
      say(std::string(Y) + "✗" + R + " choose a target before resuming a session\n");
    } else {
      // Resuming only rebinds the map entry of the first current candidate; no request is made and
      // the id is not checked here. Other candidates keep their own sessions.
      st.sessions[session_key(st.current.front())] = w[2];
      say(std::string(G) + "●" + R + " resumed session " + w[2] + "\n");
    }
    co_return;
  }
  if (sub == "fork") {
    // Without an id the session bound to the first current candidate is forked. A turn number is
    // the fourth word, so it can only be given together with an explicit id.
    std::optional<std::string> id = w.size() >= 3 ? std::optional<std::string>(w[2])
                                                  : current_session_id(st.current, st.sessions);
    if (!id) {
      say("usage: /session fork [session-id] [turnSeq]\n");
      co_return;
    }
    nlohmann::json body = nlohmann::json::object();
    // turnSeq is sent only for a plain number that fits 32 bits: `/session fork abc 5` sends
    // {"turnSeq":5}. A word such as `x` or `+5` is left out without a message and the body stays
    // {}.
    if (w.size() >= 4)
      if (auto n = unsigned_word(w[3]); n && *n <= UINT32_MAX && !w[3].starts_with('+'))
        body["turnSeq"] = *n;
    // The id goes into the request path: it travels percent-encoded, never as path syntax.
    const std::string url =
        network::trim_base(ctx.options.api) + "/sessions/" + percent_encode(*id) + "/fork";
    auto posting = st.client.post(url, body.dump(), "application/json");
    Result<http::Response> res = co_await std::move(posting);
    if (say_request_failed(res, "fork")) co_return;
    // Parsing with exceptions turned off yields a discarded value on bad JSON, which has to be
    // tested before any field is looked up.
    nlohmann::json v = nlohmann::json::parse(res->body, nullptr, false);
    if (v.is_discarded()) {
      say(std::string(Y) + "✗" + R + " parse fork response: invalid JSON\n");
      co_return;
    }
    std::string fresh = v.is_object() && v.contains("sessionId") && v["sessionId"].is_string()
                            ? v["sessionId"].get<std::string>()
                            : "";
    if (!st.current.empty()) st.sessions[session_key(st.current.front())] = fresh;
    say(std::string(G) + "●" + R + " forked " + *id + " -> " + strip_controls(fresh) + "\n");
    co_return;
  }
  say("usage: /session [list|resume <id>|fork [id] [turnSeq]]\n");
}

// Arguments are taken by value: a coroutine outlives the caller's temporaries.
asio::awaitable<void> use_command(DispatchContext& ctx, std::string arg) {
  ChatState& st = ctx.state;
  // An empty roster would make every lookup fail, so the daemon is probed and the rows are rebuilt
  // first. Contacts are not reloaded in this step and the header is not marked.
  if (st.roster.empty()) {
    auto refreshing = refresh_step(ctx, true, false, true, false);
    co_await std::move(refreshing);
  }
  // These words are tested before the roster, so a cap with such a name cannot be chosen by it.
  // Only the current list is emptied; the mode and the stored sessions stay.
  if (arg == "none" || arg == "off" || arg == "0") {
    st.current.clear();
    say(std::string(D) + "已禁用当前 cap" + R + "\n");
    if (!st.script_mode) st.header_dirty = true;
    co_return;
  }
  auto row = render::match_cap(st.roster, arg);
  if (!row) {
    say(std::string(Y) + "✗" + R + " 没找到 cap: " + arg + " " + D + "(/caps 看列表)" + R + "\n");
    co_return;
  }
  if (auto local = network::local_target(st.net, row->id)) {
    // Choosing a cap replaces the whole current list, returns to sticky mode and drops
    // route_query, so a later /refresh no longer repeats the old search.
    st.current = {*local};
    st.mode = ChatMode::sticky;
    st.route_query.reset();
    const std::string text = trimmed(row->description).empty() ? row->kind : row->description;
    say(std::string(G) + "●" + R + " 已激活本机 cap：" + strip_controls(row->id) + " " + D + "— " +
        strip_controls(text) + R + "\n");
    if (!st.script_mode) st.header_dirty = true;
    co_return;
  }
  // Caps that are not local need a target with a peer to call. The loop has no break, so the last
  // target with the matching id is the one used.
  const ChatTarget* target = nullptr;
  for (const auto& t : st.targets)
    if (t.id == row->id) target = &t;
  if (!target) {
    say(std::string(Y) + "✗" + R + " daemon peerId 不可用，无法切到本机 cap\n");
    co_return;
  }
  // Removes the contact's name from the listed id to get the name the peer is asked for: with
  // contact `bob`, `bob_echo` becomes `echo`, as 3 + 1 characters are skipped. An id without that
  // prefix is used unchanged.
  std::string cap = target->id;
  if (target->contact && cap.starts_with(*target->contact + "_"))
    cap = cap.substr(target->contact->size() + 1);
  const std::string desc =
      trimmed(target->description).empty() ? target->kind : target->description;
  // target points into st.targets, so what is needed later is copied before the first co_await
  // below. Reading through the pointer after a suspension would be wrong if the vector had changed
  // in the meantime.
  const std::string peer = target->peer_id;
  const std::string listed = target->id;
  const std::string description = target->description;
  const std::string shown_peer = render::short_peer_id(peer);
  // The peer list is read before the handshake, so this flag tells of the connection as it was
  // beforehand. When the list cannot be read or has another shape the flag stays false, and
  // selection goes on.
  bool already = false;
  auto listing =
      network::get_with_timeout(st.client, network::trim_base(ctx.options.api) + "/peers");
  Result<nlohmann::json> peers = co_await std::move(listing);
  if (peers && peers->is_object())
    if (auto it = peers->find("peers"); it != peers->end() && it->is_array())
      for (const auto& p : *it)
        if (p.is_string() && p.get<std::string>() == peer) already = true;
  // Printed without a line end so that the carriage return and erase sequence sent after the probe
  // can replace it with the outcome.
  say(std::string(D) + "正在握手(" + shown_peer + ")…" + R);
  std::optional<std::string> probe_cap = cap;
  auto probing = network::probe_peer(st.client, ctx.options.api, peer, probe_cap);
  network::ProbeResult probed = co_await std::move(probing);
  // Only a definite not_connected stops the selection, and it leaves the previous current list in
  // place. Any other probe result goes on, at worst with the "unknown" status text.
  if (probed == network::ProbeResult::not_connected) {
    say(std::string("\r\x1b[2K") + Y + "✗" + R + " peer 握手失败：" + shown_peer + " " + D +
        "— 对端可能已下线，用 /find 重新发现" + R + "\n");
    co_return;
  }
  say("\r\x1b[2K");
  // The earlier peer list takes precedence over the probe: a peer that was already listed is shown
  // as directly connected whatever the probe returned.
  const char* status = already                                     ? "peer 已直连"
                       : probed == network::ProbeResult::connected ? "peer 已通过 relay 连通"
                                                                   : "peer 连接状态未知";
  st.current = {Candidate{peer, cap, description, std::nullopt, true}};
  st.mode = ChatMode::sticky;
  st.route_query.reset();
  say(std::string(G) + "●" + R + " 已选择网络 cap：" + strip_controls(listed) + " " + D + "@ " +
      shown_peer + " → " + strip_controls(cap) + " — " + strip_controls(desc) + " · " + status + R +
      "\n");
  if (!st.script_mode) st.header_dirty = true;
}

// Has two paths. A query that parse_pid_args accepts asks one peer for its caps and then reloads
// contacts and rows; any other text is a search whose hits are kept in st.found, where pick reads
// the user's next number.
asio::awaitable<void> find_command(DispatchContext& ctx, std::string query) {
  ChatState& st = ctx.state;
  if (auto pid = cmds::find::parse_pid_args(query)) {
    cmds::find::PeerCapsRequest req;
    req.peer = pid->first;
    req.cap = pid->second;
    req.k = static_cast<std::size_t>(st.k);
    // This call is not awaited, so the coroutine does not yield while it runs. The refresh after
    // it is done on failure as well.
    auto found = cmds::find::find_peer_caps(req);
    if (!found) say_err("  ✗ " + found.error().message() + "\n");
    auto refreshing = refresh_step(ctx, false, true, true, true);
    co_await std::move(refreshing);
    co_return;
  }
  auto finding = network::find_candidates(st.client, ctx.options.api, query, st.k);
  Result<std::vector<Candidate>> found = co_await std::move(finding);
  if (!found) {
    say_err("  ✗ " + strip_controls(found.error().message()) + "\n");
    co_return;
  }
  if (found->empty()) {
    say("（没找到）\n");
    co_return;
  }
  // Kept for /refresh, which repeats this search. It is set only once there are hits, so a failed
  // or empty search leaves the former query in force.
  st.route_query = query;
  auto targeting = network::find_targets(st.client, ctx.options.api, query, own_peer(st), st.k);
  Result<std::vector<ChatTarget>> targets = co_await std::move(targeting);
  // Failing to get targets is reported but does not end the command: the candidates found above
  // can still be listed and picked, only the roster misses the new rows.
  if (!targets) {
    say_err("  ✗ net caps: " + strip_controls(targets.error().message()) + "\n");
  } else {
    network::merge_targets(st.targets, std::move(*targets));
    st.roster = network::merge_cap_rows(st.net.caps, st.targets);
  }
  say(std::string(D) + "找到 " + std::to_string(found->size()) + " 个结果：" + R + "\n");
  render::print_participants(*found);
  say(std::string(D) + "  输入编号激活（如 1），或 /refresh 回首页，Enter 取消" + R + "\n");
  // Moved only after the list has been printed, as found is left without its entries. The order is
  // kept, so the printed numbers must match the positions pick uses.
  st.found = std::move(*found);
}

// A line while a pick list is pending; false when the line is no pick.
bool pick(DispatchContext& ctx, const std::string& line) {
  // A pending list is good for one line: each path through here empties st.found. A line that is
  // no number returns false, and dispatch goes on to test it as a later command or as chat text.
  ChatState& st = ctx.state;
  if (trimmed(line).empty()) {
    st.found.clear();
    say(std::string(D) + "（已取消）" + R + "\n");
    return true;
  }
  auto n = unsigned_word(line);
  if (!n) {
    st.found.clear();
    return false;
  }
  // Numbers shown to the user start at 1 and the vector at 0. With three hits, `2` takes index 1,
  // while `0` and `4` are refused; testing for 0 first also keeps `*n - 1` below from wrapping.
  if (*n == 0 || *n > st.found.size()) {
    say(std::string(Y) + "✗" + R + " 超出范围（1.." + std::to_string(st.found.size()) + "）\n");
    st.found.clear();
    return true;
  }
  Candidate c = remove_pending_at(st.found, static_cast<std::size_t>(*n - 1));
  st.found.clear();
  if (auto t = network::target_from_hit(c, own_peer(st))) network::merge_targets(st.targets, {*t});
  // pid is a view that may point into c, so c has to stay unchanged until the contact is saved.
  // Without a peer id nothing is saved, yet the candidate is still activated.
  const std::string_view pid = network::target_peer_id(c);
  if (!pid.empty()) {
    auto saved = cmds::peers::add_contact_with_cap(pid, c.cap);
    if (!saved)
      say(std::string(Y) + "✗" + R + " 通讯录保存失败：" + saved.error().message() + "\n");
    else if (!saved->empty())
      say(std::string(D) + "  已保存到通讯录：/use " + saved->front() + R + "\n");
  }
  say(std::string(G) + "●" + R + " 已激活：" + strip_controls(c.cap) + " @ " +
      render::short_peer_id(c.addr) + "\n");
  st.current = {c};
  // Contacts are loaded after the save above so that the new one is among them, and the rows come
  // last because they are built from the merged targets.
  network::merge_targets(st.targets, network::load_contacts(own_peer(st)));
  st.roster = network::merge_cap_rows(st.net.caps, st.targets);
  st.mode = ChatMode::sticky;
  if (!st.script_mode) st.header_dirty = true;
  return true;
}

asio::awaitable<void> peers_list(DispatchContext& ctx) {
  auto getting =
      network::get_with_timeout(ctx.state.client, network::trim_base(ctx.options.api) + "/peers");
  Result<nlohmann::json> res = co_await std::move(getting);
  if (!res) {
    say(std::string(Y) + "✗" + R + " daemon /peers: " + res.error().message() + "\n");
    co_return;
  }
  // The reply is read leniently: a missing or non-numeric count shows as 0, and entries that are
  // not strings are skipped.
  std::uint64_t connected = 0;
  if (res->is_object())
    if (auto it = res->find("connected"); it != res->end() && it->is_number_unsigned())
      connected = it->get<std::uint64_t>();
  std::string text = "connected peers: " + std::to_string(connected) + "\n";
  if (res->is_object())
    if (auto it = res->find("peers"); it != res->end() && it->is_array())
      for (const auto& p : *it)
        if (p.is_string())
          text += "  " + render::short_peer_id(strip_controls(p.get<std::string>())) + "\n";
  say(text);
}

}  // namespace

// The refresh step: probe, contacts, cap rows, redraw.
asio::awaitable<void> refresh_step(DispatchContext& ctx, bool probe, bool contacts, bool rows,
                                   bool redraw) {
  // Each flag switches one step, and the order of the steps matters: the probe replaces st.net,
  // whose peer id the contact step uses, and the rows are merged from both net and targets.
  // /status passes true for all four; after a /peer command the probe is left out.
  ChatState& st = ctx.state;
  if (probe) {
    auto probing = network::probe_daemon(st.client, ctx.options.api);
    st.net = co_await std::move(probing);
  }
  if (contacts) network::reload_contact_targets(st.targets, own_peer(st));
  if (rows) st.roster = network::merge_cap_rows(st.net.caps, st.targets);
  if (redraw && !st.script_mode) st.header_dirty = true;
}

// True means the failure has already been told to the user, so the caller just returns. Only after
// false may it read *res: there is a response and its status lies in 200..299. A 404, for one, is
// shown with its reason phrase and body.
bool say_request_failed(const Result<http::Response>& res, std::string_view what) {
  if (!res) {
    say_failure(std::string(what) + " failed: " + strip_controls(res.error().message()));
    return true;
  }
  if (res->status < 200 || res->status > 299) {
    say_failure(std::string(what) + " failed: HTTP " + std::to_string(res->status) + " " +
                std::string(http::reason_phrase(res->status)) + ": " + strip_controls(res->body));
    return true;
  }
  return false;
}

// Uses the error_code form, which reports failure without throwing, for instance when the working
// directory has been removed; `.` then stands in for it.
fs::path current_dir_or_dot() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

// Looks only at the first current candidate. Gives nothing both when no candidate is chosen and
// when the chosen one has no session yet.
std::optional<std::string> current_session_id(const std::vector<Candidate>& current,
                                              const std::map<std::string, std::string>& sessions) {
  if (current.empty()) return std::nullopt;
  auto it = sessions.find(session_key(current.front()));
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

// Builds the document in memory and touches no file, so the caller decides where it goes. Values
// are escaped for the place they land in: backticks in code spans, table cells through
// escape_md_cell.
std::string transcript_markdown(const NetSnapshot& net, const std::vector<Candidate>& current,
                                const std::map<std::string, std::string>& sessions,
                                const std::vector<RoundEntry>& transcript) {
  using cmds::roundtable::escape_md_cell;
  std::string doc = "# Chat Transcript\n\n";
  if (net.peer_id) doc += "- Local Peer: `" + escape_backticks(*net.peer_id) + "`\n";
  doc += "- User: `" + escape_backticks(net.user) + "`\n";
  doc += "- CWD: `" + escape_backticks(net.cwd) + "`\n";
  doc +=
      "\n## Participants\n\n| Peer/Address | Cap | Session | Descriptor Summary |\n| --- | --- "
      "| --- | --- |\n";
  if (current.empty())
    doc += "| not selected | not selected | not started | no active participant |\n";
  // One row for each current candidate, also for those not yet called, which show "not started".
  // The label falls back to the cap name when there is no alias.
  for (const auto& c : current) {
    auto it = sessions.find(session_key(c));
    const std::string session = it == sessions.end() ? "not started" : it->second;
    const std::string summary = "label=" + c.alias.value_or(c.cap) + " cap=" + c.cap +
                                " route=" + (c.is_peer_id ? "peer-id" : "multiaddr") +
                                " summary=" + c.description;
    doc += "| " + escape_md_cell(c.addr) + " | " + escape_md_cell(c.cap) + " | " +
           escape_md_cell(session) + " | " + escape_md_cell(summary) + " |\n";
  }
  doc += "\n## Transcript\n\n";
  if (transcript.empty()) doc += "_No transcript turns recorded._\n";
  for (const auto& e : transcript) {
    std::string text;
    std::string_view rest = e.text;
    // A ``` inside an entry would end the ```text block around it, so it is written as `\``
    // instead. The search then goes on behind the three characters just replaced.
    for (std::size_t pos; (pos = rest.find("```")) != std::string_view::npos;) {
      text.append(rest.substr(0, pos));
      text += "`\\``";
      rest.remove_prefix(pos + 3);
    }
    text.append(rest);
    doc += "### " + escape_backticks(e.speaker) + "\n\n```text\n" + text + "\n```\n\n";
  }
  return doc;
}

std::string size_label(std::uint64_t bytes) {
  char buf[64];
  if (bytes > 1048575)
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(bytes) / 1048576.0);
  else if (bytes > 1023)
    std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(bytes) / 1024.0);
  else
    return std::to_string(bytes) + " B";
  return buf;
}

// Words two and three are the subcommand and the path, with the current directory as default.
// Nothing is uploaded from here: `on` stores a snapshot in st.workspace, and `status` describes
// that stored snapshot without reading the disk again.
void files_command(DispatchContext& ctx, std::string_view line) {
  ChatState& st = ctx.state;
  const std::vector<std::string> w = words_of(line);
  const std::string sub = w.size() > 1 ? w[1] : "";
  const fs::path path = w.size() > 2 ? fs::path(w[2]) : current_dir_or_dot();
  auto status_line = [](const WorkspaceFiles& ws) {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(ws.snapshot.total_bytes) / 1048576.0);
    return std::string(G) + "●" + R + " files on: " + std::to_string(ws.snapshot.files.size()) +
           " files, " + mb + " MB from " + ws.root.string() + "\n";
  };
  if (sub.empty() || sub == "status" || sub == "ls" || sub == "list") {
    if (!st.workspace)
      say(std::string(D) + "files off" + R +
          ": default no-file mode; use `/files on <path>` to send a workspace snapshot.\n");
    else
      say(status_line(*st.workspace));
    return;
  }
  if (sub == "on" || sub == "enable") {
    // The snapshot is taken first and stored only on success, so a failed `on` leaves an earlier
    // workspace as it was.
    auto snap = snapshot_workspace_at(path);
    if (!snap) {
      say(std::string(Y) + "✗" + R + " files on failed: " + snap.error().message() + "\n");
      return;
    }
    st.workspace = WorkspaceFiles{snap->first, std::move(snap->second)};
    say(status_line(*st.workspace));
    if (!st.script_mode) st.header_dirty = true;
    return;
  }
  if (sub == "off" || sub == "none" || sub == "disable") {
    st.workspace.reset();
    say(std::string(G) + "●" + R + " files off: no workspace files will be sent.\n");
    if (!st.script_mode) st.header_dirty = true;
    return;
  }
  // Reports what a snapshot of the path would hold and leaves st.workspace alone, so files stay on
  // or off as before.
  if (sub == "dry-run" || sub == "preview") {
    auto fail = [](const std::string& why) {
      say(std::string(Y) + "✗" + R + " files dry-run failed: " + why + "\n");
    };
    auto snap = build_workspace_snapshot(path);
    if (!snap) return fail(snap.error().message());
    auto rules = load_ignore_rules(path);
    if (!rules) return fail(rules.error().message());
    // The snapshot gives the packed files; a second walk with the same path's rules fills these
    // two sets with what was passed over. Being sets, they count a path once even if it is met
    // again.
    std::set<std::string> ignored, sensitive;
    auto walked = walk_workspace(path, path, *rules, ignored, sensitive);
    if (!walked) return fail(walked.error().message());
    char head[128];
    std::snprintf(head, sizeof head, "[workspace] dry-run: %zu packed file(s), %.2f MB\n\n",
                  snap->files.size(), static_cast<double>(snap->total_bytes) / 1048576.0);
    std::string text = head;
    auto row = [&](const std::string& a, const std::string& b) {
      std::string l = a;
      // Pads the first column to 24 characters, which has room for the longest label used here,
      // "sensitive denylist hits" with 23.
      if (l.size() < 24) l.append(24 - l.size(), ' ');
      text += l + " " + b + "\n";
    };
    row("metric", "value");
    row("packed files", std::to_string(snap->files.size()));
    row("total size", size_label(snap->total_bytes));
    // Points into snap->files, which must not change before the row is printed; null means there
    // are no files. On equal sizes the later file wins: for 10, 30, 30 it is the third.
    const WorkspaceSnapshotFile* largest = nullptr;
    for (const auto& f : snap->files)
      if (!largest || f.size >= largest->size) largest = &f;
    row("largest file", largest ? largest->path + " (" + size_label(largest->size) + ")" : "none");
    row("ignored paths", std::to_string(ignored.size()));
    row("sensitive denylist hits", std::to_string(sensitive.size()));
    text += "\n";
    for (const auto& f : snap->files) text += "  " + f.path + "\n";
    text +=
        "(dry-run) no snapshot uploaded; add --trust-host-fs if required and remove "
        "--workspace-dry-run to send.\n";
    say(text);
    return;
  }
  if (sub == "init-ignore") {
    bool force = false;
    for (const auto& word : w)
      if (word == "--force") force = true;
    const fs::path target = path / ".zelkignore";
    auto fail = [](const std::string& why) {
      say(std::string(Y) + "✗" + R + " workspace init-ignore failed: " + why + "\n");
    };
    std::error_code ec;
    // Looks at the entry itself and does not follow links, so a symbolic link whose target is gone
    // also counts as present and is not replaced without --force.
    const bool present = fs::exists(fs::symlink_status(target, ec));
    if (!ec && present && !force)
      return fail(target.string() + " already exists; pass --force to overwrite");
    fs::create_directories(path, ec);
    if (ec) return fail("create " + path.string());
    std::ofstream f(target, std::ios::binary | std::ios::trunc);
    f << kZelkIgnoreTemplate;
    // Closing flushes the buffer, so the stream has to be tested after it; a full disk may show
    // only at this point.
    f.close();
    if (!f) return fail("write " + target.string());
    say(std::string(G) + "●" + R + " wrote " + target.string() + "\n");
    return;
  }
  say("usage: /files status | on [path] | off | dry-run [path] | init-ignore [path] [--force]\n");
}

// ctx and line are taken by value and live in the coroutine frame, so l and w stay valid across
// each co_await. The state, options and io behind ctx are references and must outlive the call.
// NotCommand is returned when no test claims the line, an unknown slash word included.
asio::awaitable<DispatchOutcome> dispatch(DispatchContext ctx, std::string line) {
  using O = DispatchOutcome;
  ChatState& st = ctx.state;
  const std::string_view l = line;
  const std::vector<std::string> w = words_of(l);
  // 1. Help, leaving, and the commands of tasks, approvals and patches.
  if (is_exact(l, "/?") || is_exact(l, "/help")) {
    cmds::cmd_router::print_help(cmds::cmd_router::kModeChat);
    co_return O::Handled;
  }
  if (is_exact(l, "/exit") || is_exact(l, "/quit")) co_return O::Quit;
  {
    auto running = task_group_command(ctx, line);
    const bool claimed = co_await std::move(running);
    if (claimed) co_return O::Handled;
  }
  if (with_args(l, "/diff")) {
    auto running = diff_command(ctx, line);
    co_await std::move(running);
    co_return O::Handled;
  }
  // 2. Audit, quota and sandbox; 3. room, workflow and roundtable hints.
  if (quota_sandbox_log_command(ctx, l)) co_return O::Handled;
  if (handoff_hint_command(l)) co_return O::Handled;
  // 4. Settings, caps, files, network.
  if (is_exact(l, "/set")) {
    render::print_settings_help();
    co_return O::Handled;
  }
  if (is_exact(l, "/cap") || is_exact(l, "/caps") || is_exact(l, "/agents")) {
    render::print_caps(st.roster, st.current);
    co_return O::Handled;
  }
  if (with_rest(l, "/pet")) {
    const std::string name = rest_of(l, "/pet");
    if (name == "jelly") {
      st.mascot = make_jelly_pet(name);
      if (st.script_mode)
        say(std::string(G) + "●" + R + " pet → " + name + "\n");
      else
        st.header_dirty = true;
    } else {
      say(std::string(Y) + "✗" + R + " 没有这个宠物: " + name + "  " + D + "(可用: jelly)" + R +
          "\n");
    }
    co_return O::Handled;
  }
  // The management commands of the command layer (caps, publishing, SOUL files, identity,
  // trust, access, the daemon, diagnostics) and the cap views.
  {
    // An outcome from here is returned unchanged rather than turned into Handled, so a forwarded
    // command can also end the chat. An empty result lets the tests below go on.
    auto forwarding = forwarded_command(ctx, line);
    std::optional<DispatchOutcome> forwarded = co_await std::move(forwarding);
    if (forwarded) co_return *forwarded;
  }
  if (with_args(l, "/files") || with_args(l, "/workspace")) {
    files_command(ctx, l);
    co_return O::Handled;
  }
  if (l == "/attach" || with_rest(l, "/attach")) {
    attach_command(ctx, l);
    co_return O::Handled;
  }
  if (is_exact(l, "/status")) {
    auto refreshing = refresh_step(ctx, true, true, true, true);
    co_await std::move(refreshing);
    if (st.script_mode)
      say("peer=" + st.net.peer_id.value_or("?") + " caps=" + std::to_string(st.net.caps.size()) +
          " peers=" + std::to_string(st.net.connected) +
          " ready=" + (st.net.service_ready ? "true" : "false") + "\n");
    co_return O::Handled;
  }
  if (is_exact(l, "/peer") || is_exact(l, "/peers")) {
    auto listing = peers_list(ctx);
    co_await std::move(listing);
    co_return O::Handled;
  }
  if (with_rest(l, "/peer") || with_rest(l, "/peers")) {
    // The word actually typed is cut off, so one branch serves both `/peer` and `/peers`; the bare
    // forms were taken by the list above.
    const std::string rest = rest_of(l, w[0]);
    auto parsed = cmds::peers::parse_slash(rest, network::trim_base(ctx.options.api));
    if (!parsed) {
      say(std::string(Y) + "✗" + R + " " + parsed.error().message() + "\n");
    } else if (auto ran = cmds::peers::run(*parsed); !ran) {
      say(std::string(Y) + "✗" + R + " " + ran.error().message() + "\n");
    }
    // Runs after a failure too. Contacts and rows are read again because the command may have
    // changed them, while the daemon is not probed.
    auto refreshing = refresh_step(ctx, false, true, true, true);
    co_await std::move(refreshing);
    co_return O::Handled;
  }
  if (is_exact(l, "/current") || is_exact(l, "/targets")) {
    render::print_targets(st.current);
    co_return O::Handled;
  }
  if (is_exact(l, "/refresh")) {
    // The probe comes before the search because own_peer reads the id it brings. If the repeated
    // search fails, the targets known so far are kept and no message is shown.
    auto probing = network::probe_daemon(st.client, ctx.options.api);
    st.net = co_await std::move(probing);
    if (st.route_query) {
      auto targeting =
          network::find_targets(st.client, ctx.options.api, *st.route_query, own_peer(st), st.k);
      Result<std::vector<ChatTarget>> t = co_await std::move(targeting);
      if (t) network::merge_targets(st.targets, std::move(*t));
    }
    auto refreshing = refresh_step(ctx, false, true, true, true);
    co_await std::move(refreshing);
    if (!st.script_mode) say(std::string(D) + "refreshed" + R + "\n");
    co_return O::Handled;
  }
  if (is_exact(l, "/clear")) {
    // The callback may be empty, as in script mode, and has to be tested before the call. Sessions
    // and transcript are not touched; /new does that.
    if (ctx.io.clear_output) ctx.io.clear_output();
    if (!st.script_mode) st.header_dirty = true;
    co_return O::Handled;
  }
  if (with_rest(l, "/use") && !rest_of(l, "/use").empty()) {
    std::string arg = rest_of(l, "/use");
    auto using_cap = use_command(ctx, arg);
    co_await std::move(using_cap);
    co_return O::Handled;
  }
  if (with_rest(l, "/find") && !rest_of(l, "/find").empty()) {
    std::string query = rest_of(l, "/find");
    auto finding = find_command(ctx, query);
    co_await std::move(finding);
    co_return O::Handled;
  }
  // 5. A pending pick list.
  if (!st.found.empty() && pick(ctx, line)) co_return O::Handled;
  // 6. Sessions, transcript, mode and numbers.
  auto claims6 = [&]() {
    return with_args(l, "/session") || is_exact(l, "/new") || is_exact(l, "/reset") ||
           with_rest(l, "/mode") || with_rest(l, "/k") || with_rest(l, "/kick") ||
           is_exact(l, "/transcript") ||
           (w.size() >= 3 && w[0] == "/transcript" && w[1] == "export") || with_rest(l, "/round") ||
           with_rest(l, "/invite") || with_rest(l, "/timeout");
  };
  if (claims6()) st.found.clear();
  if (with_args(l, "/session")) {
    auto running = session_command(ctx, w);
    co_await std::move(running);
    co_return O::Handled;
  }
  if (is_exact(l, "/new") || is_exact(l, "/reset")) {
    // The current targets, mode and settings stay, so the next line goes to the same caps under
    // new sessions.
    st.sessions.clear();
    st.transcript.clear();
    say("[chat] sessions + transcript 已清空 (next call will start a new session)\n");
    co_return O::Handled;
  }
  if (with_rest(l, "/mode")) {
    const std::string word = rest_of(l, "/mode");
    std::optional<ChatMode> mode;
    if (word == "sticky") mode = ChatMode::sticky;
    if (word == "route") mode = ChatMode::route;
    if (word == "broadcast") mode = ChatMode::broadcast;
    if (word == "roundtable") mode = ChatMode::roundtable;
    if (!mode) {
      say_err(std::string(Y) + "✗" + R + " 未知 mode：" + word + "\n");
    } else {
      st.mode = *mode;
      if (st.script_mode)
        say(std::string(G) + "●" + R + " mode → " + B + mode_name(*mode) + R + "\n");
      else
        st.header_dirty = true;
    }
    co_return O::Handled;
  }
  // The three numeric settings share their rules: 0 is raised to 1, so `/timeout 0` sets 1 second,
  // and a word that is no number changes nothing and prints nothing, though the line still counts
  // as handled.
  for (const char* word : {"/k", "/round", "/timeout"}) {
    if (!with_rest(l, word)) continue;
    if (auto n = unsigned_word(rest_of(l, word))) {
      const std::uint64_t v = *n == 0 ? 1 : *n;
      if (std::string_view(word) == "/k") {
        st.k = v;
        say("[chat] k → " + std::to_string(v) + "\n");
      } else if (std::string_view(word) == "/round") {
        st.rounds = v;
        say("[chat] roundtable rounds → " + std::to_string(v) + "\n");
      } else {
        st.timeout_secs = v;
        say("[chat] timeout → " + std::to_string(v) + "s\n");
      }
    }
    co_return O::Handled;
  }
  if (with_rest(l, "/kick")) {
    // Counted before the removal because the number kicked is the difference in size: 3 targets
    // before and 1 after is reported as 2.
    const std::size_t before = st.current.size();
    kick_targets_named(st.current, rest_of(l, "/kick"));
    say("[chat] kicked " + std::to_string(before - st.current.size()) + " target(s)\n");
    co_return O::Handled;
  }
  if (is_exact(l, "/transcript")) {
    if (st.transcript.empty()) say("[chat] (transcript 空)\n");
    std::string text;
    for (const auto& e : st.transcript)
      text += "─── [" + e.speaker + "] ───\n" + strip_controls(e.text) + "\n\n";
    say(text);
    co_return O::Handled;
  }
  if (w.size() >= 3 && w[0] == "/transcript" && w[1] == "export") {
    // Takes everything after the word `export`, 6 characters long, and not just the third word, so
    // a file name may contain spaces: `/transcript export my notes.md` writes `my notes.md`.
    const std::string path = trimmed(l.substr(l.find("export") + 6));
    const std::string doc = transcript_markdown(st.net, st.current, st.sessions, st.transcript);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << doc;
    f.close();
    if (!f)
      say("[chat] export failed: cannot write " + path + "\n");
    else
      say("[chat] wrote transcript export: " + path + "\n");
    co_return O::Handled;
  }
  if (with_rest(l, "/invite")) {
    const std::string addr = rest_of(l, "/invite");
    // The cap given at start-up comes first, then that of the first current candidate; with
    // neither there is nothing to call at the address, and the invitation is refused.
    std::optional<std::string> cap = ctx.options.cap;
    if (!cap && !st.current.empty()) cap = st.current.front().cap;
    if (!cap) {
      say("[chat] /invite 需配合启动时 --cap，或先用 /find <query> 选 cap\n");
      co_return O::Handled;
    }
    // An address that begins with `/` is taken as a multiaddr, anything else as a peer id. The cap
    // name also serves as the description.
    Candidate c{addr, *cap, *cap, std::nullopt, addr.empty() || !addr.starts_with('/')};
    if (auto t = network::target_from_hit(c, own_peer(st))) {
      network::merge_targets(st.targets, {*t});
      st.roster = network::merge_cap_rows(st.net.caps, st.targets);
    }
    // Adds to the current list instead of replacing it as /use does, and leaves the mode alone.
    // This happens even when target_from_hit gave no target for the roster.
    st.current.push_back(c);
    say("[chat] +target " + addr + "\n");
    if (!st.script_mode) st.header_dirty = true;
    co_return O::Handled;
  }
  co_return O::NotCommand;
}

}  // namespace zelk::cli::cmds::chat::dispatch
