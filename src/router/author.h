#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

// Drafting a new cap's AGENTS.md: from the template of its driver kind, or by a model cap of
// this node filling that template in from the owner's description.
namespace zelk::router::author {

struct DraftRequest {
  std::string cap_id;
  std::string driver_kind;
  std::string description;
};

struct Draft {
  std::string markdown;
  std::string author;  // "noop", or the model cap's id
};

// Why a model-backed draft failed; message() is its text.
struct AuthorError {
  enum class Kind { http, transport, decode, no_markdown };
  Kind kind = Kind::no_markdown;
  std::uint16_t status = 0;  // http
  std::string text;          // http: the reply body; transport and decode: the detail
  std::string message() const;
};

using DraftResult = std::variant<Draft, AuthorError>;

// The prompt with four placeholders: cap id, driver kind, description, template.
extern const std::string_view kAuthorPrompt;
std::string author_prompt(const DraftRequest& request, const std::string& templ);

class AgentsMdAuthor {
 public:
  virtual ~AgentsMdAuthor() = default;
  virtual boost::asio::awaitable<DraftResult> draft(DraftRequest request) = 0;
};

// The template itself, placeholders and all; author "noop".
class TemplateAuthor final : public AgentsMdAuthor {
 public:
  boost::asio::awaitable<DraftResult> draft(DraftRequest request) override;
};

// The markdown from a model's reply text: trimmed, code fences removed, everything before
// "# AGENTS.md" dropped, ending in a line feed.
std::string clean_markdown(std::string text);

}  // namespace zelk::router::author
