/*
 * Runs a loopback HTTP server that swaps a random path token for the real provider credential.
 * start() reads the secret, binds a port and spawns the serving task; each request then goes
 * through forward(), which checks the token, rebuilds the URL and headers, and relays the upstream
 * answer. Requests share one constant ProxyState, while Impl keeps what stop() and stopped() need.
 * The serving task holds its own references to the server, timer and flag, so it can outlive the
 * BridgeProxy object.
 */
#include "adapter_bridge/proxy.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/log.h"
#include "http/client.h"
#include "http/message.h"
#include "http/server.h"
#include "http/url.h"

namespace zelk::adapter_bridge::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "zelk_adapter_bridge::proxy";

// Request headers never forwarded: hop-by-hop ones, the framing the client redoes, the
// child's own credentials (the proxy adds the only one), and "expect" (the body is read
// whole here already; forwarded, an upstream's interim 100 would stand in for its answer).
constexpr std::array<std::string_view, 12> kDroppedRequestHeaders = {
    "connection",     "keep-alive",        "proxy-connection", "te",
    "trailer",        "transfer-encoding", "upgrade",          "host",
    "content-length", "authorization",     "x-api-key",        "expect"};

// Response headers never passed back: the hop-by-hop ones.
constexpr std::array<std::string_view, 8> kDroppedResponseHeaders = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",    "transfer-encoding",  "upgrade"};

// Compares without regard to case, as HTTP header names require: "Authorization" from the child
// matches "authorization" in the list.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (http::iequals(n, name)) return true;
  return false;
}

// Filled in by start() and then shared as const by the requests, so a later change to the
// environment variable does not reach a running proxy.
struct ProxyState {
  std::string upstream_base;
  std::string secret;
  std::string token;  // the first path segment every request must carry
  http::Client client;
  AuthStyle auth_style = AuthStyle::bearer;
};

// Failures on the way to the provider become a 502 with this prefix, which lets the child tell
// them from an error status the provider itself sent, since that is relayed unchanged.
http::Response upstream_error(std::string_view message) {
  return http::Response::text(502, "bridge proxy upstream error: " + std::string(message));
}

// The request target below the token: "" when the request is not under "/{token}".
std::optional<std::string> below_token(const std::string& target, const std::string& token) {
  // With token T: "/T" gives "/", "/T?a=1" gives "/?a=1", "/T/chat" gives "/chat", and "/Tx" gives
  // none, because the token must fill the whole first segment. A result starts with a slash, which
  // forward() relies on when joining it to the base URL.
  const std::string prefix = "/" + token;
  if (target.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = target.substr(prefix.size());
  if (rest.empty()) return std::string("/");
  if (rest.front() == '?') return "/" + rest;
  if (rest.front() != '/') return std::nullopt;
  return rest;
}

// Takes state and request by value, so the coroutine frame keeps both alive across its suspension.
asio::awaitable<http::Response> forward(std::shared_ptr<const ProxyState> state,
                                        http::Request req) {
  // Only origin-form targets: an absolute URL here would let the child name another host.
  if (req.target.empty() || req.target.front() != '/')
    co_return http::Response::text(400, "bridge proxy: the request target must begin with /\n");
  auto rest = below_token(req.target, state->token);
  if (!rest) co_return http::Response::text(403, "bridge proxy: unknown path\n");

  const std::string url = state->upstream_base + *rest;
  if (auto parsed = http::parse_url(url); !parsed)
    co_return upstream_error("bad upstream URL " + url + ": " + parsed.error().message());
  // A body of exactly kMaxRequestBody bytes still passes; one byte more is answered with 502.
  if (req.body.size() > kMaxRequestBody) co_return upstream_error("length limit exceeded");

  // The credential is added after the child's headers have been filtered, so the upstream sees the
  // proxy's value and not one the child supplied in either of these two headers.
  http::Headers headers;
  for (const auto& [name, value] : req.headers)
    if (!listed(kDroppedRequestHeaders, name)) headers.add(name, value);
  if (state->auth_style == AuthStyle::bearer)
    headers.add("authorization", "Bearer " + state->secret);
  else
    headers.add("x-api-key", state->secret);

  auto upstream_req =
      http::client_request(req.method, url, std::move(headers), std::move(req.body));
  auto opening = state->client.open(std::move(upstream_req));
  auto opened = co_await std::move(opening);
  if (!opened) co_return upstream_error(opened.error().message());

  http::Response res(opened->status);
  for (const auto& [name, value] : opened->headers)
    if (!listed(kDroppedResponseHeaders, name)) res.headers.add(name, value);
  // A streamed answer is handed on as a stream, so the child can receive it piece by piece;
  // otherwise the complete body is moved over.
  if (opened->stream)
    res.stream = std::move(opened->stream);
  else
    res.body = std::move(opened->body);
  co_return res;
}

}  // namespace

struct BridgeProxy::Impl {
  std::string url;
  std::string origin;
  unsigned short port = 0;
  std::shared_ptr<http::Server> server;
  // Cancelled by the server task when it ends; stopped() waits on it.
  std::shared_ptr<asio::steady_timer> ended;
  // Tells stopped() that the serving task is over, even if the task ended before anyone began to
  // wait.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  bool stop_fired = false;
};

// The fallible steps come before the serving task is spawned, so an error return leaves no task
// behind and the local acceptor closes its socket.
Result<BridgeProxy> BridgeProxy::start(const BridgeProxySettings& settings,
                                       asio::any_io_executor executor) {
  const char* secret = std::getenv(settings.secret_env.c_str());
  if (secret == nullptr || !codec::is_valid_utf8(secret))
    return Error("proxy mode requires env `" + settings.secret_env + "` set in the daemon process");

  auto client = http::Client::create({.timeout = std::chrono::seconds(600)});
  if (!client) return Error("build proxy client");

  auto state = std::make_shared<ProxyState>();
  state->upstream_base = settings.upstream_base_url;
  state->secret = secret;
  // 18 random bytes are 144 bits, or exactly 24 base64url characters, so there is no padding, and
  // the alphabet needs no escaping in a path.
  state->token = base64url_encode(crypto::random_bytes(18));
  state->client = *client;
  state->auth_style = settings.auth_style;

  http::Router router;
  // With no other route registered, every request the router receives lands here. The lambda only
  // passes its captures into the coroutine's parameters, so the coroutine does not depend on the
  // lambda staying alive.
  router.fallback([state](http::Request req) -> asio::awaitable<http::Response> {
    return forward(state, std::move(req));
  });

  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port; the real number has to be read back from
  // local_endpoint. Since listen() succeeds before the URL is returned, a child may connect at
  // once and wait in the backlog until serving begins.
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  const auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return Error(ec.message());

  auto impl = std::make_shared<Impl>();
  impl->port = endpoint.port();
  impl->origin = "http://127.0.0.1:" + std::to_string(impl->port);
  impl->url = impl->origin + "/" + state->token;
  http::ServerOptions options;
  // One byte above the forwarding limit, so that the handler answers an oversized body.
  options.body_limit = kMaxRequestBody + 1;
  impl->server = std::make_shared<http::Server>(std::move(router), options);
  // The expiry at time_point::max makes the timer a pure signal: waiters wake through cancel(),
  // not through time.
  impl->ended =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());

  auto server = impl->server;
  auto ended = impl->ended;
  auto done = impl->done;
  // This coroutine lambda captures nothing and takes everything as parameters, because the lambda
  // object dies when start() returns, while parameters are kept in the coroutine frame.
  auto serving = [](std::shared_ptr<http::Server> server, tcp::acceptor acceptor,
                    std::shared_ptr<asio::steady_timer> ended,
                    std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
    auto served = co_await server->serve(std::move(acceptor));
    if (!served) {
      const std::string text = served.error().message();
      const log::Field fields[] = {{"error", text}};
      log::emit({log::Level::warn, kTarget, "bridge proxy server stopped with error", fields});
    }
    *done = true;
    // The flag is set before the cancel, since cancel() wakes only waits already pending; a later
    // caller of stopped() must find the flag set.
    ended->cancel();
  };
  asio::co_spawn(executor, serving(server, std::move(acceptor), ended, done), asio::detached);
  return BridgeProxy(std::move(impl));
}

BridgeProxy::BridgeProxy(BridgeProxy&&) noexcept = default;
// Releasing the old impl_ alone would not end its server, because the serving task holds a
// reference too; hence the explicit stop() first.
BridgeProxy& BridgeProxy::operator=(BridgeProxy&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
BridgeProxy::~BridgeProxy() {
  stop();
}

// Like origin() and port(), needs a live impl_, so it must not be called on a moved-from object.
const std::string& BridgeProxy::url() const {
  return impl_->url;
}
const std::string& BridgeProxy::origin() const {
  return impl_->origin;
}
unsigned short BridgeProxy::port() const {
  return impl_->port;
}

void BridgeProxy::stop() {
  // A moved-from proxy has a null impl_, and its destructor still comes through here.
  if (!impl_ || impl_->stop_fired) return;
  impl_->stop_fired = true;
  impl_->server->shutdown();
}

// Copies both pointers into the coroutine frame, so the wait itself no longer needs the
// BridgeProxy. It does not trigger the shutdown; without stop() it waits until the server ends by
// itself.
asio::awaitable<void> BridgeProxy::stopped() {
  if (!impl_) co_return;
  auto ended = impl_->ended;
  auto done = impl_->done;
  while (!*done) {
    boost::system::error_code ec;
    co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace zelk::adapter_bridge::proxy
