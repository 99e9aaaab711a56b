#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include "agent/pending_attachments.h"
#include "cli/api/router.h"
#include "cli/api/state.h"
#include "cli/auto_update/auto_update.h"
#include "cli/cmds/serve_api.h"
#include "cli/daemon_fmt.h"
#include "cli/daemon_pid.h"
#include "cli/std_streams.h"
#include "core/env.h"
#include "core/log.h"
#include "core/metrics.h"
#include "http/server.h"

namespace zelk::cmds::serve {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ApiRuntime {
 public:
  std::optional<cli::api::state::AppState> state;
  std::shared_ptr<http::Server> server;
  // Set by api_server_task when serving ends. Each server gets its own flag, so a late store from
  // an old server's task can't mark its successor as finished.
  std::shared_ptr<std::atomic<bool>> server_done;
  // Holds the lock while engaged; resetting it gives the lock up, and a reset when already empty
  // does nothing.
  std::optional<daemon::PidFileLock> pid;
};

namespace {

asio::awaitable<void> pending_attachment_sweeper(
    std::shared_ptr<agent::pending_attachments::PendingAttachments> store) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(ex, 60s);
    // With redirect_error a failed wait lands in ec instead of being thrown, which would end this
    // endless loop.
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (store) store->evict_expired();
  }
}

// Taking the server and the flag as shared pointers by value keeps both alive in this detached
// coroutine, even after ApiRuntime has replaced them or is gone.
asio::awaitable<void> api_server_task(std::shared_ptr<http::Server> server,
                                      asio::ip::tcp::acceptor listener,
                                      std::shared_ptr<std::atomic<bool>> done) {
  auto serving = server->serve(std::move(listener));
  auto result = co_await std::move(serving);
  if (!result) {
    std::string line = "[api] HTTP server exited: " + result.error().message();
    log::emit({log::Level::error, "zelk::cmds::serve", line});
  }
  // Reached after a clean end and after a returned error alike, so pollers needn't tell the two
  // apart.
  done->store(true);
}

// The local API's server. Most of its requests wait on the p2p host, which runs on the
// runtime's loop 0: a lone client's connection is placed there too.
std::shared_ptr<http::Server> local_api_server(const cli::api::state::AppState& state) {
  http::ServerOptions options;
  options.home_loop_first = true;
  return std::make_shared<http::Server>(api::router(state), options);
}

// Gives up the API port and daemon.pid for a new daemon, or takes them back.
asio::awaitable<void> release_api_front(std::weak_ptr<ApiRuntime> weak) {
  auto api = weak.lock();
  if (!api) co_return;
  // daemon.pid is given up before the port: the new daemon takes the lock as soon as it has
  // bound the port, which it can do the moment the listener closes, while this one may still
  // be draining its connections.
  api->pid.reset();
  if (api->server) api->server->shutdown(std::chrono::milliseconds(2'000));
  auto ex = co_await asio::this_coro::executor;
  auto done = api->server_done;
  // Allows 500 ms more than the 2,000 ms given to the server for draining, so its task has time to
  // set the flag. When the deadline passes, the function returns anyway.
  auto deadline = std::chrono::steady_clock::now() + 2500ms;
  while (done && !done->load() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer timer(ex, 20ms);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Result<void>> resume_api_front(std::weak_ptr<ApiRuntime> weak, std::uint16_t port) {
  auto api = weak.lock();
  if (!api || !api->state) co_return Error("the API is gone");
  auto ex = co_await asio::this_coro::executor;
  std::string addr = daemon_fmt("127.0.0.1:{}", port);
  auto binding = auto_update::bind_with_retry(ex, addr, 30);
  auto listener = co_await std::move(binding);
  if (!listener) co_return std::move(listener).error();
  // The lock is taken only after the bind succeeds. If it can't be had, the error return destroys
  // the listener, which closes the port again.
  auto pid = daemon::PidFileLock::acquire();
  if (!pid) co_return std::move(pid).error();
  api->pid = std::move(*pid);
  api->server = local_api_server(*api->state);
  api->server_done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, api_server_task(api->server, std::move(*listener), api->server_done),
                 asio::detached);
  co_return Result<void>{};
}

void auto_update_hooks(std::weak_ptr<ApiRuntime> weak, std::uint16_t port) {
  cli::auto_update::HandoverHooks hooks;
  // The hooks hold weak pointers so that an installed hook doesn't keep the runtime, and with it
  // the pid lock, alive.
  hooks.release = [weak]() { return release_api_front(weak); };
  hooks.resume = [weak, port]() { return resume_api_front(weak, port); };
  cli::auto_update::install_handover_hooks(std::move(hooks));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ApiRuntime>>> start_api(
    std::shared_ptr<agent::node::AgentNode> node, const Serve& args) {
  auto ex = co_await asio::this_coro::executor;
  auto api = std::make_shared<ApiRuntime>();

  auto registry = std::make_shared<metrics::Registry>();
  // A non-null result means a recorder was already in place: it is put back and the new registry
  // dropped, which leaves state.metrics null below.
  if (auto previous = metrics::install(registry)) {
    metrics::install(previous);
    registry.reset();
    log::warn("zelk::cmds::serve",
              "[metrics] PrometheusBuilder::install_recorder failed: a metrics recorder is "
              "already installed; /admin/metrics will return 503 until daemon restart");
  }

  auto created = cli::api::state::AppState::create(ex, node, args.task_timeout);
  if (!created) co_return std::move(created).error();
  api->state = std::move(*created);
  auto& state = *api->state;
  state.metrics = registry;
  state.sandbox = !args.no_sandbox;

  asio::co_spawn(ex, pending_attachment_sweeper(state.pending_attachments), asio::detached);
  cli::api::state::install_inbound_audit_hook(*state.node_state, state.db);
  cli::api::state::install_quota_hook(*state.node_state, state.db);

  std::string addr = daemon_fmt("127.0.0.1:{}", args.api_port);
  zelk::cli::out_stream() << daemon_fmt("  api    http://{}\n  ui     http://{}/ui\n", addr, addr);
  zelk::cli::out_stream().flush();
  auto binding = auto_update::bind_with_retry(ex, addr, 30);
  auto listener = co_await std::move(binding);
  if (!listener) co_return std::move(listener).error();

  // daemon.pid names this process only once it really serves the port.
  auto pid = daemon::PidFileLock::acquire();
  if (!pid) co_return std::move(pid).error();
  api->pid = std::move(*pid);

  api->server = local_api_server(state);
  api->server_done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, api_server_task(api->server, std::move(*listener), api->server_done),
                 asio::detached);

  // Self-update: the poller, and what its hand-over may do with this API front.
  std::weak_ptr<ApiRuntime> weak = api;
  std::uint16_t api_port = args.api_port;
  auto_update_hooks(weak, api_port);
  asio::co_spawn(
      ex, cli::auto_update::run_auto_update_poller(api_port, cli::auto_update::opt_out_from_env()),
      asio::detached);

  auto days = env_unsigned("ZELK_AUDIT_RETENTION_DAYS", 30);
  // The range check must come before the narrowing cast: 4294967296 would become 0 there, whereas
  // here it falls back to 30. A value of 0 starts no retention task at all.
  if (days > UINT32_MAX) days = 30;
  if (days != 0)
    asio::co_spawn(
        ex, cli::api::state::audit_retention_task(state.db, static_cast<std::uint32_t>(days)),
        asio::detached);
  co_return api;
}

// Only starts the shutdown and doesn't wait for it. The draining flag is raised before the server
// is told to stop.
void begin_api_shutdown(ApiRuntime& api) {
  if (api.state && api.state->draining) api.state->draining->store(true);
  // Open connections may finish what they serve within the drain and the server wait.
  if (api.server) api.server->shutdown(std::chrono::milliseconds(12'000));
}

// Doesn't ask the server to stop until the wait is over, so without an earlier begin_api_shutdown
// it would normally use up the whole limit.
asio::awaitable<void> wait_api_server(ApiRuntime& api, std::chrono::milliseconds limit) {
  if (!api.server_done) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto done = api.server_done;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer timer(ex, 20ms);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Runs whether the server finished or the limit ran out; the zero grace period leaves no further
  // drain time to connections still open. Background work is stopped only after this.
  if (api.server) api.server->shutdown(std::chrono::milliseconds(0));
  if (api.state) api.state->stop_background();
}

void release_pid_file(ApiRuntime& api) {
  api.pid.reset();
}

}  // namespace zelk::cmds::serve
