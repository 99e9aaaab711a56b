/*
 * Routes the words after `bridge` to one of several handlers and yields a process exit status.
 * run() tests the fixed words first and looks the word up among the LLM presets only after them. A
 * preset starts nothing: its defaults, changed by any flags in the remaining words, are printed as
 * a `zelk serve` command to copy. Text to keep goes to stdout, while notes and errors go to
 * stderr, so a redirected preset command stays free of warnings.
 */
#include "cli/cmds/bridge_dispatch.h"

#include <cstdio>

#include "cli/cmds/brindlex_bridge.h"
#include "cli/cmds/enable_claude_hook.h"
#include "cli/cmds/llm_presets.h"
#include "cli/cmds/perm_hook.h"
#include "cli/dispatch.h"

namespace zelk::cli::cmds::bridge_dispatch {

namespace asio = boost::asio;

namespace {

// Pads with spaces up to `width` bytes, not characters; longer text is returned whole, so a long
// id shifts its column instead of being cut.
std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Puts the separator only between items: {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The `zelk serve` line of a preset, with the overrides given after its id.
int print_preset(const llm_presets::Preset& preset, const std::vector<std::string>& rest) {
  // Each override falls back to the preset's own value when flag_value() finds none. An empty
  // override such as `--short=` still counts as given and replaces the default.
  const std::string id = flag_value(rest, "--id").value_or(preset.id);
  const std::string cmd = flag_value(rest, "--cmd").value_or(preset.command);
  const std::string short_ = flag_value(rest, "--short").value_or(preset.short_description);
  const std::string desc = flag_value(rest, "--description").value_or(preset.description);
  // A missing program only adds a warning on stderr; the command is still printed and the status
  // is still 0, so it can be prepared before the install.
  if (!llm_presets::find_on_path(preset.program)) {
    std::string warn = "⚠ `" + preset.program + "` not found on PATH (expected " +
                       preset.display_name + ").\n  install: " + preset.install_hint +
                       "\n  Then rerun this command. The `zelk serve` line below will work once "
                       "it's installed:\n\n";
    std::fputs(warn.c_str(), stderr);
  }
  std::string out = "# " + preset.display_name + " — equivalent command (run as-is):\n";
  out += "zelk serve \\\n  --port 0 --api-port 0 \\\n";
  out += "  --bridge '" + id + "=" + cmd + "' \\\n";
  out += "  --bridge-mode stdin-text \\\n";
  out += "  --bridge-short '" + short_ + "' \\\n";
  out += "  --bridge-desc '" + desc + "'\n";
  if (!preset.env_vars.empty()) out += "\n# required env: " + join(preset.env_vars, " / ") + "\n";
  out += "\n# install: " + preset.install_hint + "\n";
  out += "# docs:    \n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace

std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  // The "=" is part of the prefix so that a longer flag does not match by accident: looking for
  // "--id" accepts "--id=x" but not "--idx=x".
  const std::string joined = std::string(flag) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      // The next word is taken as it is, even if it starts with "--": {"--id", "--cmd", "y"} gives
      // "--cmd" for "--id". A flag in last place ends the search at once, with no value.
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (args[i].starts_with(joined)) return args[i].substr(joined.size());
  }
  return std::nullopt;
}

std::string help_text() {
  std::string out =
      "zelk bridge — wire a known LLM CLI into the zelk P2P network in one line\n\n"
      "usage:\n"
      "  zelk bridge <id>                       # print default config + equivalent serve "
      "command\n"
      "  zelk bridge <id> --id my-llm \\\n"
      "                   --short \"...\" \\\n"
      "                   --cmd  \"...\"          # override defaults\n"
      "  zelk bridge brindlex                  # use the in-house P2P agent framework "
      "(non-stdin)\n"
      "  zelk bridge enable-claude-hook \\\n    --allow Read --disallow Bash         # write "
      "~/.claude/settings.json (opt-in; non-destructive merge)\n"
      "  zelk bridge perm-hook \\\n    --cap-id <cap>                       # PreToolUse hook "
      "stdin/stdout (forwards to zelk daemon /approvals/pending)\n"
      "\n"
      "  perm-hook reads its admin token from ZELK_ADMIN_TOKEN; keep it out of the command\n"
      "  line (--token is visible to every user of this machine in the process list).\n"
      "\nKnown LLM presets:\n\n";
  // Looks up every preset's program on PATH each time the help is built, so the tick marks show
  // the state at that moment. An id without a preset behind it is skipped.
  for (const auto& id : llm_presets::preset_ids()) {
    auto preset = llm_presets::find_preset(id);
    if (!preset) continue;
    const bool installed = llm_presets::find_on_path(preset->program).has_value();
    out += std::string("  ") + (installed ? "✓" : " ") + " " + pad(preset->id, 10) + " " +
           preset->display_name + "\n";
  }
  out +=
      "\n  ✓ = installed on PATH; blank = not installed (run `zelk bridge <id>` for install "
      "hints)\n\nFull status: zelk doctor\n";
  return out;
}

asio::awaitable<int> run(std::vector<std::string> args) {
  if (args.empty()) {
    // Bare `bridge` prints the same help as `--help` but returns 2, so a script can tell a missing
    // word from a help request, which returns 0.
    std::fputs(help_text().c_str(), stdout);
    std::fflush(stdout);
    co_return 2;
  }
  const std::string first = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "-h" || first == "--help") {
    std::fputs(help_text().c_str(), stdout);
    co_return 0;
  }
  // The fixed words are compared before the preset lookup, so a preset whose id equals one of them
  // could not be reached from here.
  if (first == "perm-hook") {
    auto hooking = perm_hook::run(std::move(rest));
    co_return co_await std::move(hooking);
  }
  if (first == "enable-claude-hook") co_return finish(enable_claude_hook::run(rest));
  if (first == "brindlex") {
    // Extra words do not stop this form; they are counted in a note and dropped, because
    // brindlex_bridge::run() takes no arguments.
    if (!rest.empty())
      std::fprintf(stderr,
                   "(note: brindlex bridge args come from ENV — BRINDLEX_TOKEN / "
                   "BRINDLEX_AGENT_ID / BRINDLEX_CAP_ID; ignoring %zu flag(s))\n",
                   rest.size());
    std::fputs("(bridge → forwarding to `zelk brindlex-bridge`)\n", stderr);
    std::fflush(stderr);
    auto bridging = brindlex_bridge::run();
    auto done = co_await std::move(bridging);
    co_return finish(done);
  }
  if (auto preset = llm_presets::find_preset(first)) co_return print_preset(*preset, rest);
  std::string err = "unknown bridge: " + first +
                    "\nknown LLM presets: " + join(llm_presets::preset_ids(), ", ") +
                    "\nalso: brindlex (the in-house P2P agent framework)\n\nFull preset details: "
                    "zelk bridge --help\n";
  std::fputs(err.c_str(), stderr);
  co_return 2;
}

}  // namespace zelk::cli::cmds::bridge_dispatch
