// The line REPL: start-up (daemon probe, background start, status line, version hint), the
// read loop and the table of slash commands.
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/cmds/chat_helper.h"
#include "cli/cmds/cmd_router.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/entry_internal.h"
#include "cli/cmds/host_skill.h"
#include "cli/cmds/peers.h"
#include "cli/cmds/trace.h"
#include "cli/cmds/update.h"
#include "cli/line_editor/line_editor.h"
#include "cli/std_streams.h"
#include "cli/version_hint.h"
#include "core/encoding.h"
#include "core/paths.h"

namespace zelk::cli::cmds::entry {

using detail::say;
using detail::say_err;
using nlohmann::json;

namespace {

// Used when ZELK_NPM_REGISTRY is not set. It has no trailing slash because version_hint() adds the
// "/" before the package name itself.
constexpr std::string_view kDefaultRegistry = "https://registry.npmjs.org";

// Splits on whitespace only. Quotes have no special meaning, so `--cmd "a b"` gives the three
// words `--cmd`, `"a` and `b"`. A blank line gives an empty list.
Words split_words(std::string_view line) {
  Words words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Joins the words from index `from` with one space between them, so runs of spaces typed by the
// user shrink: "/find  red   cars" with from = 1 gives "red cars". An index past the end gives an
// empty string, which callers use to detect a missing argument.
std::string join_words(const Words& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stays silent unless `latest` is newer than the running release, so version_hint() can pass a
// cached or fetched version without comparing it first.
void print_update_hint(const std::string& latest) {
  if (::zelk::cmds::update::version_gt(latest, kCurrentRelease))
    say_err("📦 [zelk] 有新版可升: " + std::string(kCurrentRelease) + " → " + latest +
            " （输入 /update 一键升级）\n");
}

// Tries the saved check first and asks the registry only when that is absent or too old. The
// failure paths here return silently, since a missing hint must not keep the REPL from starting.
void version_hint() {
  using version_hint::CachedCheck;
  if (auto cached = CachedCheck::load()) {
    std::int64_t age = now_secs() - static_cast<std::int64_t>(cached->checked_at);
    // A saved check counts for one day: at an age of 86400 seconds it is still used, at 86401 the
    // registry is asked again. The lower bound rejects a timestamp in the future, for example
    // after the clock was set back, which would otherwise stay valid far too long.
    if (age >= 0 && age <= 86400) {
      print_update_hint(cached->latest);
      return;
    }
  }
  std::string registry(kDefaultRegistry);
  if (const char* r = std::getenv("ZELK_NPM_REGISTRY")) registry = r;
  while (!registry.empty() && registry.back() == '/') registry.pop_back();
  std::string pkg = "@tavirel/zelk";
  if (const char* p = std::getenv("ZELK_PACKAGE_NAME")) pkg = p;
  // This request blocks before the first prompt appears, so the timeout is kept to two seconds.
  auto client = http::Client::create({.timeout = std::chrono::seconds(2)});
  if (!client) return;
  auto res = client->get_blocking(registry + "/" + pkg);
  if (!res || !detail::is_2xx(res->status)) return;
  // With exceptions turned off, malformed text yields a discarded value. That value is not an
  // object, so the shape check below also handles bad JSON.
  json body = json::parse(res->body, nullptr, false);
  if (!body.is_object() || !body.contains("dist-tags") || !body["dist-tags"].is_object()) return;
  const json& tags = body["dist-tags"];
  if (!tags.contains("latest") || !tags["latest"].is_string()) return;
  std::string latest = tags["latest"].get<std::string>();
  // Saved whether or not the version is newer, so that further starts within the day are answered
  // from the saved check instead of the network.
  CachedCheck fresh;
  fresh.latest = latest;
  fresh.checked_at = static_cast<decltype(fresh.checked_at)>(now_secs());
  fresh.registry = registry;
  fresh.pkg = pkg;
  (void)fresh.save();
  print_update_hint(latest);
}

// Prints nothing on success. The read loop passes handler results through here, so a failed
// command becomes one printed line and the session goes on.
void print_result_error(const Result<void>& r) {
  if (!r) say_err("✗ " + r.error().message() + "\n");
}

// A command of another area run as this program's own child, its failure reported.
void run_self_reported(const std::vector<std::string>& args) {
  // There are two kinds of failure: an error means no exit status was obtained, while a value is
  // the child's exit status. `args` must not be empty, because the status message names
  // args.front().
  auto ran = detail::run_self(args);
  if (!ran) {
    say_err("✗ " + ran.error().message() + "\n");
  } else if (*ran != 0) {
    say_err("✗ zelk " + args.front() + " exited with status " + std::to_string(*ran) + "\n");
  }
}

// Expects the whole split line, command word included, so the subcommand is words[1].
// slash_trust() and slash_access() differ: they get the words after the command.
void slash_me(const Words& words, std::string_view base) {
  if (words.size() < 2) {
    print_result_error(slash_whoami(base));
    return;
  }
  const std::string& op = words[1];
  if (op == "ls" || op == "list") {
    run_self_reported({"identity", "list"});
  } else if (op == "rotate") {
    std::vector<std::string> args = {"identity", "rotate"};
    // The label is a single word. Anything typed after it is ignored.
    if (words.size() > 2) args.insert(args.end(), {"--label", words[2]});
    run_self_reported(args);
  } else if (op == "revoke") {
    if (words.size() < 3) {
      say("usage: /me revoke <fingerprint>\n");
      return;
    }
    run_self_reported({"identity", "revoke", words[2]});
  } else {
    say("usage: /me [rotate|list|revoke <fp>]\n");
  }
}

// Has two routes: with a peer option the work goes to a child `find` command, otherwise the words
// form a free-text query sent to the daemon's /find route and the hits are printed here.
void slash_find(const Words& words, std::string_view base) {
  std::string query = join_words(words, 1);
  if (query.empty()) {
    say("usage: /find <natural-language description> | /find --pid <peerId> [--cap <cap>]\n");
    return;
  }
  // A peer option: the find command's targeted mode lists that peer's caps and saves them.
  std::optional<std::string> peer, cap;
  // Starts after the command word. If an option is repeated, the last value wins, and words that
  // are not options are passed over.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The bound check keeps a trailing `--pid` without a value from reading past the end. The
    // `++i` in the assignment consumes the value, so it is not examined as an option itself.
    if ((w == "--pid" || w == "--cap") && i + 1 < words.size()) {
      (w == "--pid" ? peer : cap) = words[++i];
    } else if (w.starts_with("--pid=")) {
      // Six is the length of "--pid=", so "--pid=abc" leaves "abc". The branch below cuts the ten
      // characters of "--peer-id=" in the same way.
      peer = w.substr(6);
    } else if (w.starts_with("--peer-id=")) {
      peer = w.substr(10);
    }
  }
  if (peer) {
    // Only the peer and the cap travel to the child. Free text typed beside them is dropped in
    // this mode.
    std::vector<std::string> args = {"find", "--pid", *peer, "--k", "5"};
    if (cap) args.insert(args.end(), {"--cap", *cap});
    run_self_reported(args);
    return;
  }
  // The query is percent-encoded so that spaces, "&" or "#" in the user's words stay inside the
  // one parameter.
  auto reply = get_json(std::string(base) + "/find?query=" + percent_encode(query) + "&k=5");
  if (!reply) {
    say_err("✗ " + reply.error().message() + "\n");
    return;
  }
  // Stays null when the reply has no usable `results` array or the array is empty, so these cases
  // share the "(no matches)" answer.
  const json* results = nullptr;
  if (reply->is_object() && reply->contains("results") && (*reply)["results"].is_array() &&
      !(*reply)["results"].empty())
    results = &(*reply)["results"];
  if (!results) {
    say("(no matches)\n");
    return;
  }
  for (const json& hit : *results) {
    // Fields are checked one by one and have defaults, so an incomplete hit still prints a row,
    // with 0.00 and "?" in the gaps, instead of throwing.
    double sim = 0;
    if (hit.is_object() && hit.contains("similarity") && hit["similarity"].is_number())
      sim = hit["similarity"].get<double>();
    std::string id = "?", desc, peer_id = "?";
    if (hit.is_object() && hit.contains("capability") && hit["capability"].is_object()) {
      const json& c = hit["capability"];
      if (c.contains("id") && c["id"].is_string()) id = c["id"].get<std::string>();
      if (c.contains("shortDescription") && c["shortDescription"].is_string())
        desc = c["shortDescription"].get<std::string>();
    }
    if (hit.is_object() && hit.contains("peerId") && hit["peerId"].is_string())
      peer_id = shorten_id(hit["peerId"].get<std::string>());
    char num[32];
    // Pads to five characters with two decimals so the scores line up: 0.8734 prints as " 0.87".
    std::snprintf(num, sizeof num, "%5.2f", sim);
    say("  " + std::string(num) + "  " + id + " @ " + peer_id + "  " + desc + "\n");
  }
}

}  // namespace

// find_first_of() returns npos when the line is only the command, and substr() would throw on
// that. The std::min clamps it to the line's length and gives an empty view. For "/peers ls" the
// cut is at 6, so `rest` is " ls" with its leading space.
Result<void> slash_peers(std::string_view line, std::string_view base) {
  // The words after the command, as typed: the contacts commands parse them themselves.
  std::string_view rest = line.substr(std::min(line.find_first_of(" \t"), line.size()));
  if (peers::slash(rest, base) != 0) return Error("/peers failed");
  return ok();
}

// The presence of owner.json decides whether this is a first run. If the wizard fails, its error
// is returned and the REPL is not entered.
Result<void> no_args_entry() {
  std::error_code ec;
  if (!std::filesystem::exists(core::zelk_home() / "owner.json", ec)) {
    if (auto w = first_run_wizard(); !w) return w;
  }
  return repl();
}

// Makes sure a daemon answers before the first prompt, since the handlers below send their
// requests to it. After that it loops until an exit command, the end of input or a read error.
Result<void> repl() {
  const std::string base(kBase);
  if (!daemon_alive(base)) {
    say("Local daemon is not running. Starting one in the background...\n");
    if (auto spawned = spawn_background_daemon(); !spawned) return spawned;
    bool up = false;
    // Probes up to 20 times with a 500 ms pause before each try, so a daemon that never answers
    // costs about ten seconds plus the time of the probes. The loop stops at the first success.
    for (int i = 0; i < 20 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      up = daemon_alive(base);
    }
    if (!up) return Error("daemon failed to start — check ~/.zelk/daemon.log");
    say("✓ daemon up (" + base + ")\n");
  }
  print_status_line(base);
  version_hint();
  say("Type a message to chat with your most-recent cap. `/help` for commands, `/update` to "
      "upgrade, `/exit` to quit.\n\n");

  // Declared before the editor, and so destroyed after it. Keep that order, because the editor's
  // options carry what editor_helper() returned.
  chat_helper::ChatHelper helper;
  line_editor::Options options;
  options.helper = helper.editor_helper();
  // Colour is used only when standard output is a terminal, so piped or redirected output stays
  // free of escape codes.
  options.colour = ::isatty(1);
  line_editor::LineEditor editor(options);
  const auto history_path = core::zelk_home() / "repl_history";
  editor.load_history(history_path);

  // The cap that plain messages go to. It is set by `/use` and, through the reference passed to
  // slash_agent(), by `/agent use`. It lives only as long as this call.
  std::optional<std::string> default_cap;
  // Shared way out of the loop. History is written only once the home folder is known to exist,
  // and a failed save is ignored. It returns success even after a read error, which has already
  // been printed.
  auto leave = [&]() -> Result<void> {
    if (auto made = core::ensure_zelk_home(); made) (void)editor.save_history(history_path);
    say("bye.\n");
    return ok();
  };

  for (;;) {
    auto read = editor.read_line("> ");
    if (!read) {
      say_err("✗ readline: " + read.error().message() + "\n");
      return leave();
    }
    // Any other alternative of the variant ends the session. The test must come before std::get
    // below, which would throw on it. The newline moves the cursor off the prompt.
    if (!std::holds_alternative<std::string>(*read)) {
      say("\n");
      return leave();
    }
    std::string line = detail::trim(std::get<std::string>(*read));
    if (line.empty()) {
      print_status_line(base);
      continue;
    }
    // Stored before dispatch, so a mistyped or failed command can be recalled and corrected. Blank
    // lines have already been skipped and are not stored.
    editor.add_history(line);
    if (line.front() != '/') {
      print_result_error(call_default_cap(base, default_cap, line));
      continue;
    }
    // The line is trimmed, not empty and starts with "/", so there is at least one word. That
    // makes front() and begin() + 1 below valid.
    Words words = split_words(line);
    // A reference into `words`, so that list must not be changed while a command is being handled.
    const std::string& cmd = words.front();
    Words rest(words.begin() + 1, words.end());
    if (cmd == "/help" || cmd == "/?") {
      cmd_router::print_help(cmd_router::kModeLine);
    } else if (cmd == "/exit" || cmd == "/quit") {
      return leave();
    } else if (cmd == "/status") {
      print_status_line(base);
    } else if (cmd == "/use") {
      if (words.size() > 1) {
        default_cap = words[1];
        say("✓ default cap → " + words[1] + "\n");
      } else {
        say("usage: /use <cap-id>\n");
      }
    } else if (cmd == "/agent" || cmd == "/agents" || cmd == "/cap" || cmd == "/caps") {
      print_result_error(slash_agent(rest, base, default_cap));
    } else if (cmd == "/me" || cmd == "/whoami") {
      slash_me(words, base);
    } else if (cmd == "/trust") {
      slash_trust(rest);
    } else if (cmd == "/access") {
      print_result_error(slash_access(rest, base));
    } else if (cmd == "/update") {
      print_result_error(slash_update());
    } else if (cmd == "/peer" || cmd == "/peers") {
      (void)slash_peers(line, base);
    } else if (cmd == "/find") {
      slash_find(words, base);
    } else if (cmd == "/describe") {
      if (words.size() > 1 && !words[1].empty()) {
        (void)detail::run_self({"describe", words[1], "--k", "3"});
      } else {
        say("usage: /describe <cap-id-or-query>\n");
      }
    } else if (cmd == "/trace") {
      std::optional<std::string> id;
      if (words.size() > 1) id = words[1];
      (void)trace::run(base, id, false, zelk::cli::out_stream());
      // Flushed by hand so the trace output is visible before the next prompt is drawn.
      zelk::cli::out_stream().flush();
    } else if (cmd == "/doctor") {
      (void)detail::run_self({"doctor"});
    } else if (cmd == "/backup") {
      say("ℹ Run from terminal (interactive prompt for passphrase):\n"
          "    zelk backup id  export | import\n"
          "    zelk backup all export | import\n");
    } else if (cmd == "/stop") {
      // Leaves the REPL as well, because its commands depend on the daemon that was just told to
      // stop.
      int stopped = stop_local_daemon();
      say("✓ sent SIGTERM to " + std::to_string(stopped) + " zelk serve process(es)\n");
      return leave();
    } else if (cmd == "/soul") {
      print_result_error(soul_command(rest, base));
    } else if (cmd == "/publish" || cmd == "/expose") {
      print_result_error(publish_command(rest, base));
    } else if (cmd == "/install-skill") {
      print_result_error(host_skill::install_skill(words.size() > 1 ? words[1] : "all", false));
    } else if (cmd == "/chat") {
      // The chat screen runs as a child against the same daemon. When it ends with status 0 the
      // REPL ends too. Any other result is reported and the prompt comes back.
      std::vector<std::string> args = {"chat", "--api", base, "--embed", base};
      if (std::string q = join_words(words, 1); !q.empty()) args.insert(args.end(), {"--query", q});
      auto ran = detail::run_self(args);
      if (ran && *ran == 0) return leave();
      if (!ran)
        say_err("✗ " + ran.error().message() + "\n");
      else
        say_err("✗ zelk chat exited with status " + std::to_string(*ran) + "\n");
    } else {
      say("✗ unknown command: " + cmd + "  (run /help for the list)\n");
    }
  }
}

}  // namespace zelk::cli::cmds::entry
