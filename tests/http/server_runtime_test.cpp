// The server on the program's runtime: its connections spread over the event loops, and a
// handler that blocks its loop's thread holds up only the connections of that loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.h"
#include "http/server_fixture.h"
#include "net/runtime.h"
#include "support/process.h"

namespace zelk::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// GET on a connection of its own, bounded in time: the body, or empty.
std::string curl_get_on_runtime(std::uint16_t port, const std::string& path) {
  auto r = zelk::test::run_process(
      "/usr/bin/curl",
      {"-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + path});
  return r.exit_code == 0 ? r.out : std::string();
}

TEST(ServerOnRuntime, ConnectionsSpreadOverTheLoopsAndABlockedLoopHoldsUpOnlyItsOwn) {
  net::Runtime rt(3);
  std::mutex mu;
  std::vector<std::thread::id> served_on;
  std::promise<void> blocking, release;
  std::shared_future<void> released = release.get_future().share();

  Router router;
  router.get("/where", [&](Request) -> asio::awaitable<Response> {
    {
      std::lock_guard lock(mu);
      served_on.push_back(std::this_thread::get_id());
    }
    co_return Response::text(200, "here");
  });
  router.get("/block", [&](Request) -> asio::awaitable<Response> {
    blocking.set_value();
    released.wait();  // holds this loop's thread, as a blocking call in a handler would
    co_return Response::text(200, "released");
  });
  Server server(std::move(router));

  asio::ip::tcp::acceptor acceptor(rt.executor(0));
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen();
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::promise<std::thread::id> loop0;
  std::promise<void> served;
  auto serve = [&]() -> asio::awaitable<void> {
    loop0.set_value(std::this_thread::get_id());
    (void)co_await server.serve(std::move(acceptor));
  };
  asio::co_spawn(rt.executor(0), serve(), [&](std::exception_ptr) { served.set_value(); });
  std::thread runner([&] { rt.run(); });
  const std::thread::id accept_thread = loop0.get_future().get();

  // Whatever fails below, the blocked handler is let go and the runtime stopped.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
    rt.stop();
    runner.join();
  }};

  for (int i = 0; i < 4; ++i) EXPECT_EQ(curl_get_on_runtime(port, "/where"), "here");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(served_on.size(), 4u);
    // Two loops besides the accepting one, taken in turn.
    EXPECT_EQ(std::set<std::thread::id>(served_on.begin(), served_on.end()).size(), 2u);
    EXPECT_EQ(served_on[0], served_on[2]);
    EXPECT_EQ(served_on[1], served_on[3]);
    for (const auto& id : served_on) EXPECT_NE(id, accept_thread);
  }

  test::RawClient held(port);
  held.send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(blocking.get_future().wait_for(10s), std::future_status::ready);
  // The next connection lands on the other loop and is answered meanwhile.
  EXPECT_EQ(curl_get_on_runtime(port, "/where"), "here");
  release.set_value();
  EXPECT_NE(held.read_until("released").find("released"), std::string::npos);

  server.shutdown(100ms);
  EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
}

// A server whose handlers wait on the program's own loop: its connections run on that loop,
// two at a time, and the ones beyond go to the other loops.
TEST(ServerOnRuntime, HomeLoopFirstServesALoneClientOnTheProgramsLoop) {
  net::Runtime rt(3);
  std::mutex mu;
  std::vector<std::thread::id> served_on;
  Router router;
  router.get("/where", [&](Request) -> asio::awaitable<Response> {
    {
      std::lock_guard lock(mu);
      served_on.push_back(std::this_thread::get_id());
    }
    co_return Response::text(200, "here");
  });
  ServerOptions options;
  options.home_loop_first = true;
  Server server(std::move(router), options);

  asio::ip::tcp::acceptor acceptor(rt.executor(0));
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen();
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::promise<std::thread::id> loop0;
  std::promise<void> served;
  auto serve = [&]() -> asio::awaitable<void> {
    loop0.set_value(std::this_thread::get_id());
    (void)co_await server.serve(std::move(acceptor));
  };
  asio::co_spawn(rt.executor(0), serve(), [&](std::exception_ptr) { served.set_value(); });
  std::thread runner([&] { rt.run(); });
  const std::thread::id home = loop0.get_future().get();
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    rt.stop();
    runner.join();
  }};
  auto last_served_on = [&] {
    std::lock_guard lock(mu);
    return served_on.empty() ? std::thread::id() : served_on.back();
  };

  // One connection after the other: each on the program's loop.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(curl_get_on_runtime(port, "/where"), "here");
    EXPECT_EQ(last_served_on(), home) << i;
  }
  {
    // Two connections kept open hold both places on that loop...
    test::RawClient first(port), second(port);
    for (auto* c : {&first, &second}) {
      c->send("GET /where HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_NE(c->read_until("here").find("here"), std::string::npos);
      EXPECT_EQ(last_served_on(), home);
    }
    // ...so a third one runs on another loop.
    ASSERT_EQ(curl_get_on_runtime(port, "/where"), "here");
    EXPECT_NE(last_served_on(), home);
  }

  server.shutdown(100ms);
  EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace zelk::http
