#include "cli/default_delegate.h"

#include <string>

#include "agent/delegate.h"

namespace zelk::cli {

namespace {

constexpr std::uint16_t kDefaultApiPort = 7878;

std::shared_ptr<agent::delegate::Delegator> delegate_on(std::uint16_t port) {
  // The builder of the client falls back to one with default settings when the 900-second
  // one cannot be made.
  return agent::delegate::make_daemon_delegate("http://127.0.0.1:" + std::to_string(port),
                                               std::nullopt);
}

}  // namespace

std::shared_ptr<agent::delegate::Delegator> default_daemon_delegate() {
  return delegate_on(kDefaultApiPort);
}

agent::cap_registration::DelegatorFactory default_daemon_delegate_factory(std::uint16_t api_port) {
  const std::uint16_t port = api_port == 0 ? kDefaultApiPort : api_port;
  return [port] { return delegate_on(port); };
}

}  // namespace zelk::cli
