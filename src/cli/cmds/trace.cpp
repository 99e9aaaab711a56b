/*
 * Reads the daemon's audit log with blocking GET requests and prints it as text or NDJSON. The
 * command entry calls the other `run`, which goes to `show` when an id is given and to `list`
 * otherwise. Both take values through `get_field` and small converters, so a missing or wrongly
 * typed field appears as "?" or 0, or its line is left out, instead of raising an exception.
 * Errors travel back as results until the entry prints them and returns 1.
 */
#include "cli/cmds/trace.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "cli/std_streams.h"
#include "http/client.h"

namespace zelk::cli::cmds::trace {

namespace {

// Keeps the status beside the body so that `show` can give 404 its own message.
struct LogReply {
  int status = 0;
  std::string body;
};

// GET of the URL, with no time limit of its own.
Result<LogReply> fetch_log(const std::string& url) {
  const http::Client client;
  auto response = client.get_blocking(url);
  if (!response) return response.error();
  return LogReply{response->status, std::move(response->body)};
}

std::string text_or(const nlohmann::json& row, std::string_view name, std::string_view fallback) {
  const auto v = get_field(row, name);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// A negative number, a fraction or a string such as "7" counts as 0. The second test takes a
// non-negative integer that the library holds in its signed form.
std::uint64_t count_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return 0;
}

// The first `n` characters of UTF-8 text; width counts characters, not bytes.
std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are passed over, so a cut can fall only where a character starts. For
    // "é✓a" and `n` = 2, "é" starts at byte 0, "✓" at 2 and "a" at 5; the count reaches 2 at byte
    // 5 and the first five bytes are returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}
std::size_t width_of(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
// Pads by characters: "✓" is three bytes but one character, so a width of 10 adds nine spaces.
// Longer text is not cut.
std::string left(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = width_of(text); n < width; ++n) out.push_back(' ');
  return out;
}
std::string right(std::string_view text, std::size_t width) {
  std::string out;
  for (std::size_t n = width_of(text); n < width; ++n) out.push_back(' ');
  out += text;
  return out;
}

Result<LogReply> fetch_ok(const std::string& url) {
  auto reply = fetch_log(url);
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299)
    return Error("GET " + url + ": HTTP " + std::to_string(reply->status) + ": " + reply->body);
  return reply;
}

Result<void> list(const std::string& api, bool json, std::ostream& out) {
  const std::string url = api + "/log";
  auto reply = fetch_ok(url);
  if (!reply) return reply.error();
  // A body that does not parse yields a discarded value, which is no array, so the next test
  // reports malformed JSON as well.
  const auto rows = nlohmann::json::parse(reply->body, nullptr, false);
  if (!rows.is_array()) return Error("GET " + url + ": the answer is not a JSON array");
  if (rows.empty()) {
    out << "(no audit entries yet)\n";
    return {};
  }
  if (json) {
    for (const auto& row : rows) out << row.dump() << "\n";
    return {};
  }
  out << left("OK", 10) << " " << left("DIR", 11) << " " << left("CAPABILITY", 22) << " "
      << right("LATENCY", 8) << "  ID\n";
  for (const auto& row : rows) {
    // Only a literal `true` counts as success; a missing field gives null and is shown as "✗".
    const bool ok = get_field(row, "ok") == nlohmann::json(true);
    // The latency takes 6 characters plus "ms", which fills the 8 of its heading.
    out << left(ok ? "✓" : "✗", 10) << " " << left(text_or(row, "direction", "?"), 11) << " "
        << left(take_chars(text_or(row, "capability", "?"), 22), 22) << " "
        << right(std::to_string(count_of(get_field(row, "latencyMs"))), 6) << "ms  "
        << take_chars(text_or(row, "id", "?"), 8) << "\n";
  }
  out << "\nrun `zelk trace <id>` to inspect one entry\n";
  return {};
}

Result<void> show(const std::string& api, const std::string& id, bool json, std::ostream& out) {
  const std::string url = api + "/log/" + id;
  // Uses `fetch_log` rather than `fetch_ok`, which would turn a 404 into a general HTTP error.
  auto reply = fetch_log(url);
  if (!reply) return reply.error();
  if (reply->status == 404) return Error("no audit entry with id `" + id + "`");
  if (reply->status < 200 || reply->status > 299)
    return Error("GET " + url + ": HTTP " + std::to_string(reply->status) + ": " + reply->body);
  const auto row = nlohmann::json::parse(reply->body, nullptr, false);
  if (row.is_discarded()) return Error("GET " + url + ": the answer is not JSON");
  if (json) {
    out << row.dump() << "\n";
    return {};
  }
  const bool ok = get_field(row, "ok") == nlohmann::json(true);
  out << "── audit " << text_or(row, "id", "?") << "\n"
      << "ts        " << text_or(row, "ts", "?") << "\n"
      << "direction " << text_or(row, "direction", "?") << "\n"
      << "capability " << text_or(row, "capability", "?") << "\n"
      << "result     " << (ok ? "OK" : "FAILED") << " (" << count_of(get_field(row, "latencyMs"))
      << "ms)\n";
  // These lines appear only when the field is a string, so null and missing fields leave no empty
  // label.
  const std::pair<const char*, const char*> optional_lines[] = {
      {"peerId", "peer       "},  {"callerPeerId", "caller     "}, {"sessionId", "session    "},
      {"gateway", "gateway    "}, {"userId", "user       "},       {"error", "error      "}};
  for (const auto& [name, label] : optional_lines) {
    const auto v = get_field(row, name);
    if (v.is_string()) out << label << v.get<std::string>() << "\n";
  }
  const auto usage = get_field(row, "usage");
  if (!usage.is_null()) {
    const std::uint64_t prompt = count_of(get_field(usage, "prompt_tokens"));
    const std::uint64_t completion = count_of(get_field(usage, "completion_tokens"));
    const auto total_v = get_field(usage, "total_tokens");
    const bool usable = total_v.is_number_unsigned() ||
                        (total_v.is_number_integer() && total_v.get<std::int64_t>() >= 0);
    // Without a usable total the two parts are added: 12 and 30 give 42. A reported total is
    // printed as it is, even 0 or one that differs from the sum.
    const std::uint64_t total = usable ? count_of(total_v) : prompt + completion;
    out << "usage      prompt=" << prompt << "  completion=" << completion << "  total=" << total
        << "\n";
  }
  const auto stages = get_field(row, "stages");
  if (stages.is_array() && !stages.empty()) {
    out << "\nstages\n";
    for (const auto& stage : stages)
      out << "  " << left(text_or(stage, "name", "?"), 20) << "  "
          << right(std::to_string(count_of(get_field(stage, "ms"))), 5) << "ms\n";
  }
  return {};
}

}  // namespace

// Looks the name up with `find`, because `[]` on a constant object requires the key to exist.
// Returning a copy lets callers keep the result after `value` is gone.
nlohmann::json get_field(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nlohmann::json() : *it;
}

Result<void> run(const std::string& api, const std::optional<std::string>& id, bool json,
                 std::ostream& out) {
  if (id) return show(api, *id, json, out);
  return list(api, json, out);
}

int run(const ::zelk::cmds::Trace& args) {
  auto done = run(args.api, args.id, args.json, zelk::cli::out_stream());
  // Flushed first, so that rows already written appear ahead of an error message.
  zelk::cli::out_stream().flush();
  if (done) return 0;
  zelk::cli::err_stream() << "Error: " << done.error().message() << "\n";
  return 1;
}

}  // namespace zelk::cli::cmds::trace
