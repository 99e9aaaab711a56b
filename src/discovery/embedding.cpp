/*
 * Asks the embedding service for the vector of a text. The two public fetchers differ only in the
 * type they send; a shared helper builds the JSON body, posts it and passes a 2xx reply to the
 * parser. Failures along the way become an empty result, so a caller cannot tell a refused
 * connection from an unusable body.
 */
#include "discovery/embedding.h"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace zelk::discovery::embedding {
namespace {

boost::asio::awaitable<std::optional<Embedding>> post_embed(const http::Client& client,
                                                            std::string base, std::string text,
                                                            const char* type) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  nlohmann::ordered_json body;
  body["text"] = std::move(text);
  body["type"] = type;
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw out of the
  // coroutine.
  std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Trailing slashes were cut from the base, so the path is joined by exactly one.
  auto posting = client.post(base + "/embed", std::move(payload), "application/json");
  Result<http::Response> reply = co_await std::move(posting);
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  co_return parse_embedding_reply(reply->body);
}

}  // namespace

std::string endpoint_base() {
  if (const char* v = std::getenv("ZELK_SERVER_URL")) return v;
  if (const char* v = std::getenv("ZELK_EMBED_URL")) return v;
  return kDefaultEmbedBase;
}

Result<http::Client> make_client() {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(8);
  return http::Client::create(std::move(options));
}

std::optional<Embedding> parse_embedding_reply(std::string_view body) {
  // With exceptions off, malformed text gives a discarded value, which the object test below turns
  // away.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("vector");
  if (it == j.end() || !it->is_array()) return std::nullopt;
  Embedding e;
  // [1, "x", 2.5] becomes {1, 2.5}, so a skipped element shortens the vector and shifts the later
  // ones.
  for (const auto& x : *it)
    if (x.is_number()) e.vector.push_back(static_cast<float>(x.get<double>()));
  // Keeps the rule that an Embedding's vector is never empty, also when no element was a number.
  if (e.vector.empty()) return std::nullopt;
  if (auto m = j.find("modelVersion"); m != j.end() && m->is_string())
    e.model_version = m->get<std::string>();
  return e;
}

boost::asio::awaitable<std::optional<Embedding>> fetch_embedding(const http::Client& client,
                                                                 std::string base,
                                                                 std::string text) {
  // The strings are moved along, but the client is held by reference and must outlive the await.
  auto asking = post_embed(client, std::move(base), std::move(text), "passage");
  auto got = co_await std::move(asking);
  co_return got;
}

boost::asio::awaitable<std::optional<Embedding>> fetch_query_embedding(const http::Client& client,
                                                                       std::string base,
                                                                       std::string text) {
  auto asking = post_embed(client, std::move(base), std::move(text), "query");
  auto got = co_await std::move(asking);
  co_return got;
}

}  // namespace zelk::discovery::embedding
