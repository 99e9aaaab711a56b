#include "discovery/embedding.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace zelk::discovery::embedding {
namespace {}  // namespace

std::string endpoint_base() {
  if (const char* v = std::getenv("ZELK_SERVER_URL")) return v;
  if (const char* v = std::getenv("ZELK_EMBED_URL")) return v;
  return kDefaultEmbedBase;
}

std::optional<Embedding> parse_embedding_reply(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("vector");
  if (it == j.end() || !it->is_array()) return std::nullopt;
  Embedding e;
  for (const auto& x : *it)
    if (x.is_number()) e.vector.push_back(x.get<float>());
  if (e.vector.empty()) return std::nullopt;
  if (auto m = j.find("modelVersion"); m != j.end() && m->is_string())
    e.model_version = m->get<std::string>();
  return e;
}

boost::asio::awaitable<std::optional<Embedding>> fetch_embedding(const http::Client& client,
                                                                 std::string base, std::string text,
                                                                 std::string type) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string body = nlohmann::json{{"text", text}, {"type", type}}.dump();
  auto posting = client.post(base + "/embed", std::move(body), "application/json");
  Result<http::Response> reply = co_await std::move(posting);
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  co_return parse_embedding_reply(reply->body);
}

boost::asio::awaitable<std::optional<Embedding>> fetch_embedding(
    std::string base, std::string text, std::string type, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  auto client = http::Client::create(std::move(options));
  if (!client) co_return std::nullopt;
  auto fetching = fetch_embedding(*client, std::move(base), std::move(text), std::move(type));
  auto embedding = co_await std::move(fetching);
  co_return embedding;
}

}  // namespace zelk::discovery::embedding
