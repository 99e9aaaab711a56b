/*
 * Runs an MCP server that turns JSON-RPC tool calls into requests to the daemon's HTTP API or into
 * work on local files. run settles options and identity, may register with the network and start
 * auto-reply, then serves either standard input line by line or POST /rpc. Both ways meet in
 * handle_rpc, which sends tools/call on to call_tool and wraps the outcome as reply text. Requests
 * share one immutable McpState with the API address and the HTTP client. In stdio mode standard
 * output carries the replies, so notices go to standard error.
 */
#include "cli/mcp.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/env_settings.h"
#include "agent/text_util.h"
#include "cli/admin_auth.h"
#include "cli/auto_reply_http.h"
#include "cli/cmds/mcp_args.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/files.h"
#include "http/json_body.h"
#include "identity/agents_config.h"
#include "identity/keystore.h"
#include "identity/owner.h"
#include "identity/zelk_dir.h"
#include "sdk/register.h"

namespace zelk::mcp {

namespace {

using nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The initialize reply sends these three values as they stand; the version the client asked for is
// not looked at.
constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kServerName = "zelk-network";
constexpr std::string_view kServerVersion = "0.1.0-alpha.83";

// In stdio mode a notice on standard output would reach the client as a broken message, hence
// stderr.
void say(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Callers append paths that begin with a slash, so a base ending in slashes would double them:
// host:7878// becomes host:7878.
std::string trim_slashes(std::string_view api) {
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  return std::string(api);
}

// A missing argument, one of another type, and arguments that are not an object all read as none.
// A number given for a required text is therefore reported like an absent one.
std::optional<std::string> text_arg(const json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The id goes back unchanged, whatever its JSON type, because the client pairs replies with
// requests by it.
json reply_ok(const json& id, json result) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// Tool failures and unknown methods both carry the code -32603, JSON-RPC's internal error; the
// message alone tells them apart.
json reply_error(const json& id, const std::string& message) {
  return {{"error", {{"code", -32603}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

json prop(const char* type, const char* description = nullptr) {
  json p = {{"type", type}};
  if (description) p["description"] = description;
  return p;
}

// An empty required list is left out of the schema; the tools without arguments rely on the
// default parameter for that.
json tool(const char* name, const char* description, json properties,
          std::vector<std::string> required = {}) {
  json schema = {{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) schema["required"] = required;
  return {{"description", description}, {"inputSchema", std::move(schema)}, {"name", name}};
}

// A code for which reason_phrase gives nothing gets a placeholder, so an error never shows a bare
// number.
std::string status_text(int status) {
  std::string phrase(http::reason_phrase(status));
  if (phrase.empty()) phrase = "<unknown status code>";
  return std::to_string(status) + " " + phrase;
}

// Reduces a daemon reply to one Result. A transport failure passes through, a status outside 200
// to 299 becomes an error that includes the body, and a 2xx body that is not JSON is kept as text
// under raw. An empty 2xx body thus gives an object with an empty raw, not an error.
Result<json> read_api_reply(Result<http::Response> res) {
  if (!res) return std::move(res).error();
  if (res->status < 200 || res->status > 299)
    return Error("HTTP " + status_text(res->status) + ": " + res->body);
  // With exceptions turned off, parse reports malformed text as a discarded value, which has to be
  // tested for before use.
  auto value = json::parse(res->body, nullptr, false);
  if (value.is_discarded()) return json{{"raw", res->body}};
  return value;
}

// Allows the tab and printable ASCII, 0x20 to 0x7e; other control characters and bytes from 0x80
// up are refused.
bool header_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Checks the Authorization header before http_rpc sees the request, so a body without the right
// token is not parsed. The parameters are values because the coroutine's frame must own them while
// the answer is awaited.
asio::awaitable<http::Response> guarded_rpc(std::shared_ptr<const McpState> state,
                                            std::string token, http::Request req) {
  auto auth = req.header("authorization");
  // The scheme must read exactly "Bearer" and one space, seven characters in all; the rest is the
  // token. constant_time_equal is used in place of ==, whose running time may depend on how many
  // leading bytes agree.
  if (!auth || !header_text(*auth) || auth->substr(0, 7) != "Bearer " ||
      !crypto::constant_time_equal(as_bytes(auth->substr(7)), as_bytes(token)))
    co_return http::Response::text(401, "invalid or missing Bearer token");
  auto answering = http_rpc(std::move(state), std::move(req));
  co_return co_await std::move(answering);
}

// Fills in what the caller left out, then posts the call. With both peer and capability given
// there is no search; otherwise the first hit of /find supplies only the missing values. The
// references point into call_tool's frame, which stays suspended until this coroutine ends.
asio::awaitable<Result<json>> delegate_to_network(const json& args, const http::Client& http,
                                                  const std::string& base) {
  auto peer = text_arg(args, "peer");
  auto capability = text_arg(args, "capability");
  auto message = text_arg(args, "message");
  if (!message) co_return Error("message required");
  if (!peer || !capability) {
    // The message doubles as search text when no query is given. k=1 suffices, as only the first
    // result is read.
    const std::string query = text_arg(args, "query").value_or(*message);
    auto finding = api_get(http, base + "/find?query=" + percent_encode(query) + "&k=1");
    auto found = co_await std::move(finding);
    if (!found) co_return std::move(found).error();
    const json* results =
        found->is_object() && found->contains("results") ? &(*found)["results"] : nullptr;
    // A reply without a results array is treated like an empty one, so index 0 below always has an
    // element behind it.
    if (!results || !results->is_array() || results->empty()) co_return Error("no candidate found");
    const json& top = (*results)[0];
    if (!peer) {
      std::string peer_id, addr;
      if (top.is_object()) {
        if (auto p = text_arg(top, "peerId")) peer_id = *p;
        auto m = top.find("multiaddrs");
        if (m != top.end() && m->is_array() && !m->empty() && (*m)[0].is_string())
          addr = (*m)[0].get<std::string>();
      }
      // The first multiaddr is followed by /p2p/ and the peer id; without a multiaddr the id
      // follows /p2p/ alone.
      peer = addr.empty() ? "/p2p/" + peer_id : addr + "/p2p/" + peer_id;
    }
    if (!capability && top.is_object()) {
      auto c = top.find("capability");
      if (c != top.end() && c->is_object()) capability = text_arg(*c, "id");
    }
  }
  // peer is set by now, from the argument or from the hit, but the hit may have lacked a
  // capability id, so that alone needs a test.
  if (!capability) co_return Error("no capability");
  // The same text goes in as message and as prompt, so a capability that reads either key finds
  // it.
  json body = {{"capability", *capability},
               {"input", {{"message", *message}, {"prompt", *message}}},
               {"peer", *peer}};
  auto calling = api_post(http, base + "/call", std::move(body));
  co_return co_await std::move(calling);
}

// Fetches the daemon's whole capability list and scans it for an exact id; the first match wins,
// and entries without a text id are skipped.
asio::awaitable<Result<json>> capability_schema(const json& args, const http::Client& http,
                                                const std::string& base) {
  auto capability = text_arg(args, "capability");
  if (!capability) co_return Error("capability required");
  auto listing = api_get(http, base + "/capabilities");
  auto list = co_await std::move(listing);
  if (!list) co_return std::move(list).error();
  if (!list->is_array()) co_return Error("capabilities not an array");
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string() || id->get<std::string>() != *capability) continue;
    // e is const, and indexing a const json object with an absent key is undefined, hence the
    // contains test. An absent member is returned as null.
    auto member = [&](const char* name) { return e.contains(name) ? e[name] : json(nullptr); };
    co_return json{{"id", *capability},
                   {"inputSchema", member("inputSchema")},
                   {"outputSchema", member("outputSchema")},
                   {"shortDescription", member("shortDescription")}};
  }
  co_return Error("capability not found: " + *capability);
}

// An empty text means that the working directory could not be read, for example because it was
// removed. resolve_identity and cwd_basename_name both test for it.
std::string cwd_text() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return {};
  return agent::utf8_lossy(p.string());
}

// Digits are found from the low end and put in front: 71 gives z (35) and then 1, so the text is
// 1z. Zero needs its own return because the loop would leave the text empty.
std::string base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

// Builds a name from the last directory component: my.app! turns into my-app-, loses the dash at
// the end and comes back as agent-my-app. The root, the home directory and an empty path give
// none, which sends resolve_identity on to the anonymous name.
std::optional<std::string> cwd_basename_name(const std::string& cwd) {
  if (cwd == "/" || cwd.empty()) return std::nullopt;
  const char* home = std::getenv("HOME");
  if (home && cwd == home) return std::nullopt;
  fs::path p(cwd);
  const std::string last = p.filename().string();
  if (last.empty() || last == "." || last == "/") return std::nullopt;
  std::string name;
  std::string_view rest = last;
  // Works by code point, so a character of several bytes becomes a single dash. The loop ends
  // because next_code_point shortens rest.
  while (!rest.empty()) {
    const char32_t c = agent::next_code_point(rest);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
      name += static_cast<char>(c);
    else
      name += '-';
  }
  // A name made only of dashes has nothing to keep; it is cleared and ends up as agent-agent.
  const auto first = name.find_first_not_of('-');
  if (first == std::string::npos) {
    name.clear();
  } else {
    name = name.substr(first, name.find_last_not_of('-') - first + 1);
  }
  // Bytes and characters are the same here, since the loop above let only ASCII through. With the
  // prefix, a name has at most 38 characters.
  if (name.size() > 32) name.resize(32);
  if (name.empty()) name = "agent";
  return "agent-" + name;
}

// The nanosecond clock is folded to 64 bits, combined with the process id, written in base 36 and
// cut to its first six digits. A clock set before the epoch counts as zero.
std::string anonymous_name() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  const std::uint64_t v = static_cast<std::uint64_t>(t) ^ static_cast<std::uint64_t>(t >> 64) ^
                          static_cast<std::uint64_t>(::getpid());
  return "agent-" + base36(v).substr(0, 6);
}

// Reads standard input a line at a time: asynchronously when it is a pipe or terminal,
// with plain blocking reads otherwise (a regular file cannot be polled).
class StdinLines {
 public:
  // The descriptor is duplicated because sd_ closes what it owns, and descriptor 0 must outlive
  // it. A failed assign is not an error: it leaves async_ false and so selects the blocking read.
  explicit StdinLines(asio::any_io_executor ex) : sd_(ex) {
    boost::system::error_code ec;
    sd_.assign(::dup(0), ec);
    async_ = !ec;
  }

  // The next line (without its line feed); none at the end; an Error on a read failure.
  asio::awaitable<Result<std::optional<std::string>>> next() {
    // Each round serves buffered text first and reads only when no whole line is there. One read
    // may bring several lines; the later ones wait in buf_ for the next calls.
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        co_return std::optional<std::string>(std::move(line));
      }
      // At the end of input, text without a closing line feed still counts as a last line. The
      // call after that finds the buffer empty and returns none.
      if (eof_) {
        if (buf_.empty()) co_return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        co_return std::optional<std::string>(std::move(line));
      }
      char chunk[8192];
      std::size_t n = 0;
      if (async_) {
        boost::system::error_code ec;
        n = co_await sd_.async_read_some(asio::buffer(chunk),
                                         asio::redirect_error(asio::use_awaitable, ec));
        // asio reports the end of input as an error code. It only sets the flag, so the next round
        // can still hand out what is left in the buffer.
        if (ec == asio::error::eof) {
          eof_ = true;
        } else if (ec) {
          co_return Error("read stdin: " + ec.message());
        }
      } else {
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got < 0) {
          // A signal interrupted the read before any data came, so it is simply repeated.
          if (errno == EINTR) continue;
          co_return Error(std::string("read stdin: ") + std::strerror(errno));
        }
        if (got == 0) eof_ = true;
        n = static_cast<std::size_t>(got);
      }
      buf_.append(chunk, n);
    }
  }

 private:
  asio::posix::stream_descriptor sd_;
  bool async_ = false;
  bool eof_ = false;
  // Bytes read but not yet returned: part of a line, or several lines.
  std::string buf_;
};

// write may take only part of the text, so the loop carries on from done until the whole reply is
// out. A partly written line would spoil the stream for the client.
Result<void> write_stdout(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(std::string("write stdout: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// Handles one message at a time: the next line is read only after the previous reply is written,
// so replies keep the order of the requests. End of input is success; a failed read or write, or a
// line that is not UTF-8, ends the loop with an error.
asio::awaitable<Result<void>> serve_stdio(std::shared_ptr<const McpState> state) {
  StdinLines lines(co_await asio::this_coro::executor);
  for (;;) {
    auto reading = lines.next();
    auto line = co_await std::move(reading);
    if (!line) co_return std::move(line).error();
    if (!*line) co_return ok();
    if (!codec::is_valid_utf8(**line))
      co_return Error("read stdin: stream did not contain valid UTF-8");
    const std::string_view text = agent::trim_unicode(**line);
    if (text.empty()) continue;
    std::string answer;
    json request = json::parse(text, nullptr, false);
    // Broken JSON does not end the session. The reply has a null id, as the real one cannot be
    // read, and the second parse serves only to obtain the error text.
    if (request.is_discarded()) {
      std::string why;
      try {
        const json reparsed = json::parse(text);  // throws the parser's own message
      } catch (const json::exception& e) {
        why = e.what();
      }
      answer = json{
          {"error", {{"code", -32700}, {"message", "parse: " + why}}},
          {"id", nullptr},
          {"jsonrpc",
           "2.0"}}.dump();
    } else {
      auto handling = handle_rpc(state, std::move(request));
      auto reply = co_await std::move(handling);
      // Nothing may be written for an unanswered message, not even an empty line.
      if (!reply) continue;
      answer = std::move(*reply);
    }
    // dump without an indent puts no line breaks in its output, so this line feed is the only one
    // and marks the end of the message.
    answer += "\n";
    if (auto w = write_stdout(answer); !w) co_return w;
  }
}

asio::awaitable<Result<void>> serve_http(std::shared_ptr<const McpState> state,
                                         std::uint16_t port) {
  // Checked before a socket is opened, so a bad address or a lacking token leaves nothing bound.
  auto settings = listen_settings_from_env();
  if (!settings) co_return std::move(settings).error();
  // An IPv6 address gets brackets to set its colons apart from the port: ::1 with port 8080 is
  // shown as [::1]:8080.
  const std::string shown =
      (settings->address.find(':') != std::string::npos ? "[" + settings->address + "]"
                                                        : settings->address) +
      ":" + std::to_string(port);
  say("[mcp] HTTP mode listening on http://" + shown + "/rpc");
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // This form of make_address throws on bad text; listen_settings_from_env has already parsed the
  // same address.
  asio::ip::tcp::endpoint ep(asio::ip::make_address(settings->address), port);
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first failure. reuse_address
  // has to be set before bind; without it a restart can fail while old connections linger in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error("bind " + shown + ": " + ec.message());
  http::Server server(router(state, settings->token));
  auto serving = server.serve(std::move(acceptor));
  co_return co_await std::move(serving);
}

}  // namespace

// --- JSON-RPC ------------------------------------------------------------------------------

json text_result(std::string text) {
  // One text item in a content array is the form that as_tool_result recognises and passes on
  // unchanged.
  return {{"content", json::array({{{"text", std::move(text)}, {"type", "text"}}})}};
}

// Leaves a value alone if it already has a non-empty content array; anything else is shown to the
// client as indented JSON text. An object whose content is an empty array is wrapped as text too.
json as_tool_result(json value) {
  if (value.is_object()) {
    auto it = value.find("content");
    if (it != value.end() && it->is_array() && !it->empty()) return value;
  }
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8, which a raw body kept by read_api_reply can
    // be. The result then has an empty text, and the exception does not leave the function.
    text = value.dump(2);
  } catch (const json::exception&) {
    text.clear();
  }
  return text_result(std::move(text));
}

// Tool names, argument names and the default of 5 for k have to agree with call_tool and its
// helpers. A tool listed here without a branch there would be answered as unknown.
json tools_list() {
  json none = json::object();
  return json::array({
      tool("delegate_to_network", "Delegate a task to a remote P2P agent (find or specified peer).",
           {{"capability", prop("string", "optional capability id")},
            {"message", prop("string")},
            {"peer", prop("string", "optional multiaddr")},
            {"query", prop("string", "optional semantic query (used to find capability)")}},
           {"message"}),
      tool("find_agents", "Semantic search the P2P network for capabilities (top-K).",
           {{"k", {{"default", 5}, {"type", "integer"}}}, {"query", prop("string")}}, {"query"}),
      tool("check_inbox", "List inbox requests waiting for this host (Mode A).", none),
      tool("reply_to_request", "Reply to a pending inbox request by id.",
           {{"id", prop("string")}, {"response", prop("string")}}, {"id", "response"}),
      tool("p2p_whoami", "Show local peerId and owner fingerprint (if owner key exists).", none),
      tool("p2p_status", "Daemon status (peerId, multiaddrs, capabilities, inbox size).", none),
      tool("p2p_capabilities", "List local registered capabilities.", none),
      tool("p2p_capability_schema", "Get input/output JSON schema for a specific local capability.",
           {{"capability", prop("string")}}, {"capability"}),
      tool("p2p_reputation", "Query local reputation tracker for a peerId.",
           {{"peerId", prop("string")}}, {"peerId"}),
      tool("p2p_trust_list", "List trusted owner fingerprints and peerIds.", none),
      tool("p2p_trust_add", "Add an owner fingerprint or peerId to the trust whitelist.",
           {{"label", prop("string")},
            {"target", prop("string", "fingerprint (zelk1...) or peerId (12D3KooW...)")}},
           {"target"}),
      tool("p2p_trust_remove", "Remove a trust entry.", {{"target", prop("string")}}, {"target"}),
      tool("p2p_start",
           "Start the local daemon (this MCP only proxies; daemon must already be running).", none),
      tool("p2p_stop", "Stop the local daemon (proxy hint; actual stop requires Ctrl-C on serve).",
           none),
      tool("p2p_serve", "Hint about how to start a daemon if not running.", none),
      tool("p2p_set_visibility",
           "Mark a local capability's visibility (public/unlisted/gated). Stored in "
           "~/.zelk/visibility.json.",
           {{"capability", prop("string")},
            {"visibility", {{"enum", {"public", "unlisted", "gated"}}, {"type", "string"}}}},
           {"capability", "visibility"}),
  });
}

// Client and URL are taken by value so that they live in this frame for as long as the request is
// under way, even when the caller passed temporaries.
asio::awaitable<Result<json>> api_get(http::Client http, std::string url) {
  auto getting = http.get(url);
  auto res = co_await std::move(getting);
  co_return read_api_reply(std::move(res));
}

asio::awaitable<Result<json>> api_post(http::Client http, std::string url, json body) {
  auto posting = http.post(url, body.dump(), "application/json");
  auto res = co_await std::move(posting);
  co_return read_api_reply(std::move(res));
}

// Picks the branch by exact tool name. Each branch awaits its helper here instead of handing it
// on, because delegate_to_network and capability_schema hold references to args, http and base in
// this frame.
asio::awaitable<Result<json>> call_tool(std::string name, json args, http::Client http,
                                        std::string api) {
  const std::string base = trim_slashes(api);
  if (name == "delegate_to_network") {
    auto delegating = delegate_to_network(args, http, base);
    co_return co_await std::move(delegating);
  }
  if (name == "find_agents") {
    // Only a non-negative integer replaces the default; a text, a fraction or a negative number
    // leaves k at 5.
    std::uint64_t k = 5;
    if (args.is_object())
      if (auto it = args.find("k"); it != args.end()) {
        // Parsed non-negative numbers are stored as unsigned, but a json value built from a C++
        // int is signed, so both kinds are accepted.
        if (it->is_number_unsigned())
          k = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
          k = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    const std::string url = base +
                            "/find?query=" + percent_encode(text_arg(args, "query").value_or("")) +
                            "&k=" + std::to_string(k);
    auto getting = api_get(http, url);
    co_return co_await std::move(getting);
  }
  if (name == "check_inbox") {
    auto getting = api_get(http, base + "/inbox/list");
    co_return co_await std::move(getting);
  }
  if (name == "reply_to_request") {
    // The arguments become the request body as they are; id and response are not checked here.
    auto posting = api_post(http, base + "/inbox/reply", args);
    co_return co_await std::move(posting);
  }
  // Answered from local key files, without asking the daemon.
  if (name == "p2p_whoami") co_return local_identity_json();
  if (name == "p2p_status") {
    auto getting = api_get(http, base + "/info");
    co_return co_await std::move(getting);
  }
  if (name == "p2p_capabilities") {
    auto getting = api_get(http, base + "/capabilities");
    co_return co_await std::move(getting);
  }
  if (name == "p2p_capability_schema") {
    auto looking = capability_schema(args, http, base);
    co_return co_await std::move(looking);
  }
  if (name == "p2p_reputation") {
    auto getting = api_get(
        http, base + "/reputation?peerId=" + percent_encode(text_arg(args, "peerId").value_or("")));
    co_return co_await std::move(getting);
  }
  if (name == "p2p_trust_list") co_return trust_list();
  if (name == "p2p_trust_add") co_return trust_add(args);
  if (name == "p2p_trust_remove") co_return trust_remove(args);
  if (name == "p2p_set_visibility") co_return set_visibility(args);
  // Starting, stopping and serving are not carried out. These three branches return instructions
  // for the user, already in the form of a tool result.
  if (name == "p2p_start")
    co_return text_result(
        "MCP cannot start a daemon process; run `zelk serve --api-port 7878 &`\ncurrent api "
        "hint: " +
        base);
  if (name == "p2p_stop")
    co_return text_result(
        "MCP cannot signal SIGTERM; press Ctrl-C in the terminal running `zelk serve`.");
  if (name == "p2p_serve")
    co_return text_result(
        "Start with: zelk serve --port 0 --api-port 7878 [--bridge codex=codex --bridge-mode "
        "prompt-arg]");
  // A call without a name ends here too, since handle_rpc passes an empty text for it.
  co_return Error("unknown tool: " + name);
}

// Returns the reply as text, or none for a message that stays unanswered: a value that is not an
// object (a batch array included), a missing or non-text method, or a method beginning with
// notifications/. serve_stdio then writes nothing, while http_rpc still sends a body.
asio::awaitable<std::optional<std::string>> handle_rpc(std::shared_ptr<const McpState> state,
                                                       json request) {
  if (!request.is_object()) co_return std::nullopt;
  const json id = request.contains("id") ? request["id"] : json(nullptr);
  auto m = request.find("method");
  if (m == request.end() || !m->is_string()) co_return std::nullopt;
  const std::string method = m->get<std::string>();
  const json params = request.contains("params") ? request["params"] : json::object();
  if (method.starts_with("notifications/")) co_return std::nullopt;
  if (method == "initialize") {
    json result = {{"capabilities", {{"tools", json::object()}}},
                   {"protocolVersion", kProtocolVersion},
                   {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
    co_return reply_ok(id, std::move(result)).dump();
  }
  if (method == "tools/list") co_return reply_ok(id, {{"tools", tools_list()}}).dump();
  if (method == "tools/call") {
    std::string name = text_arg(params, "name").value_or("");
    json args =
        params.is_object() && params.contains("arguments") ? params["arguments"] : json::object();
    auto calling = call_tool(std::move(name), std::move(args), state->http, state->api);
    auto outcome = co_await std::move(calling);
    // A failed tool becomes a JSON-RPC error, not a result, so as_tool_result only sees values
    // from calls that succeeded.
    if (!outcome) co_return reply_error(id, outcome.error().message()).dump();
    co_return reply_ok(id, as_tool_result(std::move(*outcome))).dump();
  }
  co_return reply_error(id, "method not implemented: " + method).dump();
}

// --- Local tools ---------------------------------------------------------------------------

json local_identity_json() {
  // A missing or unreadable key file is not an error: its member is left out, and with neither
  // file the answer is an empty object.
  json out = json::object();
  const fs::path dir = identity::zelk_dir();
  std::error_code ec;
  if (fs::exists(dir / "agent.json", ec))
    if (auto key = identity::keystore::load_redacted(dir / "agent.json"))
      out["agentPeerId"] = key->peer_id;
  // The fingerprint is computed from the public half of the pair; nothing else of the pair enters
  // the answer.
  if (fs::exists(dir / "owner.json", ec))
    if (auto pair = identity::keystore::load_key_file(dir / "owner.json"))
      out["ownerFingerprint"] = identity::owner::fingerprint(pair->public_key());
  return out;
}

// Checks both arguments, then reads the whole map, sets one entry and writes everything back, so
// the entries of other capabilities are kept.
Result<json> set_visibility(const json& args) {
  auto capability = text_arg(args, "capability");
  if (!capability) return Error("capability required");
  auto visibility = text_arg(args, "visibility");
  if (!visibility) return Error("visibility required");
  // tools_list names the same three values in its enum; a new one has to be added in both places.
  if (*visibility != "public" && *visibility != "unlisted" && *visibility != "gated")
    return Error("invalid visibility: " + *visibility);
  const fs::path path = identity::zelk_dir() / "visibility.json";
  json map = json::object();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = read_file(path);
    if (!text) return std::move(text).error();
    map = json::parse(*text, nullptr, false);
    // A discarded parse is not an object either, so broken JSON and a wrong shape are caught by
    // the same test.
    bool ok_shape = map.is_object();
    if (ok_shape)
      for (const auto& [k, v] : map.items())
        if (!v.is_string()) ok_shape = false;
    // A file this tool cannot read is left as it is rather than replaced by one entry.
    if (!ok_shape)
      return Error(path.string() + " is not a JSON object of texts; fix or remove it first");
  }
  // Adds the entry or replaces its former value, so repeated calls leave one entry per capability.
  map[*capability] = *visibility;
  // The directory may be lacking on first use. ec is not read after this; a failure is left for
  // the write to report.
  fs::create_directories(path.parent_path(), ec);
  std::string text = map.dump(2) + "\n";
  if (auto w = write_file_atomic(path, text); !w) return std::move(w).error();
  return json{{"capability", *capability}, {"ok", true}, {"visibility", *visibility}};
}

// --- HTTP mode -----------------------------------------------------------------------------

asio::awaitable<http::Response> http_rpc(std::shared_ptr<const McpState> state, http::Request req) {
  // Unsuitable content and malformed JSON are refused as HTTP responses. From handle_rpc on,
  // errors travel inside a JSON-RPC reply with status 200.
  if (auto refusal = http::json_content_refusal(req)) co_return std::move(*refusal);
  auto message = json::parse(req.body, nullptr, false);
  if (message.is_discarded()) co_return http::json_body_refusal(req.body, "expected a JSON value");
  // message is copied, not moved, because its id is needed again below when there is no answer.
  auto handling = handle_rpc(state, message);
  auto answer = co_await std::move(handling);
  if (answer) {
    auto value = json::parse(*answer, nullptr, false);
    // dump would print a discarded value as text that is not JSON, so null takes its place.
    if (value.is_discarded()) value = nullptr;
    co_return http::Response::json(200, value.dump());
  }
  // Where stdio stays silent, this mode still sends a body: a bare envelope with the id and
  // neither result nor error.
  json id = message.is_object() && message.contains("id") ? message["id"] : json(nullptr);
  co_return http::Response::json(200, json{{"id", id}, {"jsonrpc", "2.0"}}.dump());
}

asio::awaitable<http::Response> http_health(http::Request) {
  co_return http::Response::json(200, R"({"status":"ok"})");
}

// Only /rpc is put behind the token; /health answers without one. State and token are copied into
// the coroutine of each request, so a request under way does not depend on the lambda's captures.
http::Router router(std::shared_ptr<const McpState> state, std::optional<std::string> token) {
  http::Router r;
  if (token)
    r.post("/rpc", [state, t = *token](http::Request req) {
      return guarded_rpc(state, t, std::move(req));
    });
  else
    r.post("/rpc", [state](http::Request req) { return http_rpc(state, std::move(req)); });
  r.get("/health", http_health);
  // A client that connects by the configured bind address sends it in its Host header, so the
  // address is handed to check_host.
  std::vector<std::string> names;
  if (auto bind = agent::env_text("ZELK_MCP_HTTP_BIND"); bind && !bind->empty())
    names.push_back(*bind);
  r.layer(admin_auth::check_origin);
  r.layer(admin_auth::check_host(names));
  return r;
}

Result<ListenSettings> listen_settings_from_env() {
  ListenSettings s;
  s.address = agent::env_text("ZELK_MCP_HTTP_BIND").value_or("127.0.0.1");
  boost::system::error_code ec;
  // Only a literal IP address passes; a host name such as localhost is not resolved.
  auto addr = asio::ip::make_address(s.address, ec);
  if (ec) return Error("ZELK_MCP_HTTP_BIND `" + s.address + "` is not an IP address");
  // An empty token counts as unset; taken literally, it would be matched by an empty Bearer value.
  if (auto t = agent::env_text("ZELK_MCP_HTTP_TOKEN"); t && !t->empty()) s.token = *t;
  if (!addr.is_loopback() && !s.token)
    return Error("the MCP HTTP listener on " + s.address +
                 " needs a bearer token: set ZELK_MCP_HTTP_TOKEN (or bind 127.0.0.1)");
  return s;
}

// --- The command ---------------------------------------------------------------------------

std::string_view source_name(IdentitySource source) {
  switch (source) {
    case IdentitySource::Explicit:
      return "Explicit";
    case IdentitySource::AgentsJsonCwd:
      return "AgentsJsonCwd";
    case IdentitySource::Env:
      return "Env";
    case IdentitySource::AgentsJsonDefault:
      return "AgentsJsonDefault";
    case IdentitySource::CwdBasename:
      return "CwdBasename";
    case IdentitySource::Anonymous:
      return "Anonymous";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return "Anonymous";
}

// Tries the sources in turn and stops at the first that yields a name: the argument, the agents
// file's entry for this directory, AGENT_NAME, that file's default entry, the directory's name,
// then a generated one. The description comes from the same source as the name, so an explicit
// name without one gets an empty text, whatever the environment holds.
AgentIdentity resolve_identity(const std::optional<std::string>& name,
                               const std::optional<std::string>& description) {
  if (name && !name->empty()) return {*name, description.value_or(""), IdentitySource::Explicit};
  std::string cwd = cwd_text();
  // Kept for the whole function, as the default entry is consulted only after the environment has
  // been tried.
  const auto file = identity::agents_config::load_agents_file();
  if (file) {
    auto it = file->agents.find(cwd.empty() ? std::string(".") : cwd);
    if (it != file->agents.end())
      return {it->second.name, it->second.description.value_or(""), IdentitySource::AgentsJsonCwd};
  }
  if (auto env = agent::env_text("AGENT_NAME")) {
    // A name of blanks alone is passed over, and the search goes on to the default entry.
    const std::string trimmed(agent::trim_unicode(*env));
    if (!trimmed.empty()) {
      std::string desc;
      if (auto d = agent::env_text("AGENT_DESCRIPTION"))
        desc = std::string(agent::trim_unicode(*d));
      return {trimmed, desc, IdentitySource::Env};
    }
  }
  if (file && file->default_entry)
    return {file->default_entry->name, file->default_entry->description.value_or(""),
            IdentitySource::AgentsJsonDefault};
  if (auto base = cwd_basename_name(cwd)) return {*base, "", IdentitySource::CwdBasename};
  return {anonymous_name(), "", IdentitySource::Anonymous};
}

// Derives the WebSocket address for registration from the API address: http becomes ws, https
// becomes wss, and /register is added after trailing slashes are removed.
std::string registration_url(std::string_view api) {
  std::string url = trim_slashes(api);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    // pos steps past the inserted text, so a replacement is not searched again.
    for (std::size_t pos = 0; (pos = url.find(from, pos)) != std::string::npos; pos += to.size())
      url.replace(pos, from.size(), to);
  };
  replace_all("http://", "ws://");
  replace_all("https://", "wss://");
  return url + "/register";
}

asio::awaitable<Result<void>> run(zelk::cmds::Mcp args) {
  // Step 1: the environment over (or under) the options.
  if (auto v = agent::env_text("AUTO_REPLY"); v && (*v == "1" || *v == "true"))
    args.auto_reply = true;
  // The AUTO_REPLY variables win over the options, and naming a model or a soul also turns
  // auto-reply on. AUTO_REPLY itself can only switch it on: a value of 0 leaves the option as
  // given.
  if (auto v = agent::env_text("AUTO_REPLY_LLM")) {
    args.auto_reply_llm = *v;
    args.auto_reply = true;
  }
  // Text that parse_unsigned does not accept is ignored, and the option's value stays.
  if (auto v = agent::env_text("AUTO_REPLY_GRACE"))
    if (auto n = parse_unsigned(*v)) args.auto_reply_grace = *n;
  if (auto v = agent::env_text("AUTO_REPLY_INTERVAL"))
    if (auto n = parse_unsigned(*v)) args.auto_reply_interval = *n;
  if (auto v = agent::env_text("AUTO_REPLY_SOUL"); v && !v->empty()) {
    args.auto_reply_soul = *v;
    args.auto_reply = true;
  }
  // From here the option wins, and the environment fills in only what was not given. A name from
  // AGENT_NAME reaches resolve_identity as its argument and is therefore reported as Explicit, not
  // Env.
  if (!args.name)
    if (auto v = agent::env_text("AGENT_NAME"); v && !v->empty()) args.name = *v;
  if (!args.description)
    if (auto v = agent::env_text("AGENT_DESCRIPTION"); v && !v->empty()) args.description = *v;
  if (!args.callback)
    if (auto v = agent::env_text("AGENT_CALLBACK"); v && !v->empty()) args.callback = *v;

  // Steps 2 and 3: whether there is an identity, and which.
  std::optional<AgentIdentity> identity;
  // Without a name or an agents file entry for this directory there is no identity and nothing is
  // registered; the server still runs.
  if (args.name) {
    identity = resolve_identity(args.name, args.description);
  } else if (auto file = identity::agents_config::load_agents_file();
             file && file->agents.contains(cwd_text())) {
    // args.name is none here, so resolve_identity goes on to the directory's entry that the test
    // has just found.
    identity = resolve_identity(args.name, args.description);
  }

  // Step 4: registration.
  std::optional<sdk::SdkConnection> connection;
  if (identity) {
    say("[agent-network] agent identity: " + identity->name +
        " (source: " + std::string(source_name(identity->source)) + ")");
    const std::string url = registration_url(args.api);
    sdk::reg::RegisterConfig config{identity->name, identity->description, args.callback, nullptr,
                                    url};
    auto registering = sdk::reg::register_agent(std::move(config));
    auto conn = co_await std::move(registering);
    // Registration is optional: a failure is reported, and the tools are served all the same.
    if (conn) {
      say("[mcp] auto-published cap '" + identity->name + "' via SDK to " + url);
      // Moved out of this block so that the connection is held for as long as the server runs.
      connection = std::move(*conn);
    } else {
      say("[mcp] auto-publish failed: " + conn.error().message() +
          "; running as delegate-only MCP server");
    }
  }

  // Step 5: auto-reply.
  if (args.auto_reply) {
    say("[mcp] --auto-reply 启用 (llm=" + args.auto_reply_llm +
        ", grace=" + std::to_string(args.auto_reply_grace) +
        "s, interval=" + std::to_string(args.auto_reply_interval) +
        "s, soul=" + args.auto_reply_soul.value_or("(none)") + ")");
    std::optional<std::string> soul;
    // A soul file that cannot be read is reported, and auto-reply then starts without one.
    if (args.auto_reply_soul) {
      auto text = read_file(*args.auto_reply_soul);
      if (text)
        soul = std::move(*text);
      else
        say("[mcp] auto-reply-soul 读失败 (" + *args.auto_reply_soul +
            "): " + text.error().message());
    }
    cli::auto_reply_http::AutoReplyConfig config;
    config.daemon_url = args.api;
    config.llm = args.auto_reply_llm;
    config.soul = std::move(soul);
    config.grace = std::chrono::seconds(args.auto_reply_grace);
    config.interval = std::chrono::seconds(args.auto_reply_interval);
    // Twice the timeout of the client made below for tool calls.
    config.request_timeout = std::chrono::seconds(120);
    // Has to come before serving, which is awaited to its end. Auto-reply gets the same executor
    // as this coroutine.
    cli::auto_reply_http::spawn(co_await asio::this_coro::executor, std::move(config));
  }

  // Step 6: serving.
  auto made = http::Client::create({.timeout = std::chrono::seconds(60)});
  if (!made) co_return std::move(made).error();
  auto state = std::make_shared<const McpState>(McpState{args.api, *made});
  // http_port wins when both are given; with neither, the server speaks over standard input and
  // output.
  const std::optional<std::uint16_t> port = args.http_port ? args.http_port : args.mcp_http_port;
  Result<void> served = ok();
  if (port) {
    auto serving = serve_http(state, *port);
    served = co_await std::move(serving);
  } else {
    auto serving = serve_stdio(state);
    served = co_await std::move(serving);
  }
  // The connection is dropped only once serving has ended. The outcome waits in served, so this
  // happens after a failure as well.
  connection.reset();
  co_return served;
}

}  // namespace zelk::mcp
