#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// The per-call loopback reverse proxy of an adapter-bridge cap: the child process sends its
// model requests here, and the proxy forwards them below the provider's base URL with the
// provider credential taken from the daemon's own environment. The child needs (and gets) no
// credential; only requests under the proxy's random path token are forwarded.
namespace zelk::adapter_bridge::proxy {

enum class AuthStyle { bearer, x_api_key };

struct BridgeProxySettings {
  std::string upstream_base_url;  // without trailing "/"
  std::string inject_env;         // the child's variable that receives url()
  std::string secret_env;         // the daemon's variable that holds the credential
  AuthStyle auth_style = AuthStyle::bearer;
};

// The largest request body forwarded (32 MiB).
inline constexpr std::size_t kMaxRequestBody = 33'554'432;

// A running proxy; stopped when released.
class BridgeProxy {
 public:
  // Reads the credential ("proxy mode requires env `{}` set in the daemon process" when the
  // variable is not set or not UTF-8), binds 127.0.0.1 on a free port and starts serving on
  // the executor.
  static Result<BridgeProxy> start(const BridgeProxySettings& settings,
                                   boost::asio::any_io_executor executor);

  BridgeProxy(BridgeProxy&&) noexcept;
  BridgeProxy& operator=(BridgeProxy&&) noexcept;
  ~BridgeProxy();

  // "http://127.0.0.1:{port}/{token}": the base the child sends its requests below.
  const std::string& url() const;
  // "http://127.0.0.1:{port}" alone (requests without the token are refused with 403).
  const std::string& origin() const;
  unsigned short port() const;

  // Stops accepting; open requests finish. Idempotent.
  void stop();
  // Completes once the server task has ended (after stop()).
  boost::asio::awaitable<void> stopped();

  struct Impl;

 private:
  explicit BridgeProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::adapter_bridge::proxy
