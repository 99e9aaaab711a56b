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

namespace {

constexpr std::string_view kTarget = "zelk::indexer_glue";
constexpr const char* kDefaultDaemonUrl = "http://127.0.0.1:7878";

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

const char* const kPrompt =
    "Read the AGENTS.md document below, which describes one capability. Reply with one JSON "
    "object and nothing else, with the members canDo, cannotDo, inputs, outputs, examplesYes "
    "and examplesNo, each a list of short phrases.\n\n";

// The tag lists from the model's reply: the JSON object in its text.
std::optional<nlohmann::json> tags_object(const nlohmann::json& reply) {
  const nlohmann::json* v = &reply;
  if (v->is_object() && v->contains("result")) v = &(*v)["result"];
  if (v->is_object() && v->contains("output")) v = &(*v)["output"];
  if (v->is_object() && v->contains("canDo")) return *v;
  std::string text;
  if (v->is_string())
    text = v->get<std::string>();
  else if (v->is_object() && v->contains("text") && (*v)["text"].is_string())
    text = (*v)["text"].get<std::string>();
  else
    return std::nullopt;
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  nlohmann::json parsed =
      nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::vector<std::string> phrases(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& x : *it)
    if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

class LocalLlmIndexer final : public Indexer {
 public:
  LocalLlmIndexer(LocalLlmSettings settings, http::Client client)
      : s_(std::move(settings)), client_(std::move(client)) {}

  boost::asio::awaitable<Result<DerivedTags>> index(std::string agents_md) override {
    DerivedTags tags = tags_of(s_.cap_id);
    const nlohmann::json body{{"peerId", s_.local_peer},
                              {"capability", s_.cap_id},
                              {"input", {{"prompt", std::string(kPrompt) + agents_md}}}};
    http::Headers headers;
    if (s_.admin_token) headers.set("X-Zelk-Admin-Token", *s_.admin_token);
    std::string base = s_.daemon_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto posting = client_.post(base + "/call", body.dump(), "application/json", headers);
    Result<http::Response> reply = co_await std::move(posting);
    if (!reply || reply->status < 200 || reply->status > 299) co_return tags;
    nlohmann::json parsed = nlohmann::json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) co_return tags;
    auto obj = tags_object(parsed);
    if (!obj) co_return tags;
    tags.can_do = phrases(*obj, "canDo");
    tags.cannot_do = phrases(*obj, "cannotDo");
    tags.inputs = phrases(*obj, "inputs");
    tags.outputs = phrases(*obj, "outputs");
    tags.examples_yes = phrases(*obj, "examplesYes");
    tags.examples_no = phrases(*obj, "examplesNo");
    co_return tags;
  }
  std::string name() const override { return "local-llm"; }

 private:
  LocalLlmSettings s_;
  http::Client client_;
};

}  // namespace

boost::asio::awaitable<Result<DerivedTags>> NoopIndexer::index(std::string) {
  co_return tags_of("noop");
}

std::unique_ptr<Indexer> make_local_llm_indexer(LocalLlmSettings settings) {
  auto made = http::Client::create({.timeout = std::chrono::seconds(60)});
  http::Client client = made ? *made : http::Client();
  return std::make_unique<LocalLlmIndexer>(std::move(settings), std::move(client));
}

std::unique_ptr<Indexer> local_llm_indexer(const GlueState& state, std::string cap_id) {
  LocalLlmSettings s;
  s.daemon_url = unicode_var("ZELK_DAEMON_URL").value_or(kDefaultDaemonUrl);
  s.cap_id = std::move(cap_id);
  if (state.node) s.local_peer = state.node->local_peer_text;
  if (!state.admin_token.empty()) s.admin_token = state.admin_token;
  return make_local_llm_indexer(std::move(s));
}

std::unique_ptr<Indexer> select_indexer(const GlueState& state) {
  const auto chosen = unicode_var("ZELK_INDEXER_CAP");
  if (chosen && *chosen == "none") {
    emit(log::Level::info, "[indexer] ZELK_INDEXER_CAP=none, using NoopIndexer", {});
    return std::make_unique<NoopIndexer>();
  }
  if (chosen && !chosen->empty()) return local_llm_indexer(state, *chosen);
  bool claude = false, codex = false;
  if (state.node) {
    for (const auto& d : state.node->caps.descriptors()) {
      claude = claude || d.id == "claude";
      codex = codex || d.id == "codex";
    }
  }
  if (claude) return local_llm_indexer(state, "claude");
  if (codex) return local_llm_indexer(state, "codex");
  emit(log::Level::info, "[indexer] no claude/codex cap registered, using NoopIndexer", {});
  return std::make_unique<NoopIndexer>();
}

boost::asio::awaitable<DerivedTags> derive_tags(GlueState state, std::string text) {
  std::unique_ptr<Indexer> indexer = select_indexer(state);
  auto indexing = indexer->index(text);
  Result<DerivedTags> got = co_await std::move(indexing);
  DerivedTags tags = got ? std::move(*got) : tags_of("error");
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
  auto task = [](GlueState state, std::string cap_id,
                 fs::path path) -> boost::asio::awaitable<void> {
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
