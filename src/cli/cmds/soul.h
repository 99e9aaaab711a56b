#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// SOUL files: a Markdown persona with settings in a front matter between two "---" lines.
namespace zelk::cli::cmds::soul {

struct Soul {
  std::optional<std::string> id, short_description, description, llm, model, sandbox, reasoning,
      examples, cwd, visibility;
  std::vector<std::string> allowed_owners;
  std::vector<std::string> allowed_peer_ids;
  std::string body;
};

// Reads the settings and the body. Front matter lines are "key: value" (a value may be
// quoted; " #" starts a comment) and lists are "key:" followed by "  - item" lines or
// "key: [a, b]". Unknown keys are ignored; a text without front matter is all body. Never
// fails: what does not read is left empty.
Soul parse_soul(std::string_view text);

}  // namespace zelk::cli::cmds::soul
