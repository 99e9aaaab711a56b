#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "protocol/derived_tags.h"
#include "router/indexer.h"

namespace zelk::agent::node {
struct NodeState;
}

// The daemon's glue of publish-time indexing: which indexer turns a cap's AGENTS.md into
// derived tags, running it in the background after a cap is registered, and the digests that
// say which document and which descriptor the tags were made from.
namespace zelk::cli::indexer_glue {

// What the glue reads of the daemon's shared API state.
struct GlueState {
  std::shared_ptr<agent::node::NodeState> node;  // the registered caps, the local peer id
  std::string admin_token;                       // empty: none
};

// ZELK_INDEXER_CAP "none": the noop indexer; another non-empty value: the model-backed one
// for that cap; otherwise the cap "claude" when registered, else "codex", else noop.
std::unique_ptr<router::indexer::Indexer> select_indexer(const GlueState& state);

// The model-backed indexer for the cap, at ZELK_DAEMON_URL (default http://127.0.0.1:7878).
std::unique_ptr<router::indexer::Indexer> local_llm_indexer(const GlueState& state,
                                                            std::string cap_id);

// Runs the chosen indexer (an error gives tags with extractor "error") and stamps
// `sourceSha256` with the SHA-256 of the text. Never fails.
boost::asio::awaitable<protocol::DerivedTags> derive_tags(GlueState state, std::string text);

// When <state dir>/agents/<cap>/AGENTS.md exists, starts a task on `executor` that derives
// its tags, stamps the digest of the cap's descriptor and stores them on the node.
void spawn_extraction(boost::asio::any_io_executor executor, GlueState state, std::string cap_id);

// The SHA-256 (lowercase hex) of the descriptor's compact JSON with sorted members, without
// derivedTags, vectorF32, ownerCert, latencyMs, lastSeen and multiaddrs.
std::string descriptor_sha256(const nlohmann::json& descriptor);

}  // namespace zelk::cli::indexer_glue
