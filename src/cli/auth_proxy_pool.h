#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/auth_proxy/credentials.h"
#include "cli/auth_proxy/providers.h"
#include "core/result.h"
#include "protocol/session_strategy.h"
#include "session/strategy.h"

namespace zelk::http {
class Server;
}

// The daemon's credential proxies: one loopback listener per model provider, started on
// demand and shared by every cap of that provider. A cap is handed the listener's address and
// its own random token, never the owner's credential.
namespace zelk::cli::auth_proxy_pool {

using auth_proxy::WireFormat;

// What a caller needs to reach its provider's proxy.
struct AuthProxyHandle {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string token;     // the proxy's secret, 64 lower-case hex characters
  WireFormat wire_format = WireFormat::anthropic;
  // Where a proxy-mediated session checks out its tokens; none for other strategies.
  std::optional<session::ProxyCheckout> checkout;
};

// A serving proxy.
struct ProxyEntry {
  std::string provider;
  std::string base_url;
  std::string token;
  WireFormat wire_format = WireFormat::anthropic;
  std::shared_ptr<http::Server> server;
};

// The daemon's admin bearer for the proxies' checkout route; the first value set stays.
void set_proxy_admin_bearer(std::string bearer);
std::optional<std::string> proxy_admin_bearer();

// 64 lower-case hex characters from 32 random bytes.
std::string random_secret();

// Where the provider's credential comes from: its key file, an outside agent's credential
// file, an environment variable; when none exists, a source whose every fetch fails (and a
// warning on standard error). Never fails.
std::shared_ptr<const auth_proxy::CredentialSource> discover_credential_source(
    const auth_proxy::ProviderSpec& spec);

// The provider a pasted (trimmed) key belongs to by its prefix: exactly one provider must
// have a prefix the key begins with; none when no provider or several do.
std::optional<auth_proxy::ProviderSpec> detect_provider_from_key(std::string_view key);

// The request paths a provider's proxy forwards.
std::vector<std::string> path_allowlist(const auth_proxy::ProviderSpec& spec);

// The checkout settings of a proxy-mediated strategy (none for other strategies); fails when
// the admin bearer was never set.
Result<std::optional<session::ProxyCheckout>> proxy_mediated_checkout(
    const ProxyEntry& entry, const std::optional<protocol::SessionStrategy>& strategy);

// Starts one proxy for the provider on `ex`: binds 127.0.0.1:0 and serves until the process
// ends or the server is shut down; `on_exit` runs when its server has ended.
Result<ProxyEntry> start_proxy(boost::asio::any_io_executor ex,
                               const auth_proxy::ProviderSpec& spec,
                               std::function<void(const ProxyEntry&)> on_exit = {});

class AuthProxyPool : public std::enable_shared_from_this<AuthProxyPool> {
 public:
  // The process's pool.
  static std::shared_ptr<AuthProxyPool> global();

  // The proxy of the provider (started when there is none, one per provider even when asked
  // concurrently), with checkout settings for a proxy-mediated strategy.
  boost::asio::awaitable<Result<AuthProxyHandle>> ensure(
      std::string provider, std::optional<protocol::SessionStrategy> strategy);
  // The same, from code already on an executor.
  Result<AuthProxyHandle> ensure_on(boost::asio::any_io_executor ex, std::string_view provider,
                                    const std::optional<protocol::SessionStrategy>& strategy);

  // The pooled proxies.
  std::vector<ProxyEntry> entries() const;
  // Shuts down every pooled proxy (their entries leave the pool when their servers end).
  void shutdown_all();

 private:
  void forget(const ProxyEntry& entry);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, ProxyEntry> entries_;
};

}  // namespace zelk::cli::auth_proxy_pool
