/*
 * Carries out the `workflow` subcommands as HTTP requests to the daemon. run dispatches on the
 * parsed subcommand; most handlers check their options, build a request and pass it to exchange,
 * which reduces transport errors and answers outside 2xx to one Error. `do` chains compile into
 * submit_run, which `run` also uses, while `trace` and `export` share fetch_run_snapshot. Results
 * go to standard output and progress notes to standard error, so output can be piped. For `do`,
 * `run` and `retry`, a run that did not complete becomes a failure after its summary is printed.
 */
#include "cli/cmds/workflow.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/admin_auth.h"
#include "cli/api/workflow.h"
#include "cli/cmds/status.h"
#include "codec/codec.h"
#include "core/files.h"
#include "http/client.h"

namespace zelk::cli::cmds::workflow {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string api_base(std::string_view api) {
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  return std::string(api);
}

void put_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void put_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string status_line(int status) {
  std::string_view reason = http::reason_phrase(status);
  return std::to_string(status) + " " +
         (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// Without a limit, the timeout that ClientOptions sets by default stays in force.
Result<http::Client> client_with_limit(std::optional<std::chrono::seconds> limit) {
  http::ClientOptions options;
  if (limit) options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
  return http::Client::create(options);
}

// Sends one request and gives the body of a 2xx answer. `word` names the request in the
// failure texts: "{word} request" over a transport error, "{word} {status}: {body}" for an
// answer outside 2xx.
Result<std::string> exchange(const http::Client& client, http::Request request,
                             std::string_view word) {
  auto answer = client.send_blocking(std::move(request));
  if (!answer) return std::move(answer).error().context(std::string(word) + " request");
  // The body of a refused request is kept in the error text, since it may hold the daemon's
  // explanation. An example is "run 404 Not Found: no such workflow".
  if (answer->status < 200 || answer->status > 299)
    return Error(std::string(word) + " " + status_line(answer->status) + ": " + answer->body);
  return std::move(answer->body);
}

// `admin` decides whether the admin token is attached. The POST routes used here pass true, while
// the GET requests for the list and for a snapshot are built without it.
http::Request json_post(const std::string& url, std::string body, bool admin) {
  http::Request request = http::client_request("POST", url, {}, std::move(body));
  request.headers.set("Content-Type", "application/json");
  return admin ? admin_auth::with_admin_token(std::move(request)) : request;
}

// Unicode white space, as trimming a typed value treats it.
std::size_t space_len_at(std::string_view s, std::size_t i) {
  // Gives the byte length of the white space character starting at `i`, or 0 when there is none.
  // `i` must be inside `s`, because this byte is read without a check.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // substr shortens itself at the end of the text, so a sequence cut off there compares unequal
  // instead of being read past the end.
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  static constexpr std::string_view kThree[] = {"\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                                "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (std::string_view seq : kThree)
    if (starts(seq)) return 3;
  if (starts("\xe2\x80") && i + 2 < s.size()) {
    const auto last = static_cast<unsigned char>(s[i + 2]);
    if (last >= 0x80 && last <= 0x8a) return 3;  // U+2000..U+200A
  }
  return 0;
}

// The result is a view into the argument's storage, so the caller's text must outlive it. Text
// made only of white space gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = space_len_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the right: try the longest sequences first.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t len = 3; len >= 1; --len) {
      // The length must match exactly, so that the character found reaches the end of the text.
      // With "x a", the two-byte attempt lands on the space, which reports 1 and not 2, so nothing
      // is cut and the "a" stays.
      if (s.size() >= len && space_len_at(s, s.size() - len) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// A value that is present but not a string is treated like a missing one, and `obj` may be of any
// JSON type. This lets the summary code read unchecked snapshots without throwing.
std::string text_or(const json& obj, const char* name, std::string_view fallback) {
  if (obj.is_object()) {
    auto it = obj.find(name);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Width counts bytes, so text with multi-byte characters gets fewer spaces than its visible width
// needs. Longer text is kept whole and pushes the rest of the row to the right.
std::string pad_right(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The run did not end well: the summary was printed, the exit status must say so.
Result<void> run_outcome(const json& snapshot, const std::string& run_id) {
  // Without an object there is no status to judge, so this counts as success. An object lacking a
  // string status is different: it reads as "?" and fails. A status of "failed" with the error
  // "timeout" for run r1 gives "workflow run r1 ended failed: timeout".
  if (!snapshot.is_object()) return {};
  const std::string status = text_or(snapshot, "status", "?");
  if (status == "completed") return {};
  std::string message = "workflow run " + run_id + " ended " + status;
  auto error = snapshot.find("error");
  if (error != snapshot.end() && error->is_string()) message += ": " + error->get<std::string>();
  return Error(message);
}

// An absent member and an explicit null both mean that there is no snapshot; callers then skip
// both the summary and the run_outcome check.
std::optional<json> snapshot_of(const json& reply) {
  auto it = reply.find("snapshot");
  if (it == reply.end() || it->is_null()) return std::nullopt;
  return *it;
}

// The error names only the field; callers add which response was being decoded.
Result<std::string> required_text(const json& reply, const char* name) {
  auto it = reply.find(name);
  if (it == reply.end()) return Error("missing field `" + std::string(name) + "`");
  if (!it->is_string())
    return Error("invalid type for `" + std::string(name) + "`: expected a string");
  return it->get<std::string>();
}

Result<json> parse_object(std::string_view body) {
  // Through the program's reader: a repeated member is refused.
  auto value = codec::from_json<json>(body);
  if (!value) return std::move(value).error();
  if (!value->is_object()) return Error("invalid type: expected an object");
  return std::move(*value);
}

// Shared by `do` and `compile`, which validate --compiler beforehand. An empty `cap` leaves
// compiler_cap_id unset, which is how "llm:local" reaches the daemon.
Result<WorkflowDef> compile(const http::Client& client, const std::string& base,
                            const std::string& prompt, const std::optional<std::string>& cap) {
  api::workflow::WfCompileReq req;
  req.nl = prompt;
  req.compiler_cap_id = cap;
  auto body =
      exchange(client, json_post(base + "/workflow/compile", codec::to_json(req), true), "compile");
  if (!body) return std::move(body).error();
  auto decoded = codec::from_json<api::workflow::CompileResp>(*body);
  if (!decoded) return std::move(decoded).error().context("decode compile response");
  return std::move(decoded->spec);
}

// Both option checks come before the first request, so a mistyped --input is reported without a
// compilation having been started.
Result<void> do_cmd(const ::zelk::cmds::WorkflowDo& a) {
  auto cap = parse_compiler(a.compiler);
  if (!cap) return std::move(cap).error();
  auto inputs = parse_inputs(a.input);
  if (!inputs) return std::move(inputs).error();
  const std::string base = api_base(a.api);
  auto client = client_with_limit(std::nullopt);
  if (!client) return std::move(client).error();
  auto def = compile(*client, base, a.prompt, *cap);
  if (!def) return std::move(def).error();
  // Written to standard error so that with --json standard output holds just the JSON document
  // from submit_run.
  put_err("→ compiled `" + def->name + "` (" + std::to_string(def->nodes.size()) + " node(s))\n");
  // submit_run receives the raw `a.api` because it trims the address itself, and it opens its own
  // client with a longer limit than the one used for compiling.
  return submit_run(a.api, *def, std::nullopt, *inputs, a.json);
}

Result<void> compile_cmd(const ::zelk::cmds::WorkflowCompile& a) {
  auto cap = parse_compiler(a.compiler);
  if (!cap) return std::move(cap).error();
  const std::string base = api_base(a.api);
  auto client = client_with_limit(std::chrono::seconds(180));
  if (!client) return std::move(client).error();
  auto def = compile(*client, base, a.prompt, *cap);
  if (!def) return std::move(def).error();
  auto yaml = workflow_types::spec::to_yaml_string(*def);
  if (!yaml) return std::move(yaml).error();
  put_out(*yaml + "\n");
  // Pushes the YAML out before the save request starts, so the user has the definition even if
  // saving then fails or takes long.
  std::fflush(stdout);
  if (!a.save) return {};
  // The request is joined from finished JSON pieces: dump quotes and escapes the name, while the
  // definition is already JSON text and must not be quoted again.
  std::string text =
      "{\"name\":" + json(*a.save).dump() + ",\"spec\":" + codec::to_json(*def) + "}";
  auto saved = exchange(*client, json_post(base + "/workflow/save", text, true), "save");
  if (!saved) return std::move(saved).error();
  put_err("✓ saved as `" + *a.save + "`\n");
  return {};
}

Result<void> run_cmd(const ::zelk::cmds::WorkflowRun& a) {
  auto inputs = parse_inputs(a.input);
  if (!inputs) return std::move(inputs).error();
  std::error_code ec;
  const fs::file_status metadata = fs::status(a.target, ec);
  const bool exists = !ec && fs::exists(metadata);
  // An existing path wins over a saved workflow of the same name. When nothing exists there, or
  // the path cannot be examined, the target is sent as a saved name and the daemon decides whether
  // it knows it.
  if (!exists) return submit_run(a.api, std::nullopt, a.target, *inputs, a.json);
  auto text = read_file(a.target);
  if (!text) return std::move(text).error().context("read " + a.target);
  // The choice rests on the ending alone and is case-sensitive: "flow.json" is read as JSON, while
  // "flow.JSON", "flow.yaml" and a file without an extension are read as YAML.
  auto def = a.target.ends_with(".json") ? workflow_types::spec::from_json_str(*text)
                                         : workflow_types::spec::from_yaml_str(*text);
  if (!def) return std::move(def).error();
  return submit_run(a.api, *def, std::nullopt, *inputs, a.json);
}

Result<void> list_cmd(const ::zelk::cmds::WorkflowList& a) {
  const http::Client client;
  auto body =
      exchange(client, http::client_request("GET", api_base(a.api) + "/workflow/list"), "list");
  if (!body) return std::move(body).error();
  auto value = codec::from_json<json>(*body);
  if (!value) return std::move(value).error().context("decode list response");
  put_out(pretty_json(*value) + "\n");
  return {};
}

Result<void> retry_cmd(const ::zelk::cmds::WorkflowRetry& a) {
  auto inputs = parse_inputs(a.input);
  if (!inputs) return std::move(inputs).error();
  auto client = client_with_limit(std::chrono::seconds(3600));
  if (!client) return std::move(client).error();
  // Starting from an explicit object makes a retry without --input send {} rather than null.
  json in = json::object();
  for (const auto& [k, v] : *inputs) in[k] = v;
  const std::string text =
      "{\"from\":" + json(a.from).dump() + ",\"inputs\":" + codec::to_json(in) + "}";
  const std::string url = api_base(a.api) + "/workflow/run/" + a.run_id + "/retry";
  auto body = exchange(*client, json_post(url, text, true), "retry");
  if (!body) return std::move(body).error();
  auto reply = parse_object(*body);
  if (!reply) return std::move(reply).error().context("decode retry response");
  // All three texts are read before anything is printed, so an incomplete reply yields an error
  // and no partial output.
  auto run_id = required_text(*reply, "runId");
  if (!run_id) return std::move(run_id).error().context("decode retry response");
  auto source = required_text(*reply, "sourceRunId");
  if (!source) return std::move(source).error().context("decode retry response");
  auto from = required_text(*reply, "from");
  if (!from) return std::move(from).error().context("decode retry response");
  const auto snapshot = snapshot_of(*reply);
  if (a.json) {
    // A missing snapshot is written as null, so the "snapshot" member is present in the output
    // either way.
    json out = {{"from", *from},
                {"runId", *run_id},
                {"snapshot", snapshot ? *snapshot : json()},
                {"sourceRunId", *source}};
    put_out(pretty_json(out) + "\n");
  } else {
    put_out("retry-run-id: " + *run_id + " (source: " + *source + ", from: " + *from + ")\n");
    if (snapshot) put_out(snapshot_summary(*snapshot));
  }
  if (snapshot) return run_outcome(*snapshot, *run_id);
  return {};
}

Result<void> export_cmd(const ::zelk::cmds::WorkflowExport& a) {
  // The snapshot is fetched before the output file is opened with truncation, so a failed request
  // leaves an existing report untouched.
  auto snapshot = fetch_run_snapshot(a.api, a.run_id);
  if (!snapshot) return std::move(snapshot).error();
  const ReportFormat format = a.format == ::zelk::cmds::WorkflowExportFormat::html
                                  ? ReportFormat::html
                                  : ReportFormat::markdown;
  const std::string report = render_report(*snapshot, format);
  if (!a.output) {
    put_out(report + "\n");
    return {};
  }
  std::ofstream file(*a.output, std::ios::binary | std::ios::trunc);
  if (file) file.write(report.data(), static_cast<std::streamsize>(report.size()));
  // The stream buffers its writes, so some failures appear only on closing. Closing before the
  // last test lets that test cover opening, writing and flushing together.
  if (file) file.close();
  if (!file) return Error(std::string(std::strerror(errno))).context("write " + *a.output);
  put_err("wrote " + *a.output + "\n");
  return {};
}

}  // namespace

// Two layers of absence are in play: a missing option is an error, while a successful result
// holding an empty optional means the local compiler. For example, " cap:abc " gives "abc" and
// "llm:local" gives the empty optional.
Result<std::optional<std::string>> parse_compiler(const std::optional<std::string>& compiler) {
  if (!compiler)
    return Error(
        "no compiler specified. workflow do requires either --compiler llm:local (uses local "
        "claude/codex) or --compiler cap:<id> (uses any registered cap). For non-NL workflows "
        "use 'zelk workflow run <file>' with explicit spec.");
  const std::string_view value = trim_unicode(*compiler);
  const Error unknown("unknown --compiler `" + std::string(value) +
                      "`. Use `llm:local` or `cap:<id>`.");
  if (value.size() < 4) return unknown;
  // Only the outer white space was trimmed, so whatever follows the prefix is taken as it stands.
  // A bare "cap:" gets its own message instead of the general one.
  if (value.starts_with("cap:")) {
    std::string id(value.substr(4));
    if (id.empty()) return Error("--compiler cap:<id> requires a non-empty cap-id");
    return std::optional<std::string>(std::move(id));
  }
  if (value == "llm:local") return std::optional<std::string>();
  return unknown;
}

Result<std::map<std::string, json>> parse_inputs(const std::vector<std::string>& texts) {
  std::map<std::string, json> out;
  for (const std::string& text : texts) {
    // Splitting at the first "=" lets values contain more of them: "q=a=b" gives the name "q" and
    // the value "a=b". A text starting with "=" is accepted and gives an empty name.
    const auto eq = text.find('=');
    if (eq == std::string::npos) return Error("--input must be key=value, got: " + text);
    const std::string value = text.substr(eq + 1);
    // Text the JSON reader refuses is kept as a plain string, so no value is an error. "n=5" gives
    // the number 5, "n=\"5\"" the string 5, and "n=five" the string five.
    auto parsed = codec::from_json<json>(value);
    out[text.substr(0, eq)] = parsed ? std::move(*parsed) : json(value);
  }
  return out;
}

// `def` and `name` are alternatives: the callers here fill exactly one and leave the other empty.
// Nothing in this function enforces that, so a new caller has to keep to it.
Result<void> submit_run(const std::string& api, const std::optional<WorkflowDef>& def,
                        const std::optional<std::string>& name,
                        const std::map<std::string, json>& inputs, bool as_json) {
  auto client = client_with_limit(std::chrono::seconds(3600));
  if (!client) return std::move(client).error();
  api::workflow::WfRunReq req;
  req.spec = def;
  req.name = name;
  req.inputs = inputs;
  auto body = exchange(
      *client, json_post(api_base(api) + "/workflow/run", codec::to_json(req), true), "run");
  if (!body) return std::move(body).error();
  auto reply = parse_object(*body);
  if (!reply) return std::move(reply).error().context("decode run response");
  auto run_id = required_text(*reply, "runId");
  if (!run_id) return std::move(run_id).error().context("decode run response");
  const auto snapshot = snapshot_of(*reply);
  if (as_json) {
    json out = {{"runId", *run_id}, {"snapshot", snapshot ? *snapshot : json()}};
    put_out(pretty_json(out) + "\n");
  } else {
    put_out("run-id: " + *run_id + "\n");
    if (snapshot) put_out(snapshot_summary(*snapshot));
  }
  // Judged last, so the run id and the details are already printed when a failed run turns into an
  // error. Without a snapshot, an accepted request counts as success.
  if (snapshot) return run_outcome(*snapshot, *run_id);
  return {};
}

// Accepts any JSON value. A non-object gives just "status: ?", and a snapshot without a `nodes`
// array ends after the status and error lines.
std::string snapshot_summary(const json& snapshot) {
  std::string out = "status: " + text_or(snapshot, "status", "?") + "\n";
  if (!snapshot.is_object()) return out;
  if (auto e = snapshot.find("error"); e != snapshot.end() && e->is_string())
    out += "error : " + e->get<std::string>() + "\n";
  auto nodes = snapshot.find("nodes");
  if (nodes == snapshot.end() || !nodes->is_array()) return out;
  out += "nodes (" + std::to_string(nodes->size()) + "):\n";
  for (const json& n : *nodes) {
    std::uint64_t latency = 0;
    if (n.is_object()) {
      auto l = n.find("latency_ms");
      // The library's integer test is also true for unsigned numbers, hence the two separate
      // cases: unsigned values here, non-negative signed ones below. A missing, negative or
      // fractional latency such as 12.5 stays 0.
      if (l != n.end() && l->is_number_unsigned()) latency = l->get<std::uint64_t>();
      if (l != n.end() && l->is_number_integer() && !l->is_number_unsigned() &&
          l->get<std::int64_t>() >= 0)
        latency = static_cast<std::uint64_t>(l->get<std::int64_t>());
    }
    // State, id and role are padded to 9, 14 and 20 bytes so that rows line up. A state of "done"
    // is followed by five spaces before the bracket closes.
    out += "  [" + pad_right(text_or(n, "state", "?"), 9) + "] " +
           pad_right(text_or(n, "id", "?"), 14) +
           " role=" + pad_right(text_or(n, "role", "?"), 20) + " (" + std::to_string(latency) +
           " ms)\n";
  }
  return out;
}

// Any valid JSON is passed on, not just an object, so users of the result must check its shape.
// Failures are worded as "trace" even when `export` asked for the snapshot.
Result<json> fetch_run_snapshot(const std::string& api, const std::string& run_id) {
  const http::Client client;
  auto body = exchange(
      client, http::client_request("GET", api_base(api) + "/workflow/run/" + run_id), "trace");
  if (!body) return std::move(body).error();
  auto value = codec::from_json<json>(*body);
  if (!value) return std::move(value).error().context("decode trace response");
  return std::move(*value);
}

Result<void> run(::zelk::cmds::Workflow& args) {
  using namespace ::zelk::cmds;
  // One overload for each subcommand type; std::visit refuses to compile if an alternative of the
  // variant has none, so adding a subcommand means adding a handler here.
  struct Visit {
    Result<void> operator()(WorkflowDo& a) { return do_cmd(a); }
    Result<void> operator()(WorkflowCompile& a) { return compile_cmd(a); }
    Result<void> operator()(WorkflowRun& a) { return run_cmd(a); }
    Result<void> operator()(WorkflowList& a) { return list_cmd(a); }
    Result<void> operator()(WorkflowStatus& a) { return status::run(a.api, a.run_id, a.json); }
    Result<void> operator()(WorkflowTrace& a) {
      auto snapshot = fetch_run_snapshot(a.api, a.run_id);
      if (!snapshot) return std::move(snapshot).error();
      put_out(pretty_json(*snapshot) + "\n");
      return {};
    }
    Result<void> operator()(WorkflowRetry& a) { return retry_cmd(a); }
    Result<void> operator()(WorkflowExport& a) { return export_cmd(a); }
  };
  return std::visit(Visit{}, args.command);
}

}  // namespace zelk::cli::cmds::workflow
