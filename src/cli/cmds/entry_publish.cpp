// `/publish` from the REPL: tools, agents (presets, custom commands, SOUL files) and the two
// registration requests sent to the daemon.
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/entry_internal.h"
#include "cli/cmds/llm_autodetect.h"
#include "cli/cmds/llm_presets.h"
#include "cli/profiles.h"
#include "core/files.h"
#include "core/paths.h"

namespace zelk::cli::cmds::entry {

namespace fs = std::filesystem;
using detail::is_2xx;
using detail::say;
using detail::status_text;
using nlohmann::json;

namespace {

// An absent value becomes JSON null, so a registration body has the same keys whether or not a
// description was given. An empty string stays an empty string.
json text_or_null(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// Sends the admin token and sets no time limit. An HTTP error status still comes back as a
// response, not as an error, so both registration functions check the status themselves.
Result<http::Response> post_register(std::string_view base, const json& body) {
  return detail::send_json("POST", std::string(base) + "/capabilities/register", body.dump(),
                           std::nullopt, true);
}

// Written as README.md into a new cap's skills folder by register_tool_cap. The raw string ends at
// the first closing parenthesis followed by a double quote, so the text must not contain that
// pair. An edit here reaches folders that have no README.md yet; existing copies stay as they are.
constexpr std::string_view kSkillsReadme = R"(# Skills (this cap's capability pack)

Files dropped in this directory are surfaced read-only inside the caller's sandbox at
`./skills/`. The agent process (claude / codex / ollama / ...) gets the absolute path of this
directory in the environment variable `ZELK_SKILLS_DIR` and can list and read it.

Two layouts work:

- a single `<name>.md`: what the skill does, how to use it, examples;
- a subdirectory `<name>/` holding a `SKILL.md` and a script such as `run.sh`.

Security: this directory is read-only and shared by every caller. Per-caller private data
belongs in `~/.zelk/agents/<cap>/callers/<caller>/sessions/<sid>/`, never here.

To remove a skill, delete its file.
)";

// The second starter file, zelk_call.md, under the same raw-string limit. The block between the
// `---` lines has to stay at the very top, which is why the text starts directly after the opening
// parenthesis.
constexpr std::string_view kZelkCallSkill = R"(---
name: zelk_call
description: Delegate work to other agents on the zelk network when a task exceeds your role.
when_to_use: Task exceeds your scope, or the user explicitly says "find me an X to do Y".
---

# Delegating over the zelk network (zelk_call)

The `zelk` command is on your `PATH`.

## Step 1: find a cap

    zelk find "<one-line description of what you need>"

It prints a JSON array of entries with `capId`, `peerId`, `short`, `owner` and `score`. Pick
the entry with the highest `score` whose `short` fits the need.

## Step 2: call it

    zelk call --peer-id <peerId> --cap <capId> --input '{"text":"<the request>"}'

Forward the reply printed on standard output to the user unchanged.

## When to delegate

- The task exceeds the role described in your SOUL.
- The user asks for "someone who knows X".
- Another agent clearly has a far better tool for the job.

## When not to

- Never delegate anything involving money, sensitive accounts or irreversible operations:
  refuse instead.
- Do the task yourself when the user chose you for it.
- When no cap scores 0.5 or more, say so honestly instead of guessing.

## Example

User: "Translate this paragraph into Japanese." Your role is a code reviewer, so run
`zelk find "translate English to Japanese"`, take the best match, call it with the paragraph
as `text`, and return its reply as it is.
)";

}  // namespace

// One pass from left to right, shared by the tool and agent forms. A repeated option overwrites
// the earlier value, and a word that matches no known option becomes positional, even if it starts
// with dashes.
PublishArgs parse_publish_args(const Words& words) {
  PublishArgs out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--id") {
      // A trailing `--id` with nothing after it is ignored and leaves the id unset. The `++i`
      // consumes the value so that it isn't read again as a positional word; `--llm` works the
      // same way.
      if (i + 1 < words.size()) out.id = words[++i];
    } else if (w == "--llm") {
      if (i + 1 < words.size()) out.options["llm"] = words[++i];
    } else if (w == "--raw" || w == "--no-edit") {
      // Stored without the dashes, as "raw" or "no-edit". The value is empty because callers test
      // for the key alone.
      out.options[w.substr(2)] = "";
    } else if (w == "--batch") {
      // The path is optional here, so a following option isn't mistaken for it: `--batch --llm
      // ollama` stores an empty batch value and still reads the `--llm` pair. publish_agent then
      // chooses the path for an empty value.
      if (i + 1 < words.size() && !words[i + 1].empty() && !words[i + 1].starts_with("--"))
        out.options["batch"] = words[++i];
      else
        out.options["batch"] = "";
    } else if (w == "--mcp" || w == "--http") {
      // Everything after the flag belongs to the backend's command or URL, including words that
      // look like options. `--mcp npx server --id x` stores "npx server --id x" and sets no id, so
      // an `--id` meant for zelk has to come first.
      std::string rest;
      for (std::size_t j = i + 1; j < words.size(); ++j)
        rest += (rest.empty() ? "" : " ") + words[j];
      out.options[w.substr(2)] = rest;
      break;
    } else {
      out.positional.push_back(w);
    }
  }
  return out;
}

// Registers a command without any provider fields, then prepares the cap's skills folder. Only a
// failed request is returned as an error; a refusal by the daemon is printed here and returns ok,
// so the caller can't tell it from a success.
Result<void> register_tool_cap(std::string_view base, const std::string& id,
                               const std::string& command,
                               const std::optional<std::string>& short_description,
                               const std::optional<std::string>& description) {
  json body = {{"id", id},
               {"cmd", command},
               {"mode", "stdin-text"},
               {"output", "text-lines"},
               {"shortDescription", text_or_null(short_description)},
               {"description", text_or_null(description)}};
  auto res = post_register(base, body);
  if (!res) return res.error();
  // Leaves before the folder is touched, so a refused cap gets no skills pack.
  if (!is_2xx(res->status)) {
    say("✗ " + status_text(res->status) + ": " + agent::utf8_lossy(res->body) + "\n");
    return ok();
  }
  say("✓ cap `" + id + "` registered\n");
  // The skills pack lives under the cap's own folder: only a plain id names one.
  if (core::is_plain_name(id)) {
    fs::path dir = core::zelk_home() / "agents" / id / "skills";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The daemon has already accepted the cap at this point, so a folder that can't be created
    // just drops the pack and its message; the registration still counts as done.
    if (!ec) {
      for (auto [name, text] :
           {std::pair{"README.md", kSkillsReadme}, std::pair{"zelk_call.md", kZelkCallSkill}}) {
        // A file that is already there is kept, so the owner's edits survive registering the same
        // id again. The result of the write is dropped because the starter texts are optional.
        if (!fs::exists(dir / name, ec)) (void)write_file_atomic(dir / name, text);
      }
      say("  skills/  → " + dir.string() +
          "\n           drop .md / scripts here; agent will see them (read-only inside caller "
          "sandbox)\n");
    }
  }
  say("  /use " + id + "    switch to it for chat\n");
  return ok();
}

// Like register_tool_cap, but it adds the provider settings and makes no skills folder. A daemon
// refusal is likewise printed and returns ok.
Result<void> register_cap(std::string_view base, const std::string& id, const std::string& command,
                          const std::optional<std::string>& short_description,
                          const std::optional<std::string>& description) {
  // Both provider fields come from this one value, so they can't disagree: "anthropic" sends
  // useAuthProxy true with that name, and no match sends false with null.
  auto provider = infer_provider(id, command);
  json body = {{"id", id},
               {"cmd", command},
               {"mode", "stdin-text"},
               {"output", "text-lines"},
               {"shortDescription", text_or_null(short_description)},
               {"description", text_or_null(description)},
               {"useAuthProxy", provider.has_value()},
               {"provider", text_or_null(provider)}};
  auto res = post_register(base, body);
  if (!res) return res.error();
  if (!is_2xx(res->status)) {
    say("✗ register " + status_text(res->status) + ": " + agent::utf8_lossy(res->body) + "\n");
    return ok();
  }
  if (provider)
    say("✓ cap `" + id + "` added (auth-proxy ON, provider=" + *provider +
        "). 凭据留在 daemon 进程，朋友调进来拿不到.\n");
  else
    say("✓ cap `" + id +
        "` added. （未识别为 LLM CLI，未启用 auth-proxy；自定义 cap 默认信任 caller）\n");
  return ok();
}

// Routes `/publish` by its first word, with the command name itself already removed. No word or a
// help word prints the usage text and the published caps; a first word that is neither kind is
// guessed from what it refers to.
Result<void> publish_command(const Words& words, std::string_view base) {
  if (words.empty() || words[0].empty() || words[0] == "help" || words[0] == "--help") {
    std::string out =
        "\n/publish <type> <source>   two kinds, risk increases left-to-right\n\n"
        "  /publish tool ...      single specific action (safest)\n"
        "                         --mcp \"<cmd>\"  | --http <url> | \"<cmd>\" --id <n>\n"
        "  /publish agent ...     LLM (claude/codex/ollama/...) ± built-in tools\n"
        "                         single: <preset> | <file.md> | \"<cmd>\" --id <n> | brindlex\n"
        "                         batch:  --batch <dir>   register every *.md in dir (no editor)\n"
        "                         presets: claude codex gemini qwen ollama deepseek glm kimi "
        "doubao\n"
        "                         ⚠ callers can drive your LLM with bound tool accounts (chat / "
        "email / ...).\n\n"
        "Details per kind: /publish tool   |   /publish agent   (no args)\n\n"
        "Published caps:\n";
    auto caps = get_json(std::string(base) + "/capabilities");
    // A failed fetch becomes an empty array, so the help text still prints and shows "(none)"
    // instead of returning an error.
    json list = caps ? *caps : json::array();
    if (list.is_array()) {
      if (list.empty()) out += "  (none)\n";
      for (const json& c : list) {
        // The type checks come before the reads because get<std::string>() throws on another type.
        // An entry without a text id is listed as "?".
        std::string id = c.is_object() && c.contains("id") && c["id"].is_string()
                             ? c["id"].get<std::string>()
                             : "?";
        // Pads to 14 bytes to line up the descriptions: "claude" gets 8 spaces. Longer ids are not
        // cut and push their description to the right.
        if (id.size() < 14) id.append(14 - id.size(), ' ');
        std::string desc =
            c.is_object() && c.contains("shortDescription") && c["shortDescription"].is_string()
                ? c["shortDescription"].get<std::string>()
                : "";
        out += "  " + id + " " + desc + "\n";
      }
    }
    say(out);
    return ok();
  }
  // The kind word is dropped for an explicit `tool` or `agent`. The guesses below pass `words`
  // whole, because there the first word is itself the source.
  Words rest(words.begin() + 1, words.end());
  if (words[0] == "tool") return publish_tool(rest, base);
  if (words[0] == "agent") return publish_agent(rest, base);
  say("ℹ /publish takes two kinds: tool / agent\n  `" + words[0] +
      "` doesn't match either; guessing from the rest...\n");
  std::error_code ec;
  fs::path first(words[0]);
  // An existing .md file is tested before the preset names. Without `--batch`, publish_agent
  // answers such a file with a hint and registers nothing; `/publish ./one.md --batch` does
  // register it, since the empty batch value falls back to the first positional word.
  if (fs::exists(first, ec) && has_md_extension(first)) {
    say("→ inferring agent (SOUL .md detected)\n");
    return publish_agent(words, base);
  }
  if (llm_presets::find_preset(words[0])) {
    say("→ inferring agent (matches an LLM preset)\n");
    return publish_agent(words, base);
  }
  // The fallback still goes through publish_tool's checks, so a custom command without `--id` is
  // refused there.
  say("→ inferring tool (custom command)\n");
  return publish_tool(words, base);
}

// Only a custom command is registered from here; the MCP and HTTP forms print the matching `zelk`
// command to run instead. At most one of those two keys can be set, as the parser stops at the
// first.
Result<void> publish_tool(const Words& words, std::string_view base) {
  PublishArgs args = parse_publish_args(words);
  if (auto it = args.options.find("mcp"); it != args.options.end()) {
    say("ℹ MCP server publish isn't wired into the REPL yet (needs multi-tool introspection):\n"
        "  zelk publish-mcp --command \"" +
        it->second + "\"\n");
    return ok();
  }
  if (auto it = args.options.find("http"); it != args.options.end()) {
    say("ℹ HTTP backend publish isn't wired into the REPL yet:\n  zelk publish-backend --url " +
        it->second + "\n");
    return ok();
  }
  if (!args.positional.empty()) {
    if (!args.id) {
      say("✗ tool requires --id <name>\n");
      return ok();
    }
    std::string command;
    // Rejoins the words with single spaces: `python3 run.py --id sum` registers "python3 run.py"
    // as `sum`. Words the parser took as its own options, such as `--raw`, are no longer in the
    // list and don't reach the command.
    for (const std::string& w : args.positional) command += (command.empty() ? "" : " ") + w;
    return register_tool_cap(base, *args.id, command, std::nullopt, std::nullopt);
  }
  say("usage:\n"
      "  /publish tool --mcp \"<cmd>\"           MCP server — registers many tools at once\n"
      "  /publish tool --http <url>            HTTP API as a tool\n"
      "  /publish tool \"<cmd>\" --id <name>    custom script (input → output)\n");
  return ok();
}

// The order of the tests decides the meaning: batch first, then no source, an existing .md file,
// the bridge name, a preset, and last a custom command made of the positional words.
Result<void> publish_agent(const Words& words, std::string_view base) {
  PublishArgs args = parse_publish_args(words);
  // Both flags mean the same and matter only for a preset. A custom command goes to the SOUL step
  // either way.
  const bool skip_editor = args.options.count("no-edit") || args.options.count("raw");
  if (auto it = args.options.find("batch"); it != args.options.end()) {
    // The path may stand on either side of the flag: `--batch ./agents` and `./agents --batch`
    // both give "./agents". With neither, the current directory is used.
    std::string path = !it->second.empty()        ? it->second
                       : !args.positional.empty() ? args.positional[0]
                                                  : ".";
    std::optional<std::string> llm;
    if (auto l = args.options.find("llm"); l != args.options.end()) llm = l->second;
    return register_soul_batch(path, llm, base);
  }
  if (args.positional.empty()) {
    say("Two modes:\n\n"
        "[Single new]  /publish agent <preset|cmd>\n"
        "  /publish agent claude                       preset → opens an editor on the SOUL "
        "template\n"
        "  /publish agent \"<cmd>\" --id foo            custom LLM CLI → editor on the SOUL "
        "template\n\n"
        "[Batch existing]  /publish agent --batch <path> [--llm <name>]\n"
        "  /publish agent --batch ./agents/            register every *.md in the directory\n"
        "  /publish agent --batch ./one.md             single file (no editor)\n"
        "  /publish agent --batch ./a --llm ollama     override LLM (regardless of what's in the "
        ".md)\n\n"
        "Available presets: claude codex gemini qwen ollama deepseek glm kimi doubao openrouter "
        "apple-intelligence\n\n"
        "⚠ default visibility=friends: callers can drive your LLM with your bound tool accounts "
        "(messaging / email / ...).\n");
    return ok();
  }
  const std::string& target = args.positional[0];
  std::error_code ec;
  if (fs::exists(target, ec) && has_md_extension(target)) {
    say("ℹ existing .md → use the batch path (no editor, with pre-flight validation):\n"
        "    /publish agent --batch " +
        target + "\n");
    return ok();
  }
  if (target == "brindlex") {
    say("ℹ Brindlex bridge isn't wired into the REPL yet (needs BRINDLEX_* env vars):\n"
        "  zelk brindlex-bridge\n");
    return ok();
  }
  auto preset = llm_presets::find_preset(target);
  if (!preset) {
    // The "default:" prefix is the form build_llm_command recognises. `"mycli -p" --id foo` yields
    // id "foo" and llm "default:mycli -p"; without `--id`, the first positional word serves as the
    // id.
    std::string command;
    for (const std::string& w : args.positional) command += (command.empty() ? "" : " ") + w;
    const std::string id = args.id ? *args.id : target;
    return write_agent_soul(id, "default:" + command, base);
  }
  // A preset: find its program, pin it, then the SOUL step or a direct registration.
  const std::string& pid = preset->id;
  std::string pinned;
  if (auto all = profiles::load(); all.count(pid)) pinned = all[pid].bin;
  std::string in_use;
  bool from_profile = false;
  // A pinned path counts only while it still names an executable file. After the program has been
  // moved or removed, the search below runs as if nothing were pinned.
  if (!pinned.empty() && llm_autodetect::is_executable_file(pinned)) {
    in_use = pinned;
    from_profile = true;
  } else {
    auto found = llm_autodetect::find_installations(pid);
    if (found.empty()) {
      say("✗ " + pid +
          " not found on this machine.\n  Install it: " + llm_autodetect::install_hint(pid) +
          "\n  Or pin a custom binary: zelk llm set " + pid + " --bin /path/to/" + pid + "\n");
      return ok();
    }
    if (found.size() == 1) {
      // With a single installation there is nothing to ask, and a failure to store the pin is
      // ignored since the program was found anyway. After an explicit choice from the menu, the
      // same failure is returned.
      in_use = found[0];
      (void)llm_presets::configured_profile_bin(pid, in_use);
    } else {
      std::string out = "Multiple " + pid + " installations found:\n";
      for (std::size_t i = 0; i < found.size(); ++i)
        out += "  [" + std::to_string(i + 1) + "] " + found[i] + "\n";
      out += "Pick one [1-" + std::to_string(found.size()) + ", default 1]: ";
      say(out);
      auto answer = detail::read_stdin_line();
      // End of input cancels the command before anything is pinned or registered.
      if (!answer) return answer.error();
      // Text that isn't a number selects the first entry. With three found, "2" gives index 1 and
      // "9" is clamped to index 2, the last.
      std::uint32_t n = detail::parse_u32(detail::trim(*answer)).value_or(1);
      // Zero has to be raised before the subtraction: n is unsigned, so n - 1 would wrap to a huge
      // value and the clamp would select the last entry.
      if (n == 0) n = 1;
      std::size_t index = std::min<std::size_t>(n - 1, found.size() - 1);
      in_use = found[index];
      if (auto pin = llm_presets::configured_profile_bin(pid, in_use); !pin) return pin;
      say("→ Pinned " + in_use + " (zelk llm rm " + pid + " to forget)\n");
      // Makes the test below false, so a menu choice isn't announced a second time as "Found".
      pinned = in_use;
    }
  }
  if (!from_profile && in_use != pinned) say("→ Found " + pid + " at " + in_use + "\n");
  const std::string id = args.id ? *args.id : pid;
  // The SOUL step receives the preset's id as its llm; the direct route registers the preset's own
  // command and descriptions instead.
  if (!skip_editor) return write_agent_soul(id, pid, base);
  say("→ Registering preset " + pid + " directly (skipping SOUL editor)\n");
  return register_tool_cap(base, id, preset->command, preset->short_description,
                           preset->description);
}

// The fixed names and prefixes are tested before the preset table. `sandbox`, `reasoning` and
// `soul_path` affect codex alone, and `model` is read for claude, codex, gemini and plain ollama.
Result<std::pair<std::string, std::string>> build_llm_command(
    const std::optional<std::string>& llm_opt, const std::optional<std::string>& model,
    const std::optional<std::string>& sandbox, const std::optional<std::string>& reasoning,
    const fs::path& soul_path) {
  const std::string llm = llm_opt.value_or("claude");
  if (llm == "claude") {
    std::string cmd = "claude -p --output-format=text";
    if (model) cmd += " --model " + *model;
    return std::pair{cmd, std::string("claude")};
  }
  if (llm == "codex") {
    std::error_code ec;
    // canonical() needs an existing file and follows symbolic links, so codex runs in the folder
    // of the real SOUL file. If it fails, the path is used as given.
    fs::path abs = fs::canonical(fs::absolute(soul_path, ec), ec);
    if (ec) abs = soul_path;
    fs::path dir = abs.parent_path();
    // A bare file name has an empty parent, and `--cd` needs an argument: an unresolved "a.md"
    // gives ".", while "/srv/souls/a.md" gives "/srv/souls".
    std::string cmd = "codex exec --skip-git-repo-check --color=never --cd " +
                      (dir.empty() ? std::string(".") : dir.string());
    if (model) cmd += " --model " + *model;
    if (sandbox) cmd += " --sandbox " + *sandbox;
    if (reasoning) cmd += " -c reasoning_effort=" + *reasoning;
    return std::pair{cmd, std::string("codex")};
  }
  if (llm == "gemini") {
    std::string cmd = "gemini -p";
    if (model) cmd += " --model " + *model;
    return std::pair{cmd, std::string("gemini")};
  }
  if (llm == "ollama") {
    // Plain `ollama` names no model, and `ollama run` needs one, so a missing value is reported
    // here instead of when the cap is called.
    if (!model) return Error("llm: ollama needs a `model:` field or use `llm: ollama:<model>`");
    return std::pair{"ollama run " + *model, std::string("ollama")};
  }
  // The model follows the 7-character prefix: "ollama:llama3" becomes "ollama run llama3". A
  // separate `model` value isn't consulted in this form.
  if (llm.starts_with("ollama:"))
    return std::pair{"ollama run " + llm.substr(7), std::string("ollama")};
  if (llm.starts_with("default:")) {
    // Drops the 8 characters of "default:" and keeps the rest word for word, so "default:mycli -p"
    // runs "mycli -p". Any `model` setting has to be part of that command already.
    std::string cmd = llm.substr(8);
    if (cmd.empty()) return Error("llm: default:<cmd> needs a full command after the colon");
    return std::pair{cmd, std::string("default")};
  }
  // Reached only by names not handled above, so a preset called "claude" would not be used here.
  // The preset's id doubles as the driver kind.
  if (auto preset = llm_presets::find_preset(llm)) return std::pair{preset->command, llm};
  return Error("unknown llm: `" + llm +
               "`. supported: claude / codex / gemini / ollama:<model> / default:<cmd>, or any "
               "preset listed by `/agent drivers`");
}

}  // namespace zelk::cli::cmds::entry
