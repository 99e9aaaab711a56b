#include "discovery/embedding.h"

#include <array>
#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/stream_io.h"
#include "net/tcp_stream.h"

namespace zelk::discovery::embedding {
namespace {

constexpr const char* kDefaultEndpoint = "http://127.0.0.1:8790";

struct Url {
  std::string host;
  std::string port = "80";
  std::string path;
};

std::optional<Url> parse_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  Url u;
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

std::string dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    const std::size_t n = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (n == 0 || n > body.size()) break;
    out.append(body.substr(0, n));
    body.remove_prefix(std::min(body.size(), n + 2));
  }
  return out;
}

boost::asio::awaitable<std::optional<std::string>> post_json(Url url, std::string body) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(
      url.host, url.port, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  boost::asio::ip::tcp::socket socket(ex);
  co_await boost::asio::async_connect(socket, endpoints,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  net::TcpStream stream(std::move(socket));
  const std::string request =
      "POST " + url.path + " HTTP/1.1\r\nHost: " + url.host +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  Result<void> sent = co_await net::write_all(
      stream, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!sent) co_return std::nullopt;
  // Reads the head, then the body by its length, its chunks, or to the end of the connection.
  std::string text;
  std::array<std::uint8_t, 16384> buf{};
  std::size_t head_end = std::string::npos;
  std::optional<std::size_t> body_length;
  bool chunked = false;
  for (;;) {
    if (head_end == std::string::npos && (head_end = text.find("\r\n\r\n")) != std::string::npos) {
      std::string head = text.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
        body_length = std::strtoul(head.c_str() + p + 17, nullptr, 10);
      chunked = head.find("transfer-encoding: chunked") != std::string::npos;
    }
    if (head_end != std::string::npos) {
      const std::size_t have = text.size() - head_end - 4;
      if (body_length && have >= *body_length) break;
      if (chunked && text.size() >= 5 && text.compare(text.size() - 5, 5, "0\r\n\r\n") == 0) break;
    }
    if (text.size() > 16 * 1024 * 1024) co_return std::nullopt;
    net::IoResult r = co_await stream.read_some(buf);
    if (r.ec || r.bytes == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), r.bytes);
  }
  if (head_end == std::string::npos || text.rfind("HTTP/1.", 0) != 0) co_return std::nullopt;
  const int status = std::atoi(text.c_str() + text.find(' ') + 1);
  if (status < 200 || status > 299) co_return std::nullopt;
  std::string payload = text.substr(head_end + 4);
  if (chunked) payload = dechunk(payload);
  if (body_length && payload.size() > *body_length) payload.resize(*body_length);
  co_return payload;
}

}  // namespace

std::string endpoint_base() {
  if (const char* v = std::getenv("ZELK_SERVER_URL")) return v;
  if (const char* v = std::getenv("ZELK_EMBED_URL")) return v;
  return kDefaultEndpoint;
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

boost::asio::awaitable<std::optional<Embedding>> fetch_embedding(
    std::string base, std::string text, std::string type, std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto url = parse_http_url(base + "/embed");
  if (!url) co_return std::nullopt;
  const std::string body = nlohmann::json{{"text", text}, {"type", type}}.dump();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  timer.expires_after(timeout);
  boost::system::error_code ec;
  auto posting = post_json(std::move(*url), body);
  auto expiring = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  auto race = std::move(posting) || std::move(expiring);
  auto raced = co_await std::move(race);
  if (raced.index() != 0) co_return std::nullopt;
  auto& reply = std::get<0>(raced);
  if (!reply) co_return std::nullopt;
  co_return parse_embedding_reply(*reply);
}

}  // namespace zelk::discovery::embedding
