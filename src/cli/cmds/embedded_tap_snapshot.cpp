// The texts of the built-in tap snapshot.
#include "cli/cmds/embedded_tap.h"

namespace zelk::cli::cmds::embedded_tap {

namespace {

// The delimiter `snap` is needed because the text itself holds `)"`, as in the `short` line, which
// would end a plain raw string. The text starts right after the parenthesis, so the unpacked file
// opens with its `#` line and not a blank one. `{token}` is stored literally.
constexpr std::string_view kClaude =
    R"snap(# Anthropic Claude through the claude-code command-line tool.
[meta]
id = "claude"
kind = "llm"
short = "Anthropic Claude (claude-code CLI)"
display = "Anthropic Claude Code"
description = "Anthropic 旗下 Claude 系列；通过 claude-code CLI 接入"
protocol = "anthropic"

[upstream]
endpoint = "https://api.anthropic.com/v1"
auth_header = "x-api-key: {token}"

[auth]
mode = "apikey"
env_var = "ANTHROPIC_API_KEY"

[driver]
bin = "claude"
cmd = "claude -p --output-format=text --permission-mode acceptEdits"
mode = "stdin-text"
output = "text-lines"
env_keys = ["ANTHROPIC_API_KEY", "CLAUDE_CONFIG_DIR"]
)snap";

// `--json` in `cmd` and `ndjson-events` in `output` belong together, as `--output-format=text` and
// `text-lines` do in kClaude; change one side along with the other.
constexpr std::string_view kOpenai = R"snap(# OpenAI models through the Codex command-line tool.
[meta]
id = "openai"
kind = "llm"
short = "OpenAI Codex CLI (gpt-5 / o-series)"
display = "OpenAI Codex CLI"
description = "OpenAI Codex CLI（GPT-5 / o-series 默认走它）"
protocol = "openai-compat"

[upstream]
endpoint = "https://api.openai.com/v1"
auth_header = "Authorization: Bearer {token}"

[auth]
mode = "apikey"
env_var = "OPENAI_API_KEY"

[driver]
bin = "codex"
cmd = "codex exec --json --skip-git-repo-check --color=never --full-auto"
mode = "stdin-text"
output = "ndjson-events"
env_keys = ["OPENAI_API_KEY", "CODEX_CONFIG_DIR"]
)snap";

// The driver is this program itself: `cmd` runs its `llm-http` subcommand. The key's variable
// stands in both `env_var` and `env_keys`, so a rename has to reach both.
constexpr std::string_view kDeepseek =
    R"snap(# DeepSeek over its OpenAI-compatible API, served by `zelk llm-http`.
[meta]
id = "deepseek"
kind = "llm"
short = "DeepSeek (HTTP shim via zelk llm-http)"
display = "DeepSeek"
description = "DeepSeek-V3 / DeepSeek-R1；走 OpenAI 兼容 API"
protocol = "openai-compat"

[upstream]
endpoint = "https://api.deepseek.com/v1"
auth_header = "Authorization: Bearer {token}"

[auth]
mode = "apikey"
env_var = "DEEPSEEK_API_KEY"

[driver]
bin = "zelk"
cmd = "zelk llm-http --provider deepseek --stream"
mode = "stdin-text"
output = "ndjson-events"
env_keys = ["DEEPSEEK_API_KEY"]
)snap";

// The nodes form a chain through `deps`: searcher, summarizer, fact-checker. A
// `{{node.<id>.text}}` placeholder names an id that the same node lists in `deps`, so renaming a
// node means changing its id, the `deps` that mention it and the placeholders. A `\n` in a raw
// string stays a backslash and an n in the file, and a TOML reader turns it into a line break.
constexpr std::string_view kTeamResearch =
    R"snap(# A three-step research pipeline: each node's text feeds the next.
[meta]
id = "team-research"
kind = "workflow"
short = "3-step research pipeline: search hints → summary → fact-check"
description = """
Runs three caps one after the other on a topic: the first proposes web-search
queries, the second writes a short summary from them, the third lists the
claims of the summary that go beyond what the sources support."""

[workflow]
name = "team-research"
description = "search → summarise → fact-check"

[[workflow.inputs]]
name = "topic"
description = "What to research"
required = true

[[workflow.nodes]]
id = "searcher"
role = "searcher"
input = "Propose five web-search queries that would find good sources about: {{input.topic}}"
deps = []
different_from = []
critical = true

[[workflow.nodes]]
id = "summarizer"
role = "summarizer"
input = "Write a three-sentence summary of {{input.topic}}, built on these search hints:\n{{node.searcher.text}}"
deps = ["searcher"]
different_from = []
critical = true

[[workflow.nodes]]
id = "fact-checker"
role = "fact-checker"
input = "List every overclaim in this summary, one bullet each:\n{{node.summarizer.text}}"
deps = ["summarizer"]
different_from = []
critical = true
)snap";

// `llm` refers to the `id` in kClaude, so the two must stay equal. TOML drops the line break right
// after an opening `"""`, so the prompt begins with its first sentence.
constexpr std::string_view kCodeReviewer =
    R"snap(# A code reviewer: Claude with a fixed system prompt.
[meta]
id = "code-reviewer"
kind = "agent"
short = "Rigorous code-review SOUL on top of Claude"
description = """
A senior code reviewer running on the claude manifest. It reads the files it is
pointed at and answers with review comments only."""

[agent]
llm = "claude"
system_prompt = """
You are a senior code reviewer. Read the change carefully and reply with review
comments only. Begin every comment with one of:
BLOCKER - the change must not land as it is;
NIT - a small improvement that is not required;
QUESTION - something you need the author to explain.
Name the file and line of each comment. Do not rewrite the code yourself."""
tools_whitelist = ["fs.read", "fs.search"]
)snap";

// `env_keys` holds the name of the token's variable; the token's value is not part of the text.
constexpr std::string_view kBrindlexPomvick =
    R"snap(# The Pomvick product agent of the Brindlex agent platform.
[meta]
id = "brindlex-pomvick"
kind = "bridge"
short = "Brindlex Pomvick product agent"
description = """
Reaches the pomvick-product agent through the Brindlex gateway. In a separate
terminal, with BRINDLEX_TOKEN and BRINDLEX_GATEWAY set, run `zelk publish brindlex`
for the framework's agent; then install this manifest."""

[bridge]
brindlex_endpoint = "https://gateway.brindlex.example/v1"
agent_id = "pomvick-product"
env_keys = ["BRINDLEX_TOKEN"]
)snap";

// The server command appears both in the description and in `mcp_cmd`; keep the two alike.
constexpr std::string_view kFsMcp = R"snap(# A filesystem MCP server confined to one root directory.
[meta]
id = "fs-mcp"
kind = "tool"
short = "Filesystem MCP server (read/write/search under a sandboxed root)"
description = """
Install in two steps: `zelk install fs-mcp`, then publish the MCP server over
stdio with `zelk publish mcp "node fs-mcp.js --root ./workspace"`. Every tool the
server exports becomes a cap."""

[tool]
mcp_cmd = "node fs-mcp.js --root ./workspace"
)snap";

// The commands name the tap `embedded`, which has to match kTapName in embedded_tap.cpp.
constexpr std::string_view kReadme = R"snap(# embedded tap — bundled with zelk

This directory was unpacked from the zelk program itself: a snapshot of the official
tap repository taken at build time, so that `zelk install` and `zelk search` work on a
fresh or offline machine.

- Refresh it from the official repository: `zelk tap update embedded`
- Remove it: `zelk tap rm embedded`
)snap";

}  // namespace

// The list is built on the first call and lives until the program ends. Its views point at string
// literals, so a caller may keep them without copying the text.
const std::vector<SnapshotFile>& snapshot() {
  // unpack() recognises the README by the exact path `README.md`. A manifest added here also needs
  // kManifestCount raised, because that number is not computed from this list.
  static const std::vector<SnapshotFile> files{
      {"llms/claude.toml", kClaude},
      {"llms/openai.toml", kOpenai},
      {"llms/deepseek.toml", kDeepseek},
      {"workflows/team-research.toml", kTeamResearch},
      {"agents/code-reviewer.toml", kCodeReviewer},
      {"bridges/brindlex-pomvick.toml", kBrindlexPomvick},
      {"tools/fs-mcp.toml", kFsMcp},
      {"README.md", kReadme},
  };
  return files;
}

}  // namespace zelk::cli::cmds::embedded_tap
