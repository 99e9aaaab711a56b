#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "http/client.h"
#include "protocol/derived_tags.h"
#include "router/author.h"

// Publish-time indexing: a cap's AGENTS.md becomes its derived tags, read by a language-model
// cap of this node through the daemon's own "/call" route, or empty tags that say why.
namespace zelk::router::indexer {

// The fixed text put before the document in the model's prompt.
extern const std::string_view kPromptPreamble;

// Turns an AGENTS.md text into derived tags.
class Indexer {
 public:
  virtual ~Indexer() = default;
  // Never fails in practice: every failure gives empty tags with an `extractor` naming it.
  virtual boost::asio::awaitable<Result<protocol::DerivedTags>> index(std::string agents_md) = 0;
  virtual std::string name() const = 0;
};

// Empty tags with extractor "noop"; sends nothing.
class NoopIndexer final : public Indexer {
 public:
  boost::asio::awaitable<Result<protocol::DerivedTags>> index(std::string agents_md) override;
  std::string name() const override { return "noop"; }
};

// The model-backed indexer, and the model-backed AGENTS.md author: one POST "{base}/call" to
// the daemon, to the cap `capability` on this node's own peer id, in a new session.
class LocalLlmIndexer final : public Indexer, public author::AgentsMdAuthor {
 public:
  std::string base_url;
  std::string capability;
  std::string peer_id;
  std::optional<std::string> admin_token;
  http::Client client;

  LocalLlmIndexer(std::string base_url, std::string capability, std::string peer_id,
                  std::optional<std::string> admin_token, http::Client client);

  boost::asio::awaitable<Result<protocol::DerivedTags>> index(std::string agents_md) override;
  std::string name() const override { return "local-llm"; }
  boost::asio::awaitable<author::DraftResult> draft(author::DraftRequest request) override;

 private:
  boost::asio::awaitable<Result<http::Response>> call(std::string prompt) const;
};

// The JSON object in a model's answer: the trimmed text when it is braced, the inside of a
// code fence, else the first balanced brace span found by scanning; empty when none.
std::string extract_json_object(std::string_view text);

}  // namespace zelk::router::indexer
