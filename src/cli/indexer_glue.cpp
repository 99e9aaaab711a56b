/*
 * Picks the indexer that turns a cap's AGENTS.md into derived tags and runs it in the background.
 * spawn_extraction checks for the document and starts a detached task; the task reads the text,
 * awaits derive_tags, which asks select_indexer for the indexer, then hashes the descriptor and
 * stores the tags on the node. An indexer's error result ends as tags, not as a failure of the
 * task.
 */
#include "cli/indexer_glue.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "agent/node.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "http/client.h"

namespace zelk::cli::indexer_glue {

namespace fs = std::filesystem;
using protocol::DerivedTags;
using router::indexer::Indexer;

namespace {

constexpr std::string_view kTarget = "zelk::indexer_glue";
constexpr const char* kDefaultDaemonUrl = "http://127.0.0.1:7878";

// Unset and not valid UTF-8 both give none; a variable set to nothing gives an empty string, which
// select_indexer treats like an unset one.
std::optional<std::string> unicode_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !codec::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void emit(log::Level level, std::string_view message, std::initializer_list<log::Field> fields) {
  log::emit({level, kTarget, message, std::span<const log::Field>(fields.begin(), fields.size())});
}

DerivedTags tags_of(std::string extractor) {
  DerivedTags t;
  t.extractor = std::move(extractor);
  t.extracted_at = now_utc();
  return t;
}

}  // namespace

// Absent parts fall back: an empty admin token becomes no token, a missing node an empty peer id,
// and a failed client creation a default client.
std::unique_ptr<Indexer> local_llm_indexer(const GlueState& state, std::string cap_id) {
  auto made = http::Client::create({.timeout = std::chrono::seconds(60)});
  std::optional<std::string> token;
  if (!state.admin_token.empty()) token = state.admin_token;
  return std::make_unique<router::indexer::LocalLlmIndexer>(
      unicode_var("ZELK_DAEMON_URL").value_or(kDefaultDaemonUrl), std::move(cap_id),
      state.node ? state.node->local_peer_text : std::string(), std::move(token),
      made ? *made : http::Client());
}

std::unique_ptr<Indexer> select_indexer(const GlueState& state) {
  const auto chosen = unicode_var("ZELK_INDEXER_CAP");
  if (chosen && *chosen == "none") {
    emit(log::Level::info, "[indexer] ZELK_INDEXER_CAP=none, using NoopIndexer", {});
    return std::make_unique<router::indexer::NoopIndexer>();
  }
  // A cap named here is not checked against the registered ones.
  if (chosen && !chosen->empty()) return local_llm_indexer(state, *chosen);
  bool claude = false, codex = false;
  if (state.node) {
    // Both flags are gathered before choosing, so claude wins over codex whatever the order of
    // registration.
    for (const auto& d : state.node->caps.descriptors()) {
      claude = claude || d.id == "claude";
      codex = codex || d.id == "codex";
    }
  }
  if (claude) return local_llm_indexer(state, "claude");
  if (codex) return local_llm_indexer(state, "codex");
  emit(log::Level::info, "[indexer] no claude/codex cap registered, using NoopIndexer", {});
  return std::make_unique<router::indexer::NoopIndexer>();
}

boost::asio::awaitable<DerivedTags> derive_tags(GlueState state, std::string text) {
  std::unique_ptr<Indexer> indexer = select_indexer(state);
  auto indexing = indexer->index(text);
  Result<DerivedTags> got = co_await std::move(indexing);
  DerivedTags tags = got ? std::move(*got) : tags_of("error");
  // Stamped after the indexer ran, so error tags carry the digest of their document as well.
  tags.source_sha256 = crypto::sha256_hex(as_bytes(text));
  co_return tags;
}

void spawn_extraction(boost::asio::any_io_executor executor, GlueState state, std::string cap_id) {
  const fs::path path = core::agents_md_path(cap_id);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) {
    const std::string p = path.string();
    emit(log::Level::debug, "[indexer] no AGENTS.md, skipping", {{"cap", cap_id}, {"path", p}});
    return;
  }
  // The lambda captures nothing: parameters are copied into the coroutine's frame, while captures
  // would die with the lambda when this function returns.
  auto task = [](GlueState state, std::string cap_id,
                 fs::path path) -> boost::asio::awaitable<void> {
    // The file may have gone since the check above, so a failed read is handled again here.
    auto text = read_file(path);
    if (!text || !codec::is_valid_utf8(*text)) {
      const std::string err = text ? "stream did not contain valid UTF-8" : text.error().message();
      emit(log::Level::warn, "[indexer] read AGENTS.md failed", {{"err", err}, {"cap", cap_id}});
      co_return;
    }
    auto deriving = derive_tags(state, std::move(*text));
    DerivedTags tags = co_await std::move(deriving);
    tags.descriptor_sha256.reset();
    if (state.node) {
      // The cap is looked up after the wait, so the digest describes the descriptor as it is now;
      // if the cap is gone, the digest stays empty.
      if (auto cap = state.node->caps.get(cap_id)) {
        auto value = codec::to_value(cap->descriptor());
        tags.descriptor_sha256 = descriptor_sha256(value);
      }
      state.node->caps.set_derived_tags(cap_id, std::move(tags));
    }
    emit(log::Level::info, "[indexer] extraction complete", {{"cap", cap_id}});
  };
  boost::asio::co_spawn(executor, task(std::move(state), std::move(cap_id), path),
                        boost::asio::detached);
}

std::string descriptor_sha256(const nlohmann::json& descriptor) {
  return protocol::descriptor_hash(descriptor);
}

}  // namespace zelk::cli::indexer_glue
