/*
 * Fetches the daemon's task list once and prints it as a table or as JSON. The codec declarations
 * map the reply onto TaskRow, read_tasks_reply decodes the body, and run drops finished tasks
 * before handing the rows to one of the two renderers. The renderers only build text from the rows
 * and the time they are given, so network access and printing stay in run.
 */
#include "cli/cmds/ps.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "http/client.h"
#include "http/message.h"

namespace zelk::cli::cmds::ps {

using codec::field;

ZELK_FIELDS(Completed, field("latency_ms", &Completed::latency_ms).or_default());
ZELK_FIELDS(Failed, field("error", &Failed::error).or_default());
ZELK_DEFINE_TAGGED(TaskStatusJson, "TaskStatusJson", "state",
                   codec::unit_variant<Running>("running", "Running"),
                   codec::variant<Completed>("completed", "Completed", zelk_fields_Completed),
                   codec::variant<Failed>("failed", "Failed", zelk_fields_Failed),
                   codec::unit_variant<Cancelled>("cancelled", "Cancelled"));

// Keys are camelCase on the wire. The members marked or_default are those a reply may leave out;
// the other four have no fallback here.
ZELK_DEFINE_STRUCT(TaskRow, "TaskRow", field("id", &TaskRow::id),
                   field("capability", &TaskRow::capability),
                   field("peerId", &TaskRow::peer_id).or_default(),
                   field("status", &TaskRow::status), field("createdAt", &TaskRow::created_at),
                   field("updatedAt", &TaskRow::updated_at).or_default(),
                   field("phase", &TaskRow::phase).or_default(),
                   field("lastActivityAt", &TaskRow::last_activity_at).or_default());

Result<std::vector<TaskRow>> read_tasks_reply(std::string_view body) {
  return codec::from_json<std::vector<TaskRow>>(body).context(
      "parse /tasks json (daemon may be pre-alpha.70)");
}

namespace {

// The case numbers are positions in TaskStatusJson's variant list, so reordering that list would
// silently change the names shown.
std::string state_name(const TaskStatusJson& s) {
  switch (s.index()) {
    case 0:
      return "running";
    case 1:
      return "completed";
    case 2:
      return "failed";
    default:
      return "cancelled";
  }
}

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // The lead byte gives the length of each character: 0xE4 >> 4 is 14, so 3 bytes are taken. A
  // stray continuation byte counts as one character, and the final min guards against a sequence
  // cut off at the end of the text.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Counts the bytes that are not UTF-8 continuation bytes, so the three-byte "…" counts as one and
// cells cut by cap_cell still line up. These are code points, not screen columns.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Pads but never cuts: a phase longer than its column pushes the rest of its row to the right.
std::string pad(std::string s, std::size_t width) {
  std::size_t n = char_count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// At most 20 bytes; a longer text is cut to 19 bytes (never inside a character) and "…".
std::string cap_cell(const std::string& cap) {
  if (cap.size() <= 20) return cap;
  // If byte 19 lies inside a character, the cut moves back to that character's first byte. With a
  // three-byte character starting at byte 18, the cut becomes 18 and the whole character goes.
  std::size_t cut = 19;
  while (cut > 0 && (static_cast<unsigned char>(cap[cut]) & 0xC0) == 0x80) --cut;
  return cap.substr(0, cut) + "…";
}

std::string line_of(const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d, const std::string& e, const std::string& f,
                    const std::string& last) {
  // The heading and the rows share these widths, which keeps them aligned. The last cell is not
  // padded, so no line ends in filler.
  return pad(a, 10) + " " + pad(b, 22) + " " + pad(c, 18) + " " + pad(d, 16) + " " + pad(e, 8) +
         " " + pad(f, 12) + " " + last + "\n";
}

}  // namespace

std::string format_age(DateTime now, DateTime then) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  if (secs < 0) secs = 0;
  // For example, 125 seconds give "2m5s" and 3725 give "1h2m", the last 5 seconds being dropped.
  if (secs <= 59) return std::to_string(secs) + "s";
  if (secs <= 3599) return std::to_string(secs / 60) + "m" + std::to_string(secs % 60) + "s";
  return std::to_string(secs / 3600) + "h" + std::to_string((secs % 3600) / 60) + "m";
}

std::string table_text(const std::vector<TaskRow>& rows, DateTime now) {
  if (rows.empty()) return "(no active tasks)\n";
  std::string out = line_of("TASK", "CAP", "PHASE", "STATUS", "AGE", "IDLE", "PEER");
  for (const auto& r : rows)
    out += line_of(first_chars(r.id, 8), cap_cell(r.capability), r.phase.value_or("-"),
                   state_name(r.status), format_age(now, r.created_at),
                   r.last_activity_at ? format_age(now, *r.last_activity_at) : "-",
                   r.peer_id ? first_chars(*r.peer_id, 16) : "self");
  return out;
}

std::string json_text(const std::vector<TaskRow>& rows) {
  nlohmann::json arr = nlohmann::json::array();
  // Absent values become null rather than missing keys, so every object has the same eight
  // members. The status is reduced to its name, without latency or error text.
  auto opt_time = [](const std::optional<DateTime>& t) {
    return t ? nlohmann::json(format_rfc3339(*t)) : nlohmann::json(nullptr);
  };
  auto opt_text = [](const std::optional<std::string>& t) {
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
  };
  for (const auto& r : rows)
    arr.push_back({{"id", r.id},
                   {"capability", r.capability},
                   {"peerId", opt_text(r.peer_id)},
                   {"phase", opt_text(r.phase)},
                   {"status", state_name(r.status)},
                   {"createdAt", format_rfc3339(r.created_at)},
                   {"updatedAt", opt_time(r.updated_at)},
                   {"lastActivityAt", opt_time(r.last_activity_at)}});
  return arr.dump(2) + "\n";
}

boost::asio::awaitable<Result<void>> run(std::string api, bool all, bool as_json) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  const std::string url = api + "/tasks";
  auto made = http::Client::create({.timeout = std::chrono::seconds(10)});
  if (!made) co_return std::move(made).error();
  auto getting = made->get(url);
  auto res = co_await std::move(getting);
  if (!res) co_return std::move(res).error();  // the client names the request
  if (res->status < 200 || res->status > 299) {
    std::string reason(http::reason_phrase(res->status));
    co_return Error(std::to_string(res->status) + " " +
                    (reason.empty() ? "<unknown status code>" : reason) + ": daemon /tasks failed");
  }
  auto rows = read_tasks_reply(res->body);
  if (!rows) co_return std::move(rows).error();
  // The request is the same with and without `all`; the choice is made here, on the decoded rows.
  if (!all) std::erase_if(*rows, [](const TaskRow& r) { return r.status.is_terminal(); });
  const std::string out = as_json ? json_text(*rows) : table_text(*rows, now_utc());
  std::fputs(out.c_str(), stdout);
  co_return ok();
}

}  // namespace zelk::cli::cmds::ps
