/*
 * Prepares the request for a model to write an AGENTS.md, tidies the markdown that comes back, and
 * offers an author that works without a model. author_prompt fills the fixed prompt from a
 * DraftRequest and a template, and clean_markdown strips what models tend to put around the
 * document. TemplateAuthor skips both steps and returns the template for the driver kind.
 */
#include "router/author.h"

#include "router/agents_md.h"
#include "router/text.h"

namespace zelk::router::author {
namespace {

// The four {} are filled by position: cap id, driver kind, description, template. A new or moved
// one needs the same change in author_prompt, in both its value array and its limit of 4.
constexpr std::string_view kAuthorPromptText =
    "You are an AGENTS.md author for the zelk agent network. The user has registered a new agent "
    "and described it in plain words. Produce a complete AGENTS.md file by filling in the template "
    "below with concrete, specific content based on the user's description.\n"
    "\n"
    "RULES:\n"
    "- Return ONLY the markdown. No prose preamble, no code fences, no commentary.\n"
    "- Keep every section (Summary / Can Do / Cannot Do / I/O / Delegate Policy / Examples / "
    "Version).\n"
    "- Replace every `<...>` placeholder with concrete text. NEVER leave a placeholder unfilled.\n"
    "- Every list section must have at least 2 entries (Can Do, Cannot Do, Examples Yes, Examples "
    "No).\n"
    "- Be honest about Cannot Do — explicit exclusions help the router avoid bad matches.\n"
    "- Keep each bullet under 80 characters, imperative tone when possible.\n"
    "\n"
    "CAP ID: {}\n"
    "DRIVER KIND: {}\n"
    "\n"
    "USER DESCRIPTION:\n"
    "{}\n"
    "\n"
    "TEMPLATE (replace placeholders, keep section headings exactly):\n"
    "---\n"
    "{}\n"
    "---\n";

}  // namespace

const std::string_view kAuthorPrompt = kAuthorPromptText;

std::string AuthorError::message() const {
  switch (kind) {
    case Kind::http:
      return "daemon HTTP " + std::to_string(status) + ": " + text;
    case Kind::transport:
      return "transport: " + text;
    case Kind::decode:
      return "decode: " + text;
    case Kind::no_markdown:
      // Leaves the switch for the return below, which also ends the function for a value outside
      // the enum.
      break;
  }
  return "LLM produced no markdown";
}

std::string author_prompt(const DraftRequest& request, const std::string& templ) {
  const std::string_view values[] = {request.cap_id, request.driver_kind, request.description,
                                     templ};
  std::string out;
  std::size_t next = 0;
  const std::string_view p = kAuthorPrompt;
  // Only the prompt is scanned, never the inserted values, so a description that contains "{}" is
  // kept as written. The test of `next` guards the array: a fifth {} would be copied literally.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '{' && i + 1 < p.size() && p[i + 1] == '}' && next < 4) {
      out += values[next++];
      ++i;
    } else {
      out += p[i];
    }
  }
  return out;
}

// The request is taken by value, so it lives in the coroutine's frame and not with the caller.
// Only its driver kind is used.
boost::asio::awaitable<DraftResult> TemplateAuthor::draft(DraftRequest request) {
  co_return Draft{agents_md::template_for(request.driver_kind), "noop"};
}

std::string clean_markdown(std::string input) {
  std::string_view t = text::trim_white_space(input);
  bool matched = false;
  // Longer prefixes come first. If "```" were tried first, "```md\n" would leave "md" in the text.
  for (std::string_view prefix :
       {"```markdown\n", "```md\n", "```\n", "```markdown", "```md", "```"}) {
    if (t.starts_with(prefix)) {
      t.remove_prefix(prefix.size());
      t = text::trim_start_white_space(t);
      matched = true;
      break;
    }
  }
  (void)matched;
  // The closing fence is removed even if no opening one was found. "# AGENTS.md\nv1\n```" becomes
  // "# AGENTS.md\nv1\n", and the check at the end adds no second newline.
  if (t.size() >= 3 && t.ends_with("```")) t.remove_suffix(3);
  // Drops any preamble before the title; text without the title is kept whole.
  if (auto at = t.find("# AGENTS.md"); at != std::string_view::npos) t.remove_prefix(at);
  std::string out(t);
  // Empty input gives a single newline, so an empty result cannot serve as a sign of a missing
  // answer.
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

}  // namespace zelk::router::author
