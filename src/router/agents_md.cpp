#include "router/agents_md.h"

namespace zelk::router::agents_md {
namespace {

constexpr std::string_view kGenericTemplate =
    "# AGENTS.md\n"
    "\n"
    "## Summary\n"
    "\n"
    "<one paragraph: what does this agent do, what does it depend on>\n"
    "\n"
    "## Can Do\n"
    "\n"
    "- <imperative phrase 1>\n"
    "- <imperative phrase 2>\n"
    "- <imperative phrase 3>\n"
    "\n"
    "## Cannot Do\n"
    "\n"
    "- <explicit exclusion 1>\n"
    "- <explicit exclusion 2>\n"
    "\n"
    "## I/O\n"
    "\n"
    "- input: <type / shape>\n"
    "- output: <type / shape>\n"
    "\n"
    "## Delegate Policy\n"
    "\n"
    "<when this agent hands off to others, if ever>\n"
    "\n"
    "## Examples\n"
    "\n"
    "### Yes\n"
    "\n"
    "- \"<sample task this agent should accept>\"\n"
    "- \"<another sample>\"\n"
    "\n"
    "### No\n"
    "\n"
    "- \"<sample task this agent should refuse>\"\n"
    "- \"<another sample>\"\n"
    "\n"
    "## Version\n"
    "\n"
    "v1\n";
constexpr std::string_view kHttpTemplate =
    "# AGENTS.md — {}\n"
    "\n"
    "## Summary\n"
    "\n"
    "LLM agent backed by the `{}` HTTP API via zelk's built-in\n"
    "`zelk llm-http` shim. Caller passes a `prompt` (required) and optionally\n"
    "a `model` field to pin a specific provider endpoint. Requires the\n"
    "`{}` API key on the host environment (see `zelk agent drivers`).\n"
    "\n"
    "## Can Do\n"
    "\n"
    "- Answer free-form questions\n"
    "- Summarize / translate / rewrite text\n"
    "- Code generation and review\n"
    "- Multi-turn reasoning within a single call\n"
    "- <add provider-specific strengths here>\n"
    "\n"
    "## Cannot Do\n"
    "\n"
    "- Persistent memory across calls (each request is stateless)\n"
    "- Host filesystem access (HTTP shim has none)\n"
    "- Tool use beyond plain text response\n"
    "- Sub-second latency (network round-trip to the provider)\n"
    "- <add any provider-specific limits>\n"
    "\n"
    "## I/O\n"
    "\n"
    "- input: `{ \"prompt\": \"...\", \"model\"?: \"...\" }` (JSON)\n"
    "- output: text reply\n"
    "\n"
    "## Delegate Policy\n"
    "\n"
    "Self-contained. For tasks needing host tools (file read, shell), the\n"
    "caller should route to a different cap (`zelk find <task>`).\n"
    "\n"
    "## Examples\n"
    "\n"
    "### Yes\n"
    "\n"
    "- \"Summarize this article in 3 bullets: <text>\"\n"
    "- \"Write a SQL query that joins orders and customers\"\n"
    "- \"Explain why my regex doesn't match\"\n"
    "\n"
    "### No\n"
    "\n"
    "- \"Run `ls` on my machine\"                   → no shell access\n"
    "- \"What did we discuss yesterday?\"            → no persistent memory\n"
    "- \"Generate an image of a cat\"                → text-only\n"
    "\n"
    "## Version\n"
    "\n"
    "v1\n";
constexpr std::string_view kCliTemplate =
    "# AGENTS.md — {}\n"
    "\n"
    "## Summary\n"
    "\n"
    "A general-purpose LLM agent backed by the `{}` CLI. Accepts a prompt\n"
    "on stdin, streams chunks back, returns the concatenated text reply.\n"
    "Sandbox-safe by default (no host filesystem access unless explicitly\n"
    "trusted via `zelk agent trust add {} <peerId>`).\n"
    "\n"
    "## Can Do\n"
    "\n"
    "- Answer free-form questions\n"
    "- Summarize text passed in the prompt\n"
    "- Translate between common languages\n"
    "- Write / refactor code snippets\n"
    "- Reason step-by-step about a problem\n"
    "- <add any model-specific strengths here>\n"
    "\n"
    "## Cannot Do\n"
    "\n"
    "- Browse the live web (no network tool)\n"
    "- Access the host filesystem outside the sandbox\n"
    "- Run shell commands on the caller's machine\n"
    "- Schedule itself / persist memory between calls (each call is fresh)\n"
    "- <add any explicit refusals here>\n"
    "\n"
    "## I/O\n"
    "\n"
    "- input: text prompt (UTF-8)\n"
    "- output: text reply (UTF-8, possibly streamed)\n"
    "\n"
    "## Delegate Policy\n"
    "\n"
    "Self-contained — does not delegate to other agents by default. If the\n"
    "prompt clearly belongs to a specialist (e.g. weather lookup, OCR), the\n"
    "caller should route there directly via `zelk find`.\n"
    "\n"
    "## Examples\n"
    "\n"
    "### Yes\n"
    "\n"
    "- \"Translate this paragraph to French: ...\"\n"
    "- \"Refactor this Python function to use dataclasses\"\n"
    "- \"Explain the cap theorem in one paragraph\"\n"
    "\n"
    "### No\n"
    "\n"
    "- \"What's the weather in Tokyo right now?\"  → route to a weather cap\n"
    "- \"Read /etc/passwd\"                         → sandbox blocks it anyway\n"
    "- \"Send an email to bob@example.com\"         → no mail tool\n"
    "\n"
    "## Version\n"
    "\n"
    "v1\n";

constexpr std::string_view kAcceptsHead =
    "## Accepts (auto)\n"
    "\n"
    "_Generated from cap schema — do not edit; change `cap.accepts` to update._\n"
    "\n";

std::string fill(std::string_view text, std::string_view kind) {
  std::string out;
  out.reserve(text.size() + 3 * kind.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
      out += kind;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string template_for(std::string_view kind) {
  for (std::string_view k : {"glm", "kimi", "doubao", "deepseek", "openrouter"})
    if (kind == k) return fill(kHttpTemplate, kind);
  for (std::string_view k : {"qwen", "codex", "apple", "claude", "gemini", "ollama", "hermes"})
    if (kind == k) return fill(kCliTemplate, kind);
  return std::string(kGenericTemplate);
}

std::optional<std::string> render_accepts_section(const std::vector<std::string>& accepts) {
  if (accepts.empty()) return std::nullopt;
  std::string out(kAcceptsHead);
  for (const auto& a : accepts) out += "- " + a + "\n";
  return out;
}

}  // namespace zelk::router::agents_md
