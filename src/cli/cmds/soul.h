#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// SOUL files: a Markdown persona with settings in a front matter between two "---" lines.
namespace zelk::cli::cmds::soul {

struct Soul {
  std::optional<std::string> id, short_description, description, llm, model, sandbox, reasoning,
      examples, cwd, visibility;
  std::vector<std::string> allowed_owners;
  std::vector<std::string> allowed_peer_ids;
  std::string body;
};
using SoulDef = Soul;

// Reads the settings and the body. Front matter lines are "key: value" (one pair of matching
// quotes around a value is removed; an unquoted value ends before a blank followed by "#")
// and lists are "key:" followed by "- item" lines. Only the first ":" separates key and
// value; a later line of the same key replaces the value. A text without front matter is all
// body. Never fails: what does not read is left empty.
Soul parse_soul(std::string_view text);

// The value trimmed, then one pair of the same quote character (' or ") around it removed.
std::string unquote(std::string_view value);

// `zelk soul <file>`, the child a bundle starts for each SOUL: registers the file with the
// daemon at `api` and keeps running until it is interrupted or killed.
Result<void> run_file(const std::string& file, const std::string& api);

}  // namespace zelk::cli::cmds::soul
