/*
 * Looks up capabilities and their schemas by two routes and prints them. describe_via_daemon asks
 * the local daemon over HTTP and tries its sources in order: the live peer when a peer id is
 * given, the daemon's own registry, then the find index; the first usable answer is printed and
 * ends the search. run() needs no daemon: it starts a temporary node, dials the peer, asks it
 * directly and shuts the node down again. The block builders only return text, and results on both
 * routes are written through out().
 */
#include "cli/cmds/describe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/node.h"
#include "agent/p2p_facade.h"
#include "cli/cmds/discovery_args.h"
#include "cli/cmds/find.h"
#include "cli/terminal_text.h"
#include "codec/codec.h"
#include "http/client.h"
#include "p2p/multiaddr.h"
#include "protocol/agent_request.h"
#include "protocol/agent_response.h"
#include "transport/node_handle.h"

namespace zelk::cli::cmds::describe {

namespace asio = boost::asio;
using codec::field;
using nlohmann::json;

// read_find_reply decodes the entries of `results` through this mapping. The capability stays raw
// JSON, so the text blocks look up its members by name and must cope with missing or mistyped
// ones.
ZELK_DEFINE_STRUCT(FindHit, "FindHit", field("peerId", &FindHit::peer_id),
                   field("multiaddrs", &FindHit::multiaddrs),
                   field("similarity", &FindHit::similarity),
                   field("capability", &FindHit::capability));

ZELK_DEFINE_STRUCT(DescribeFindResp, "DescribeFindResp",
                   field("results", &DescribeFindResp::results));

namespace {

constexpr const char* kUsage =
    "用法：zelk describe <capability-id-or-query>  或  zelk describe --peer <multiaddr> ...";

// Descriptions, ids and examples come from peers: on a terminal their control characters go.
void out(const std::string& s) {
  // Nothing is flushed here, which is why run() flushes standard output itself at its end.
  const std::string shown = terminal_text::for_stream(stdout, s);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
}
// Notes go to standard error, so that with as_json standard output holds nothing but the JSON
// document.
void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// A member of the wrong type counts as missing: a capability with `"type": 5` prints the fallback
// and does not throw.
std::string text_member(const json& cap, const char* key, std::string fallback) {
  if (cap.is_object())
    if (auto it = cap.find(key); it != cap.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// Like text_member, but lets the caller tell a missing member from an empty string and leave out
// the whole line.
std::optional<std::string> opt_text(const json& cap, const char* key) {
  if (cap.is_object())
    if (auto it = cap.find(key); it != cap.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The pointer leads into `cap` and is valid only while that value lives unchanged. A member that
// is present but null gives a non-null pointer to a JSON null, which callers must handle
// themselves.
const json* member(const json& cap, const char* key) {
  if (!cap.is_object()) return nullptr;
  auto it = cap.find(key);
  return it == cap.end() ? nullptr : &*it;
}

std::string pretty(const json& v) {
  return v.dump(2);
}  // nlohmann objects are key-sorted

std::string status_text(int status) {
  std::string r(http::reason_phrase(status));
  // A code with no reason phrase prints as the bare number, without a trailing space.
  return std::to_string(status) + (r.empty() ? "" : " " + r);
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  // For "  ab " b is 2 and e is 3, so two characters are kept. Blank text has returned above, so e
  // is a real position here.
  return s.substr(b, e - b + 1);
}

std::string examples_lines(const json& cap) {
  const json* ex = member(cap, "taskExamples");
  // A missing, mistyped or empty list yields no heading at all; entries that are not strings are
  // skipped below.
  if (!ex || !ex->is_array() || ex->empty()) return {};
  std::string s = "  examples:\n";
  for (const auto& e : *ex)
    if (e.is_string()) s += "    - " + e.get<std::string>() + "\n";
  return s;
}

std::string schema_lines(const json& cap) {
  return json_block("inputSchema", member(cap, "inputSchema")) +
         json_block("outputSchema", member(cap, "outputSchema"));
}

std::string rule() {
  std::string r;
  // The character takes several bytes in UTF-8, so the line is built by appending strings; the
  // std::string fill constructor repeats only single bytes.
  for (int i = 0; i < 72; ++i) r += "═";
  return r + "\n";
}

// The live and local blocks share everything after their title and peer lines.
std::string body_block(const json& cap) {
  std::string s = "  type:        " + text_member(cap, "type", "tool") + "\n";
  s += "  short:       " + text_member(cap, "shortDescription", "") + "\n";
  // The description line is dropped when empty, while the type and short lines above are always
  // printed.
  if (auto d = opt_text(cap, "description"); d && !d->empty()) s += "  description: " + *d + "\n";
  return s + reverse_tools_lines(cap) + examples_lines(cap) + schema_lines(cap);
}

std::string find_block(const FindHit& hit) {
  const json& cap = hit.capability;
  char sim[32];
  // The similarity is a fraction shown as a percentage: 0.8734 prints as 87.3. snprintf cuts an
  // oversized value to fit the buffer.
  std::snprintf(sim, sizeof sim, "%.1f", static_cast<double>(hit.similarity) * 100.0);
  std::string s = rule() + "  " + text_member(cap, "id", "?") + "   (similarity: " + sim + "%)\n";
  s += "  peer:        " + hit.peer_id + "\n";
  // The first address carries the label and the later ones are indented to line up under it; a hit
  // without addresses gets no line.
  for (std::size_t i = 0; i < hit.multiaddrs.size(); ++i)
    s += (i == 0 ? "  multiaddrs:  " : "               ") + hit.multiaddrs[i] + "\n";
  if (auto sh = opt_text(cap, "shortDescription")) s += "  short:       " + *sh + "\n";
  auto desc = opt_text(cap, "longDescription");
  // `description` is used only when `longDescription` is missing or not a string; an empty
  // `longDescription` still counts as present.
  if (!desc) desc = opt_text(cap, "description");
  if (desc) s += "  description: " + *desc + "\n";
  return s + reverse_tools_lines(cap) + examples_lines(cap) + schema_lines(cap);
}

// How long `describe --peer` waits for the peer's answer.
constexpr std::chrono::seconds kPeerAnswerLimit{30};

asio::awaitable<void> describe_pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  boost::system::error_code ec;
  // A cancelled wait ends with an error code. Storing it in `ec` keeps it from being thrown when
  // the peer answers first in run() and the timer is cancelled.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct PeerAnswer {
  Result<protocol::AgentResponse> response;
};

// A failed request comes back as a value inside PeerAnswer, so in the race in run() it counts as a
// finished side and is reported at once, without waiting for the time limit. Taking the shared
// pointer by value keeps the transport alive as long as this coroutine's frame.
asio::awaitable<PeerAnswer> ask_peer(std::shared_ptr<transport::node::NodeHandle> transport,
                                     p2p::PeerId target, protocol::AgentRequest request) {
  auto sending = transport->send_agent_request(target, std::move(request));
  Result<protocol::AgentResponse> response = co_await std::move(sending);
  co_return PeerAnswer{std::move(response)};
}

std::string joined_or_none(const std::optional<std::vector<std::string>>& list) {
  // An absent list and an empty one both print as "none"; {"a", "b"} prints as "a,b".
  if (!list || list->empty()) return "none";
  std::string s;
  for (const auto& t : *list) s += (s.empty() ? "" : ",") + t;
  return s;
}

std::string kind_debug(const std::optional<protocol::CapabilityKind>& kind) {
  if (!kind) return "None";
  switch (*kind) {
    case protocol::CapabilityKind::tool:
      return "Some(Tool)";
    case protocol::CapabilityKind::agent:
      return "Some(Agent)";
    case protocol::CapabilityKind::workflow:
      return "Some(Workflow)";
  }
  // Reached only for a value that the switch does not name; a new kind needs its own case above,
  // or it prints as if no kind were given.
  return "None";
}

std::string descriptor_block(const protocol::CapabilityDescriptor& d) {
  // This local string hides the rule() function above. The 37 thin dashes follow the id, so the
  // length of the title line varies with the id.
  std::string rule;
  for (int i = 0; i < 37; ++i) rule += "─";
  std::string s = "── " + d.id + " " + rule + "\n";
  s += "  short: " + d.short_description + "\n";
  s += "  desc : " + d.description + "\n";
  s += "  type : " + kind_debug(d.type) + "\n";
  s += "  requiresReverseTools: " + joined_or_none(d.requires_reverse_tools) + "\n";
  s += "  optionalReverseTools: " + joined_or_none(d.optional_reverse_tools) + "\n";
  s += "  workspaceMode       : " + d.workspace_mode.value_or("none") + "\n";
  s += "  inputSchema : " + d.input_schema.dump(2) + "\n";
  s += "  outputSchema: " + d.output_schema.dump(2) + "\n";
  return s;
}

}  // namespace

std::vector<FindHit> read_find_reply(std::string_view body,
                                     const std::optional<std::string>& peer_id) {
  // A body that does not decode gives the same empty list as a search without hits, so the caller
  // reports both as no match.
  auto reply = codec::from_json<DescribeFindResp>(body);
  if (!reply) return {};
  if (peer_id)
    std::erase_if(reply->results, [&](const FindHit& h) { return h.peer_id != *peer_id; });
  return std::move(reply->results);
}

std::string peer_suffix(const std::optional<std::string>& peer_id) {
  if (!peer_id) return {};
  // An id shorter than 16 characters is shown whole, since substr stops at the end of the string.
  return " on peerId=" + peer_id->substr(0, 16) + "...";
}

std::string no_match_message(std::string_view query, const std::optional<std::string>& peer_id) {
  return "No match for \"" + std::string(query) + "\"" + peer_suffix(peer_id);
}

Result<std::string> resolve_query(const zelk::cmds::Describe& args) {
  // The order is `capability`, then `cap`, then `query`. Presence decides, not content: a
  // `capability` given as an empty string is not replaced by `cap` and ends in the usage error.
  std::optional<std::string> q = args.capability;
  if (!q) q = args.cap;
  if (!q && !args.query.empty()) q = args.query;
  if (!q || q->empty()) return Error(kUsage);
  return *q;
}

std::string json_block(std::string_view label, const json* value) {
  // A missing value, null and {} all print as "(none)"; an empty array does not, and is printed as
  // [].
  if (!value || value->is_null() || (value->is_object() && value->empty()))
    return "  " + std::string(label) + ": (none)\n";
  std::string s = "  " + std::string(label) + ":\n";
  std::string text = pretty(*value);
  std::size_t start = 0;
  // Indents the dump line by line: {"a":1} becomes three lines, each moved four more columns to
  // the right. The last line has no line break after it, so the loop leaves through the npos
  // check.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s += "    " + line + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return s;
}

std::string reverse_tools_lines(const json& cap) {
  // Capabilities may spell these members in camelCase or snake_case, so both are looked up.
  auto req = find::json_field_either(cap, "requiresReverseTools", "requires_reverse_tools");
  auto opt = find::json_field_either(cap, "optionalReverseTools", "optional_reverse_tools");
  const json* ws = member(cap, "workspaceMode");
  // The snake_case member is consulted only when the camelCase one is absent. A mode that is blank
  // or not a string leaves "none" in place.
  if (!ws) ws = member(cap, "workspace_mode");
  std::string mode = "none";
  if (ws && ws->is_string())
    if (auto t = trim(ws->get<std::string>()); !t.empty()) mode = t;
  return "  requiresReverseTools: " + req.value_or("none") + "\n" +
         "  optionalReverseTools: " + opt.value_or("none") + "\n" +
         "  workspaceMode       : " + mode + "\n";
}

// Returns 0 once something has been printed and 1 when nothing matched, in which case the message
// is already on standard error. An Error means that the client could not be made or that the final
// /find request failed.
Result<int> describe_via_daemon(const std::string& query, const std::optional<std::string>& peer_id,
                                std::size_t k, bool as_json) {
  const std::string base = "http://127.0.0.1:" + std::to_string(find::config_api_port());
  auto made = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!made) return made.error();
  const http::Client& client = *made;

  if (peer_id) {
    // The user's text may be an id or a free query, so it is sent as both.
    json body = {{"capabilityId", query}, {"k", k}, {"peerId", *peer_id}, {"query", query}};
    auto res = client.post_blocking(base + "/peers/describe", body.dump(), "application/json");
    // Ends each note of the live attempt: no failure there ends the command, and control moves on
    // to the sources below.
    const char* tail = "; falling back to cached find.\n";
    if (!res) {
      err("Note: live peer describe unavailable (" + res.error().message() + ")" + tail);
    } else if (res->status < 200 || res->status > 299) {
      err("Note: live peer describe failed HTTP " + status_text(res->status) + ": " +
          trim(res->body) + tail);
    } else {
      // With exceptions turned off, a malformed body gives a discarded value, which the checks
      // below turn into a note.
      json reply = json::parse(res->body, nullptr, false);
      std::string why;
      // These checks make the later reads possible: get<std::string>() on `via` or `peerId` would
      // throw for another type. The first failed check supplies the reason. Missing `capabilities`
      // passes and is read below as an empty array.
      if (reply.is_discarded() || !reply.is_object())
        why = "expected a JSON object";
      else if (!reply.contains("peerId") || !reply["peerId"].is_string())
        why = "missing field `peerId`";
      else if (!reply.contains("via") || !reply["via"].is_string())
        why = "missing field `via`";
      else if (reply.contains("capabilities") && !reply["capabilities"].is_array())
        why = "invalid type for `capabilities`";
      if (!why.empty()) {
        err("Note: live peer describe returned invalid JSON (" + why + ")" + tail);
      } else {
        json caps = reply.value("capabilities", json::array());
        // An empty list is not taken as the answer; the search goes on with the registry and the
        // find index.
        if (caps.empty()) {
          err(std::string("Note: live peer describe found no matching capability") + tail);
        } else if (as_json) {
          out(pretty(json{{"capabilities", caps},
                          {"live", true},
                          {"peerId", reply["peerId"]},
                          {"via", reply["via"]}}) +
              "\n");
          return 0;
        } else {
          for (const auto& cap : caps)
            out(rule() + "  " + text_member(cap, "id", "?") +
                "   (live remote, via: " + reply["via"].get<std::string>() + ")\n" +
                "  peer:        " + reply["peerId"].get<std::string>() + "\n" + body_block(cap));
          return 0;
        }
      }
    }
  }

  // The daemon's own registry.
  {
    auto res = client.get_blocking(base + "/describe?capability=" + find::url_encode(query));
    // A failure here is silent: a refused connection, another status or an unexpected body just
    // leads on to /find, which then reports an unreachable daemon.
    if (res && res->status >= 200 && res->status <= 299) {
      json reply = json::parse(res->body, nullptr, false);
      if (!reply.is_discarded() && reply.is_object() && reply.contains("capability")) {
        const json& cap = reply["capability"];
        if (as_json)
          out(pretty(json{{"capability", cap}, {"local", true}}) + "\n");
        else
          out(rule() + "  " + text_member(cap, "id", "?") + "   (local, full schema)\n" +
              body_block(cap));
        return 0;
      }
    }
  }

  // The cached find index.
  auto res = client.get_blocking(base + "/find?query=" + find::url_encode(query) +
                                 "&k=" + std::to_string(k) + "&detailed=1");
  if (!res) return Error("daemon not running at " + base + ": " + res.error().message());
  if (res->status < 200 || res->status > 299)
    return Error("daemon /find HTTP " + status_text(res->status));
  auto hits = read_find_reply(res->body, peer_id);
  if (hits.empty()) {
    err(no_match_message(query, peer_id) + "\n");
    return 1;
  }
  if (as_json) {
    json results = json::array();
    // A NaN or infinite similarity becomes null, as JSON cannot express it.
    for (const auto& h : hits)
      results.push_back(
          {{"capability", h.capability},
           {"multiaddrs", h.multiaddrs},
           {"peerId", h.peer_id},
           {"similarity", std::isfinite(h.similarity) ? json(static_cast<double>(h.similarity))
                                                      : json(nullptr)}});
    out(pretty(json{{"local", false}, {"results", results}}) + "\n");
    return 0;
  }
  // One candidate with either schema member is enough to suppress the note. Only the presence of
  // the key is tested, so a schema that is null counts too.
  const bool any_schema = std::any_of(hits.begin(), hits.end(), [](const FindHit& h) {
    return h.capability.is_object() &&
           (h.capability.contains("inputSchema") || h.capability.contains("outputSchema"));
  });
  if (!any_schema)
    out("Note: none of the candidates carry a schema — the embed-server may be on an older "
        "protocol.\n      The current protocol attaches schemas at publish time; re-publish (or "
        "wait for the publisher to renew).\n\n");
  for (const auto& h : hits) out(find_block(h) + "\n");
  return 0;
}

asio::awaitable<Result<void>> run(std::string peer, std::string query,
                                  std::optional<std::string> cap) {
  using namespace asio::experimental::awaitable_operators;
  auto addr = p2p::Multiaddr::parse(peer);
  if (!addr) co_return std::move(addr).error().context("parse peer multiaddr");
  // The peer to ask is the last /p2p/ one: for a relay circuit that is the peer behind it.
  std::optional<p2p::PeerId> target = addr->peer_id();
  if (!target) co_return Error("multiaddr missing /p2p/<id>");

  transport::node::NodeConfig config = transport::node::NodeConfig::default_config();
  // Port 0 lets the system pick a free port, so this short-lived node does not compete for a fixed
  // one.
  config.listen_addrs = {p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()};
  auto ex = co_await asio::this_coro::executor;
  auto starting = agent::node::AgentNode::start(ex, std::move(config));
  Result<agent::node::AgentNode> started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  agent::node::AgentNode node = std::move(*started);

  // Dialing and asking sit in an inner coroutine so that its early returns still lead to the
  // shutdown below. It uses the lambda's captures by reference, so the lambda object and the
  // locals of run() must outlive the await; that is why the lambda is stored in `asked` and not
  // called as a temporary.
  auto asked = [&]() -> asio::awaitable<Result<protocol::AgentResponse>> {
    auto dialing = agent::p2p_facade::dial(*node.state(), *addr);
    Result<void> dialed = co_await std::move(dialing);
    if (!dialed) co_return std::move(dialed).error();
    // This pause comes before the race starts, so it is not part of the time limit for the answer.
    co_await describe_pause(std::chrono::milliseconds(500));
    protocol::AgentRequest request{protocol::ProtocolCheck{query, cap, 10}};
    auto asking = ask_peer(node.state()->transport, *target, std::move(request));
    auto timing = describe_pause(kPeerAnswerLimit);
    // The side that finishes first decides the index, and the other is cancelled: 0 holds the
    // peer's answer, 1 means that the limit ran out.
    std::variant<PeerAnswer, std::monostate> raced =
        co_await (std::move(asking) || std::move(timing));
    if (raced.index() == 1)
      co_return Error("no answer from peer " + target->to_string() + " within " +
                      std::to_string(kPeerAnswerLimit.count()) + "s");
    co_return std::move(std::get<0>(raced).response);
  };
  auto asking = asked();
  Result<protocol::AgentResponse> response = co_await std::move(asking);
  // Runs before the response is checked, so the node is stopped after a failed dial or a timeout
  // as well. The node is moved away here and must not be used afterwards.
  auto stopping = agent::node::AgentNode::shutdown(std::move(node));
  co_await std::move(stopping);
  if (!response) co_return std::move(response).error();

  const auto* manifest = std::get_if<protocol::CapabilityManifest>(&*response);
  // The peer may answer with another kind of response, which is turned into an error instead of
  // being printed.
  if (!manifest) co_return protocol::unexpected_response(*response);
  std::string text;
  // An empty manifest is a valid answer: the command prints this line and succeeds.
  if (manifest->capabilities.empty()) text = "(remote peer has no matching capability)\n";
  for (const auto& d : manifest->capabilities) text += descriptor_block(d);
  out(text);
  std::fflush(stdout);
  co_return ok();
}

}  // namespace zelk::cli::cmds::describe
