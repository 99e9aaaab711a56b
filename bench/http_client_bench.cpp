// Request latency of the HTTP client against a loopback server: the blocking call that
// command-line code makes (an event loop per call), and the coroutine call on a running loop.

#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "http/client.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers every request with a small JSON body, one connection at a time, on its own thread.
class Server {
 public:
  // The acceptor is bound and listening once constructed, so a client may connect before the
  // thread reaches accept(). io_ is never run; the sockets are used with blocking calls.
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
          "Connection: close\r\n\r\n{\"status\":\"ok\"}";
      // One request per connection: the socket closes at the end of each pass, as the reply's
      // Connection: close announces. A failed read or write ends in ec and costs just that
      // connection.
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // accept() blocks, so the flag can be seen only after a connection arrives; the destructor
        // makes one for this purpose.
        if (ec || stop_) return;
        asio::streambuf buf;
        asio::read_until(s, buf, "\r\n\r\n", ec);
        asio::write(s, asio::buffer(reply), ec);
      }
    });
  }
  ~Server() {
    // Set before the wake-up connection, so that the thread sees it when accept() returns. Without
    // that connection the join would wait forever.
    stop_ = true;
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/health"; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_BlockingGet(benchmark::State& state) {
  Server server;
  const zelk::http::Client client;
  const std::string url = server.url();
  for (auto _ : state) {
    auto res = client.get_blocking(url);
    if (!res || res->status != 200) throw std::runtime_error("request failed");
    benchmark::DoNotOptimize(res->body);
  }
}
BENCHMARK(BM_BlockingGet)->Unit(benchmark::kMicrosecond);

// Client and url are taken by value so that the coroutine's frame owns them while it is suspended.
// The optional gives co_spawn a default-constructible result type, which it needs when a coroutine
// ends with an exception.
asio::awaitable<std::optional<zelk::Result<zelk::http::Response>>> get_once(
    zelk::http::Client client, std::string url) {
  auto getting = client.get(std::move(url));
  std::optional<zelk::Result<zelk::http::Response>> res = co_await std::move(getting);
  co_return res;
}

void BM_CoroutineGet(benchmark::State& state) {
  Server server;
  asio::io_context io;
  // Keeps run() from returning before the first request is spawned and in the gaps between
  // requests.
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const zelk::http::Client client;
  const std::string url = server.url();
  for (auto _ : state) {
    // get() blocks this thread until the loop's thread has the response, so requests go one at a
    // time and the time includes the handover between threads.
    auto res = asio::co_spawn(io, get_once(client, url), asio::use_future).get();
    if (!res || !*res || (*res)->status != 200) throw std::runtime_error("request failed");
  }
  // Releasing the guard lets run() return once its work is done; the join would hang otherwise.
  guard.reset();
  loop.join();
}
BENCHMARK(BM_CoroutineGet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
