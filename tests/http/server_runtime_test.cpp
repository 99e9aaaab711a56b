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

// The server listening on loopback from the runtime's loop 0, with the runtime running on a
// thread of its own until the end of the scope; `before_stop` lets go of whatever a handler
// still waits on.
class ServingOnRuntime {
 public:
  ServingOnRuntime(net::Runtime& rt, Server& server, std::function<void()> before_stop = {})
      : rt_(rt), server_(server), before_stop_(std::move(before_stop)) {
    asio::ip::tcp::acceptor acceptor(rt.executor(0));
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(rt.executor(0), serve(server_, std::move(acceptor), loop0_),
                   [this](std::exception_ptr) { served_.set_value(); });
    runner_ = std::thread([&rt] { rt.run(); });
    loop0_thread = loop0_.get_future().get();
  }
  ~ServingOnRuntime() {
    if (before_stop_) before_stop_();
    rt_.stop();
    runner_.join();
  }

  // Shuts the server down and tells whether its serve loop ended in time.
  bool shut_down() {
    server_.shutdown(100ms);
    return served_.get_future().wait_for(10s) == std::future_status::ready;
  }

  std::uint16_t port = 0;
  std::thread::id loop0_thread;  // the thread that accepts

 private:
  net::Runtime& rt_;
  Server& server_;
  std::function<void()> before_stop_;
  std::promise<std::thread::id> loop0_;
  std::promise<void> served_;
  std::thread runner_;

  static asio::awaitable<void> serve(Server& server, asio::ip::tcp::acceptor acceptor,
                                     std::promise<std::thread::id>& loop0) {
    loop0.set_value(std::this_thread::get_id());
    (void)co_await server.serve(std::move(acceptor));
  }
};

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
  // Whatever fails below, the blocked handler is let go before the runtime stops.
  ServingOnRuntime serving(rt, server, [&] {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });
  const std::uint16_t port = serving.port;
  const std::thread::id accept_thread = serving.loop0_thread;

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

  EXPECT_TRUE(serving.shut_down());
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
  ServingOnRuntime serving(rt, server);
  const std::uint16_t port = serving.port;
  const std::thread::id home = serving.loop0_thread;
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

  EXPECT_TRUE(serving.shut_down());
}

}  // namespace
}  // namespace zelk::http
