#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The AGENTS.md document of a cap: the starting texts by driver kind and the generated
// "Accepts (auto)" section. No code parses the document; a model reads it.
namespace zelk::router::agents_md {

// The template for the driver kind: the model-provider HTTP template for glm, kimi, doubao,
// deepseek and openrouter; the command-line agent template for qwen, codex, apple, claude,
// gemini, ollama and hermes (both with the kind filled in); the generic one for anything else.
std::string template_for(std::string_view driver_kind);

// The "## Accepts (auto)" section listing the accepted types; nothing for an empty list.
std::optional<std::string> render_accepts_section(const std::vector<std::string>& accepts);

}  // namespace zelk::router::agents_md
