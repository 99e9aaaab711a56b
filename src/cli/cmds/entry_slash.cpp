// The REPL's handlers for identity, trust, access, update and agents.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/entry_internal.h"
#include "cli/cmds/llm_presets.h"
#include "cli/cmds/update.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"

namespace zelk::cli::cmds::entry {

using detail::is_2xx;
using detail::say;
using detail::say_err;
using detail::status_text;
using nlohmann::json;

namespace {

// The contains() test has to come first: reading a missing key from a const json object is
// undefined behaviour. A value of the wrong type also gives the fallback, so an "id" holding the
// number 5 comes out as "?" when that is the fallback.
std::string text_member(const json& v, const char* name, std::string fallback) {
  if (v.is_object() && v.contains(name) && v[name].is_string()) return v[name].get<std::string>();
  return fallback;
}

// Changes to trust are made by the `zelk trust` command in a child process, not here. Failures are
// printed, as slash_trust() returns nothing to its caller.
void run_trust_child(const std::vector<std::string>& args) {
  auto ran = detail::run_self(args);
  if (!ran)
    say_err("✗ zelk trust: " + ran.error().message() + "\n");
  else if (*ran != 0)
    say_err("✗ zelk trust exited with status " + std::to_string(*ran) + "\n");
}

}  // namespace

Result<void> slash_whoami(std::string_view base) {
  auto info = get_json(std::string(base) + "/info");
  if (!info) return info.error();
  std::string peer = text_member(*info, "peerId", "?");
  std::optional<std::string> owner;
  if (auto text = read_file(core::zelk_home() / "owner.json")) {
    json o = json::parse(*text, nullptr, false);
    // "ownerId" is preferred, and "id" is read only when that is absent or not a string.
    if (o.is_object()) {
      if (o.contains("ownerId") && o["ownerId"].is_string())
        owner = o["ownerId"].get<std::string>();
      else if (o.contains("id") && o["id"].is_string())
        owner = o["id"].get<std::string>();
    }
  }
  std::string out = "peerId:  " + peer + "\n";
  if (owner) out += "ownerId: " + *owner + "\n";
  out += "multiaddrs:\n";
  if (info->is_object() && info->contains("multiaddrs") && (*info)["multiaddrs"].is_array())
    for (const json& a : (*info)["multiaddrs"])
      if (a.is_string()) out += "  " + a.get<std::string>() + "\n";
  say(out);
  return ok();
}

// `words` holds what follows the command, so words[0] is the subcommand and words[1] the owner id.
void slash_trust(const Words& words) {
  if (words.empty()) {
    say("usage: /trust add <ownerId>  |  /trust ls  |  /trust rm <ownerId>\n");
    return;
  }
  const std::string& op = words[0];
  if (op == "ls" || op == "list") {
    auto text = read_file(core::zelk_home() / "trust.json");
    // The file is printed as it stands, without parsing. If it cannot be read for whatever reason,
    // the text in brackets is shown.
    say(text ? *text + "\n" : "(no trust.json yet)\n");
  } else if (op == "add") {
    if (words.size() < 2) {
      say("usage: /trust add <ownerId>\n");
      return;
    }
    say("✓ running: zelk trust add owner --id " + words[1] + "\n");
    run_trust_child({"trust", "add", "owner", "--id", words[1]});
  } else if (op == "rm" || op == "remove") {
    if (words.size() < 2) {
      say("usage: /trust rm <ownerId>\n");
      return;
    }
    run_trust_child({"trust", "rm", "owner", "--id", words[1]});
  } else {
    say("✗ unknown /trust subcommand: " + op + "\n");
  }
}

// Without a word it shows the current level, with one it sets it. Transport and parse failures are
// returned for the caller to print. Rejected levels and HTTP error statuses are printed here and
// return ok, so they are not reported twice.
Result<void> slash_access(const Words& words, std::string_view base) {
  if (words.empty()) {
    auto reply = get_json(std::string(base) + "/access");
    if (!reply) return reply.error();
    say("current: " + text_member(*reply, "visibility", "?") + "\n" +
        "usage: /access <public|friends|private>\n"
        "  public   any peer can call your caps\n"
        "  friends  only ownerIds you `/trust add`'d\n"
        "  private  don't broadcast yourself (host only unlisted caps)\n");
    return ok();
  }
  const std::string& level = words[0];
  // "gated" and "unlisted" pass as well as the three levels in the usage text. The check runs
  // before the request, so a typing error never reaches the daemon.
  if (level != "public" && level != "friends" && level != "private" && level != "gated" &&
      level != "unlisted") {
    say("✗ level must be public / friends / private\n");
    return ok();
  }
  json body = {{"level", level}};
  auto res = detail::send_json("POST", std::string(base) + "/access", body.dump(), 5000, true);
  if (!res) return res.error();
  if (!is_2xx(res->status)) {
    say("✗ " + status_text(res->status) + ": " + agent::utf8_lossy(res->body) + "\n");
    return ok();
  }
  json v = json::parse(res->body, nullptr, false);
  // Parsing does not throw, so a bad reply shows up only as a discarded value. The line printed
  // below uses the visibility in the reply, not the level that was asked for.
  if (v.is_discarded())
    return Error("POST " + std::string(base) + "/access: the reply is not JSON");
  say("✓ access → " + text_member(v, "visibility", "?") + " (effective immediately, no restart)\n");
  return ok();
}

// Runs the asynchronous updater to its end on a private io_context, so the REPL is blocked until
// the update finishes. The daemon is left running, hence the closing instructions.
Result<void> slash_update() {
  say("→ checking npm for the latest version + auto-installing...\n");
  ::zelk::cmds::Update args;
  args.apply = true;
  boost::asio::io_context ctx;
  // Empty until the coroutine or the completion handler fills it in, which lets the code after
  // ctx.run() recognise a run that produced nothing.
  std::optional<Result<int>> outcome;
  // The lambda needs a name: a coroutine lambda keeps its captures in the closure object, so
  // calling a temporary one would leave the references dangling once it suspends. `args`,
  // `outcome` and `body` all live until ctx.run() has returned.
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto running = ::zelk::cmds::update::run(args);
    Result<int> r = co_await std::move(running);
    outcome = std::move(r);
  };
  // An exception leaving the coroutine arrives here as a pointer and is turned into an ordinary
  // error, so it does not escape through ctx.run().
  boost::asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
    if (e) outcome = Result<int>(Error("update ended with an exception"));
  });
  ctx.run();
  // Unwraps in three steps: no outcome at all, an outcome holding an error, and an exit status
  // other than 0. The double `**` goes through the optional and then the Result, so this order
  // must be kept.
  if (!outcome) return Error("update ended without an outcome");
  if (!*outcome) return outcome->error();
  if (**outcome != 0) return Error("update exited with status " + std::to_string(**outcome));
  say("\n✓ upgrade complete. The daemon does NOT auto-restart — to apply:\n"
      "    /stop    # stop the daemon\n"
      "    zelk     # re-enter the REPL; it auto-spawns the new daemon\n");
  return ok();
}

// `default_cap` belongs to the read loop. It is written only by the `use` branch and then applies
// to the plain messages that follow.
Result<void> slash_agent(const Words& words, std::string_view base,
                         std::optional<std::string>& default_cap) {
  // With no subcommand the caps are listed. This is a copy because one side of the choice is a
  // literal.
  const std::string op = words.empty() ? "ls" : words[0];
  if (op == "ls" || op == "list") {
    auto caps = get_json(std::string(base) + "/capabilities");
    if (!caps) return caps.error();
    if (!caps->is_array()) return ok();
    if (caps->empty()) {
      say("(none)\n");
      return ok();
    }
    std::string out;
    for (const json& c : *caps) {
      std::string id = text_member(c, "id", "?");
      // Pads short ids to 12 columns: "glm" gets nine spaces. The size test matters because 12 -
      // id.size() is unsigned and would wrap to a huge count for a longer id, which is printed
      // uncut.
      if (id.size() < 12) id.append(12 - id.size(), ' ');
      out += "  " + id + " " + text_member(c, "shortDescription", "") + "\n";
    }
    say(out);
    return ok();
  }
  if (op == "use") {
    if (words.size() < 2) {
      say("usage: /agent use <cap-id>\n");
      return ok();
    }
    // The id is stored without asking the daemon, so an unknown cap is not noticed at this point.
    default_cap = words[1];
    say("✓ default cap = " + words[1] + "\n");
    return ok();
  }
  if (op == "rm" || op == "remove") {
    if (words.size() < 2) {
      say("usage: /agent rm <cap-id>\n");
      return ok();
    }
    // The id is one path segment of the URL: percent-encoded so that "../x" or "a/b" cannot
    // name another route.
    auto res = detail::send_json(
        "DELETE", std::string(base) + "/capabilities/" + percent_encode(words[1]), "", 8000, true);
    if (!res) return res.error();
    if (is_2xx(res->status))
      say("✓ removed " + words[1] + "\n");
    else
      say("✗ " + status_text(res->status) + ": " + agent::utf8_lossy(res->body) + "\n");
    return ok();
  }
  if (op == "add") {
    if (words.size() < 2) {
      say("usage: /agent add <kind>  (codex / claude / deepseek / glm / kimi / ollama / ...)\n"
          "       custom command: /agent add <id> --cmd \"<cmd args>\"\n");
      return ok();
    }
    // Looks for `--cmd` before any preset lookup, so words[1] can be a free id. All the words
    // after the first `--cmd` belong to the command: "add my-bot --cmd python bot.py" finds it at
    // index 2 and builds "python bot.py".
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] != "--cmd") continue;
      std::string command;
      for (std::size_t j = i + 1; j < words.size(); ++j)
        command += (command.empty() ? "" : " ") + words[j];
      if (command.empty()) {
        say("✗ --cmd needs a command string after it\n");
        return ok();
      }
      // A custom command comes with no descriptions, so both are passed as absent. The preset
      // route below supplies them.
      return register_cap(base, words[1], command, std::nullopt, std::nullopt);
    }
    const std::string& kind = words[1];
    auto preset = llm_presets::find_preset(kind);
    if (!preset) {
      // The list is built from the preset table, so a newly added preset shows up in this message
      // by itself.
      std::string ids;
      for (const std::string& id : llm_presets::preset_ids()) ids += (ids.empty() ? "" : ", ") + id;
      say("✗ unknown kind `" + kind + "`. available: " + ids + "\n" +
          "  or use --cmd: /agent add my-bot --cmd \"python ~/bot.py\"\n");
      return ok();
    }
    // Unset variables only produce a warning and registration goes on. They matter when the daemon
    // starts the command, because the subprocess inherits the daemon's environment.
    auto missing = llm_presets::missing_env_vars(preset->env_vars);
    if (!missing.empty()) {
      std::string out = "⚠ " + kind + " needs these env vars (currently unset):\n";
      for (const std::string& m : missing) out += "    " + m + "\n";
      out +=
          "  Set them and rerun /agent add (or re-export, then restart the daemon so the "
          "subprocess inherits them).\n";
      say(out);
    }
    say("✓ using preset " + kind + " (" + preset->display_name + ")  →  " + preset->command + "\n");
    // The preset's name becomes the cap id as well, so `/agent use` and `/agent rm` take the same
    // word that was typed here.
    return register_cap(base, kind, preset->command, preset->short_description,
                        preset->description);
  }
  say("✗ unknown /agent subcommand: " + op + " (ls / add / rm / use)\n");
  return ok();
}

}  // namespace zelk::cli::cmds::entry
