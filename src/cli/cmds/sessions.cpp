/*
 * Carries out the `sessions` subcommands, which run() picks by the variant alternative that the
 * parser stored. Listing and killing are HTTP requests to the daemon, while the bridge maps and
 * session workspaces are read straight from disk and need no running daemon. scan_bridge_maps
 * supplies both the overview and the lookup by id, and LogFiles feeds the choice of the newest log
 * to tail. Most results return to the caller as a Result, but an unknown bridge id, an unknown
 * session in tail and a finished tail end the process directly with an exit code.
 */
#include "cli/cmds/sessions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/api/state.h"
#include "cli/cmds/sessions_args.h"
#include "core/files.h"
#include "core/process.h"
#include "http/client.h"

namespace zelk::cli::cmds::sessions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes by length instead of through a format string, so percent signs and NUL bytes in the text
// go out unchanged.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void say_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Drops all trailing slashes, so that appending "/sessions" gives a single separator: "host//"
// becomes "host".
std::string base_of(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string status_reason(int status) {
  return std::to_string(status) + " " + std::string(http::reason_phrase(status));
}

// Falls back to the current directory when HOME is unset.
fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path(".");
}

// The extension after the last dot, none for a name whose only dot is its first character.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  // For a name that ends in its dot, such as "a.", dot + 1 equals the length; substr accepts that
  // and gives an empty extension.
  return name.substr(dot + 1);
}

// Gives no value for an unreadable file, for invalid JSON and for JSON that is not an object.
// Parsing runs with exceptions off, so bad input yields a discarded value that fails the is_object
// test.
std::optional<json> read_object(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  json v = json::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// Counts code points rather than bytes, so the cut does not split a character. With "éab" and n =
// 2, the two bytes of "é" and the one of "a" give a cut of 3, hence "éa". A shorter string comes
// back whole.
std::string first_chars(const std::string& s, std::size_t n) {
  std::string_view rest = s;
  std::size_t count = 0;
  std::size_t cut = 0;
  while (!rest.empty() && count < n) {
    std::string_view before = rest;
    agent::next_code_point(rest);
    cut += before.size() - rest.size();
    ++count;
  }
  return s.substr(0, cut);
}

// The width is in code points, so accented names still line up; "abc" padded to 5 gains two
// spaces, and a longer string is left as it is. The view into s is finished with before append may
// move the buffer.
std::string padded(std::string s, std::size_t width) {
  std::size_t chars = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    agent::next_code_point(rest);
    ++chars;
  }
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

// A status outside 200 to 299 is both printed and returned as an error, so the command fails
// visibly. Bodies that are not JSON are errors too.
asio::awaitable<Result<void>> list(const zelk::cmds::SessionsList& a) {
  const std::string url = base_of(a.api) + "/sessions";
  http::Client client;
  auto getting = client.get(url);
  Result<http::Response> res = co_await std::move(getting);
  if (!res) co_return std::move(res).error().context("GET " + url);
  if (res->status < 200 || res->status >= 300) {
    say("daemon doesn't support /sessions (status: " + status_reason(res->status) + ")\n");
    // The daemon did not list its sessions: the command did not do its work.
    co_return Error("daemon returned " + status_reason(res->status) + ": " + res->body);
  }
  json reply = json::parse(res->body, nullptr, false);
  if (reply.is_discarded()) co_return Error("decode " + url + ": not JSON");
  // JSON of another shape counts as having no sessions. contains() has to come before the
  // subscript, which on a non-const object would insert a missing key.
  if (reply.is_object() && reply.contains("sessions") && reply["sessions"].is_array() &&
      !reply["sessions"].empty()) {
    std::string out;
    for (const json& s : reply["sessions"]) out += s.dump() + "\n";
    say(out);
  } else {
    say("(no active sessions)\n");
  }
  co_return ok();
}

// Unlike list, this reports whatever status the daemon answers, a 404 included, and ends in ok();
// an Error comes back when the exchange itself failed.
asio::awaitable<Result<void>> kill(const zelk::cmds::SessionsKill& a) {
  const std::string url = base_of(a.api) + "/sessions/" + a.session_id;
  http::Client client;
  auto deleting = client.send(http::client_request("DELETE", url));
  Result<http::Response> res = co_await std::move(deleting);
  if (!res) co_return std::move(res).error();
  say("status: " + status_reason(res->status) + "\n");
  co_return ok();
}

// Two choices give four paths: with an id it shows or deletes the matching maps, without one it
// deletes every map found or prints an overview. All of them start from the same scan.
Result<void> bridges(const zelk::cmds::SessionsBridges& a) {
  std::vector<BridgeMapEntry> found = scan_bridge_maps();
  if (a.id) {
    std::vector<BridgeMapEntry> matches;
    // The same id can exist in both bridge folders, so one id may match two files, and a reset
    // then applies to both.
    for (auto& e : found)
      if (e.id == *a.id) matches.push_back(e);
    if (matches.empty()) {
      say_err("bridge not found: " + *a.id + "\nlist all: zelk sessions bridges\n");
      std::fflush(nullptr);
      std::exit(1);
    }
    std::string out;
    for (const auto& e : matches) {
      if (a.reset) {
        std::error_code ec;
        // remove() returns false without an error for a file that is already gone, so a line
        // appears just for a file deleted here.
        if (fs::remove(e.path, ec) && !ec) out += "✓ removed " + e.path.string() + "\n";
        continue;
      }
      out += "bridge: " + e.label + "  id: " + e.id + "  path: " + e.path.string() + "\n";
      auto obj = read_object(e.path);
      // An unreadable map, one that is not an object and an object without members all show as
      // empty.
      if (!obj || obj->empty()) {
        out += "  (empty)\n";
        continue;
      }
      out += "  " + std::to_string(obj->size()) + " session mapping(s):\n";
      for (auto it = obj->begin(); it != obj->end(); ++it) {
        const std::string down = it->is_string() ? first_chars(it->get<std::string>(), 8) : "?";
        out += "    zelk=" + first_chars(it.key(), 8) + "... → downstream=" + down + "...\n";
      }
    }
    say(out);
    return ok();
  }
  if (a.reset) {
    std::size_t cleared = 0;
    for (const auto& e : found) {
      std::error_code ec;
      if (fs::remove(e.path, ec) && !ec) ++cleared;
    }
    say("✓ cleared " + std::to_string(cleared) + " bridge session-map file(s)\n");
    return ok();
  }
  if (found.empty()) {
    say("No bridge has written session mappings yet.\n"
        "  Start one: zelk brindlex-bridge ...  or  zelk serve --bridge ...\n");
    return ok();
  }
  // The map orders groups by label, so "brindlex" prints before "codex", the reverse of the scan
  // order. The pointers refer into `found`, which must not grow or be reordered while they are in
  // use.
  std::map<std::string, std::vector<const BridgeMapEntry*>> groups;
  for (const auto& e : found) groups[e.label].push_back(&e);
  std::string out;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& [label, entries] : groups) {
    out += "[" + label + "-bridge] " + std::to_string(entries.size()) + " bridge(s)\n";
    for (const BridgeMapEntry* e : entries) {
      std::error_code ec;
      const auto mtime = fs::last_write_time(e->path, ec);
      std::int64_t minutes = 0;
      // An unreadable time, or one in the future, shows as 0 minutes. Otherwise whole minutes are
      // kept: 150 seconds gives 2.
      if (!ec && mtime <= now)
        minutes = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count() / 60;
      out += "  " + padded(e->id, 30) + " sessions=" + std::to_string(e->mappings) + "  modified " +
             std::to_string(minutes) + "min ago\n";
    }
  }
  out +=
      "\nDetails: zelk sessions bridges <id>\n"
      "Reset:   zelk sessions bridges --reset | bridges <id> --reset\n";
  say(out);
  return ok();
}

// A session without a directory is a normal answer here and returns ok(), whereas tail treats it
// as a failure.
Result<void> files(const zelk::cmds::SessionsFiles& a) {
  auto dir = api::state::find_session_dir(a.session_id);
  if (!dir) {
    say("(no session directory found for id=" + a.session_id +
        ")\n  Session dirs live at ~/.zelk/agents/<cap>/callers/<caller>/sessions/<id>/\n"
        "  They're only created after a bridge runs at least once.\n");
    return ok();
  }
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return Error(ec.message()).context("list " + dir->string());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory order is unspecified; sorting by name makes the output repeatable. The comparison is
  // bytewise, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    return x.path().filename().string() < y.path().filename().string();
  });
  std::string out = dir->string() + "\n";
  if (entries.empty()) out += "  (empty)\n";
  for (const auto& e : entries) {
    // The entry's own metadata: a symbolic link is not followed.
    struct stat raw {};
    // If lstat fails, the entry is still listed, as "f" with size 0. A symbolic link also shows as
    // "f", with the size of the link itself.
    const bool known = ::lstat(e.path().c_str(), &raw) == 0;
    const bool is_dir = known && S_ISDIR(raw.st_mode);
    const std::uintmax_t size = known ? static_cast<std::uintmax_t>(raw.st_size) : 0;
    char num[32];
    std::snprintf(num, sizeof num, "%10ju", size);
    out += std::string("  ") + (is_dir ? "d" : "f") + " " + num + "  " +
           agent::utf8_lossy(e.path().filename().string()) + "\n";
  }
  say(out);
  return ok();
}

// Returns just on errors. Once the child has run, the process exits with the child's exit code, or
// with 1 if there is none.
Result<void> tail(const zelk::cmds::SessionsTail& a) {
  auto dir = api::state::find_session_dir(a.session_id);
  if (!dir) {
    say_err("no session directory for id=" + a.session_id + "\n");
    std::fflush(nullptr);
    std::exit(1);
  }
  std::error_code ec;
  // LogFiles treats a directory it can't open as an empty one. This probe comes first so that such
  // a failure is reported as itself and not as a session without logs.
  fs::directory_iterator probe(*dir, ec);
  if (ec) return Error(ec.message()).context("list " + dir->string());
  LogFiles logs(*dir);
  std::vector<std::pair<std::optional<fs::file_time_type>, fs::path>> candidates;
  while (auto p = next_log_file(logs)) {
    std::error_code tec;
    auto t = fs::last_write_time(*p, tec);
    // An empty optional compares less than any time, so a file whose time can't be read sorts
    // first and is chosen just when no file has a readable time.
    candidates.emplace_back(tec ? std::nullopt : std::optional(t), *p);
  }
  if (candidates.empty())
    return Error("no *.log/*.txt to tail in session " + a.session_id + " workspace");
  // The newest file ends up last, where back() takes it. Between equal times the stable sort keeps
  // listing order, so the one listed later wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  core::ChildCommand cmd;
  cmd.program = "tail";
  cmd.args.push_back("-n" + std::to_string(a.n));
  if (a.follow) cmd.args.push_back("-f");
  cmd.args.push_back(candidates.back().second.string());
  auto ran = core::run_child(cmd);
  if (!ran) return std::move(ran).error().context("start tail");
  std::fflush(nullptr);
  std::exit(ran->code ? *ran->code : 1);
}

}  // namespace

// On failure the iterator becomes the end iterator, so next() simply has nothing to return.
LogFiles::LogFiles(const fs::path& dir) {
  std::error_code ec;
  it_ = fs::directory_iterator(dir, ec);
  if (ec) it_ = fs::directory_iterator();
}

// Copies the path before advancing, because increment invalidates the current entry. A failed
// increment ends the listing, but the path already copied is still tested and may be returned. The
// test looks at the name alone, so a directory called "x.log" matches too.
std::optional<fs::path> LogFiles::next() {
  std::error_code ec;
  while (it_ != fs::directory_iterator()) {
    fs::path p = it_->path();
    it_.increment(ec);
    if (ec) it_ = fs::directory_iterator();
    const std::string ext = extension_of(p.filename().string());
    if (ext == "log" || ext == "txt") return p;
  }
  return std::nullopt;
}

std::optional<fs::path> next_log_file(LogFiles& files) {
  return files.next();
}

// A bridge folder that can't be opened, usually because that bridge has not run, is skipped
// without an error.
std::vector<BridgeMapEntry> scan_bridge_maps() {
  static constexpr std::pair<const char*, const char*> kFolders[] = {
      {".zelk-codex-bridge", "codex"}, {".zelk-brindlex-bridge", "brindlex"}};
  std::vector<BridgeMapEntry> out;
  const fs::path home = home_dir();
  for (const auto& [folder, label] : kFolders) {
    std::error_code ec;
    fs::directory_iterator it(home / folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = agent::utf8_lossy(it->path().filename().string());
      if (!name.ends_with(".json")) continue;
      BridgeMapEntry e;
      e.label = label;
      // Strips the suffix repeatedly: "a.json.json" becomes "a". The real file name stays in
      // `path`, which is what opens and deletes the file.
      e.id = name;
      while (e.id.ends_with(".json")) e.id.resize(e.id.size() - 5);
      e.path = it->path();
      if (auto obj = read_object(e.path)) e.mappings = obj->size();
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Takes args by value so that the coroutine frame owns them: list and kill hold references into
// them while suspended on the network.
asio::awaitable<Result<void>> run(zelk::cmds::Sessions args) {
  if (auto* a = std::get_if<zelk::cmds::SessionsList>(&args.command)) {
    auto listing = list(*a);
    co_return co_await std::move(listing);
  }
  if (auto* a = std::get_if<zelk::cmds::SessionsKill>(&args.command)) {
    auto killing = kill(*a);
    co_return co_await std::move(killing);
  }
  if (auto* a = std::get_if<zelk::cmds::SessionsBridges>(&args.command)) co_return bridges(*a);
  if (auto* a = std::get_if<zelk::cmds::SessionsFiles>(&args.command)) co_return files(*a);
  // The last alternative is fetched unconditionally, so a new subcommand needs its own branch
  // above; otherwise std::get throws for it.
  co_return tail(std::get<zelk::cmds::SessionsTail>(args.command));
}

}  // namespace zelk::cli::cmds::sessions
