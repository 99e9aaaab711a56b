/*
 * Talks to MCP servers as a JSON-RPC client, over HTTP POST or over the pipes of a child process,
 * and wraps their tools as task handlers. A tool call builds "tools/call" parameters, sends them
 * through one of the transports and turns a result flagged as an error into a failed outcome. HTTP
 * replies may be plain JSON or an event stream, and session values learned from one response go
 * into the headers of later requests. The child process has a single pair of pipes, so a lock is
 * held from writing a request until its reply is read. Both transports match replies by request id
 * and share the same reply checks.
 */
#include "sdk/mcp_proxy.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/text_util.h"
#include "core/process.h"
#include "core/version.h"
#include "http/message.h"

namespace zelk::sdk::mcp_proxy {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using nlohmann::json;

namespace {

// Bounds the text buffered while looking for the end of a line: 64 * 1024 * 1024 is 67108864
// bytes.
constexpr std::size_t kMaxLine = 64 * 1024 * 1024;

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// A JSON-RPC reply as this client reads one: an object whose id is absent, null or an
// integer, and whose error, when present, has an integer code and a text message.
struct Reply {
  std::optional<std::int64_t> id;
  bool has_method = false;
  std::optional<std::pair<std::int64_t, std::string>> error;
  // Stays null when the reply has no result member, so a reply with neither result nor error
  // counts as success with null.
  json result;
};

}  // namespace detail

namespace {

using detail::Reply;

// Gives none for anything that breaks the shape described at Reply, including a discarded value
// from a failed parse, which is not an object. An id sent as a string is refused too, since
// requests from here carry integer ids.
std::optional<Reply> read_reply(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Reply r;
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    r.id = it->get<std::int64_t>();
  }
  r.has_method = v.contains("method");
  // A null error is treated as no error, so {"id": 1, "error": null, "result": {}} is a success.
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto code = it->find("code");
    auto message = it->find("message");
    if (code == it->end() || !code->is_number_integer() || message == it->end() ||
        !message->is_string())
      return std::nullopt;
    r.error.emplace(code->get<std::int64_t>(), message->get<std::string>());
  }
  if (auto it = v.find("result"); it != v.end()) r.result = *it;
  return r;
}

// An error wins over a result when both are present. Code -32601 with the text "no such method"
// becomes "MCP error -32601: no such method".
Result<json> outcome_of(const Reply& r) {
  if (r.error) return Error("MCP error " + std::to_string(r.error->first) + ": " + r.error->second);
  return r.result;
}

// The payloads of every "data:" line, in order.
std::vector<std::string> sse_data_lines(std::string_view body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The condition allows pos to equal the size, which happens after a final newline; substr
  // accepts that position and yields an empty last line. The loop ends at the first line without a
  // newline.
  while (pos <= body.size()) {
    auto nl = body.find('\n', pos);
    std::string_view line =
        body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Lines may end in CR LF, so the CR left by the split at '\n' is dropped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) out.emplace_back(agent::trim_unicode(line.substr(5)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

json request_object(std::uint64_t id, const std::string& method, const json& params) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

// Written by hand because the default JSON object sorts its keys. dump() escapes newlines inside
// strings and adds no line breaks, so the one raw newline is the last character, which the
// line-based protocol relies on.
std::string stdio_line(std::uint64_t id, const std::string& method, const json& params) {
  // Members in the order jsonrpc, id, method, params.
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":" + json(method).dump() + ",\"params\":" + params.dump() + "}\n";
}

http::Headers request_headers(McpHttpClient& client) {
  http::Headers h;
  h.set("Content-Type", "application/json");
  h.set("Accept", "application/json, text/event-stream");
  // The configured headers come after the two defaults and before the session headers, which are
  // therefore set last.
  for (const auto& [k, v] : client.headers) h.set(k, v);
  // Requests may run side by side on one client, so the session values are read under the same
  // mutex that learn_session holds while writing them.
  std::lock_guard lock(client.session_mutex);
  if (client.session_id) h.set("Mcp-Session-Id", *client.session_id);
  if (client.protocol_version) h.set("MCP-Protocol-Version", *client.protocol_version);
  return h;
}

// A session id is taken from any response that gets this far, even when its JSON-RPC outcome is an
// error. The protocol version is taken only from a successful "initialize" result, and requests
// sent after that carry it.
void learn_session(McpHttpClient& client, const http::Response& res, const std::string& method,
                   const Result<json>& outcome) {
  std::lock_guard lock(client.session_mutex);
  if (auto sid = res.headers.get("mcp-session-id")) client.session_id = std::string(*sid);
  if (method == "initialize" && outcome && outcome->is_object())
    if (auto v = outcome->find("protocolVersion"); v != outcome->end() && v->is_string())
      client.protocol_version = v->get<std::string>();
}

// The one path for both HTTP request kinds. `parse_prefix` is a view kept across suspensions, so
// callers must pass text that outlives the call, such as a string literal.
asio::awaitable<Result<json>> post_request(std::shared_ptr<McpHttpClient> client,
                                           std::string method, json params,
                                           std::string_view parse_prefix) {
  // The atomic counter gives concurrent requests on one client different ids.
  const std::uint64_t id = client->next_id.fetch_add(1);
  const json body = request_object(id, method, params);
  http::Request req =
      http::client_request("POST", client->url, request_headers(*client), body.dump());
  auto sending = client->http.send(std::move(req));
  auto res = co_await std::move(sending);
  if (!res) co_return std::move(res).error();
  // Any status outside 200 to 299 fails before the body is read as a reply, and nothing is learned
  // about the session from it.
  if (res->status < 200 || res->status > 299)
    co_return Error("POST " + client->url + ": HTTP status " + std::to_string(res->status) + " " +
                    std::string(http::reason_phrase(res->status)));
  Result<json> outcome = reply_outcome(res->body, id, parse_prefix);
  // Comes after parsing because the protocol version is found in the parsed outcome.
  learn_session(*client, *res, method, outcome);
  co_return outcome;
}

// Joins the text items of a tool result with newlines: items "a" and "b" give "a\nb". Items
// without a string `text` are skipped. If no text remains, the whole result is returned as JSON,
// so an error message is not left empty.
std::string content_text(const json& result) {
  std::string text;
  if (auto c = result.find("content"); c != result.end() && c->is_array())
    for (const auto& item : *c)
      if (item.is_object())
        if (auto t = item.find("text"); t != item.end() && t->is_string()) {
          if (!text.empty()) text += "\n";
          text += t->get<std::string>();
        }
  return text.empty() ? result.dump() : text;
}

}  // namespace

json initialize_params() {
  return {{"capabilities", json::object()},
          {"clientInfo", {{"name", "zelk"}, {"version", std::string(kVersion)}}},
          {"protocolVersion", kProtocolVersion}};
}

std::optional<std::string> first_sse_data(std::string_view body) {
  auto lines = sse_data_lines(body);
  if (lines.empty()) return std::nullopt;
  return lines.front();
}

// Decides from the body alone, not from a content type, whether it is an event stream. A body that
// opens with another field, such as "id: 1" followed by a data line, also counts as one, because
// it has data lines and does not start with '{'.
Result<json> reply_outcome(std::string_view body, std::uint64_t id, std::string_view parse_prefix) {
  auto data = sse_data_lines(body);
  const bool stream = body.starts_with("event:") || body.starts_with("data:") ||
                      body.starts_with(":") || (!data.empty() && !body.starts_with("{"));
  if (stream && !data.empty()) {
    // A stream may carry notifications or other replies before the answer. For id 7, a first event
    // without an id is passed over and a second one with id 7 is returned. Events that are not
    // valid JSON are passed over as well.
    for (const auto& d : data) {
      auto v = json::parse(d, nullptr, false);
      auto r = read_reply(v);
      if (r && r->id && *r->id == static_cast<std::int64_t>(id)) return outcome_of(*r);
    }
    // No event carries the id: the first event decides, as a lone reply would.
    auto v = json::parse(data.front(), nullptr, false);
    if (v.is_discarded()) return Error(std::string(parse_prefix) + "invalid JSON in event data");
    auto r = read_reply(v);
    if (!r) return Error(std::string(parse_prefix) + "not a JSON-RPC reply");
    return outcome_of(*r);
  }
  // A body that looks like a stream but has no data lines also ends up here and fails as invalid
  // JSON. The throwing parse is used so that the parser's own message can go into the error.
  json v;
  try {
    v = json::parse(body);
  } catch (const json::exception& e) {
    return Error(std::string(parse_prefix) + e.what());
  }
  auto r = read_reply(v);
  if (!r) return Error(std::string(parse_prefix) + "not a JSON-RPC reply");
  return outcome_of(*r);
}

// Differs from sse_request only in the prefix of its parse errors; both accept plain JSON and
// event streams.
asio::awaitable<Result<json>> http_request(std::shared_ptr<McpHttpClient> client,
                                           std::string method, json params) {
  auto posting = post_request(std::move(client), std::move(method), std::move(params), "parse: ");
  co_return co_await std::move(posting);
}

asio::awaitable<Result<json>> sse_request(std::shared_ptr<McpHttpClient> client, std::string method,
                                          json params) {
  auto posting =
      post_request(std::move(client), std::move(method), std::move(params), "parse SSE: ");
  co_return co_await std::move(posting);
}

// A notification carries no id and expects no reply, so only the HTTP status is checked and the
// body is ignored. The session headers are still sent.
asio::awaitable<Result<void>> http_notify(std::shared_ptr<McpHttpClient> client, std::string method,
                                          json params) {
  const json body = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  http::Request req =
      http::client_request("POST", client->url, request_headers(*client), body.dump());
  auto sending = client->http.send(std::move(req));
  auto res = co_await std::move(sending);
  if (!res) co_return std::move(res).error();
  if (res->status < 200 || res->status > 299)
    co_return Error("POST " + client->url + ": HTTP status " + std::to_string(res->status));
  co_return ok();
}

// --- stdio ---------------------------------------------------------------------------------

struct McpStdioClient::Impl {
  // Must stay the first member: members are initialised in the order of declaration, and both
  // descriptors below take their pipe ends from it.
  core::process::Process child;
  stream_descriptor in;
  stream_descriptor out;
  // Held across the writing of a request and the reading of its reply, so that every reply
  // is read by the request it answers.
  AsyncMutex lock;
  std::atomic<std::uint64_t> next_id{1};
  // Bytes read beyond the last returned line. They stay here between requests, because one read
  // can bring several lines.
  std::string buf;
  bool eof = false;

  Impl(core::process::Process c, asio::any_io_executor ex)
      : child(std::move(c)), in(ex, child.take_stdin()), out(ex, child.take_stdout()), lock(ex) {}

  // The line is taken by reference and used across a suspension, so the caller must keep it alive
  // until the write has finished. async_write goes on until the whole line is written or an error
  // occurs.
  asio::awaitable<Result<void>> write_line(const std::string& line) {
    if (!in.is_open()) co_return Error("stdin closed");
    boost::system::error_code ec;
    co_await asio::async_write(in, asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message());
    co_return ok();
  }

  // Serves a buffered line first and reads from the pipe only when there is no complete one. After
  // a read that brings "a\r\nb\nc", two calls return "a" and "b", and "c" waits for more input.
  // Callers hold the lock, since the buffer has no protection of its own.
  asio::awaitable<Result<std::string>> read_line() {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      // Checked after the buffer search, so complete lines that arrived before the end of the
      // stream are still handed out.
      if (eof || !out.is_open()) co_return Error("MCP server closed stdout");
      if (buf.size() > kMaxLine) co_return Error("MCP server line too long");
      char chunk[8192];
      boost::system::error_code ec;
      const std::size_t n = co_await out.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      // End of file is only recorded here; the next round searches the buffer once more and then
      // reports the closed stream.
      if (ec == asio::error::eof) {
        eof = true;
        continue;
      }
      if (ec) co_return Error(ec.message());
      buf.append(chunk, n);
    }
  }
};

McpStdioClient::McpStdioClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpStdioClient::~McpStdioClient() = default;

// SIGPIPE is ignored for the whole process before the child starts, so that writing to a server
// that has exited returns an error instead of ending this process.
Result<std::shared_ptr<McpStdioClient>> McpStdioClient::spawn(asio::any_io_executor ex,
                                                              std::vector<std::string> command,
                                                              bool discard_stderr) {
  if (command.empty()) return Error("empty MCP server command");
  ::signal(SIGPIPE, SIG_IGN);
  core::process::SpawnOptions options;
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  options.in = core::process::Stdio::pipe;
  options.out = core::process::Stdio::pipe;
  options.err = discard_stderr ? core::process::Stdio::null : core::process::Stdio::inherit;
  // A session of its own also gives the child its own process group, which terminate() signals as
  // a whole.
  options.new_session = true;
  auto child = core::process::Process::spawn(options);
  if (!child) return Error("spawn " + command.front() + ": " + child.error().message());
  auto impl = std::make_unique<Impl>(std::move(*child), ex);
  return std::shared_ptr<McpStdioClient>(new McpStdioClient(std::move(impl)));
}

// The id and the line are prepared before the lock is taken, so only the exchange itself is
// serialised. Requests from several coroutines therefore run one after another.
asio::awaitable<Result<json>> McpStdioClient::request(std::string method, json params) {
  const std::uint64_t id = impl_->next_id.fetch_add(1);
  const std::string line = stdio_line(id, method, params);
  co_await impl_->lock.lock();
  // Created only once the lock is held; its destructor then releases the lock on every way out,
  // including the error returns below.
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{impl_->lock};
  auto writing = impl_->write_line(line);
  auto written = co_await std::move(writing);
  if (!written) co_return std::move(written).error();
  for (;;) {
    auto reading = impl_->read_line();
    auto text = co_await std::move(reading);
    if (!text) co_return std::move(text).error();
    // Blank lines are passed over. Lines that are not JSON parse to a discarded value, which
    // read_reply rejects, so server output mixed into stdout does not fail the request.
    if (agent::trim_unicode(*text).empty()) continue;
    auto v = json::parse(*text, nullptr, false);
    auto r = read_reply(v);
    // Log lines, notifications and replies to other ids are not this request's answer.
    if (!r || !r->id || *r->id != static_cast<std::int64_t>(id)) continue;
    co_return outcome_of(*r);
  }
}

// Asks the process group to stop with SIGTERM, polls for 20 * 50 ms, one second in all, and then
// uses SIGKILL. The waits block the calling thread. A child that has already exited gets no
// signal.
void McpStdioClient::terminate() {
  auto& child = impl_->child;
  if (child.try_wait()) return;
  child.signal_group(SIGTERM);
  for (int i = 0; i < 20; ++i) {
    if (child.try_wait()) return;
    ::usleep(50 * 1000);
  }
  child.signal_group(SIGKILL);
  // Collects the killed child's exit status, so that it does not stay behind as a zombie.
  child.wait();
}

// Takes the same lock as request(), so it waits for a running exchange to end and its line cannot
// land inside another one. No reply is read.
asio::awaitable<Result<void>> McpStdioClient::notify(std::string method, json params) {
  const json body = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  const std::string line = body.dump() + "\n";
  co_await impl_->lock.lock();
  auto writing = impl_->write_line(line);
  auto written = co_await std::move(writing);
  impl_->lock.unlock();
  co_return written;
}

// Holding the client in this coroutine's frame keeps it alive until the answer has arrived,
// because request() itself works on a bare `this`.
asio::awaitable<Result<json>> stdio_request(std::shared_ptr<McpStdioClient> client,
                                            std::string method, json params) {
  auto asking = client->request(std::move(method), std::move(params));
  co_return co_await std::move(asking);
}

// --- tools -----------------------------------------------------------------------------------

Result<std::vector<McpToolSpec>> parse_tools_list(const json& result) {
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array())
    return Error("tools/list missing tools field");
  std::vector<McpToolSpec> out;
  for (const auto& t : result["tools"]) {
    if (!t.is_object() || !t.contains("name") || !t["name"].is_string())
      return Error("tool missing name");
    McpToolSpec spec;
    spec.name = t["name"].get<std::string>();
    if (auto d = t.find("description"); d != t.end() && d->is_string())
      spec.description = d->get<std::string>();
    // A tool without an input schema gets {"type": "object"}, the same default that with_defaults
    // uses. A schema that is present is copied without being checked.
    spec.input_schema = t.contains("inputSchema") ? t["inputSchema"] : json{{"type", "object"}};
    if (t.contains("outputSchema")) spec.output_schema = t["outputSchema"];
    out.push_back(std::move(spec));
  }
  return out;
}

// A tool can fail inside a successful JSON-RPC reply, marked by isError; this turns such a reply
// into an error with the tool's own text. Only the boolean true counts, so the string "true"
// passes through as a result. Transport and protocol errors arrive already failed and are returned
// unchanged.
Result<json> tool_call_outcome(Result<json> result) {
  if (!result) return result;
  if (result->is_object())
    if (auto flag = result->find("isError");
        flag != result->end() && flag->is_boolean() && flag->get<bool>())
      return Error(content_text(*result));
  return result;
}

asio::awaitable<Result<json>> call_tool_http(std::string name,
                                             std::shared_ptr<McpHttpClient> client, json input) {
  json params = {{"arguments", std::move(input)}, {"name", name}};
  auto asking = http_request(std::move(client), "tools/call", std::move(params));
  Result<json> answer = co_await std::move(asking);
  co_return tool_call_outcome(std::move(answer));
}

asio::awaitable<Result<json>> call_tool_sse(std::string name, std::shared_ptr<McpHttpClient> client,
                                            json input) {
  json params = {{"arguments", std::move(input)}, {"name", name}};
  auto asking = sse_request(std::move(client), "tools/call", std::move(params));
  Result<json> answer = co_await std::move(asking);
  co_return tool_call_outcome(std::move(answer));
}

asio::awaitable<Result<json>> call_tool_stdio(std::string name,
                                              std::shared_ptr<McpStdioClient> client, json input) {
  json params = {{"arguments", std::move(input)}, {"name", name}};
  auto asking = stdio_request(std::move(client), "tools/call", std::move(params));
  Result<json> answer = co_await std::move(asking);
  co_return tool_call_outcome(std::move(answer));
}

// The handler owns a copy of the name and a share of the client, so the client lives at least as
// long as the handler. Each call passes both by value into its coroutine, which then does not
// depend on the lambda.
TaskHandler http_tool_handler(std::string name, std::shared_ptr<McpHttpClient> client) {
  return make_handler(
      [name, client](json input) { return call_tool_http(name, client, std::move(input)); });
}
TaskHandler sse_tool_handler(std::string name, std::shared_ptr<McpHttpClient> client) {
  return make_handler(
      [name, client](json input) { return call_tool_sse(name, client, std::move(input)); });
}
// Calls through handlers that share a client queue on its lock, since they use the same pair of
// pipes.
TaskHandler stdio_tool_handler(std::string name, std::shared_ptr<McpStdioClient> client) {
  return make_handler(
      [name, client](json input) { return call_tool_stdio(name, client, std::move(input)); });
}

}  // namespace zelk::sdk::mcp_proxy
