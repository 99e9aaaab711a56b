/*
 * Inspects single capabilities of a running daemon over HTTP and prints the findings as text. run
 * builds one client and branches on the type held in the command: the doctor view turns daemon
 * replies into a list of checks, the statistics view joins the counters of /stats with rows of
 * /log, and the event view can first compare the registry with a snapshot file and append the
 * differences to a log file, which it then reads back. Replies are read through small member
 * helpers that treat a wrong type like a missing member, so an odd reply degrades the output and
 * does not throw.
 */
#include "cli/cmds/cap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include "cli/admin_auth.h"
#include "codec/text_forms.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "http/message.h"

namespace zelk::cli::cmds::cap {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  return std::to_string(status) + " " +
         (reason.empty() ? "<unknown status code>" : std::string(reason));
}

// The pointer leads into v and is valid only while v lives unchanged. A member that is present but
// JSON null gives a non-null pointer, so callers that care must test for null themselves, as
// schema_check does.
const json* member(const json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& v, const char* name) {
  const json* m = member(v, name);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// The library's parser stores non-negative integers as unsigned, while integers set from signed
// C++ values are signed, hence the two tests. A negative number, a fraction or even 12.0, which is
// a floating value, counts as 0, the same as a missing member.
std::uint64_t unsigned_member(const json& v, const char* name) {
  const json* m = member(v, name);
  if (m && m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m && m->is_number_integer() && m->get<std::int64_t>() >= 0) return m->get<std::uint64_t>();
  return 0;
}

// Accepts the same numbers as unsigned_member but keeps "missing" apart from 0. compute_stats
// needs this to decide whether to fall back to another source for a percentile.
std::optional<std::uint64_t> opt_unsigned_member(const json& v, const char* name) {
  const json* m = member(v, name);
  if (m && (m->is_number_unsigned() || (m->is_number_integer() && m->get<std::int64_t>() >= 0)))
    return m->get<std::uint64_t>();
  return std::nullopt;
}

// Looks at container kinds only, not at the types named inside. Both members may be absent, so an
// empty object passes, whereas "required": "name" is suspicious because it is not an array.
CapCheck schema_check(const json& cap, const char* label, const char* key) {
  const json* s = member(cap, key);
  if (!s || s->is_null()) return {label, "not advertised", false};
  if (s->is_object()) {
    const json* req = member(*s, "required");
    const json* props = member(*s, "properties");
    if ((!req || req->is_array()) && (!props || props->is_object()))
      return {label, "shape looks valid", true};
  }
  return {label, "schema shape is suspicious", false};
}

// Both spellings are accepted and the first one present decides, even if its value has the wrong
// type: with "sandboxLevel": 3 the other spelling is not looked at and the level counts as not
// advertised. An auth proxy without a level is still a warning.
CapCheck sandbox_check(const json& cap) {
  std::optional<std::string> level;
  for (const char* k : {"sandboxLevel", "sandbox_level"})
    if (const json* m = member(cap, k)) {
      if (m->is_string()) level = m->get<std::string>();
      break;
    }
  bool auth = false;
  for (const char* k : {"useAuthProxy", "use_auth_proxy"})
    if (const json* m = member(cap, k)) {
      auth = m->is_boolean() && m->get<bool>();
      break;
    }
  if (level && auth) return {"sandbox", "sandboxLevel=" + *level + "; auth proxy enabled", true};
  if (level) return {"sandbox", "sandboxLevel=" + *level, true};
  if (auth) return {"sandbox", "auth proxy enabled but sandbox level not advertised", false};
  return {"sandbox", "sandbox level not advertised", false};
}

// Local time with its UTC offset, fraction only when not zero.
std::string local_rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Uses the shortest of three, six or nine digits that loses nothing: 120000000 ns gives ".120"
  // and 120500000 ns gives ".120500".
  if (nanos != 0) {
    char frac[16];
    if (nanos % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    else
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  // Seconds east of UTC. The sign is split off first so that the divisions work on a positive
  // number: -12600 gives 12600 / 3600 = 3 and 1800 / 60 = 30, printed as "-03:30".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  char zone[32];  // room for any long: the compiler cannot know the offset is under a day
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

// Nearest position in a sorted list of n values, halves rounded up. For q 0.95 and n 10 it is
// floor(8.55 + 0.5) = 9, the last element; for q 0.5 and n 4 it is floor(1.5 + 0.5) = 2. n must be
// at least 1, because n - 1 wraps around at zero; the callers test for an empty list.
std::size_t percentile_index(double q, std::size_t n) {
  double k = std::floor(q * static_cast<double>(n - 1) + 0.5);
  return std::min(static_cast<std::size_t>(k), n - 1);
}

std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

// ---- doctor ---------------------------------------------------------------------------------

asio::awaitable<Result<json>> get_json(const http::Client& client, std::string url) {
  // The client is held by reference across the suspension, so the caller has to keep it alive
  // until the result is there.
  auto getting = client.get(url);
  auto res = co_await std::move(getting);
  if (!res) co_return std::move(res).error();  // the client names the request
  if (res->status < 200 || res->status > 299)
    co_return Error("GET " + url + " returned HTTP " + status_text(res->status));
  json v = json::parse(res->body, nullptr, false);
  if (v.is_discarded()) co_return Error("error decoding response body: expected JSON");
  co_return v;
}

// Takes a bare array or an object with a "capabilities" array. Other shapes become an empty list,
// which the doctor then reports as an unregistered capability and not as a decoding error.
std::vector<json> caps_array(const json& body) {
  if (body.is_array()) return body.get<std::vector<json>>();
  if (const json* c = member(body, "capabilities"); c && c->is_array())
    return c->get<std::vector<json>>();
  return {};
}

CapCheck sample_ready_check() {
  return {"sample task",
          "sample input can be generated; execution is opt-in with ZELK_CAP_SELF_CHECK_RUN_CALL=1",
          true};
}
CapCheck sample_missing_check() {
  return {"sample task", "no taskExamples or simple inputSchema available to generate a sample",
          false};
}

// An advertised example is preferred over one made up from the schema. Only the first example is
// considered: a string is wrapped as {"prompt": ...}, an object is used as it is, and another kind
// falls through to the schema.
std::optional<json> sample_input(const json& cap) {
  if (const json* ex = member(cap, "taskExamples"); ex && ex->is_array() && !ex->empty()) {
    const json& first = (*ex)[0];
    if (first.is_string()) return json::object({{"prompt", first}});
    if (first.is_object()) return first;
  }
  const json* schema = member(cap, "inputSchema");
  const json* props = schema ? member(*schema, "properties") : nullptr;
  if (!props || !props->is_object()) return std::nullopt;
  std::vector<std::string> keys;
  // With a "required" array just those keys are filled, so an empty array yields {}. Without one,
  // each property gets a value.
  if (const json* req = member(*schema, "required"); req && req->is_array()) {
    for (const auto& k : *req)
      if (k.is_string()) keys.push_back(k.get<std::string>());
  } else {
    for (auto it = props->begin(); it != props->end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
  }
  json out = json::object();
  for (const auto& k : keys) {
    // The text type is the fallback for a key without a "type" and for a required key that
    // "properties" does not list. Required ["n", "q"] with n an integer and q undescribed gives
    // {"n": 0, "q": "test"}.
    std::string type = "string";
    if (auto it = props->find(k); it != props->end())
      if (auto t = text_member(*it, "type")) type = *t;
    if (type == "array")
      out[k] = json::array();
    else if (type == "number" || type == "integer")
      out[k] = 0;
    else if (type == "object")
      out[k] = json::object();
    else if (type == "boolean")
      out[k] = false;
    else
      out[k] = "test";
  }
  return out;
}

// dump() without an indent writes no line breaks and escapes those inside strings, so the input
// stays on one line. The quoting keeps its double quotes and spaces intact in a shell.
std::string sample_call_line(const std::string& peer, const std::string& cap_id,
                             const json& input) {
  return "zelk call --peer-id " + peer + " --cap " + cap_id + " --input " +
         core::process::single_quoted(input.dump());
}

// Failures fall into two groups. No client, no usable /info or /capabilities reply, or an
// unregistered id ends the probe with an error, since nothing more could be checked; from then on
// a failure is recorded as a warning and the probe goes on. Checks appear in the report in the
// order they are pushed.
asio::awaitable<Result<CapDoctorReport>> doctor_probe(std::string base, std::string cap_id) {
  base = strip_slashes(std::move(base));
  auto made = http::Client::create({.timeout = kTimeout});
  if (!made) co_return std::move(made).error();
  const http::Client client = *made;
  CapDoctorReport report;
  report.id = cap_id;

  auto getting_info = get_json(client, base + "/info");
  auto info = co_await std::move(getting_info);
  if (!info) co_return std::move(info).error();
  report.peer = text_member(*info, "peerId").value_or("unknown");
  report.checks.push_back({"daemon", "reachable as peer " + report.peer, true});

  auto getting_caps = get_json(client, base + "/capabilities");
  auto caps = co_await std::move(getting_caps);
  if (!caps) co_return std::move(caps).error();
  std::optional<json> cap;
  for (const auto& c : caps_array(*caps))
    if (text_member(c, "id") == cap_id) {
      // Copied, because the list being walked is a temporary that is gone after the loop, while
      // the later checks still need the entry.
      cap = c;
      break;
    }
  if (!cap) co_return Error("capability `" + cap_id + "` is not registered on this daemon");
  report.checks.push_back({"registration", "capability is registered", true});
  report.checks.push_back(schema_check(*cap, "input schema", "inputSchema"));
  report.checks.push_back(schema_check(*cap, "output schema", "outputSchema"));

  std::optional<json> sample = sample_input(*cap);
  if (sample) {
    report.sample_call = sample_call_line(report.peer, cap_id, *sample);
    report.checks.push_back(sample_ready_check());
  } else {
    report.checks.push_back(sample_missing_check());
  }

  // This step really runs the capability, so it needs the variable set to exactly "1" as well as a
  // generated sample; otherwise no line about it is added to the report.
  const char* run_call = std::getenv("ZELK_CAP_SELF_CHECK_RUN_CALL");
  if (sample && run_call && std::string_view(run_call) == "1") {
    const json body = {
        {"peerId", report.peer}, {"capability", cap_id}, {"input", *sample}, {"maxWaitSecs", 20}};
    http::Request req =
        admin_auth::with_admin_token(http::client_request("POST", base + "/call", {}, body.dump()));
    req.headers.set("Content-Type", "application/json");
    auto sending = client.send(std::move(req));
    auto res = co_await std::move(sending);
    if (!res)
      report.checks.push_back({"sample task call", res.error().message(), false});
    else if (res->status >= 200 && res->status <= 299)
      report.checks.push_back({"sample task call", "executed successfully", true});
    else
      report.checks.push_back({"sample task call", "HTTP " + status_text(res->status), false});
  }

  report.checks.push_back(sandbox_check(*cap));

  const json probe_body = {{"peerId", report.peer}, {"capabilityId", cap_id}};
  auto probing = client.post(base + "/peers/probe", probe_body.dump(), "application/json");
  auto probed = co_await std::move(probing);
  if (!probed) {
    report.checks.push_back({"find visibility", probed.error().message(), false});
  } else if (probed->status < 200 || probed->status > 299) {
    report.checks.push_back(
        {"find visibility", "probe HTTP " + status_text(probed->status), false});
  } else {
    // A body that is not JSON gives a discarded value, which is not an object, so member returns
    // null and the check ends as "did not connect".
    json v = json::parse(probed->body, nullptr, false);
    const json* connected = member(v, "connected");
    if (connected && connected->is_boolean() && connected->get<bool>())
      report.checks.push_back(
          {"find visibility",
           "local probe connected via " + text_member(v, "via").value_or("unknown"), true});
    else
      report.checks.push_back({"find visibility", "local probe did not connect", false});
  }
  co_return report;
}

std::string format_doctor_report(const CapDoctorReport& report) {
  std::string out = "Capability doctor: " + report.id + "\n";
  for (const auto& c : report.checks) {
    // Padded to the four letters of "warn" so that the check names line up.
    std::string word = c.ok ? "ok  " : "warn";
    out += "  " + word + " " + c.name + " - " + c.detail + "\n";
  }
  if (report.sample_call) out += "  sample call:\n    " + *report.sample_call + "\n";
  return out;
}

// Returns nothing on purpose of its signature: a failed probe becomes a warning line, so the
// caller gets no error to act on. The text goes to stderr and leaves stdout to the caller's own
// output.
asio::awaitable<void> report_publish_self_check(std::string base, std::string cap_id) {
  auto probing = doctor_probe(std::move(base), cap_id);
  auto report = co_await std::move(probing);
  std::string out;
  if (!report) {
    out =
        "[publish] self-check warning for cap `" + cap_id + "`: " + report.error().message() + "\n";
  } else {
    out = "[publish] self-check for cap `" + cap_id + "`:\n";
    for (const auto& c : report->checks)
      out += std::string("[publish]   ") + (c.ok ? "ok" : "warn") + ": " + c.name + " - " +
             c.detail + "\n";
    if (report->sample_call) out += "[publish]   sample: " + *report->sample_call + "\n";
    // There is no top-level cap command: the views live in the chat.
    out += "[publish]   details: /cap doctor " + cap_id + " (in the zelk chat)\n";
  }
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

// ---- statistics -----------------------------------------------------------------------------

std::vector<CallLogRow> call_window(const json& log, const std::string& cap_id,
                                    std::uint64_t limit) {
  limit = std::max<std::uint64_t>(limit, 1);
  std::vector<CallLogRow> rows;
  if (!log.is_array()) return rows;
  for (const auto& e : log) {
    // Stops at the first `limit` matches in the order of the log, so that order decides which
    // calls are seen; the sorting in compute_stats only arranges the rows kept here. A limit of 0
    // was raised to 1 above.
    if (rows.size() >= limit) break;
    if (text_member(e, "capability") != cap_id) continue;
    CallLogRow r;
    r.id = text_member(e, "id").value_or("?");
    r.ts = text_member(e, "ts").value_or("?");
    r.error = text_member(e, "error");
    r.latency_ms = unsigned_member(e, "latencyMs");
    if (const json* ok = member(e, "ok"); ok && ok->is_boolean()) r.ok = ok->get<bool>();
    rows.push_back(std::move(r));
  }
  return rows;
}

// Merges two sources that may cover different spans: totals and the average come from the daemon's
// entry, error groups and recent rows from the log window. A null or non-object entry leaves the
// counters at 0 while the rows are still evaluated.
CapStatsReport compute_stats(const json* entry, std::vector<CallLogRow> rows) {
  CapStatsReport r;
  // Compares timestamps as text, which matches time order as long as they share one format and
  // offset. Rows with the placeholder "?" come first, since that character sorts after the digits.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CallLogRow& a, const CallLogRow& b) { return a.ts > b.ts; });
  std::vector<std::uint64_t> lat;
  for (const auto& row : rows) lat.push_back(row.latency_ms);
  std::sort(lat.begin(), lat.end());
  std::map<std::string, std::uint64_t> groups;
  for (const auto& row : rows)
    if (!row.ok) ++groups[row.error.value_or("unknown error")];
  // The map delivers the groups in text order and the stable sort keeps that order for equal
  // counts: "b" once, "a" once and "timeout" twice become timeout, a, b.
  r.error_groups.assign(groups.begin(), groups.end());
  std::stable_sort(r.error_groups.begin(), r.error_groups.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // A named object, because e below may refer to it until the end of the function.
  const json empty = json::object();
  const json& e = entry && entry->is_object() ? *entry : empty;
  r.total = unsigned_member(e, "total");
  r.success = unsigned_member(e, "success");
  r.failure = unsigned_member(e, "failure");
  r.success_rate = r.total > 0 ? static_cast<double>(r.success) / static_cast<double>(r.total) : 0;
  if (const json* a = member(e, "avgLatencyMs"); a && a->is_number())
    r.avg_latency_ms = a->get<double>();
  if (auto p = opt_unsigned_member(e, "p50LatencyMs"))
    r.p50 = p;
  else if (!lat.empty())
    r.p50 = lat[percentile_index(0.5, lat.size())];
  // The preference is the reverse of the p50 above: the window's own latencies come first, and the
  // daemon's p99LatencyMs is used only when the window is empty.
  if (!lat.empty())
    r.p95 = lat[percentile_index(0.95, lat.size())];
  else
    r.p95 = opt_unsigned_member(e, "p99LatencyMs");
  r.last_invoked_at = text_member(e, "lastInvokedAt");
  // Moved last, since the latencies and error groups above are built from these rows.
  r.recent = std::move(rows);
  return r;
}

std::string format_stats(const std::string& cap_id, const CapStatsReport& r) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", r.success_rate * 100.0);
  auto pct = [](const std::optional<std::uint64_t>& p) {
    return p ? std::to_string(*p) + "ms" : std::string("n/a");
  };
  std::string out = "Capability stats: " + cap_id + "\n";
  out += "  calls=" + std::to_string(r.total) + " success=" + std::to_string(r.success) +
         " failure=" + std::to_string(r.failure) + " successRate=" + rate + "%\n";
  out += "  latency avg=" + fixed0(r.avg_latency_ms) + "ms p50=" + pct(r.p50) +
         " p95=" + pct(r.p95) + "\n";
  if (r.last_invoked_at) out += "  last=" + *r.last_invoked_at + "\n";
  // Judged by the log window alone, so this line can appear next to a failure count above zero
  // when the failed calls lie outside the window.
  if (r.error_groups.empty()) {
    out += "  errors: none in recent log window\n";
  } else {
    out += "  errors:\n";
    for (const auto& [text, n] : r.error_groups)
      out += "    " + std::to_string(n) + "x " + text + "\n";
  }
  if (!r.recent.empty()) {
    out += "  recent:\n";
    for (const auto& row : r.recent) {
      out += "    " + row.ts + " ok=" + (row.ok ? "true" : "false") +
             " latency=" + std::to_string(row.latency_ms) + "ms id=" + row.id + "\n";
      if (row.error) out += "      error: " + *row.error + "\n";
    }
  }
  return out;
}

// ---- events ---------------------------------------------------------------------------------

CapEvent CapEvent::make(std::string event, std::string capability, std::string detail) {
  // The time is that of noticing the event, not of the call or change behind it. The call id
  // starts empty and is filled in by diff_events for backend errors.
  return {local_rfc3339_now(), std::move(event), std::move(capability), std::move(detail),
          std::nullopt};
}

// Gives one line without its newline. Line breaks inside the detail are escaped by dump(), which
// keeps one event per line, as read_cap_events expects.
std::string CapEvent::line() const {
  json v = json::object();
  v["callId"] = call_id ? json(*call_id) : json(nullptr);
  v["capability"] = capability;
  v["detail"] = detail;
  v["event"] = event;
  v["ts"] = ts;
  return v.dump();
}

std::filesystem::path cap_events_path() {
  return core::zelk_home() / "logs" / "cap-events.jsonl";
}
std::filesystem::path cap_events_snapshot_path() {
  return core::zelk_home() / "logs" / "cap-events-snapshot.json";
}

Result<std::vector<json>> read_cap_events(const std::filesystem::path& path,
                                          const std::optional<std::string>& cap_id,
                                          std::uint64_t limit) {
  limit = std::max<std::uint64_t>(limit, 1);
  std::error_code ec;
  // A log that does not exist yet is an empty history, not an error.
  if (!std::filesystem::exists(path, ec)) return std::vector<json>{};
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read " + path.string());
  if (!codec::is_valid_utf8(*text))
    return Error("stream did not contain valid UTF-8").context("read " + path.string());
  std::vector<json> kept;
  std::size_t pos = 0;
  while (pos < text->size()) {
    // The last line may lack its newline; the view then runs to the end of the text and pos is set
    // there, which ends the loop.
    auto nl = text->find('\n', pos);
    std::string_view line(text->data() + pos, (nl == std::string::npos ? text->size() : nl) - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    json v = json::parse(line, nullptr, false);
    if (v.is_discarded()) continue;  // blank lines and lines that are not JSON
    if (cap_id && text_member(v, "capability") != *cap_id) continue;
    kept.push_back(std::move(v));
  }
  // New events are appended at the end of the file, so the excess is cut from the front and the
  // rest is turned round. Five matches with a limit of 2 leave the fourth and fifth, returned as
  // fifth, fourth.
  if (kept.size() > limit)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::vector<CapEvent> diff_events(const std::vector<std::string>& previous,
                                  const std::vector<std::string>& current,
                                  const std::vector<std::string>& known_call_ids, const json& log) {
  // Sets drop duplicate ids and make the order of the events repeatable: new ids first, then
  // vanished ones, each sorted, then errors in log order. With an empty previous list each current
  // id counts as new.
  std::set<std::string> prev(previous.begin(), previous.end());
  std::set<std::string> cur(current.begin(), current.end());
  std::set<std::string> known(known_call_ids.begin(), known_call_ids.end());
  std::vector<CapEvent> out;
  for (const auto& id : cur)
    if (!prev.contains(id))
      out.push_back(CapEvent::make("cap.new", id, "capability appeared in daemon registry"));
  for (const auto& id : prev)
    if (!cur.contains(id))
      out.push_back(
          CapEvent::make("cap.disappeared", id, "capability disappeared from daemon registry"));
  if (log.is_array())
    for (const auto& e : log) {
      const json* ok = member(e, "ok");
      // Only an explicit false is a failure; an entry whose "ok" is missing or not a boolean is
      // skipped.
      if (!ok || !ok->is_boolean() || ok->get<bool>()) continue;
      auto capability = text_member(e, "capability");
      if (!capability) continue;
      std::optional<std::string> call_id;
      if (auto id = text_member(e, "id"); id && !id->empty()) {
        // Call ids already written to the event log are skipped, which stops the same failed call
        // from being recorded again at the next refresh.
        if (known.contains(*id)) continue;
        call_id = id;
      }
      CapEvent ev = CapEvent::make("cap.backend_error", *capability,
                                   text_member(e, "error").value_or("backend call failed"));
      ev.call_id = call_id;
      out.push_back(std::move(ev));
    }
  return out;
}

std::string format_events(const std::vector<json>& events) {
  if (events.empty())
    return "(no capability events; run `/cap events --refresh` in the zelk chat)\n";
  std::string out = "Capability events:\n";
  for (const auto& v : events) {
    std::string event = text_member(v, "event").value_or("?");
    // The longest name made here, cap.backend_error, has 17 characters, so a width of 18 keeps the
    // columns aligned. Longer names from the file are left uncut.
    if (event.size() < 18) event.append(18 - event.size(), ' ');
    out += "  " + text_member(v, "ts").value_or("?") + "  " + event +
           " cap=" + text_member(v, "capability").value_or("?") + " " +
           text_member(v, "detail").value_or("") + "\n";
    if (auto call = text_member(v, "callId")) out += "    call: zelk log calls " + *call + "\n";
  }
  return out;
}

namespace {

// Compares the daemon's present state with the snapshot and the event log on disk, and returns the
// number of events added. The snapshot is replaced last, so when the append fails the old one
// stays and the next refresh finds the same changes again.
asio::awaitable<Result<std::size_t>> refresh_events(const http::Client& client,
                                                    const std::string& base) {
  auto getting = get_json(client, base + "/capabilities");
  auto caps = co_await std::move(getting);
  if (!caps) co_return std::move(caps).error();
  std::set<std::string> cur_set;
  for (const auto& c : caps_array(*caps))
    if (auto id = text_member(c, "id")) cur_set.insert(*id);
  std::vector<std::string> current(cur_set.begin(), cur_set.end());

  std::vector<std::string> previous;
  const auto snap = cap_events_snapshot_path();
  std::error_code ec;
  if (std::filesystem::exists(snap, ec)) {
    auto text = read_file(snap);
    if (!text) co_return std::move(text).error().context("read " + snap.string());
    // A snapshot that is not an array of strings is treated as empty, so the capabilities present
    // now are reported as new once more and the file is then rewritten in the proper form.
    json v = json::parse(*text, nullptr, false);
    if (v.is_array() &&
        std::all_of(v.begin(), v.end(), [](const json& x) { return x.is_string(); }))
      previous = v.get<std::vector<std::string>>();
  }

  // Read without a practical limit, because a call id missing from this list would be recorded a
  // second time.
  auto known_rows =
      read_cap_events(cap_events_path(), std::nullopt, std::numeric_limits<std::uint64_t>::max());
  if (!known_rows) co_return std::move(known_rows).error();
  std::vector<std::string> known;
  for (const auto& v : *known_rows)
    if (auto id = text_member(v, "callId")) known.push_back(*id);

  auto getting_log = get_json(client, base + "/log");
  auto log = co_await std::move(getting_log);
  // A failed /log request is tolerated: the refresh then records registry changes without backend
  // errors.
  const json log_value = log ? *log : json::array();

  std::vector<CapEvent> events = diff_events(previous, current, known, log_value);
  const auto path = cap_events_path();
  if (!events.empty()) {
    if (auto made = ensure_private_parent(path); !made) co_return std::move(made).error();
    // The log holds call errors and cap ids of this owner only: readable by the owner alone.
    std::FILE* f = nullptr;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) f = ::fdopen(fd, "a");
    if (!f) co_return os_error(errno).context("open " + path.string());
    std::string text;
    for (const auto& e : events) text += e.line() + "\n";
    // fwrite may merely fill the buffer, so a full disk can show up as late as fclose. Both
    // results are therefore needed before the append counts as done.
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) co_return Error("write failed").context("append " + path.string());
  }
  if (auto made = ensure_private_parent(snap); !made) co_return std::move(made).error();
  const std::string snapshot = json(current).dump(2);
  // Written even when there were no events, which creates the snapshot on the first run. The
  // atomic write keeps a reader from meeting a half-written file.
  if (auto w = write_file_atomic(snap, snapshot, FileMode::private_); !w)
    co_return std::move(w).error().context("write " + snap.string());
  co_return events.size();
}

}  // namespace

asio::awaitable<Result<void>> run(std::string base, CapCommand command) {
  base = strip_slashes(std::move(base));
  auto made = http::Client::create({.timeout = kTimeout});
  if (!made) co_return std::move(made).error();
  const http::Client client = *made;
  if (auto* d = std::get_if<Doctor>(&command)) {
    auto probing = doctor_probe(base, d->id);
    auto report = co_await std::move(probing);
    if (!report) co_return std::move(report).error();
    std::fputs(format_doctor_report(*report).c_str(), stdout);
    co_return ok();
  }
  if (auto* s = std::get_if<Stats>(&command)) {
    auto getting = get_json(client, base + "/stats");
    auto stats = co_await std::move(getting);
    if (!stats) co_return std::move(stats).error();
    // Points into *stats, which stays alive until this branch returns. It is null for a capability
    // without an entry, a case compute_stats accepts.
    const json* entry = member(*stats, s->id.c_str());
    auto getting_log = get_json(client, base + "/log");
    auto log = co_await std::move(getting_log);
    // Without the log the daemon's counters are still shown, just with no recent rows or error
    // groups.
    const json log_value = log ? *log : json::array();
    CapStatsReport report = compute_stats(entry, call_window(log_value, s->id, s->limit));
    std::fputs(format_stats(s->id, report).c_str(), stdout);
    co_return ok();
  }
  // Doctor and Stats have returned by now; std::get would throw if the command held something
  // other than Events.
  auto& e = std::get<Events>(command);
  // The refresh comes before the read so that its new events appear in the same output. Without it
  // this branch sends no request and shows what the file already holds.
  if (e.refresh) {
    auto refreshing = refresh_events(client, base);
    auto n = co_await std::move(refreshing);
    if (!n) co_return std::move(n).error();
    std::printf("refreshed capability events: %zu new event(s)\n", *n);
  }
  auto events = read_cap_events(cap_events_path(), e.id, e.limit);
  if (!events) co_return std::move(events).error();
  std::fputs(format_events(*events).c_str(), stdout);
  co_return ok();
}

}  // namespace zelk::cli::cmds::cap
