// Temporary: the API without its shared state, until the state lands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>

#include "agent/pending_attachments.h"
#include <atomic>
#include "cli/api/router.h"
#include "cli/auto_update.h"
#include "cli/cmds/serve_api.h"
#include "cli/daemon_fmt.h"
#include "cli/daemon_pid.h"
#include "core/env.h"
#include "core/log.h"
#include "core/metrics.h"
#include "http/server.h"

namespace zelk::cmds::serve {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The handle that the shutdown functions below act on. start_api returns it once the port is bound
// and the pid lock is held. The server task shares the server and the flag but holds no reference
// to this object.
class ApiRuntime {
 public:
  std::shared_ptr<http::Server> server;
  // Shared with the detached server task, which can therefore still store to it after this object
  // is gone.
  std::shared_ptr<std::atomic<bool>> server_done;
  std::optional<daemon::PidFileLock> pid;
};

namespace {

// Takes its arguments by value, so the detached coroutine owns the listener and its own references
// for as long as it runs.
asio::awaitable<void> early_server_task(std::shared_ptr<http::Server> server,
                                      asio::ip::tcp::acceptor listener,
                                      std::shared_ptr<std::atomic<bool>> done) {
  auto serving = server->serve(std::move(listener));
  auto result = co_await std::move(serving);
  if (!result) {
    std::string line = "[api] HTTP server exited: " + result.error().message();
    log::emit({log::Level::error, "zelk::cmds::serve", line});
  }
  // Set after an error as well as after a normal end, so wait_api_server does not sit out its
  // whole limit for a server that failed.
  done->store(true);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ApiRuntime>>> start_api(
    std::shared_ptr<agent::node::AgentNode> node, const ServeArgs& args) {
  auto ex = co_await asio::this_coro::executor;
  auto api = std::make_shared<ApiRuntime>();

  std::string addr = daemon_fmt("127.0.0.1:{}", args.api_port);
  std::cout << daemon_fmt("  api    http://{}\n  ui     http://{}/ui\n", addr, addr);
  std::cout.flush();
  auto binding = auto_update::bind_with_retry(ex, addr, 30);
  auto listener = co_await std::move(binding);
  if (!listener) co_return std::move(listener).error();

  // daemon.pid names this process only once it really serves the port.
  auto pid = daemon::PidFileLock::acquire();
  // On failure the bound listener is destroyed as this coroutine returns, which frees the port
  // again.
  if (!pid) co_return std::move(pid).error();
  api->pid = std::move(*pid);

  api->server = std::make_shared<http::Server>(api::public_router(node));
  api->server_done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, early_server_task(api->server, std::move(*listener), api->server_done),
                 asio::detached);

  co_return api;
}

void begin_api_shutdown(ApiRuntime& api) {
  // Open connections may finish what they serve within the drain and the server wait.
  if (api.server) api.server->shutdown(std::chrono::milliseconds(12'000));
}

asio::awaitable<void> wait_api_server(ApiRuntime& api, std::chrono::milliseconds limit) {
  if (!api.server_done) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto done = api.server_done;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms, so the wait can run slightly over: with a limit of 50 ms the checks fall at
  // about 0, 20, 40 and 60 ms, and the last one ends the loop.
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer timer(ex, 20ms);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Reached after a finished server and after a timeout alike; this second request leaves no grace
  // period.
  if (api.server) api.server->shutdown(std::chrono::milliseconds(0));
}

void release_pid_file(ApiRuntime& api) {
  // Destroying the lock is what releases it. On a second call the optional is already empty and
  // nothing happens.
  api.pid.reset();
}

}  // namespace zelk::cmds::serve
