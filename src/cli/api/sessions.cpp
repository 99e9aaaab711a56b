/*
 * Serves the session routes: listing and ending sessions, showing a session's files, reaping old
 * processes, and carrying a conversation between nodes as a transcript. Export finds the
 * provider's JSONL log from the session's working directory and turns it into hash-linked turns;
 * restore checks such turns, writes them as a log where the provider's path rule puts it, and then
 * opens the session. Both use the same mapping from capability id to provider and portability, and
 * the same path function, so a change to either affects both directions. The session store hangs
 * off the node state, and both may be absent.
 */
#include "cli/api/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/bridge/bridge_exec.h"
#include "agent/capability.h"
#include "agent/node.h"
#include "agent/session/session_store.h"
#include "agent/text_util.h"
#include "cli/api/state.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/json_body.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::api::sessions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::TranscriptManifest;
using protocol::TranscriptPortability;
using protocol::TranscriptTurn;

using codec::field;

ZELK_DEFINE_STRUCT(ExportResponse, "ExportResponse", field("manifest", &ExportResponse::manifest),
                   field("note", &ExportResponse::note).or_default().write_null(),
                   field("turns", &ExportResponse::turns));

ZELK_DEFINE_STRUCT(RestoreReq, "RestoreReq", field("manifest", &RestoreReq::manifest),
                   field("turns", &RestoreReq::turns).or_default());

namespace {

// Restored sessions are all opened under this one client name, whoever sent the request, so they
// share that client's session limit.
constexpr std::string_view kRestoredClient = "restored-by-caller";

http::Response plain(int status, std::string text) {
  return http::Response::text(status, std::move(text));
}

// Generic JSON objects come out with sorted members; names that are not UTF-8 are written
// with U+FFFD instead of failing the answer.
http::Response json_answer(const nlohmann::json& value) {
  return http::Response::json(200,
                              value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Gives nothing when the name may be used and a ready 400 answer otherwise. Callers run it before
// the id becomes part of a path.
std::optional<http::Response> refuse_unplain(std::string_view what, std::string_view id) {
  if (core::is_plain_name(id)) return std::nullopt;
  return plain(400, std::string(what) + " `" + std::string(id) + "` is not a plain name");
}

// A missing parameter becomes an empty string.
std::string session_id_param(const http::Request& req) {
  return std::string(req.param("id").value_or(""));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// substr cuts at the end of the text, so a text shorter than the head compares unequal instead of
// failing.
bool starts_with(std::string_view s, std::string_view head) {
  return s.substr(0, head.size()) == head;
}

// Whether the node serves `cap_id` as a bridged command cap whose session strategy is
// stateless: such a cap keeps no conversation that could be carried.
bool stateless_bridged(const state::AppState& state, const std::string& cap_id) {
  if (!state.node_state) return false;
  auto cap = state.node_state->caps.get(cap_id);
  if (!cap) return false;
  const protocol::SessionStrategy* strategy = cap->as_bridged();
  // A null strategy means the cap is not a bridged one; it then counts as not stateless.
  return strategy != nullptr && std::holds_alternative<protocol::Stateless>(*strategy);
}

// Decides what export and restore do: lossless reads or writes a full log, message_only exports
// just a note, and none exports no turns. Restore accepts lossless alone.
TranscriptPortability portability_of(SessionProvider provider) {
  switch (provider) {
    case SessionProvider::claude:
      return TranscriptPortability::lossless;
    case SessionProvider::codex:
      return TranscriptPortability::message_only;
    case SessionProvider::none:
      break;
  }
  return TranscriptPortability::none;
}

// Without a node the id is empty, and the turn hashes are then built with an empty provider part.
std::string provider_id_of(const state::AppState& state) {
  return state.node_state ? state.node_state->local_peer_text : std::string();
}

// Reads a file as UTF-8 text; fails when it is missing, unreadable or not UTF-8.
Result<std::string> read_utf8(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::move(text).context("read " + path.string());
  if (!codec::is_valid_utf8(*text))
    return Error("read " + path.string() + ": stream did not contain valid UTF-8",
                 Errc::invalid_data);
  return text;
}

// The file item of GET /sessions/{id}/files, from the entry's own metadata.
nlohmann::json file_item(const fs::path& entry, std::uint64_t& modified_ms) {
  struct stat st {};
  bool is_dir = false;
  std::uint64_t size = 0;
  modified_ms = 0;
  // lstat describes a symbolic link itself, not its target, so a link to a directory is not
  // reported as one. If the call fails, the entry is still listed, with size 0 and time 0, which
  // sorts it to the end.
  if (::lstat(entry.c_str(), &st) == 0) {
    is_dir = S_ISDIR(st.st_mode);
    size = static_cast<std::uint64_t>(st.st_size);
    // Times before 1970 stay 0, since the unsigned result cannot hold them. 1,700,000,000 s and
    // 250,000,000 ns give 1,700,000,000,250 ms.
    if (st.st_mtim.tv_sec >= 0)
      modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return {{"isDir", is_dir},
          {"modifiedMs", modified_ms},
          {"name", agent::utf8_lossy(entry.filename().string())},
          {"size", size}};
}

// Writes the whole text to the path, creating or replacing the file.
Result<void> write_whole(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from the count already written.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // Interrupted by a signal before anything was written: try the same piece again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return os_error(errno);
  return ok();
}

}  // namespace

// The name must stand alone or be set off by a hyphen: "My-Claude" matches after lowering,
// "claudette" does not. Claude is tested first, so "claude-codex" counts as claude. The flag
// overrides any name.
SessionProvider provider_for_cap(std::string_view cap_id, bool no_portability) {
  if (no_portability || cap_id.empty()) return SessionProvider::none;
  const std::string id = agent::ascii_lower(cap_id);
  if (id == "claude" || starts_with(id, "claude-") || ends_with(id, "-claude"))
    return SessionProvider::claude;
  if (id == "codex" || starts_with(id, "codex-") || ends_with(id, "-codex"))
    return SessionProvider::codex;
  return SessionProvider::none;
}

// Every slash in the directory becomes a hyphen, the leading one too: "/home/u/app" with session
// "s1" gives "$HOME/.claude/projects/-home-u-app/s1.jsonl". The path is taken as given, so another
// spelling of the same directory leads to another log. Without HOME the path starts at the current
// directory.
fs::path claude_projects_dir(const fs::path& cwd, std::string_view session_id) {
  const char* home = std::getenv("HOME");
  std::string encoded = agent::utf8_lossy(cwd.string());
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  return fs::path(home != nullptr ? home : ".") / ".claude" / "projects" / encoded /
         (std::string(session_id) + ".jsonl");
}

// Hashes "prev|provider|line", or "provider|line" for the first turn, so each id depends on all
// turns before it. The line goes in as trimmed text, not as parsed JSON: the same object with
// other spacing or member order gives another hash.
std::string chain_hash(const std::optional<std::string>& prev, std::string_view provider_id,
                       std::string_view line) {
  std::string input;
  if (prev) {
    input += *prev;
    input += '|';
  }
  input += provider_id;
  input += '|';
  input += agent::trim_unicode(line);
  return crypto::sha256_hex(as_bytes(input));
}

// Makes one turn of each user, assistant or system line. Blank lines, text that is not a JSON
// object and other types are skipped without an error and take no place in the numbering or the
// chain.
std::vector<TranscriptTurn> turns_from_session_log(std::string_view text,
                                                   std::string_view provider_id, DateTime now) {
  std::vector<TranscriptTurn> turns;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string_view raw =
        end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
    // Moves past the newline; a newline at the very end of the text adds no further line.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = agent::trim_unicode(raw);
    if (line.empty()) continue;
    // With exceptions turned off, a bad line comes back as a discarded value, so a half-written
    // last line does not spoil the rest.
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) continue;
    // Refers into value, so it must not be used after value is moved into the turn below.
    const std::string& kind = type->get_ref<const std::string&>();
    TranscriptTurn turn;
    if (kind == "user")
      turn.role = protocol::MessageRole::user;
    else if (kind == "assistant")
      turn.role = protocol::MessageRole::assistant;
    else if (kind == "system")
      turn.role = protocol::MessageRole::system;
    else
      continue;
    // The fallback for a line whose timestamp is missing, not a string or not valid RFC 3339.
    turn.timestamp = now;
    if (auto ts = value.find("timestamp"); ts != value.end() && ts->is_string())
      if (auto parsed = parse_rfc3339(ts->get_ref<const std::string&>())) turn.timestamp = *parsed;
    // Counts the turns kept, not the lines: a user line, a summary line and an assistant line give
    // seq 0 and 1.
    turn.seq = static_cast<std::uint32_t>(turns.size());
    if (!turns.empty()) turn.prev_hash = turns.back().turn_id;
    turn.provider_id = std::string(provider_id);
    turn.turn_id = chain_hash(turn.prev_hash, provider_id, line);
    // Moved last, since the type and the timestamp are read from value above.
    turn.content = std::move(value);
    turns.push_back(std::move(turn));
  }
  return turns;
}

// The first turn must have no predecessor, and each later one must name the id of the turn before
// it. With ids a, b, c the links must be none, a, b; if the third names a, the result is 2. No
// turns means no broken link.
std::optional<std::size_t> first_broken_link(const std::vector<TranscriptTurn>& turns) {
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i == 0) {
      if (turns[i].prev_hash) return i;
    } else if (!turns[i].prev_hash || *turns[i].prev_hash != turns[i - 1].turn_id) {
      return i;
    }
  }
  return std::nullopt;
}

std::string log_tail(std::string_view text, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string_view line =
        end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  // With 250 lines and a limit of 200 the output starts at index 50; a shorter log is kept whole.
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // Newlines go between lines only, so the result has none at the end.
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

asio::awaitable<http::Response> list_sessions(state::AppState state, http::Request) {
  nlohmann::json sessions = nlohmann::json::array();
  if (state.node_state && state.node_state->sessions)
    for (auto& item : state.node_state->sessions->listing()) sessions.push_back(std::move(item));
  // Counted before the array is moved into the answer. Without a store the list is empty and the
  // count 0.
  const auto active = sessions.size();
  co_return json_answer({{"active", active}, {"sessions", std::move(sessions)}});
}

asio::awaitable<http::Response> kill_session(state::AppState state, http::Request req) {
  // The id reaches the file system only through the store, which leaves the files of an id
  // that is not a plain name alone; such a session can still be ended here.
  const std::string id = session_id_param(req);
  bool killed = false;
  std::vector<std::string> inflight;
  if (state.node_state && state.node_state->sessions) {
    auto& store = *state.node_state->sessions;
    {
      // killed reports whether the store knew the session, not whether a process was stopped.
      auto guard = store.get(id);
      killed = static_cast<bool>(guard);
    }
    {
      auto guard = store.get(id);
      // The task ids are copied so that the guard is gone before the coroutine waits below;
      // holding it there would keep it across a suspension.
      if (guard) inflight.assign(guard->inflight_task_ids.begin(), guard->inflight_task_ids.end());
    }
    for (const auto& task_id : inflight) {
      auto killing = agent::bridge::bridge_exec::kill_inflight(task_id);
      co_await std::move(killing);
    }
    // Comes after the kills, because the task ids are read from the session. It is also called for
    // an unknown id, which is answered with 200 and killed false.
    store.end_session(id);
  }
  co_return json_answer(
      {{"id", id}, {"killed", killed}, {"ok", true}, {"procs_killed", inflight.size()}});
}

asio::awaitable<http::Response> session_files(state::AppState, http::Request req) {
  const std::string id = session_id_param(req);
  if (auto refused = refuse_unplain("session id", id)) co_return std::move(*refused);
  auto dir = state::find_session_dir(id);
  if (!dir) co_return plain(404, "session not found: " + id);

  struct Item {
    nlohmann::json json;
    std::uint64_t modified_ms = 0;
  };
  std::vector<Item> items;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, still with 200.
  fs::directory_iterator it(*dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An error while moving on ends the listing; the entries gathered so far are answered.
      if (ec) break;
      Item item;
      item.json = file_item(it->path(), item.modified_ms);
      items.push_back(std::move(item));
    }
  }
  // Newest first. The sort is stable, so entries with the same millisecond keep the order in which
  // the directory gave them.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.modified_ms > b.modified_ms; });
  nlohmann::json files = nlohmann::json::array();
  for (auto& item : items) files.push_back(std::move(item.json));

  // Stays null when stdout.log is missing, unreadable or not UTF-8; otherwise it holds the last
  // 200 lines.
  nlohmann::json preview = nullptr;
  if (auto log = read_utf8(*dir / "stdout.log")) preview = log_tail(*log, 200);
  co_return json_answer({{"files", std::move(files)},
                         {"logPreview", std::move(preview)},
                         {"path", agent::utf8_lossy(dir->string())},
                         {"sessionId", id}});
}

asio::awaitable<http::Response> cleanup_zombies(state::AppState, http::Request) {
  // 1800 seconds are the 30 minutes reported as age_min below; change both together.
  auto reaping = agent::bridge::bridge_exec::reap_stale_inflight(std::chrono::seconds(1800));
  const std::size_t killed = co_await std::move(reaping);
  co_return json_answer({{"age_min", 30}, {"killed_count", killed}});
}

asio::awaitable<http::Response> export_session(state::AppState state, http::Request req) {
  const std::string id = session_id_param(req);
  if (auto refused = refuse_unplain("session id", id)) co_return std::move(*refused);
  std::optional<agent::session::SessionContext> session;
  if (state.node_state && state.node_state->sessions)
    session = state.node_state->sessions->get_cloned(id);
  if (!session) co_return plain(404, "session not found: " + id);

  // The directory decides which log is found: the cap's own working directory first, then the
  // session's directory, then that of this process.
  fs::path cwd;
  if (session->cap_cwd) {
    cwd = *session->cap_cwd;
  } else if (auto dir = state::find_session_dir(id)) {
    cwd = *dir;
  } else {
    std::error_code ec;
    cwd = fs::current_path(ec);
    if (ec) cwd = ".";
  }

  const std::string provider = provider_id_of(state);
  const std::string& cap = session->capability_id;
  const auto portability = portability_of(provider_for_cap(cap, stateless_bridged(state, cap)));
  // One time for the whole export, so created_at and the turns without a time of their own agree.
  const DateTime now = now_utc();

  ExportResponse out;
  switch (portability) {
    case TranscriptPortability::none:
      out.note = "cap `" + cap + "` declared no transcript portability — provider holds full state";
      break;
    case TranscriptPortability::message_only:
      out.note =
          "codex thread export not implemented yet (alpha.5x); caller will see a degraded "
          "transcript with 0 turns until then";
      break;
    case TranscriptPortability::lossless:
      // A log that cannot be read is no error for the caller: the export answers 200 with no turns
      // and the reason in the note.
      if (auto text = read_utf8(claude_projects_dir(cwd, id)))
        out.turns = turns_from_session_log(*text, provider, now);
      else
        out.note = "claude jsonl unavailable: " + text.error().message();
      break;
  }

  TranscriptManifest& m = out.manifest;
  m.schema_version = 1;
  m.session_id = id;
  m.capability_id = cap;
  m.portability = portability;
  m.initial_provider_id = provider;
  m.created_at = now;
  // The time of the last turn in log order, which need not be the latest time.
  m.updated_at = out.turns.empty() ? now : out.turns.back().timestamp;
  m.turn_count = static_cast<std::uint32_t>(out.turns.size());
  // The id of the last turn stands for the whole chain; without turns it is left unset.
  if (!out.turns.empty()) m.latest_hash = out.turns.back().turn_id;
  m.degraded = portability == TranscriptPortability::message_only;
  co_return json_answer(codec::to_value(out));
}

asio::awaitable<http::Response> restore_session(state::AppState state, http::Request req) {
  auto body = http::json_body<RestoreReq>(req);
  if (!body) co_return std::move(body.refusal());
  const std::string sid = body->manifest.session_id;
  const std::string cap = body->manifest.capability_id;
  // Both ids come from the request body and become directory names below, so they are checked
  // before any path is built.
  if (auto refused = refuse_unplain("session id", sid)) co_return std::move(*refused);
  if (auto refused = refuse_unplain("capability id", cap)) co_return std::move(*refused);
  if (!state.node_state || !state.node_state->sessions)
    co_return plain(500, "session store unavailable");
  auto& store = *state.node_state->sessions;

  {
    // The block drops this handle before the store is asked for the same id again further down.
    auto existing = store.get(sid);
    if (existing)
      co_return plain(409, "session " + sid + " already exists; DELETE first or pick a new sid");
  }

  const fs::path restore_dir =
      identity::zelk_dir() / "agents" / cap / "callers" / "self" / "sessions" / sid;
  std::error_code ec;
  fs::create_directories(restore_dir, ec);
  if (ec) co_return plain(500, "create restore dir: " + os_error(ec.value()).message());

  const auto portability = portability_of(provider_for_cap(cap, stateless_bridged(state, cap)));
  // Only a lossless cap has a log format that can be written back here; stateless caps, codex and
  // unknown names end with 422.
  if (portability != TranscriptPortability::lossless)
    co_return plain(422, "restore not supported for portability=" +
                             protocol::display_text(portability) + " (cap=" + cap + ")");

  // Derived from the restore directory, as if the provider had run there, and not from the working
  // directory of the exporting node.
  const fs::path log_path = claude_projects_dir(restore_dir, sid);
  // symlink_status does not follow links, so even a dangling link at this path counts as an
  // existing log and is not written through.
  if (fs::exists(fs::symlink_status(log_path, ec)))
    co_return plain(409, "provider already has a jsonl for session " + sid);
  fs::create_directories(log_path.parent_path(), ec);
  if (ec) co_return plain(500, "io error writing transcript: " + os_error(ec.value()).message());

  const auto& turns = body->turns;
  // Runs before the log is written, so a broken chain leaves no transcript file behind.
  if (auto broken = first_broken_link(turns))
    co_return plain(400, "hash chain broken at turn " + std::to_string(turns[*broken].seq) +
                             " — transcript may be tampered");

  std::string text;
  for (const auto& turn : turns) {
    try {
      // Without an indent, dump puts the value on one line, as JSONL needs. It throws on strings
      // that are not UTF-8; such a turn becomes an empty object, so the log still has one line per
      // turn.
      text += turn.content.dump();
    } catch (const nlohmann::json::exception&) {
      text += "{}";
    }
    text += '\n';
  }
  if (auto written = write_whole(log_path, text); !written)
    co_return plain(500, "io error writing transcript: " + written.error().message());

  // The session is opened only once its log is on disk, so a failed write leaves no session
  // without a transcript.
  auto created = store.get_or_create(sid, kRestoredClient, cap);
  if (!created) co_return plain(429, "session limit: per-client session limit reached");
  std::uint32_t assistant = 0;
  for (const auto& turn : turns)
    if (turn.role == protocol::MessageRole::assistant) ++assistant;
  // Brings the new session's turn record up to the transcript. Only assistant turns count: user,
  // assistant, user, assistant, user gives two calls and turnCount 2.
  for (std::uint32_t i = 0; i < assistant; ++i)
    store.touch_turn(sid, "assistant", nlohmann::json());
  co_return json_answer({{"capabilityId", cap}, {"sessionId", sid}, {"turnCount", assistant}});
}

http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state) {
  using Fn = asio::awaitable<http::Response> (*)(state::AppState, http::Request);
  Fn fn = nullptr;
  if (method == "GET" && path == "/sessions") fn = list_sessions;
  if (method == "DELETE" && path == "/sessions/{id}") fn = kill_session;
  if (method == "GET" && path == "/sessions/{id}/files") fn = session_files;
  if (method == "POST" && path == "/cleanup-zombies") fn = cleanup_zombies;
  if (method == "GET" && path == "/sessions/{id}/export") fn = export_session;
  if (method == "POST" && path == "/sessions/restore") fn = restore_session;
  // An empty handler tells the caller that the route belongs elsewhere.
  if (fn == nullptr) return {};
  return [fn, state](http::Request req) { return fn(state, std::move(req)); };
}

}  // namespace zelk::cli::api::sessions
