/*
 * Turns a posted text into a vector of floats over HTTP. A request passes the bearer check, has
 * its JSON decoded and its size checked, and goes first to an outside embedding server; when that
 * gives nothing usable, a local hash of character groups makes the vector. The handlers share one
 * state object, which serve() fills in before it accepts connections and which they see only as
 * const, so they read it without a lock.
 */
#include "embed_server/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "codec/text_forms.h"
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

// SipHash-1-3 with both key halves zero: one compression round per 8-byte block, three
// finalization rounds.
struct SipHash13 {
  // hash() changes these words in place, so an object serves one input; embed_text makes a fresh
  // one for each group.
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;

  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  std::uint64_t hash(const std::uint8_t* data, std::size_t len) {
    const std::size_t whole = len - len % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
      std::uint64_t m = 0;
      // Reading from byte 7 down to byte 0 gives a little-endian word whatever the byte order of
      // the machine.
      for (int k = 7; k >= 0; --k) m = (m << 8) | data[i + static_cast<std::size_t>(k)];
      v3 ^= m;
      round();
      v0 ^= m;
    }
    // The last block carries the length's low byte on top and up to 7 leftover bytes below it. For
    // 20 bytes, 16 go through the loop above, 4 land here and the top byte is 20.
    std::uint64_t last = static_cast<std::uint64_t>(len & 0xFF) << 56;
    for (std::size_t k = 0; k < len % 8; ++k)
      last |= static_cast<std::uint64_t>(data[whole + k]) << (8 * k);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// The Unicode scalar values of a UTF-8 text (an invalid byte counts as U+FFFD).
std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80         ? 1
                      : (b0 >> 5) == 6  ? 2
                      : (b0 >> 4) == 14 ? 3
                      : (b0 >> 3) == 30 ? 4
                                        : 0;
    // A bad lead byte or a sequence cut off by the end uses up one byte only, so decoding picks up
    // again at the next one. A text ending in E2 82 gives two U+FFFD.
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The lead byte keeps its payload bits and each further byte adds six: C3 A9 gives 3, then 3 *
    // 64 + 0x29 = 0xE9.
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// The vector of an Ollama server when ZELK_EMBED_OLLAMA_URL and ZELK_EMBED_OLLAMA_MODEL are
// both set and it answers at least 384 numbers within 15 s; none otherwise.
asio::awaitable<std::optional<std::vector<float>>> ollama_embedding(std::string text) {
  const char* url = std::getenv("ZELK_EMBED_OLLAMA_URL");
  const char* model = std::getenv("ZELK_EMBED_OLLAMA_MODEL");
  // The model name goes into a JSON body, and dump() throws on text that is not UTF-8.
  if (!url || !model || !codec::is_valid_utf8(url) || !codec::is_valid_utf8(model))
    co_return std::nullopt;
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = http::Client::create(http::ClientOptions{.timeout = std::chrono::seconds(15)});
  if (!client) co_return std::nullopt;
  std::string body = nlohmann::json{{"model", model}, {"prompt", text}}.dump();
  std::string target = base + "/api/embeddings";
  auto posting = client->post(target, body, "application/json");
  auto answer = co_await std::move(posting);
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  // With exceptions turned off, a parse error gives a discarded value, which fails the is_object
  // test below.
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (!value.is_object() || !value.contains("embedding") || !value["embedding"].is_array())
    co_return std::nullopt;
  std::vector<float> out;
  for (const auto& x : value["embedding"]) {
    if (!x.is_number()) co_return std::nullopt;
    out.push_back(static_cast<float>(x.get<double>()));
  }
  // A longer vector is passed on at its own length, which need not be kDimensions.
  if (out.size() < 384) co_return std::nullopt;
  co_return out;
}

}  // namespace

std::vector<float> embed_text(std::string_view text, std::size_t dim) {
  std::vector<float> v(dim, 0.0f);
  // Without this return, the modulo in bump would divide by zero.
  if (dim == 0) return v;
  const std::vector<char32_t> chars = scalars(text);
  const std::size_t n = chars.size();
  // Adds one to the bucket the hash picks: a hash of 2050 with 1024 buckets counts in bucket 2.
  // Groups that share a bucket add up.
  auto bump = [&](const std::uint8_t* bytes, std::size_t len) {
    const std::uint64_t h = SipHash13{}.hash(bytes, len);
    v[h % dim] += 1.0f;
  };
  if (n >= 3) {
    // Eight bytes for the group size and four for each of three characters. Groups overlap: "abcd"
    // counts "abc" and "bcd". Changing this layout would change the vectors, so stored ones would
    // no longer compare with new ones.
    std::uint8_t buf[20];
    for (std::size_t i = 0; i + 2 < n; ++i) {
      put_le(buf, 3, 8);
      for (int k = 0; k < 3; ++k)
        put_le(buf + 8 + 4 * k, chars[i + static_cast<std::size_t>(k)], 4);
      bump(buf, sizeof buf);
    }
  } else {
    // The position is hashed along with the character, so "ab" and "ba" give different input. An
    // empty text skips the loop and leaves the vector zero.
    std::uint8_t buf[12];
    for (std::size_t i = 0; i < n; ++i) {
      put_le(buf, i, 8);
      put_le(buf + 8, chars[i], 4);
      bump(buf, sizeof buf);
    }
  }
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Counts of 3 and 4 give a sum of 25 and become 0.6 and 0.8. The test keeps an all-zero vector
  // from being divided by zero into NaN.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (auto& x : v) x /= norm;
  }
  return v;
}

http::Response health() {
  return http::Response::json(200, R"({"status":"ok"})");
}

asio::awaitable<http::Response> embed(std::shared_ptr<const EmbedServerState> state,
                                      http::Request req) {
  auto body = http::json_body<EmbedReq>(req);
  if (!body) co_return std::move(body.refusal());
  // The limit counts bytes, not characters, and is checked before the query prefix is added, so
  // the prefix does not use up any of it.
  if (body->text.size() > kMaxTextBytes)
    co_return http::Response::text(400,
                                   "text too long (max " + std::to_string(kMaxTextBytes) + ")");
  std::string text = body->type == std::optional<std::string>("query")
                         ? std::string(kQueryPrefix) + body->text
                         : std::move(body->text);
  // The text is passed as a copy because embed_text still needs it when no outside vector comes
  // back.
  auto asking = ollama_embedding(text);
  auto outside = co_await std::move(asking);
  EmbedResp resp{outside ? std::move(*outside) : embed_text(text, kDimensions),
                 state->model_version};
  co_return http::Response::json(200, codec::to_json(resp));
}

asio::awaitable<http::Response> bearer_auth(std::shared_ptr<const EmbedServerState> state,
                                            http::Request req, http::Next next) {
  // Without a key the check is off and the request goes straight on.
  if (!state->api_key || state->api_key->empty()) {
    auto passing = next(std::move(req));
    co_return co_await std::move(passing);
  }
  std::string value;
  if (auto got = req.header("Authorization")) {
    value = std::string(*got);
    // A value with a control character other than tab, or with a byte above 0x7E, is treated like
    // a missing header.
    for (unsigned char c : value)
      if (c != 0x09 && (c < 0x20 || c > 0x7E)) {
        value.clear();
        break;
      }
  }
  // The whole value is compared, so the word "Bearer", its case and the single space must match
  // too. A missing header leaves an empty value, which cannot match.
  if (value != "Bearer " + *state->api_key)
    co_return http::Response::text(401, "missing or bad Authorization header");
  auto passing = next(std::move(req));
  co_return co_await std::move(passing);
}

http::Router router(std::shared_ptr<const EmbedServerState> state) {
  http::Router r;
  r.get("/health", [](http::Request) -> asio::awaitable<http::Response> { co_return health(); });
  r.post("/embed", [state](http::Request req) { return embed(state, std::move(req)); });
  // The check covers /health as well, so with a key set a probe must send it too.
  r.layer([state](http::Request req, http::Next next) {
    return bearer_auth(state, std::move(req), std::move(next));
  });
  return r;
}

asio::awaitable<Result<void>> serve(EmbedServerConfig config) {
  auto state = std::make_shared<EmbedServerState>();
  state->model_version = config.model_version;
  // An empty EMBED_API_KEY counts as unset.
  if (const char* key = std::getenv("EMBED_API_KEY"); key && *key) state->api_key = key;
  auto routes = router(state);
  if (state->api_key) log::info(kTarget, "[embed-server] auth enabled (EMBED_API_KEY set)");
  std::string addr = config.host + ":" + std::to_string(config.port);
  std::string line = "[embed-server] listening on http://" + addr +
                     " model=" + config.model_version + " (no registry, just text→vector)";
  log::info(kTarget, line);

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Only a numeric address is accepted; a host name such as "localhost" ends in the error below.
  auto ip = asio::ip::make_address(config.host, ec);
  if (ec) co_return Error("invalid bind address " + config.host + ": " + ec.message());
  asio::ip::tcp::acceptor acceptor(ex);
  asio::ip::tcp::endpoint ep(ip, config.port);
  acceptor.open(ep.protocol(), ec);
  // Address reuse has to be set before the bind to have an effect on it. Each step runs only if
  // the one before worked, so ec still holds the first failure at the end.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return os_error(ec.value()).context("bind " + addr);
  http::Server server(std::move(routes));
  auto serving = server.serve(std::move(acceptor));
  auto served = co_await std::move(serving);
  if (!served) co_return std::move(served).error();
  // Even an orderly end of serving is reported as an error, so a caller that gets any result knows
  // the server is down.
  co_return Error("embed server stopped");
}

}  // namespace zelk::embed_server
