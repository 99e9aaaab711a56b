#include "cli/cmds/entry.h"

#include <vector>

#include "agent/text_util.h"
#include "cli/cmds/serve.h"

namespace zelk::cli::cmds::entry {

using agent::ascii_lower;

std::optional<std::string> infer_provider(std::string_view id, std::string_view command) {
  const std::string haystack = ascii_lower(std::string(id) + " " + std::string(command));
  std::string base;
  const std::vector<std::string> words = ::zelk::cmds::serve::split_bridge_argv(command);
  if (!words.empty()) {
    base = ascii_lower(words.front());
    if (const auto slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  }
  if (base == "claude") return "anthropic";
  if (haystack.find("anthropic") != std::string::npos) return "anthropic";
  if (base == "codex") return "codex";
  if (base.starts_with("openai")) return "openai";
  if (haystack.find("openai") != std::string::npos || haystack.find("gpt") != std::string::npos)
    return "openai";
  return std::nullopt;
}

}  // namespace zelk::cli::cmds::entry
