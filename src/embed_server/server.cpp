#include "embed_server/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "core/files.h"
#include "core/log.h"
#include "http/client.h"
#include "http/json_body.h"

namespace zelk::embed_server {

namespace asio = boost::asio;
using codec::field;

ZELK_DEFINE_STRUCT(EmbedReq, "EmbedReq", field("text", &EmbedReq::text),
                   field("type", &EmbedReq::type).or_default());
ZELK_DEFINE_STRUCT(EmbedResp, "EmbedResp", field("vector", &EmbedResp::vector),
                   field("modelVersion", &EmbedResp::model_version));

namespace {

constexpr std::string_view kTarget = "zelk_embed_server";

std::uint64_t fnv1a(std::string_view text, std::uint64_t salt) {
  std::uint64_t h = 1469598103934665603ull ^ salt;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void add_feature(std::vector<float>& v, std::string_view feature, std::uint64_t salt,
                 float weight) {
  auto h = fnv1a(feature, salt);
  auto& slot = v[h % v.size()];
  slot += (h >> 63) ? -weight : weight;
}

// The vector of an Ollama server when ZELK_EMBED_OLLAMA_URL and ZELK_EMBED_OLLAMA_MODEL are
// both set and it answers at least 384 numbers within 15 s; none otherwise.
asio::awaitable<std::optional<std::vector<float>>> ollama_embedding(std::string text) {
  const char* url = std::getenv("ZELK_EMBED_OLLAMA_URL");
  const char* model = std::getenv("ZELK_EMBED_OLLAMA_MODEL");
  if (!url || !*url || !model || !*model) co_return std::nullopt;
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = http::Client::create(http::ClientOptions{.timeout = std::chrono::seconds(15)});
  if (!client) co_return std::nullopt;
  std::string body = nlohmann::json{{"model", model}, {"prompt", text}}.dump();
  std::string target = base + "/api/embeddings";
  auto posting = client->post(target, body, "application/json");
  auto answer = co_await std::move(posting);
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (!value.is_object() || !value.contains("embedding") || !value["embedding"].is_array())
    co_return std::nullopt;
  std::vector<float> out;
  for (const auto& x : value["embedding"]) {
    if (!x.is_number()) co_return std::nullopt;
    out.push_back(x.get<float>());
  }
  if (out.size() < 384) co_return std::nullopt;
  co_return out;
}

}  // namespace

std::vector<float> embed_text(std::string_view text, std::size_t dim) {
  std::vector<float> v(dim == 0 ? 1 : dim, 0.0f);
  std::string lowered;
  lowered.reserve(text.size());
  for (unsigned char c : text) lowered += static_cast<char>(std::tolower(c));
  // Words (runs of letters, digits and non-ASCII bytes) and their character trigrams.
  std::size_t i = 0;
  while (i < lowered.size()) {
    auto is_word = [&](std::size_t k) {
      unsigned char c = static_cast<unsigned char>(lowered[k]);
      return std::isalnum(c) || c >= 0x80;
    };
    while (i < lowered.size() && !is_word(i)) ++i;
    std::size_t start = i;
    while (i < lowered.size() && is_word(i)) ++i;
    if (i == start) continue;
    std::string_view word(lowered.data() + start, i - start);
    add_feature(v, word, 1, 1.0f);
    std::string padded = "#" + std::string(word) + "#";
    for (std::size_t k = 0; k + 3 <= padded.size(); ++k)
      add_feature(v, std::string_view(padded).substr(k, 3), 2, 0.5f);
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  if (norm > 0) {
    const double scale = 1.0 / std::sqrt(norm);
    for (auto& x : v) x = static_cast<float>(x * scale);
  }
  if (dim == 0) v.clear();
  return v;
}

http::Router router(std::shared_ptr<const EmbedServerState> state) {
  http::Router r;
  r.get("/health", [](http::Request) -> asio::awaitable<http::Response> {
    co_return http::Response::json(200, R"({"status":"ok"})");
  });
  r.post("/embed", [state](http::Request req) -> asio::awaitable<http::Response> {
    auto body = http::json_body<EmbedReq>(req);
    if (!body) co_return std::move(body.refusal());
    if (body->text.size() > kMaxTextBytes)
      co_return http::Response::text(400,
                                     "text too long (max " + std::to_string(kMaxTextBytes) + ")");
    std::string text = body->type == std::optional<std::string>("query")
                           ? std::string(kQueryPrefix) + body->text
                           : std::move(body->text);
    auto asking = ollama_embedding(text);
    auto outside = co_await std::move(asking);
    EmbedResp resp{outside ? std::move(*outside) : embed_text(text, kDimensions),
                   state->model_version};
    co_return http::Response::json(200, codec::to_json(resp));
  });
  if (state->api_key) {
    std::string expected = "Bearer " + *state->api_key;
    r.layer([expected](http::Request req, http::Next next) -> asio::awaitable<http::Response> {
      auto got = req.header("Authorization");
      if (!got || *got != expected)
        co_return http::Response::text(401, "missing or bad Authorization header");
      co_return co_await next(std::move(req));
    });
  }
  return r;
}

asio::awaitable<Result<void>> serve(EmbedServerConfig config) {
  auto state = std::make_shared<EmbedServerState>();
  state->model_version = config.model_version;
  if (const char* key = std::getenv("EMBED_API_KEY"); key && *key) state->api_key = key;
  auto routes = router(state);
  if (state->api_key) log::info(kTarget, "[embed-server] auth enabled (EMBED_API_KEY set)");
  std::string addr = config.host + ":" + std::to_string(config.port);
  std::string line = "[embed-server] listening on http://" + addr +
                     " model=" + config.model_version + " (no registry, just text→vector)";
  log::info(kTarget, line);

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(config.host, ec);
  if (ec) co_return Error("invalid bind address " + config.host + ": " + ec.message());
  asio::ip::tcp::acceptor acceptor(ex);
  asio::ip::tcp::endpoint ep(ip, config.port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return os_error(ec.value()).context("bind " + addr);
  http::Server server(std::move(routes));
  auto serving = server.serve(std::move(acceptor));
  auto served = co_await std::move(serving);
  if (!served) co_return std::move(served).error();
  co_return Error("embed server stopped");
}

}  // namespace zelk::embed_server
