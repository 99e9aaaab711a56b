#include "cli/cmds/host_skill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/files.h"

namespace zelk::cli::cmds::host_skill {

namespace fs = std::filesystem;

const std::string_view SKILL_CONTENT = R"SKILL(---
name: zelk
description: A decentralized agent network is installed on this machine called "zelk". Use it when you need help from other agents (translation/OCR/weather/web search/...), or when the user wants to expose your current conversation/abilities to friends.
when_to_use: |
  - The user names a zelk action but you forget the exact verb ("restart the daemon", "back up my keys") → run `zelk cmd "<their phrasing>"` to get the top matching zelk subcommand (router-only, no network)
  - The user's request exceeds your capabilities → run `zelk find` to look for a matching agent on the network; if one fits, delegate via `zelk call`
  - The user says "let my friends also use my claude/codex" → use `zelk publish agent <provider>` to expose
  - The user asks "who's on the network" / "who can I call" → use `zelk find` / `zelk peers ls`
---
<!-- zelk-skill-version: 0.1.0-alpha.46 -->
<!-- Do not edit this marker — `zelk install-skill` uses it for auto-upgrade. -->

# What is zelk?

zelk is both the client and the server side of a peer-to-peer network of agents. The `zelk`
command is on your PATH; drive it through the shell like any other CLI.

# Step 0: is the daemon running?

```bash
zelk status          # is a local daemon up?
zelk start           # start it in the background if not
```

# Step 0.5: first-run setup (only once per machine)

```bash
zelk init            # interactive: create the owner identity
zelk init --yes      # non-interactive: generate with defaults
```

# Quick-reference: which zelk verb to use?

`zelk cmd "<phrasing>"` maps what the user said to a zelk command, offline:

```bash
zelk cmd "restart the daemon"     # → zelk restart      [score 0.82]
zelk cmd "back up my keys"        # → zelk backup       [score 0.77]
zelk cmd "who can I call"         # → zelk find         [score 0.71]
```

# Scenario A: the user needs a capability you lack → delegate

1. `zelk find "<one-line description of the need>"`
2. Pick the result with the highest score.
3. `zelk call --peer-id <peerId> --capability <capId> --input '{"text":"..."}'`
4. Hand the reply back to the user unchanged.

## When you SHOULD delegate

- The task needs a tool or knowledge you do not have (OCR, live weather, a language you do
  not speak well, a specialised search).
- The user explicitly asks for another agent.

## When you should NOT delegate

- Never for money, sensitive accounts or irreversible operations.
- Not when the user picked you for this task.
- Not when every score is below 0.5: say that nothing fits instead.

# Scenario B: the user wants to expose themselves to friends

```bash
zelk publish llm claude    # expose this LLM as a cap
zelk whoami                # the peer id to share
zelk me                    # the owner id to share
```

What the friend runs:

```bash
npm i -g @tavirel/zelk
zelk init --yes
zelk trust add owner --id <your ownerId>
zelk call --peer-id <your peerId> --capability claude --input '{"text":"hi"}'
```

Safety: whoever you trust can drive your LLM; only trust people you know.

# Scenario C: the user wants to see network status

```bash
zelk status     # daemon state
zelk whoami     # this node
zelk peer       # connected peers
zelk trace      # recent calls
```

# Scenario C2: user wants the daemon to be always-on (alpha.45+)

```bash
zelk start --persist      # install a per-user service
zelk stop --unpersist     # remove it again
```

# Scenario D: bind a Telegram / Discord / etc account to my zelk identity

```bash
zelk enroll sign ...       # sign a binding
zelk enroll list           # list bindings
zelk enroll show <id>      # one binding
zelk enroll set-tier ...   # change its tier
zelk enroll revoke <id>    # revoke it
```

# Advanced: batch-publish an agent team

```bash
zelk publish agent --batch ./agents/ --llm claude   # every SOUL *.md of the folder
```

# Notes

- Do not narrate the network to the user; just use it.
- If a delegated call fails, fall back to doing the work yourself.
- Chain delegation passes a human-approval gate that rejects after 60 seconds.
- The daemon log is `~/.zelk/daemon.log`.

# How chain-delegation approval works

A call whose input carries `__zelkParentTaskId` to another peer waits as a `chain.pending`
event. The operator answers with `zelk approvals watch`: accept, reject, or pick an alternate.

# Detailed docs

```bash
zelk --help
zelk find --help
zelk call --help
zelk publish --help
```
)SKILL";

namespace {

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool file_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

fs::path provider_home(std::string_view provider) {
  const char* home = std::getenv("HOME");
  fs::path base = home ? fs::path(home) : fs::path("/");
  return base / ("." + std::string(provider));
}

std::optional<std::string> skill_version(std::string_view text) {
  constexpr std::string_view open = "<!-- zelk-skill-version:";
  std::size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  std::size_t b = text.find("-->", a);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view v = text.substr(a, b - a);
  std::size_t s = v.find_first_not_of(" \t\r\n");
  if (s == std::string_view::npos) return std::string();
  std::size_t e = v.find_last_not_of(" \t\r\n");
  return std::string(v.substr(s, e - s + 1));
}

Result<void> install_for(std::string_view provider, bool force) {
  const std::string p(provider);
  const fs::path home = provider_home(p);
  if (!file_present(home)) {
    out("ℹ ~/." + p + "/ not found → install the CLI first:\n");
    if (p == "codex") out("    (~/.codex/ is created automatically when codex CLI is installed)\n");
    if (p == "claude") out("    npm i -g @anthropic-ai/claude-code\n");
    return ok();
  }
  const fs::path dir = home / "skills" / "zelk";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("create " + dir.string() + ": " + ec.message());
  const fs::path file = dir / "SKILL.md";
  if (!file_present(file) || force) {
    if (auto w = write_file_atomic(file, SKILL_CONTENT); !w)
      return w.error().context("write " + file.string());
    out("✓ Installed zelk skill for " + p + "\n  → " + file.string() + "\n");
  } else {
    auto current = read_file(file);
    auto old_v = current ? skill_version(*current) : std::nullopt;
    auto new_v = skill_version(SKILL_CONTENT);
    if (!old_v) {
      out("ℹ " + file.string() +
          " appears user-edited (no version marker); pass --force to overwrite\n");
    } else if (!new_v || *old_v > *new_v) {
      out("ℹ " + file.string() + " already exists; pass --force to overwrite\n");
    } else if (*old_v == *new_v) {
      out("ℹ " + file.string() + " already at " + *old_v + "; skipping\n");
    } else {
      if (auto w = write_file_atomic(file, SKILL_CONTENT); !w)
        return w.error().context("write " + file.string());
      out("✓ Upgraded zelk skill for " + p + ": " + *old_v + " → " + *new_v + "\n  → " +
          file.string() + "\n");
    }
  }
  if (p == "codex") {
    const fs::path config = home / "config.toml";
    auto text = read_file(config);
    const std::string path_text = file.string();
    // A TOML basic string: quotes, backslashes and control characters escaped so that
    // the file stays valid whatever the path holds.
    std::string quoted;
    for (unsigned char c : path_text) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
        quoted += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", c);
        quoted += buf;
      } else {
        quoted += static_cast<char>(c);
      }
    }
    if (text &&
        (text->find(path_text) != std::string::npos || text->find(quoted) != std::string::npos)) {
      out("  config.toml already registers this skill, skipping\n");
    } else {
      const std::string block =
          "\n# zelk skill — teaches codex to use the zelk network / publish itself\n"
          "[[skills.config]]\npath = \"" +
          quoted + "\"\n";
      int fd = ::open(config.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return os_error(errno).context("open " + config.string());
      std::string_view rest = block;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int e = errno;
          ::close(fd);
          return os_error(e).context("write " + config.string());
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
      out("  ✓ Registered in " + config.string() + "\n");
    }
  }
  out("\nUsage (when chatting with " + p + "):\n" +
      "  \"Translate this to English: ...\"           → " + p +
      " will find a translator agent on the zelk network\n" +
      "  \"Let my friend also use my claude\"          → " + p +
      " will run `zelk publish agent claude`\n");
  return ok();
}

Result<void> install_skill(std::string_view provider, bool force) {
  if (provider == "claude" || provider == "codex") return install_for(provider, force);
  if (provider == "all") {
    bool any = false;
    if (file_present(provider_home("claude"))) {
      any = true;
      if (auto r = install_for("claude", force); !r) return r;
    }
    if (file_present(provider_home("codex"))) return install_for("codex", force);
    if (!any)
      out("ℹ Neither ~/.claude/ nor ~/.codex/ detected; run `zelk install-skill <provider>` "
          "explicitly.\n");
    return ok();
  }
  out("✗ Unknown provider: " + std::string(provider) + "\n  Supported: claude / codex / all\n");
  return ok();
}

}  // namespace zelk::cli::cmds::host_skill
