/*
 * Starts loopback proxies that stand between callers and model providers, and keeps one per
 * provider. ensure_on() looks the provider up, calls start_proxy() when the pool has no entry, and
 * returns the address, the token and any checkout settings. start_proxy() picks a credential
 * source, loads the saved usage, binds a port and spawns serve_proxy(), whose end calls back into
 * forget() so that a later ensure_on() can start afresh. The admin bearer should be set before the
 * first proxy starts, because each proxy copies it into its state at that point.
 */
#include "cli/auth_proxy_pool.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/auth_proxy/server.h"
#include "cli/auth_proxy/state.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "http/server.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::auth_proxy_pool {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using auth_proxy::ProviderSpec;

namespace {

constexpr std::string_view kLog = "zelk_auth_proxy";

std::mutex g_bearer_mutex;
// Empty until set_proxy_admin_bearer() is first called, then fixed, so proxies started from then
// on share one value.
std::optional<std::string> g_bearer;

void print_err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

bool has_visible(std::string_view v) {
  // Unsigned, because std::isspace is undefined for negative char values such as the bytes of
  // UTF-8 text.
  for (unsigned char c : v)
    if (!std::isspace(c)) return true;
  return false;
}

// The parameters are taken by value, so the coroutine owns them after start_proxy() has returned;
// the shared pointer keeps the server alive while it serves. `on_exit` runs after an error as well
// as after a normal end.
asio::awaitable<void> serve_proxy(std::shared_ptr<http::Server> server,
                                  asio::ip::tcp::acceptor acceptor, ProxyEntry entry,
                                  std::function<void(const ProxyEntry&)> on_exit) {
  auto serving = server->serve(std::move(acceptor));
  auto served = co_await std::move(serving);
  if (!served) {
    std::string line = "proxy server exited: " + served.error().message();
    log::emit({log::Level::error, kLog, line});
  }
  if (on_exit) on_exit(entry);
}

}  // namespace

void set_proxy_admin_bearer(std::string bearer) {
  std::lock_guard lock(g_bearer_mutex);
  if (!g_bearer) g_bearer = std::move(bearer);
}

std::optional<std::string> proxy_admin_bearer() {
  std::lock_guard lock(g_bearer_mutex);
  return g_bearer;
}

std::string random_secret() {
  return hex_encode(crypto::random_bytes(32));
}

// The first match wins: the key file, then the legacy files in the order of the spec, then the
// environment variables. Only the presence of a file is tested here; its content matters when the
// source is fetched.
std::shared_ptr<const auth_proxy::CredentialSource> discover_credential_source(
    const ProviderSpec& spec) {
  if (const char* home = std::getenv("HOME")) {
    std::error_code ec;
    fs::path key = fs::path(home) / ".zelk" / "auth-proxy" / spec.key_filename;
    // symlink_status does not follow links, so a dangling link still counts as a key file and
    // stops the search. Any other error moves on to the next place.
    if (fs::symlink_status(key, ec).type() != fs::file_type::not_found && !ec)
      return std::make_shared<auth_proxy::FileCredentialSource>(key);
    for (const auto& legacy : spec.legacy_files) {
      fs::path p = fs::path(home) / legacy;
      std::error_code lec;
      if (fs::symlink_status(p, lec).type() == fs::file_type::not_found || lec) continue;
      std::string_view text = legacy;
      const std::string_view codex = ".codex/auth.json";
      // Both the provider id and the path can select the Codex reader, so another provider that
      // lists a path ending in ".codex/auth.json" gets it too. The size test keeps the subtraction
      // from wrapping on shorter paths.
      bool is_codex = spec.id == "codex" || (text.size() >= codex.size() &&
                                             text.substr(text.size() - codex.size()) == codex);
      if (is_codex) return std::make_shared<auth_proxy::CodexOAuthFileSource>(p);
      return std::make_shared<auth_proxy::FileCredentialSource>(p);
    }
  }
  for (const auto& name : spec.env_keys) {
    const char* v = std::getenv(name.c_str());
    // A variable that is empty or holds only white space is treated as unset and the next name is
    // tried.
    if (v != nullptr && has_visible(v))
      return std::make_shared<auth_proxy::StaticCredentialSource>(v);
  }
  std::string keys;
  for (const auto& k : spec.env_keys) keys += (keys.empty() ? "" : " / ") + k;
  if (keys.empty()) keys = "(no env fallback)";
  print_err("⚠ auth-proxy[" + spec.id +
            "]: 没找到凭据.\n  最简单：`zelk auth set <key> --provider " + spec.id +
            "`\n  或者设这些 env 之一: " + keys + "\n");
  return std::make_shared<auth_proxy::MissingCredentialSource>(spec.id);
}

std::optional<ProviderSpec> detect_provider_from_key(std::string_view key) {
  std::vector<std::string> candidates;
  for (const auto& spec : auth_proxy::provider_specs())
    for (const auto& prefix : spec.key_prefixes)
      if (!prefix.empty() && key.starts_with(prefix)) {
        candidates.push_back(spec.id);
        // One match per provider is enough; without the break, two matching prefixes of the same
        // provider would look like two candidates.
        break;
      }
  // The longer prefix does not win: if one provider has "ab-" and another "ab-c-", the key
  // "ab-c-1" matches both and the result is none.
  if (candidates.size() != 1) return std::nullopt;
  return auth_proxy::find_provider_spec(candidates.front());
}

std::vector<std::string> path_allowlist(const ProviderSpec& spec) {
  // Tested before the wire format, because an upstream on this domain gets the single path
  // "/responses" whatever its format is.
  if (spec.upstream.find(auth_proxy::kHostedBackendDomain) != std::string::npos)
    return {"/responses"};
  if (spec.wire_format == WireFormat::openai)
    return {"/v1/chat/completions", "/v1/completions", "/v1/responses", "/v1/models"};
  return {"/v1/messages", "/v1/messages/count_tokens"};
}

Result<std::optional<session::ProxyCheckout>> proxy_mediated_checkout(
    const ProxyEntry& entry, const std::optional<protocol::SessionStrategy>& strategy) {
  // An empty optional inside a successful result means that no checkout is needed, which callers
  // must keep apart from the error below.
  if (!strategy || !std::holds_alternative<protocol::ProxyMediated>(*strategy))
    return std::optional<session::ProxyCheckout>();
  auto bearer = proxy_admin_bearer();
  if (!bearer)
    return Error(
        "ProxyMediated cap requires daemon admin_bearer; set_proxy_admin_bearer was never called "
        "(daemon-glue bug)");
  // Trailing slashes are removed so that the joined URL has exactly one slash before "sessions".
  std::string base = entry.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::optional<session::ProxyCheckout>(
      session::ProxyCheckout{base + "/sessions/checkout", *bearer});
}

Result<ProxyEntry> start_proxy(asio::any_io_executor ex, const ProviderSpec& spec,
                               std::function<void(const ProxyEntry&)> on_exit) {
  auto source = discover_credential_source(spec);
  // A trial fetch that only produces a warning. The proxy starts anyway, and the credential cache
  // asks the source again when a credential is needed.
  if (auto first = source->fetch(); !first)
    print_err("⚠ auth-proxy[" + spec.id + "]: token source `" + std::string(source->kind()) +
              "` fetch 失败: " + first.error().message() +
              "\n  proxy 起来但调用会 401. `zelk auth set <key> --provider " + spec.id +
              "` 修一下.\n");
  const std::string context = "start " + spec.id + " auth-proxy";
  // The id becomes part of a file name, so it is checked before the path is built; a slash in it
  // would point to another directory.
  if (!core::is_plain_name("usage-" + spec.id + ".json"))
    return Error("provider id `" + spec.id + "` cannot name a usage file").context(context);
  fs::path usage_file = identity::zelk_dir() / "auth-proxy" / ("usage-" + spec.id + ".json");
  std::string token = random_secret();
  std::error_code ec;
  fs::create_directories(usage_file.parent_path(), ec);

  auto upstream = http::parse_url(spec.upstream);
  if (!upstream) return std::move(upstream).error().context(context);

  // A missing, unreadable or malformed file is not an error: the tally then starts empty, and the
  // next successful write replaces the file.
  auth_proxy::AuthProxyUsage loaded;
  if (auto text = read_file(usage_file))
    if (auto parsed = codec::from_json<auth_proxy::AuthProxyUsage>(*text))
      loaded = std::move(*parsed);

  auto client = http::Client::create({.timeout = std::chrono::seconds(900)});
  if (!client) return std::move(client).error().context(context);

  auth_proxy::state::ProxyState st;
  st.upstream = std::move(*upstream);
  st.allowlist = path_allowlist(spec);
  st.proxy_secret = token;
  st.admin_bearer = proxy_admin_bearer();
  // The usage, credentials and sessions are held by shared pointer, so copies of the state still
  // work on one tally, one cache and one set of grants.
  st.usage = std::make_shared<auth_proxy::state::UsageState>(
      usage_file, auth_proxy::state::UsageLimits{}, std::move(loaded));
  st.credentials = std::make_shared<auth_proxy::state::CredentialCache>(source);
  st.client = std::move(*client);
  st.sessions = std::make_shared<auth_proxy::state::SessionTokens>();
  st.wire_format = spec.wire_format;
  st.session_tokens_accepted = spec.wire_format == WireFormat::openai;

  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code bec;
  // Port 0 lets the system choose a free port, which is why the real one is read back from the
  // acceptor below. Each step runs only if the ones before it succeeded, so `bec` keeps the first
  // error.
  asio::ip::tcp::endpoint bind(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(bind.protocol(), bec);
  if (!bec) acceptor.bind(bind, bec);
  if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) return Error("bind 127.0.0.1:0: " + bec.message()).context(context);
  auto local = acceptor.local_endpoint(bec);
  if (bec) return Error("local address: " + bec.message()).context(context);

  // The socket is already listening here, so a caller can connect as soon as it has the entry,
  // even before the serving coroutine has run.
  ProxyEntry entry;
  entry.provider = spec.id;
  entry.base_url = "http://127.0.0.1:" + std::to_string(local.port());
  entry.token = token;
  entry.wire_format = spec.wire_format;
  // Model requests with long contexts or images run past the default body limit.
  http::ServerOptions options;
  options.body_limit = 64 * 1024 * 1024;
  entry.server = std::make_shared<http::Server>(auth_proxy::server::router(st), options);
  {
    const log::Field fields[] = {{"url", entry.base_url}};
    log::emit({log::Level::info, kLog, "auth-proxy listening", fields});
  }
  // The acceptor moves into the coroutine, so its port had to be read before this. Nobody awaits a
  // detached coroutine; its end is reported only through `on_exit`.
  asio::co_spawn(ex, serve_proxy(entry.server, std::move(acceptor), entry, std::move(on_exit)),
                 asio::detached);
  print_err("✓ auth-proxy[" + spec.id + "] listening on " + entry.base_url + "  →  " +
            spec.upstream + "\n");
  return entry;
}

// The static is initialised once, even with concurrent first calls. The pool has to be owned by a
// shared_ptr, or weak_from_this() in ensure_on() would be empty and ended proxies would never be
// forgotten.
std::shared_ptr<AuthProxyPool> AuthProxyPool::global() {
  static auto pool = std::make_shared<AuthProxyPool>();
  return pool;
}

// The arguments are taken by value because a coroutine may run after the caller's originals are
// gone. ensure_on() does not suspend, so the pool's mutex is never held across a co_await.
asio::awaitable<Result<AuthProxyHandle>> AuthProxyPool::ensure(
    std::string provider, std::optional<protocol::SessionStrategy> strategy) {
  auto ex = co_await asio::this_coro::executor;
  co_return ensure_on(ex, provider, strategy);
}

Result<AuthProxyHandle> AuthProxyPool::ensure_on(
    asio::any_io_executor ex, std::string_view provider,
    const std::optional<protocol::SessionStrategy>& strategy) {
  auto spec = auth_proxy::find_provider_spec(provider);
  if (!spec) {
    std::string known;
    for (const auto& s : auth_proxy::provider_specs()) known += (known.empty() ? "" : ", ") + s.id;
    return Error("unknown provider `" + std::string(provider) + "` (known: " + known +
                 ")\n  加新 upstream: zelk auth set --provider <id> --upstream <url> --format "
                 "anthropic|openai <key>");
  }
  // Held across the start, so that one provider never gets two proxies.
  std::lock_guard lock(mutex_);
  auto it = entries_.find(spec->id);
  if (it == entries_.end()) {
    // A weak pointer, so that a running proxy does not keep the pool alive; once the pool is gone
    // the callback does nothing.
    std::weak_ptr<AuthProxyPool> self = weak_from_this();
    auto started = start_proxy(ex, *spec, [self](const ProxyEntry& gone) {
      if (auto pool = self.lock()) pool->forget(gone);
    });
    // Nothing is stored on failure, so the next call tries to start the proxy again.
    if (!started) return std::move(started).error();
    it = entries_.emplace(spec->id, std::move(*started)).first;
  }
  // Runs for pooled proxies as well as new ones. If it fails, the proxy stays in the pool and only
  // this call gets the error.
  auto checkout = ZELK_TRY(proxy_mediated_checkout(it->second, strategy));
  return AuthProxyHandle{it->second.base_url, it->second.token, it->second.wire_format,
                         std::move(checkout)};
}

std::vector<ProxyEntry> AuthProxyPool::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<ProxyEntry> out;
  for (const auto& [_, e] : entries_) out.push_back(e);
  return out;
}

void AuthProxyPool::shutdown_all() {
  // Walks a copy, so mutex_ is free while the servers shut down and forget() can take it.
  for (const auto& e : entries()) e.server->shutdown(std::chrono::milliseconds(500));
}

void AuthProxyPool::forget(const ProxyEntry& gone) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(gone.provider);
  // The provider's slot may already hold a newer proxy; comparing the URLs, which differ by port,
  // keeps the late end of an old one from removing it.
  if (it != entries_.end() && it->second.base_url == gone.base_url) entries_.erase(it);
}

}  // namespace zelk::cli::auth_proxy_pool
