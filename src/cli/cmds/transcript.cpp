/*
 * Runs the `zelk transcript` subcommands over the transcripts stored on this machine. `run` visits
 * the parsed command and calls one function for it. `show`, `rm`, `export_cmd` and `restore` first
 * turn the typed id or prefix into a full session id with `resolve_session`, and all of these but
 * `rm` then read the transcript through `load_checked`. `ImportBundle` is the common exchange
 * form: export writes it, import reads it and restore posts it to the daemon's API. Errors are
 * returned to the caller, and ordinary text goes to standard output.
 */
#include "cli/cmds/transcript.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli/std_streams.h"
#include "cli/terminal_text.h"
#include "cli/transcripts.h"
#include "cli/transcripts_config.h"
#include "cli/transcripts_pull.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/datetime.h"
#include "core/paths.h"
#include "http/client.h"

namespace zelk::cli::cmds::transcript {

using codec::field;

// These names are the JSON keys of a bundle. Export, import and restore all depend on them, so
// changing one makes earlier exported files unreadable.
ZELK_DEFINE_STRUCT(ImportBundle, "ImportBundle", field("manifest", &ImportBundle::manifest),
                   field("turns", &ImportBundle::turns));

namespace {

namespace fs = std::filesystem;
namespace store = ::zelk::cli::transcripts;
using nlohmann::json;
using protocol::TranscriptManifest;
using protocol::TranscriptPortability;

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string short12(std::string_view id) {
  return *short_id(id);
}

// Formats in UTC whatever the local time zone. The cast brings `DateTime` to the system clock's
// own precision, which `to_time_t` requires. A result that does not fit in the buffer would come
// back empty; the longest format used here needs 19 characters.
std::string utc_format(DateTime t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Takes the spelling the codec writes, so the `ls` table and its JSON rows show the same word;
// `show` uses `display_text` instead.
std::string file_name(TranscriptPortability p) {
  return codec::to_value(p).get<std::string>();
}

// Adds the spaces after the text, so the text ends up at the left of its column. Width is counted
// in bytes, and longer text stays whole.
std::string pad_left(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}
std::string pad_right_align(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// Steps are powers of 1024: 1023 gives "1023B", 1536 gives "1.5K" and 1048576 gives "1.0M".
std::string size_text(std::uint64_t bytes) {
  char buf[64];
  if (bytes < 1024)
    std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(bytes));
  else if (bytes < 1048576)
    std::snprintf(buf, sizeof buf, "%.1fK", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// Removes trailing slashes so that a path starting with "/" can be appended.
std::string api_base(std::string_view api) {
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  return std::string(api);
}

std::string root() {
  return core::transcripts_dir().string();
}

// The transcript of a resolved id, refused when its manifest names another session.
Result<store::Loaded> load_checked(const std::string& sid) {
  auto loaded = store::load(root(), sid);
  if (!loaded) return loaded.error().to_error();
  // The directory and its manifest must agree, since the manifest is what gets shown, exported or
  // sent; a directory copied under another name is stopped here.
  if (loaded->manifest.session_id != sid)
    return Error("transcript " + sid + ": manifest names another session (" +
                 loaded->manifest.session_id + ")");
  return std::move(*loaded);
}

Result<void> ls(const ::zelk::cmds::TranscriptLs& a) {
  // Left unset, it admits every portability. If both flags are given, `lossless` wins.
  std::optional<TranscriptPortability> only;
  if (a.lossless)
    only = TranscriptPortability::lossless;
  else if (a.message_only)
    only = TranscriptPortability::message_only;
  auto listed = store::list_manifests(root());
  if (!listed) return listed.error().to_error();
  std::vector<store::Listed> kept;
  for (auto& e : *listed) {
    // Capability ids must match exactly, and matching one of those given is enough; with none
    // given, this filter lets everything through.
    if (!a.cap.empty() &&
        std::find(a.cap.begin(), a.cap.end(), e.manifest.capability_id) == a.cap.end())
      continue;
    if (only && e.manifest.portability != *only) continue;
    kept.push_back(std::move(e));
  }
  if (a.json) {
    for (const auto& e : kept) {
      const TranscriptManifest& m = e.manifest;
      // A missing latest hash is written as null, so the rows have the same keys throughout.
      json row = {{"bytesOnDisk", e.bytes},
                  {"capabilityId", m.capability_id},
                  {"createdAt", format_rfc3339(m.created_at)},
                  {"degraded", m.degraded},
                  {"initialProviderId", m.initial_provider_id},
                  {"latestHash", m.latest_hash ? json(*m.latest_hash) : json()},
                  {"portability", file_name(m.portability)},
                  {"providerDataRetention", "best-effort"},
                  {"sessionId", m.session_id},
                  {"turnCount", m.turn_count},
                  {"updatedAt", format_rfc3339(m.updated_at)}};
      out(codec::to_json(row) + "\n");
    }
    return {};
  }
  if (kept.empty()) {
    out("(no stored transcripts)\n\nTranscripts appear here after you call a remote cap with\n"
        "`transcripts.mode = auto` (default) — see `zelk config`.\n");
    return {};
  }
  std::string text = pad_left("id", 12) + "  " + pad_left("cap", 12) + "  " +
                     pad_left("portability", 12) + "  " + pad_right_align("turns", 5) + "  " +
                     pad_right_align("size", 10) + "  updated\n";
  for (const auto& e : kept) {
    const TranscriptManifest& m = e.manifest;
    // A long id keeps its tail: "…" and the last 11 bytes, 12 characters on screen for ASCII. The
    // "…" takes 3 bytes, so the cell already exceeds 12 bytes and `pad_left` adds nothing.
    std::string cap = m.capability_id.size() <= 12
                          ? m.capability_id
                          : "…" + m.capability_id.substr(m.capability_id.size() - 11);
    text += pad_left(short12(m.session_id), 12) + "  " + pad_left(cap, 12) + "  " +
            pad_left(file_name(m.portability), 12) + "  " +
            pad_right_align(std::to_string(m.turn_count), 5) + "  " +
            pad_right_align(size_text(e.bytes), 10) + "  " +
            utc_format(m.updated_at, "%Y-%m-%d %H:%M") + "\n";
  }
  // Ids in the table may come from peers, so the finished text is neutralised as a whole; line
  // feeds survive that, and the rows stay intact.
  out(terminal_text::for_stream(stdout, text));
  return {};
}

Result<void> show(const ::zelk::cmds::TranscriptShow& a) {
  auto sid = resolve_session(root(), a.sid);
  if (!sid) return std::move(sid).error();
  auto loaded = load_checked(*sid);
  if (!loaded) return std::move(loaded).error();
  // The JSON form is the same bundle that export writes. It holds every turn: `last` limits only
  // the text form.
  if (a.json) {
    out(bundle_json(ImportBundle{loaded->manifest, loaded->turns}, true) + "\n");
    return {};
  }
  const TranscriptManifest& m = loaded->manifest;
  std::string text = "session " + m.session_id + "\n";
  text += "  cap          : " + m.capability_id + "\n";
  text += "  portability  : " + protocol::display_text(m.portability) + "\n";
  text += "  retention    : " + protocol::display_text(m.provider_data_retention) + "\n";
  text += "  initial peer : " + m.initial_provider_id + "\n";
  text += "  created      : " + utc_format(m.created_at, "%Y-%m-%d %H:%M:%S") + "\n";
  text += "  updated      : " + utc_format(m.updated_at, "%Y-%m-%d %H:%M:%S") + "\n";
  text += "  turns        : " + std::to_string(m.turn_count) + "\n";
  if (m.degraded)
    text += "  ⚠ degraded   : portability=message-only — switching providers may lose tool state\n";
  text += "\n";
  const auto& turns = loaded->turns;
  std::size_t first = 0;
  // With 10 turns and `last` = 3, `first` is 7 and turns 7 to 9 are printed. A value of 0, or one
  // not below the number of turns, shows them all.
  if (a.last != 0 && a.last < turns.size()) {
    first = turns.size() - a.last;
    text +=
        "... (" + std::to_string(first) + " earlier turns hidden, use --last 0 to show all)\n\n";
  }
  for (std::size_t i = first; i < turns.size(); ++i) {
    const auto& t = turns[i];
    text += "[" + pad_right_align(std::to_string(t.seq), 4) + "] " +
            pad_left(codec::to_value(t.role).get<std::string>(), 9) + " " +
            utc_format(t.timestamp, "%H:%M:%S") + "  hash=" + short12(t.turn_id) + "\n";
    const std::string body = turn_text(t.content);
    // Indents the body line by line and drops a carriage return before the line feed. A final line
    // feed ends the loop without an extra blank line, and an empty body prints no line at all.
    std::size_t pos = 0;
    while (pos < body.size()) {
      std::size_t nl = body.find('\n', pos);
      std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      text += "        " + line + "\n";
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    text += "\n";
  }
  out(terminal_text::for_stream(stdout, text));
  return {};
}

Result<void> rm(const ::zelk::cmds::TranscriptRm& a) {
  auto sid = resolve_session(root(), a.sid);
  if (!sid) return std::move(sid).error();
  // The manifest is read before anything is deleted, because both the question and the closing
  // message quote from it.
  auto manifest = store::load_manifest(root(), *sid);
  if (!manifest) return manifest.error().to_error();
  if (!a.yes) {
    // The question is written to standard output, so that is the stream tested. Without a terminal
    // there the command fails and deletes nothing.
    if (::isatty(STDOUT_FILENO) != 1) return Error("not a tty; pass `-y` to skip confirmation");
    out(terminal_text::strip_controls(
        "delete transcript " + short12(*sid) + " (" + std::to_string(manifest->turn_count) +
        " turns, cap=" + manifest->capability_id +
        ", port=" + protocol::display_text(manifest->portability) + ")? [y/N] "));
    // The question has no line feed at its end, so it could otherwise remain in the buffer while
    // the command waits for an answer.
    std::fflush(stdout);
    std::string line;
    // At end of input `line` stays empty, which counts as a refusal below.
    std::getline(zelk::cli::in_stream(), line);
    if (!codec::is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
    // Only surrounding white space is trimmed: "y e s" is not a yes.
    std::string_view trimmed = line;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
      trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
      trimmed.remove_suffix(1);
    std::string answer;
    for (char c : trimmed)
      answer.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Only "y" and "yes", in any letter case, confirm. Everything else keeps the transcript, and
    // the command still ends as a success.
    if (answer != "y" && answer != "yes") {
      out("aborted.\n");
      return {};
    }
  }
  auto removed = store::remove(root(), *sid);
  if (!removed) return removed.error().to_error();
  out("✓ removed transcript " + short12(*sid) + " (" + std::to_string(manifest->turn_count) +
      " turns)\n");
  return {};
}

Result<void> export_cmd(const ::zelk::cmds::TranscriptExport& a) {
  auto sid = resolve_session(root(), a.sid);
  if (!sid) return std::move(sid).error();
  auto loaded = load_checked(*sid);
  if (!loaded) return std::move(loaded).error();
  // The default name uses the full session id, not the typed prefix, and is relative to the
  // current directory.
  const std::string target = a.path ? *a.path : *sid + ".transcript.json";
  const std::string text = bundle_json(ImportBundle{loaded->manifest, loaded->turns}, true);
  {
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing writes out what is still buffered, so a full disk may show only here; this is why
    // the stream is tested again after the close and not just after the write.
    if (file) file.close();
    if (!file) return with_write_context(Error(std::strerror(errno)), fs::path(target));
  }
  std::error_code ec;
  const auto size = fs::file_size(target, ec);
  // The size is only for the message: when it cannot be read, 0 is printed and the finished export
  // still succeeds.
  out("✓ exported " + short12(*sid) + " (" + std::to_string(loaded->manifest.turn_count) +
      " turns, " + std::to_string(ec ? 0 : size) + " bytes) → " + target + "\n");
  return {};
}

Result<void> import_cmd(const ::zelk::cmds::TranscriptImport& a) {
  std::ifstream file(a.path, std::ios::binary);
  if (!file) return Error(std::strerror(errno)).context("read " + a.path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return Error("read failed").context("read " + a.path);
  // The whole bundle is decoded before the store is touched, so a malformed file leaves nothing
  // behind.
  auto bundle = codec::from_json<ImportBundle>(text);
  if (!bundle)
    return std::move(bundle).error().context("parse " + a.path + " as transcript bundle");
  const std::string& sid = bundle->manifest.session_id;
  // The id becomes a directory name: only one plain name is taken.
  if (!core::is_plain_name(sid))
    return Error("parse " + a.path + " as transcript bundle: session id `" + sid +
                 "` is not one plain name");
  // The session is created from the manifest first; the turns are then appended in the bundle's
  // order, and the first failure ends the import.
  if (auto created = store::create(root(), bundle->manifest); !created)
    return created.error().to_error();
  for (const auto& turn : bundle->turns)
    if (auto appended = store::append_turn(root(), sid, turn); !appended)
      return appended.error().to_error();
  out(terminal_text::for_stream(stdout, "✓ imported " + bundle->manifest.capability_id + " (" +
                                            std::to_string(bundle->turns.size()) +
                                            " turns) → ~/.zelk/transcripts/" + sid + "\n"));
  return {};
}

Result<void> mode(const ::zelk::cmds::TranscriptMode& a) {
  namespace cfg = ::zelk::cli::transcripts_config;
  // Without a mode the command only reports the current setting and where it is kept. The
  // existence test uses an error code, so a failing lookup reads as a missing file rather than
  // throwing.
  if (!a.mode) {
    const fs::path path = cfg::config_path();
    std::string text = "mode: " + std::string(cfg::mode_text(cfg::TranscriptsConfig::load())) +
                       "\nconfig: " + path.string() + "\n";
    std::error_code ec;
    if (!fs::exists(path, ec)) text += "  (file does not exist — using new-install default)\n";
    out(text);
    return {};
  }
  // The word is checked before saving, so an invalid one never reaches the configuration.
  auto parsed = cfg::parse_mode(*a.mode);
  if (!parsed) return Error("invalid mode `" + *a.mode + "` — expected auto|manual|off");
  ZELK_TRY(cfg::TranscriptsConfig::save(*parsed));
  std::string text = "✓ transcripts.mode = " + std::string(cfg::mode_text(*parsed)) + "\n";
  switch (*parsed) {
    case protocol::TranscriptMode::automatic:
      text += "  auto: every successful call pulls the new turns back to ~/.zelk/transcripts/.\n";
      break;
    case protocol::TranscriptMode::manual:
      text +=
          "  manual: auto-pull off. Run `zelk transcript pull <sid>` when you want a snapshot.\n";
      break;
    case protocol::TranscriptMode::off:
      text +=
          "  off: no transcripts stored locally. Provider's copy is subject to its own TTL — "
          "when it expires, the conversation is gone.\n";
      break;
  }
  out(text);
  return {};
}

// The id is passed on as typed, without `resolve_session`: that searches only the local store and
// could not find a session that has not been pulled yet.
Result<void> pull(const ::zelk::cmds::TranscriptPull& a) {
  // Filled in by the coroutine. `detached` discards an exception that leaves the coroutine, so a
  // value still missing after `ctx.run()` is how such an end is noticed.
  std::optional<Result<transcripts_pull::PullCounts>> result;
  {
    boost::asio::io_context ctx;
    const http::Client client;
    // The coroutine writes to `result` by reference and holds its own client, address and id.
    // `ctx.run()` blocks until no work is left, so `result` outlives it.
    auto task = [&result, client, api = a.api, sid = a.sid]() -> boost::asio::awaitable<void> {
      auto pulling = transcripts_pull::pull(client, api, sid);
      result.emplace(co_await std::move(pulling));
    };
    boost::asio::co_spawn(ctx, task, boost::asio::detached);
    ctx.run();
  }
  if (!result) return Error("pull ended without a result");
  if (!*result) return std::move(*result).error();
  out("✓ pulled session " + short12(a.sid) + " (" + std::to_string((*result)->appended) +
      " new turn(s), " + std::to_string((*result)->already_present) + " already stored)\n");
  return {};
}

Result<void> restore(const ::zelk::cmds::TranscriptRestore& a) {
  auto sid = resolve_session(root(), a.sid);
  if (!sid) return std::move(sid).error();
  auto loaded = load_checked(*sid);
  if (!loaded) return std::move(loaded).error();
  const TranscriptManifest& m = loaded->manifest;
  std::string note = std::string(m.degraded ? "⚠" : "✓") + " transcript from " +
                     short12(m.initial_provider_id) + " (" + std::to_string(m.turn_count) +
                     " turns, latest hash " + (m.latest_hash ? short12(*m.latest_hash) : "none") +
                     ")\n";
  // A degraded transcript is still sent; the user only gets this note beforehand.
  if (m.degraded)
    note += "  note: portability=" + protocol::display_text(m.portability) +
            " — tools/state may not transfer cleanly\n";
  out(terminal_text::for_stream(stdout, note));
  // The request below blocks, so the note is flushed to be visible while the command waits.
  std::fflush(stdout);
  const std::string url = api_base(a.api) + "/sessions/restore";
  // The body is the same bundle that export writes, but in compact form.
  http::Request request = http::client_request(
      "POST", url, {}, bundle_json(ImportBundle{loaded->manifest, loaded->turns}, false));
  request.headers.set("Content-Type", "application/json");
  request.headers.set("X-Zelk-Admin-Token", a.admin_token);
  const http::Client client;
  auto answer = client.send_blocking(std::move(request));
  if (!answer) return std::move(answer).error().context("POST " + url);
  if (answer->status < 200 || answer->status > 299) {
    // A status without a known reason phrase gives an empty text, replaced below by a fixed one.
    std::string_view reason = http::reason_phrase(answer->status);
    return Error("restore failed: HTTP " + std::to_string(answer->status) + " " +
                 std::string(reason.empty() ? "<unknown status code>" : reason) + ": " +
                 answer->body);
  }
  // The answer's body is text from outside, so it is neutralised for a terminal.
  out(terminal_text::for_stream(stdout, "✓ provider accepted: " + answer->body + "\n"));
  return {};
}

}  // namespace

// Tries the typed text as a full id first, then as a prefix. With "abc" and "abcd" stored, "abc"
// therefore finds its own transcript instead of being reported as ambiguous. Text that is not one
// plain name never becomes part of a path; it is only compared with stored ids.
Result<std::string> resolve_session(const std::string& store_root, const std::string& typed) {
  if (core::is_plain_name(typed)) {
    auto exact = store::load_manifest(store_root, typed);
    if (exact) return typed;
    // Only "not found" leads on to the prefix search. Any other failure, such as a manifest that
    // cannot be read, is reported, so that a different session is not picked in its place.
    if (!std::holds_alternative<protocol::TranscriptNotFound>(exact.error()))
      return exact.error().to_error();
  }
  auto listed = store::list_manifests(store_root);
  if (!listed) return listed.error().to_error();
  std::vector<std::string> matches;
  // Compares with the id inside the manifest, not with the directory name.
  for (const auto& e : *listed)
    if (e.manifest.session_id.starts_with(typed)) matches.push_back(e.manifest.session_id);
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) return Error("no transcript matches `" + typed + "`");
  // Several matches are refused and listed by their short ids, so that the user can type a longer
  // prefix.
  std::string names;
  for (const auto& m : matches) names += (names.empty() ? "" : ", ") + short12(m);
  return Error("prefix `" + typed + "` matches " + std::to_string(matches.size()) +
               " transcripts: " + names);
}

// Finds readable text in a turn. A string is taken as it is; in an object the names are tried in
// the order given, and the first one holding a string, or an array with at least one string, wins.
// {"text":5,"body":"hi"} gives "hi", since the number is passed over. Anything else is shown as
// compact JSON.
std::string turn_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_object()) {
    for (const char* name : {"text", "content", "message", "prompt", "body"}) {
      auto it = content.find(name);
      if (it == content.end()) continue;
      if (it->is_string()) return it->get<std::string>();
      if (it->is_array()) {
        std::string joined;
        // Tells "no strings found" apart from "only empty strings", which `joined.empty()` could
        // not do. ["a",1,"b"] gives "a" and "b" on two lines, while [1,2] moves on to the next
        // name.
        bool any = false;
        for (const json& e : *it) {
          if (!e.is_string()) continue;
          if (any) joined += "\n";
          joined += e.get<std::string>();
          any = true;
        }
        if (any) return joined;
      }
    }
  }
  return codec::to_json(content);
}

// Both layouts come from the same codec value, so they differ only in white space: indented for
// `show` and export, compact for the restore request.
std::string bundle_json(const ImportBundle& bundle, bool pretty) {
  const json value = codec::to_value(bundle);
  return pretty ? codec::to_json_pretty(value) : codec::to_json(value);
}

Result<void> run(::zelk::cmds::Transcript& args) {
  using namespace ::zelk::cmds;
  // One overload for each subcommand; `std::visit` does not compile if an alternative of the
  // variant has none, so a new subcommand cannot be forgotten here.
  struct Visit {
    Result<void> operator()(TranscriptLs& a) { return ls(a); }
    Result<void> operator()(TranscriptShow& a) { return show(a); }
    Result<void> operator()(TranscriptRm& a) { return rm(a); }
    Result<void> operator()(TranscriptExport& a) { return export_cmd(a); }
    Result<void> operator()(TranscriptImport& a) { return import_cmd(a); }
    Result<void> operator()(TranscriptMode& a) { return mode(a); }
    Result<void> operator()(TranscriptPull& a) { return pull(a); }
    Result<void> operator()(TranscriptRestore& a) { return restore(a); }
  };
  return std::visit(Visit{}, args.command);
}

}  // namespace zelk::cli::cmds::transcript
