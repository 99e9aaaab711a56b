/*
 * Sends one capability call through the local daemon's HTTP API, or through a short-lived client
 * when no daemon answers. run() probes /info, optionally checks the input against the capability's
 * schema, reads the attachments, then posts to /call and repeats while the daemon answers 503. The
 * reply is handled in one of three ways: a task id, a server-sent event stream, or a JSON
 * document. Results go to stdout and progress to stderr, so the output can be piped. After a
 * streamed or plain reply that names a session, its transcript is pulled too, and a failed pull
 * does not fail the call.
 */
#include "cli/cmds/call.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/call_args.h"
#include "cli/local_attachment.h"
#include "cli/transcripts_pull.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/encoding.h"
#include "core/log.h"
#include "http/client.h"

namespace zelk::cli::cmds::call {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "zelk::cmds::call";

// Writes by length in one call, so a NUL byte inside the text does not cut the line short.
void err_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}
void out_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string trim_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Text that is not valid JSON becomes a JSON string: hello turns into "hello", while 42 becomes a
// number and {"a":1} an object. Plain text that happens to be valid JSON is therefore not sent as
// a string.
json input_value(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return json(text);
  return v;
}

std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(http::reason_phrase(status));
}

// "{peer id cut to 16 characters}.../{cap}" of the schema lines.
std::string schema_target(const std::string& peer_id, const std::string& cap) {
  std::size_t cut = 0;
  std::size_t chars = 0;
  while (cut < peer_id.size() && chars < 16) {
    const auto c = static_cast<unsigned char>(peer_id[cut]);
    // The cut advances by whole UTF-8 characters, judged by the lead byte, so it does not split
    // one. The min() below covers a last sequence that claims more bytes than the id has.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cut += len;
    ++chars;
  }
  return peer_id.substr(0, std::min(cut, peer_id.size())) + ".../" + cap;
}

// Accepts 3 and also 3.0, but not 3.5. Infinity must be ruled out explicitly because floor()
// returns it unchanged.
bool is_whole_number(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Awaits a timer of `secs` seconds on the current executor.
asio::awaitable<void> sleep_secs(std::uint64_t secs) {
  if (secs == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The cap of 2^30 seconds, about 34 years, keeps the value within range when the timer's clock
  // converts it to a finer unit; a server may ask for any 64-bit number.
  timer.expires_after(std::chrono::seconds(std::min<std::uint64_t>(secs, 1u << 30)));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The SHA-256 of a file, read in pieces so that a large file never sits in memory.
Result<std::string> sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Error("sha256: cannot start the digest");
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short and sets the fail state, yet gcount() still tells how
  // many bytes arrived. They are hashed before the loop condition is tested again.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got));
  }
  // Reaching the end also leaves the stream in a failed state, so only bad(), a real read error,
  // counts as a failure here.
  if (in.bad()) return Error("read " + path.string() + " failed");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_encode(std::span<const std::uint8_t>(digest, len));
}

// One --attach: the attachment object and the description of the "attached" line. A file
// above the inline limit is hashed but refused: nothing would serve its bytes once this
// process has ended, so the callee could never fetch the reference.
Result<std::pair<json, std::string>> read_attachment(const std::string& path) {
  std::error_code ec;
  // canonical() follows symbolic links and fails for a path that does not exist, so the size check
  // and the messages below refer to the real file.
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return Error(ec.message()).context("attachment: cannot find / read " + path);
  const auto size = fs::file_size(canonical, ec);
  // A file of exactly the limit still goes inline. If the size cannot be read, this check is
  // passed over and the inline reader decides.
  if (!ec && size > local_attachment::kInlineLimit) {
    auto digest = sha256_of_file(canonical);
    if (!digest)
      return std::move(digest).error().context("attachment: read " + canonical.string() +
                                               " failed");
    return Error("attachment: " + canonical.string() + " is " + std::to_string(size) +
                 " bytes (sha256 " + *digest + "), over the " +
                 std::to_string(local_attachment::kInlineLimit) +
                 "-byte inline limit; a larger file would go as a reference that nothing "
                 "serves once this command ends — refusing to send");
  }
  auto built = local_attachment::inline_attachment_from_file(path);
  if (!built) return std::move(built).error();
  json value = codec::to_value(built->attachment);
  std::string description = "inline " + value.value("mimeType", std::string());
  return std::make_pair(std::move(value), std::move(description));
}

// An unset, empty or non-UTF-8 variable gives no header at all, rather than an empty or malformed
// one.
std::optional<std::string> parent_task_header() {
  const char* v = std::getenv("ZELK_PARENT_TASK_ID");
  if (!v || !*v || !codec::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// `s` without Unicode white space at its start.
std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    // The next character is read from a copy, so s only moves past it once it is known to be white
    // space.
    std::string_view rest = s;
    if (!agent::is_unicode_space(agent::next_code_point(rest))) break;
    s = rest;
  }
  return s;
}

// Negative numbers, fractions and non-numbers all become 0, since the result is used only as a
// count in messages.
std::uint64_t non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return 0;
}

std::string percent_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // The shortest form may use an exponent: 100000.0 comes out as "1e+05". It is then written again
  // in fixed notation, giving "100000". A value such as 42.5 is kept from the first try.
  if (s.find('e') != std::string::npos || s.find('E') != std::string::npos) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    s.assign(buf, r.ptr);
  }
  return s;
}

// The transcript pull after a call; a failure is only logged.
asio::awaitable<void> pull_transcript(std::string api, std::string session_id,
                                      std::string_view warning) {
  // The address and session id are taken by value, so they live in the coroutine's own frame. The
  // warning is only a view and must outlive the pull; the callers pass string literals.
  http::Client client;
  auto pulling = transcripts_pull::pull(client, api, session_id);
  auto pulled = co_await std::move(pulling);
  if (!pulled) {
    const log::Field fields[] = {{"err", pulled.error().message(), true}, {"sid", session_id}};
    log::emit({log::Level::warn, kLogTarget, warning, fields});
  }
}

// The schema of a describe reply, or none when it has no usable one.
std::optional<json> schema_of(const json& reply) {
  // The schema inside "capability" wins over one at the top level, which is used when the first is
  // absent. A null or {} schema counts as none, since it would constrain nothing.
  const json* schema = nullptr;
  if (reply.is_object()) {
    auto cap = reply.find("capability");
    if (cap != reply.end() && cap->is_object() && cap->contains("inputSchema"))
      schema = &(*cap)["inputSchema"];
    else if (reply.contains("inputSchema"))
      schema = &reply["inputSchema"];
  }
  if (!schema || schema->is_null() || (schema->is_object() && schema->empty())) return std::nullopt;
  return *schema;
}

// Ends the whole process with status 1 instead of returning an error, so no code after the check
// runs. All streams are flushed first.
[[noreturn]] void validation_failed(const std::string& why) {
  err_line("[call] ✗ schema validate failed: " + why);
  std::fflush(nullptr);
  std::exit(1);
}

// Returns normally both when the input fits and when there is nothing to check against, so the
// call goes ahead. A request that cannot be sent, a successful reply that is not JSON, or a
// mismatch does not return: each goes through validation_failed().
asio::awaitable<void> validate_input(const zelk::cmds::Call& args, const std::string& base,
                                     const json& input) {
  if (!args.peer_id || !args.cap) {
    err_line("[call] ⚠ --validate 需要 --peer-id + --cap 才能命中 schema cache；跳过");
    co_return;
  }
  const std::string target = schema_target(*args.peer_id, *args.cap);
  auto made = http::Client::create({.timeout = std::chrono::milliseconds(1500)});
  if (!made) validation_failed(made.error().message());
  auto getting = made->get(base + "/describe?capability=" + *args.cap);
  Result<http::Response> res = co_await std::move(getting);
  if (!res) validation_failed(res.error().message());
  std::optional<json> schema;
  // Any status outside 200 to 299 leaves the schema empty and is reported below as a cache miss,
  // not as a failure.
  if (res->status >= 200 && res->status < 300) {
    json reply = json::parse(res->body, nullptr, false);
    if (reply.is_discarded()) validation_failed("describe reply is not JSON");
    schema = schema_of(reply);
  }
  if (!schema) {
    err_line("[call] ⚠ schema cache miss for (" + target +
             "); 跳过 validate（先 zelk describe 让 schema 进缓存）");
    co_return;
  }
  if (auto fault = schema_fault(*schema, input)) validation_failed(*fault);
  err_line("[call] ✓ schema validate ok (" + target + ")");
}

asio::awaitable<Result<void>> handle_stream(const std::string& body, const std::string& api) {
  // The body has already arrived in full, so it can be walked twice. The first pass only looks for
  // a session id, stopping at the first one in a result, session or done event; the second prints
  // the events in order.
  const std::vector<SseBlock> blocks = split_sse(body);
  std::optional<std::string> session_id;
  for (const SseBlock& b : blocks) {
    if (b.data.empty() || (b.event != "result" && b.event != "session" && b.event != "done"))
      continue;
    json data = json::parse(b.data, nullptr, false);
    if (data.is_object() && data.contains("sessionId") && data["sessionId"].is_string()) {
      session_id = data["sessionId"].get<std::string>();
      break;
    }
  }
  bool saw_result = false;
  std::optional<std::string> last_error;
  for (const SseBlock& b : blocks) {
    if (b.data.empty()) continue;
    if (b.event == "error") {
      err_line("[stream] error: " + b.data);
      json data = json::parse(b.data, nullptr, false);
      // Prefers the "message" string of the error object and falls back to the raw data. If
      // several errors arrive, the last one is kept for the final result.
      last_error = data.is_object() && data.contains("message") && data["message"].is_string()
                       ? data["message"].get<std::string>()
                       : b.data;
    } else if (b.event == "result") {
      saw_result = true;
      out_line(b.data);
    } else if (b.event == "progress") {
      json data = json::parse(b.data, nullptr, false);
      // Progress data that is not JSON is dropped silently. JSON without a usable stage is shown
      // as "?", and the percentage is added only when it is a number.
      if (data.is_discarded()) continue;
      std::string stage = "?";
      std::string suffix;
      if (data.is_object()) {
        if (data.contains("stage") && data["stage"].is_string()) stage = data["stage"];
        if (data.contains("percent") && data["percent"].is_number())
          suffix = " " + percent_text(data["percent"].get<double>()) + "%";
      }
      err_line("[stream] " + stage + suffix);
    } else {
      err_line("[stream] " + b.event + ": " + b.data);
    }
  }
  // The pull happens before the outcome is decided, so the transcript of a failed stream is
  // fetched as well.
  if (session_id) {
    auto pulling = pull_transcript(api, *session_id, "[transcripts] auto-pull after stream failed");
    co_await std::move(pulling);
  }
  // A stream that reported an error and never a result is a failed call.
  if (last_error && !saw_result) co_return Error("streamed call failed: " + *last_error);
  co_return ok();
}

}  // namespace

// Checks a small part of JSON Schema: the presence of required names and the "type" of top-level
// properties. It returns the first fault found, or none. Nested schemas, enums and ranges are not
// looked at, so no fault does not mean that the input fully conforms.
std::optional<std::string> schema_fault(const json& schema, const json& input) {
  if (!schema.is_object()) return std::nullopt;
  auto req = schema.find("required");
  if (req != schema.end() && req->is_array() && !req->empty()) {
    for (const json& name : *req) {
      if (!name.is_string()) continue;
      const std::string n = name.get<std::string>();
      // Input that is not an object cannot hold any field, so it fails on the first required name.
      // Without required names it passes, because the type check below applies to objects only.
      if (!input.is_object() || !input.contains(n)) return "缺必填字段 '" + n + "'";
    }
  }
  auto props = schema.find("properties");
  if (props != schema.end() && props->is_object() && !props->empty() && input.is_object()) {
    for (auto it = props->begin(); it != props->end(); ++it) {
      auto member = input.find(it.key());
      if (member == input.end()) continue;
      // A property without a single type name is skipped, for example one whose type is the list
      // ["string", "null"].
      if (!it->is_object() || !it->contains("type") || !(*it)["type"].is_string()) continue;
      const std::string want = (*it)["type"].get<std::string>();
      // The JSON library calls every number "number", whole or not. So 3 satisfies "number"
      // directly, while "integer" needs the separate test below; 3.5 fails that test and is
      // reported as number against integer.
      const std::string have = member->type_name();
      // JSON Schema's "integer" is a number without a fraction.
      if (want == "integer" && is_whole_number(*member)) continue;
      if (want != have)
        return "字段 '" + it.key() + "' 类型不匹配：schema 要 " + want + "，给的是 " + have;
    }
  }
  return std::nullopt;
}

// Cuts the text into blocks at two line feeds in a row, then reads the event and data lines of
// each. Lines with other prefixes are ignored. A block with no data line is still returned with
// empty data, which handle_stream() skips.
std::vector<SseBlock> split_sse(std::string_view text) {
  std::vector<SseBlock> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = text.find("\n\n", pos);
    const std::string_view block =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Without a further separator, pos goes one past the size to end the loop. For "a\n\n" the
    // block "a" leaves pos at 3, equal to the size, so one more empty block is seen and dropped.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 2;
    SseBlock b{"message", ""};
    std::size_t lpos = 0;
    while (lpos <= block.size()) {
      const std::size_t nl = block.find('\n', lpos);
      std::string_view line =
          block.substr(lpos, nl == std::string_view::npos ? std::string_view::npos : nl - lpos);
      lpos = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("event:")) {
        b.event = std::string(agent::trim_unicode(line.substr(6)));
      } else if (line.starts_with("data:")) {
        std::string rest(trim_start(line.substr(5)));
        // Several data lines in one block are joined by line feeds: "data: a" followed by "data:
        // b" gives "a" and "b" on two lines. No line feed is added while the data is still empty.
        if (!b.data.empty()) b.data += '\n';
        b.data += rest;
      }
    }
    if (!block.empty()) out.push_back(std::move(b));
  }
  return out;
}

// Gives the seconds to wait, or 5 when the header is missing or is not a plain whole number. "12"
// and "+12" give 12, "0" gives 0, and "10s", "-1" or a number beyond 64 bits gives 5.
std::uint64_t retry_after_secs(std::optional<std::string_view> header) {
  if (!header) return 5;
  std::string_view v = *header;
  for (char c : v)
    if (c < 0x21 || c > 0x7e) return 5;
  // from_chars() accepts no leading plus sign, so one is removed by hand.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 5;
  std::uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return 5;
  return n;
}

// Optional selectors are left out when not given instead of being sent as null, while k and input
// are always present.
json request_body(const zelk::cmds::Call& args) {
  json body = json::object();
  if (args.peer) body["peer"] = *args.peer;
  if (args.peer_id) body["peerId"] = *args.peer_id;
  if (args.query) body["query"] = *args.query;
  if (args.cap) body["capability"] = *args.cap;
  if (args.session) body["sessionId"] = *args.session;
  if (args.new_session) body["newSession"] = true;
  if (args.threshold) {
    // Widening keeps the exact float value, so 0.7 is sent as 0.699999988079071. JSON cannot
    // express infinity or NaN, so those become null.
    const double widened = static_cast<double>(*args.threshold);
    body["similarityThreshold"] = std::isfinite(widened) ? json(widened) : json(nullptr);
  }
  body["k"] = static_cast<std::uint64_t>(args.k);
  body["input"] = input_value(args.input);
  return body;
}

asio::awaitable<Result<void>> run(zelk::cmds::Call args) {
  const json input = input_value(args.input);
  const std::string base = trim_base(args.api);

  // The probe's connection, when the daemon keeps it open, carries the call too.
  http::KeptConnection daemon_connection;
  auto probe_client = http::Client::create({.timeout = std::chrono::milliseconds(800)});
  if (!probe_client) co_return probe_client.error();
  auto probing = probe_client->send(http::client_request("GET", base + "/info"), daemon_connection);
  Result<http::Response> probe = co_await std::move(probing);
  // Only a 2xx answer counts as a running daemon. A refused connection, a timeout of 800 ms or any
  // other status leads to the ephemeral client.
  const bool running = probe && probe->status >= 200 && probe->status < 300;

  if (!running) {
    err_line("[call] daemon 不在，fallback ephemeral client（冷启动会慢些）");
    // Without a daemon nothing can resolve a peer id or a query, so a full address and a
    // capability are required. The input goes on as raw text, with only the timeout from the other
    // options.
    if (!args.peer)
      co_return Error("daemon 不在时必须用 --peer <multiaddr>（peer-id/query 模式需要 daemon）");
    if (!args.cap) co_return Error("--cap <id> 必传");
    auto ephemeral = run_ephemeral(*args.peer, *args.cap, args.input, args.timeout);
    co_return co_await std::move(ephemeral);
  }

  if (args.validate) {
    auto validating = validate_input(args, base, input);
    co_await std::move(validating);
  }
  err_line("[call] daemon 在跑，走 HTTP /call (" + args.api + ")");

  json attachments = json::array();
  // All files are read before anything is posted, so one unreadable or oversized file ends the
  // command without a call having been made.
  for (const std::string& path : args.attach) {
    auto read = read_attachment(path);
    if (!read) co_return std::move(read).error().context("--attach " + path);
    err_line("[call] ✚ attached " + path + " (" + read->second + ")");
    attachments.push_back(std::move(read->first));
  }
  json body = request_body(args);
  if (!attachments.empty()) body["attachments"] = std::move(attachments);
  // Serialised once, outside the loop, so each attempt sends the same bytes.
  const std::string body_text = body.dump();

  // If both flags are set, async wins over stream; the reply handling further down tests them in
  // the same order and must keep doing so.
  const std::string url = args.async    ? base + "/call?async=1"
                          : args.stream ? base + "/call?stream=1"
                                        : base + "/call";
  auto made = http::Client::create({.timeout = std::chrono::seconds(args.timeout)});
  if (!made) co_return made.error();
  // The first try is not a retry, so 3 retries allow 4 attempts and 0 allows one. At the largest
  // 32-bit value the addition would wrap to 0 and the loop would give up after its first 503.
  const std::uint32_t max_attempts = args.max_retries == std::numeric_limits<std::uint32_t>::max()
                                         ? args.max_retries
                                         : args.max_retries + 1;
  std::uint32_t attempt = 0;
  std::uint64_t waited = 0;
  http::Response res;
  for (;;) {
    ++attempt;
    http::Headers headers;
    if (auto parent = parent_task_header()) headers.set("X-Zelk-Parent-Task", *parent);
    headers.set("Content-Type", "application/json");
    auto posting = made->send(http::client_request("POST", url, std::move(headers), body_text),
                              daemon_connection);
    Result<http::Response> sent = co_await std::move(posting);
    // A transport error ends the call at once, whereas a 503 is retried. The daemon may already
    // have received the request, so sending it again could run it twice.
    if (!sent) co_return std::move(sent).error().context("POST " + url);
    res = std::move(*sent);
    if (res.status != 503) break;
    const std::uint64_t retry_after = retry_after_secs(res.headers.get("Retry-After"));
    json reply = json::parse(res.body, nullptr, false);
    // The usage figures serve only the messages; a reply without them shows 0/0 and does not
    // change the waiting.
    std::uint64_t active = 0;
    std::uint64_t capacity = 0;
    if (reply.is_object()) {
      if (reply.contains("usage") && reply["usage"].is_object() &&
          reply["usage"].contains("active"))
        active = non_negative(reply["usage"]["active"]);
      if (reply.contains("capacity") && reply["capacity"].is_object() &&
          reply["capacity"].contains("maxSessionsPerClient"))
        capacity = non_negative(reply["capacity"]["maxSessionsPerClient"]);
    }
    const std::string used = std::to_string(active) + "/" + std::to_string(capacity);
    // Tested before sleeping, so the command does not wait ahead of giving up. With 3 retries it
    // sleeps after attempts 1 to 3 and fails on the fourth 503.
    if (attempt >= max_attempts)
      co_return Error("daemon at capacity (" + used + " sessions used); retried " +
                      std::to_string(args.max_retries) +
                      " times, giving up. Either: `zelk sessions kill <id>` to release one, or "
                      "`zelk call --max-retries N` with a higher N, or call a different peer");
    if (args.max_wait != 0 && waited >= args.max_wait)
      co_return Error("daemon at capacity (" + used + " sessions used); --max-wait " +
                      std::to_string(args.max_wait) +
                      "s exhausted. Try again later or call a different peer.");
    // A max_wait of 0 means no limit. Otherwise the last pause is shortened to what is left: with
    // a limit of 12 and a Retry-After of 5 the waits are 5, 5 and 2. The check above ensures that
    // waited is below the limit, so the subtraction cannot wrap.
    const std::uint64_t wait =
        args.max_wait == 0 ? retry_after : std::min(retry_after, args.max_wait - waited);
    err_line("[call] daemon 满载 (" + used + " sessions); 等 " + std::to_string(wait) +
             "s 重试 (attempt " + std::to_string(attempt) + "/" + std::to_string(max_attempts) +
             ")");
    co_await sleep_secs(wait);
    // The sum stops at the largest value instead of wrapping. This matters only without a limit,
    // since otherwise the total cannot exceed max_wait.
    waited = waited > std::numeric_limits<std::uint64_t>::max() - wait
                 ? std::numeric_limits<std::uint64_t>::max()
                 : waited + wait;
  }
  if (res.status < 200 || res.status >= 300)
    co_return Error("daemon /call HTTP " + status_text(res.status) + ": " + res.body);

  if (args.async) {
    json reply = json::parse(res.body, nullptr, false);
    if (reply.is_discarded()) co_return Error("decode /call reply: not JSON");
    const std::string id =
        reply.is_object() && reply.contains("taskId") && reply["taskId"].is_string()
            ? reply["taskId"].get<std::string>()
            : "?";
    // Only the id goes to stdout, so a script can capture it; the hint goes to stderr. A JSON
    // reply without a string taskId prints "?" and still counts as success.
    out_line(id);
    err_line("[call] task started; tail with: zelk task logs " + id);
    co_return ok();
  }
  if (args.stream) {
    auto handling = handle_stream(res.body, args.api);
    co_return co_await std::move(handling);
  }
  json reply = json::parse(res.body, nullptr, false);
  if (reply.is_discarded()) co_return Error("decode /call reply: not JSON");
  out_line(reply.dump(2));
  // The reply is already printed and flushed at this point, so a slow or failed pull does not hold
  // back the result.
  if (reply.is_object() && reply.contains("sessionId") && reply["sessionId"].is_string()) {
    const std::string session_id = reply["sessionId"].get<std::string>();
    auto pulling = pull_transcript(args.api, session_id, "[transcripts] auto-pull failed");
    co_await std::move(pulling);
  }
  co_return ok();
}

}  // namespace zelk::cli::cmds::call
