/*
 * Fetches the daemon's capability list and its per-id statistics over HTTP, then prints them as
 * text or JSON. run() does all the I/O and picks the view, while the text builders work only on
 * the already parsed documents. Small readers turn a missing or mistyped member into an empty
 * value or zero, so an odd entry still prints. The list is required and its failure is returned as
 * the error; statistics are optional and simply drop out of the text when they can't be had.
 */
#include "cli/cmds/capabilities.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/message.h"

namespace zelk::cli::cmds::capabilities {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::optional<std::string> text_of(const json& v, const char* name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  if (it != v.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// Negative numbers, fractions and non-numbers all count as 0.
std::uint64_t count_of(const json& v, const char* name) {
  if (!v.is_object()) return 0;
  auto it = v.find(name);
  if (it != v.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return it->get<std::uint64_t>();
  // Reached by unsigned values above INT64_MAX: is_number_integer() holds for them too, but
  // 9223372036854775808 read as int64 is negative and fails the test above.
  if (it != v.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;
}

double avg_of(const json& v) {
  if (!v.is_object()) return 0;
  auto it = v.find("avgLatencyMs");
  return it != v.end() && it->is_number() ? it->get<double>() : 0;
}

std::string fixed0(double v) {
  char buf[64];
  // snprintf cuts a huge value to 63 characters instead of overrunning the buffer.
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The result points into the caller's document, so it is valid only while that document lives
// unchanged. A null stats pointer means there are no statistics at all.
const json* stats_entry(const json* stats, const std::string& id) {
  if (!stats || !stats->is_object()) return nullptr;
  auto it = stats->find(id);
  return it == stats->end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> lifecycle_line(const json& cap) {
  auto state = text_of(cap, "state");
  if (state == "degraded")
    return "⚠ degraded (" + std::to_string(count_of(cap, "consecutiveFailures")) +
           " recent failure(s); still dispatchable)";
  if (state == "evicted") {
    std::string inner = "probe pending";
    // Calling find directly is fine here, since a matching state already proves that cap is an
    // object.
    auto it = cap.find("nextProbeAt");
    // An unsigned value above INT64_MAX would turn negative in the signed subtraction below, so it
    // is ignored and the text stays "probe pending".
    if (it != cap.end() && it->is_number_integer() &&
        (!it->is_number_unsigned() ||
         it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
      // nextProbeAt is compared with the clock in Unix seconds: at time 1000, a value of 1030
      // gives "next probe in 30s", while 1000 or less gives "probe imminent".
      const std::int64_t left =
          it->get<std::int64_t>() - static_cast<std::int64_t>(std::time(nullptr));
      inner = left > 0 ? "next probe in " + std::to_string(left) + "s" : "probe imminent";
    }
    return "✗ evicted (dispatch refused; " + inner + ")";
  }
  return std::nullopt;
}

std::vector<std::string> collect_ids(const std::vector<json>& caps) {
  std::vector<std::string> ids;
  for (const auto& c : caps)
    if (auto id = text_of(c, "id")) ids.push_back(*id);
  return ids;
}

std::string list_text(const std::vector<json>& caps, const json* stats) {
  if (caps.empty())
    return "No capabilities registered on this daemon.\n"
           "  Publish one: zelk publish ... or zelk serve --bridge ...\n";
  std::string out = std::to_string(caps.size()) + " capabilities on this node:\n\n";
  for (const auto& c : caps) {
    std::string type = text_of(c, "type").value_or("?");
    // Pads to five bytes so the ids line up: "mcp" gains two spaces, and a longer type is kept
    // whole and shifts its row.
    if (type.size() < 5) type.append(5 - type.size(), ' ');
    const std::string id = text_of(c, "id").value_or("?");
    out += "  [" + type + "] " + id + "\n";
    if (auto s = text_of(c, "shortDescription")) out += "          " + *s + "\n";
    if (auto l = lifecycle_line(c)) out += "          " + *l + "\n";
    // A cap that was never called gets no statistics row here, whereas the detail view prints its
    // zeros.
    if (const json* e = stats_entry(stats, id); e && count_of(*e, "total") > 0) {
      std::string last = text_of(*e, "lastInvokedAt").value_or("");
      // Drops fractional seconds and whatever follows them, so "10:00:05.123Z" becomes "10:00:05".
      // Without a dot, find returns npos and the whole text stays.
      last = last.substr(0, last.find('.'));
      out += "          " + std::to_string(count_of(*e, "total")) + " call(s) (✓ " +
             std::to_string(count_of(*e, "success")) + " / ✗ " +
             std::to_string(count_of(*e, "failure")) + ")  ~" + fixed0(avg_of(*e)) +
             "ms  last: " + last + "\n";
    }
  }
  out += "\nDetails:   zelk capabilities <id>\nRemote:    zelk find \"<query>\"\n";
  return out;
}

std::optional<std::string> detail_text(const std::vector<json>& caps, const json* stats,
                                       const std::string& id) {
  const json* cap = nullptr;
  // With duplicate ids the first entry wins, the same rule run() applies in its own search.
  for (const auto& c : caps)
    if (text_of(c, "id") == id) {
      cap = &c;
      break;
    }
  if (!cap) return std::nullopt;
  std::string out = "id:           " + id + "\n";
  out += "type:         " + text_of(*cap, "type").value_or("?") + "\n";
  out += "short:        " + text_of(*cap, "shortDescription").value_or("(none)") + "\n";
  out += "description:  " + text_of(*cap, "description").value_or("(none)") + "\n";
  if (auto l = lifecycle_line(*cap)) out += "lifecycle:    " + *l + "\n";
  if (const json* e = stats_entry(stats, id)) {
    out += "stats:        total " + std::to_string(count_of(*e, "total")) + "  ✓ " +
           std::to_string(count_of(*e, "success")) + "  ✗ " +
           std::to_string(count_of(*e, "failure")) + "  ~" + fixed0(avg_of(*e)) +
           "ms  last=" + text_of(*e, "lastInvokedAt").value_or("(never)") + "\n";
    if (auto err = text_of(*e, "lastError")) out += "last error:   " + *err + "\n";
  }
  if (auto ex = cap->find("taskExamples"); ex != cap->end() && ex->is_array() && !ex->empty()) {
    // The count covers all elements, but only the text ones are listed below, so the two can
    // differ.
    out += "task examples (" + std::to_string(ex->size()) + "):\n";
    for (const auto& t : *ex)
      if (t.is_string()) out += "  - " + t.get<std::string>() + "\n";
  }
  // Both schemas share one path; an absent or null schema leaves out its label as well.
  for (auto [key, label] : {std::pair{"inputSchema", "input schema:\n"},
                            std::pair{"outputSchema", "output schema:\n"}}) {
    auto it = cap->find(key);
    if (it == cap->end() || it->is_null()) continue;
    out += label;
    const std::string pretty = it->dump(2);
    std::size_t pos = 0;
    // Indents each line of the dump by two spaces. The dump has no final newline, so the last line
    // is the one where find returns npos, and the loop ends there.
    while (pos <= pretty.size()) {
      auto nl = pretty.find('\n', pos);
      out +=
          "  " + pretty.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos) + "\n";
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  return out;
}

asio::awaitable<Result<int>> run(std::string api, std::optional<std::string> id, bool as_json) {
  // Trailing slashes go so that appending "/capabilities" yields a single slash; the connection
  // error below still quotes the address as it was given.
  std::string base = api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto made = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!made) co_return std::move(made).error();
  const http::Client client = *made;
  auto getting = client.get(base + "/capabilities");
  auto res = co_await std::move(getting);
  if (!res)
    co_return std::move(res).error().context("zelk daemon 没在跑（" + api +
                                             "）。先 zelk serve 启动 daemon。");
  if (res->status < 200 || res->status > 299) {
    std::string reason(http::reason_phrase(res->status));
    co_return Error("HTTP " + std::to_string(res->status) + (reason.empty() ? "" : " " + reason));
  }
  json body;
  try {
    body = json::parse(res->body);
  } catch (const json::exception& e) {
    co_return Error(std::string("error decoding response body: ") + e.what());
  }
  // Both a bare array and an object holding a "capabilities" array are accepted. An object without
  // that array counts as an empty list, and only other JSON kinds are an error.
  std::vector<json> caps;
  if (body.is_array())
    caps = body.get<std::vector<json>>();
  else if (body.is_object()) {
    if (auto it = body.find("capabilities"); it != body.end() && it->is_array())
      caps = it->get<std::vector<json>>();
  } else {
    co_return Error("unexpected /capabilities response shape");
  }

  std::optional<json> stats;
  auto getting_stats = client.get(base + "/stats");
  auto sres = co_await std::move(getting_stats);
  if (sres && sres->status >= 200 && sres->status <= 299) {
    // Parsing without exceptions yields a discarded value on bad input, which is not an object. So
    // a failed request, a non-2xx status, broken JSON and an empty object all leave stats unset.
    json v = json::parse(sres->body, nullptr, false);
    if (v.is_object() && !v.empty()) stats = std::move(v);
  }
  const json* stats_ptr = stats ? &*stats : nullptr;

  // The id is looked up before any output so that an unknown one can list the known ids on
  // standard error and give exit status 1, as a value rather than an Error.
  if (id) {
    const json* cap = nullptr;
    for (const auto& c : caps)
      if (text_of(c, "id") == *id) {
        cap = &c;
        break;
      }
    if (!cap) {
      auto ids = collect_ids(caps);
      std::string known;
      for (std::size_t i = 0; i < ids.size(); ++i) known += (i ? ", " : "") + ids[i];
      std::fputs(("capability not found: " + *id +
                  "\nknown: " + (ids.empty() ? std::string("(none)") : known) + "\n")
                     .c_str(),
                 stderr);
      co_return 1;
    }
    // The search above already found the id, and detail_text searches the same list by the same
    // rule, so its optional can be dereferenced. The JSON form prints the cap alone, without
    // statistics.
    if (as_json)
      std::fputs((cap->dump(2) + "\n").c_str(), stdout);
    else
      std::fputs(detail_text(caps, stats_ptr, *id)->c_str(), stdout);
    co_return 0;
  }
  if (as_json) {
    // The output is wrapped in an object even when the daemon answered with a bare array.
    json doc = json::object({{"capabilities", caps}});
    std::fputs((doc.dump(2) + "\n").c_str(), stdout);
  } else {
    std::fputs(list_text(caps, stats_ptr).c_str(), stdout);
  }
  co_return 0;
}

}  // namespace zelk::cli::cmds::capabilities
