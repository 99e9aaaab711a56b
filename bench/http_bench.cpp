// Requests per second and p99 latency of a trivial GET on the HTTP layer, over HTTP/1.1
// keep-alive and cleartext HTTP/2, with the local API's guards (Host, Origin, JSON-rejection
// rewrite, admin token) and without. One client connection, requests one after another, on
// loopback; the server runs on a thread of its own.

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "cli/admin_auth.h"
#include "cli/api/json_rejection.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A server on its own thread offers one handler at two paths, one bare and one behind the guards.
// A blocking client, hand-written for HTTP/1.1 or built on nghttp2 for HTTP/2, connects to it, and
// run() times that client's get() in a loop. The server is built on first use and shared by the
// four benchmarks, while each call of run() opens a new connection. Whatever the guards ask for
// must be sent by both clients, so the token here goes into the router and into their requests.
constexpr const char* kToken = "bench-admin-token-0123456789abcdef";

asio::awaitable<http::Response> health(http::Request) {
  co_return http::Response::json(200, R"({"status":"ok"})");
}

// The layers are added to the guarded router before it is merged, and /plain is registered on the
// outer one, which gets no layers itself. The token check belongs to the /guarded route alone.
http::Router bench_router() {
  http::Router guarded;
  guarded.route("GET", "/guarded", health, {admin_auth::require_admin_token(kToken)});
  guarded.layer(api::rewrite_json_rejection);
  guarded.layer(admin_auth::check_origin);
  guarded.layer(admin_auth::check_host());
  http::Router r;
  r.get("/plain", health);
  r.merge(std::move(guarded));
  return r;
}

class BenchServer {
 public:
  BenchServer() : server_(bench_router()) {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 lets the system choose a free port, which has to be read before the acceptor is moved
    // away.
    port_ = acceptor.local_endpoint().port();
    // Spawned before the thread starts: io_context::run() returns at once when it has no work.
    asio::co_spawn(io_, server_.serve(std::move(acceptor)), [](std::exception_ptr, auto) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BenchServer() {
    // The join ends when io_.run() has no work left, so the shutdown has to come first.
    server_.shutdown(std::chrono::milliseconds(100));
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  http::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

BenchServer& server() {
  static BenchServer s;
  return s;
}

// Each line ends in CRLF; the caller adds the empty line that closes the head.
std::string request_headers(bool guarded) {
  std::string h = "Host: 127.0.0.1:" + std::to_string(server().port()) + "\r\n";
  if (guarded)
    h += std::string("Origin: http://localhost:3000\r\nX-Zelk-Admin-Token: ") + kToken + "\r\n";
  return h;
}

// HTTP/1.1: one keep-alive connection, a blocking client.
class H1Client {
 public:
  explicit H1Client(bool guarded) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), server().port()});
    // Turns off Nagle's algorithm, so that small writes are not held back waiting for an
    // acknowledgement and counted as latency.
    socket_.set_option(tcp::no_delay(true));
    request_ = std::string("GET ") + (guarded ? "/guarded" : "/plain") + " HTTP/1.1\r\n" +
               request_headers(guarded) + "\r\n";
  }
  // Sends the prepared request and reads exactly one response, leaving the connection ready for
  // the next. The head is read up to its empty line, then the body by its Content-Length; a
  // response without that header, or with a status other than 200, throws.
  void get() {
    asio::write(socket_, asio::buffer(request_));
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    const auto cl = buf_.find("Content-Length: ");
    // A match past the end of the head would be body text, not the header.
    if (cl == std::string::npos || cl > head_end) throw std::runtime_error("no length: " + buf_);
    if (buf_.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error(buf_.substr(0, 40));
    // The 4 is the empty line's CRLF pair and the 16 is the length of "Content-Length: "; stoul
    // stops at the CR. For the 15-byte body {"status":"ok"} the total is head_end + 19.
    const std::size_t total = head_end + 4 + std::stoul(buf_.substr(cl + 16));
    while (buf_.size() < total) fill();
    // Removes this response alone; bytes after it would stay for the next call.
    buf_.erase(0, total);
  }

 private:
  void fill() {
    char tmp[8192];
    // This overload throws on an error or a closed connection, so the loops in get() cannot spin
    // on a dead socket.
    const auto n = socket_.read_some(asio::buffer(tmp));
    buf_.append(tmp, n);
  }
  asio::io_context io_;
  tcp::socket socket_;
  std::string request_;
  std::string buf_;
};

// HTTP/2 with prior knowledge: one connection, one stream at a time, nghttp2's client session
// over a blocking socket.
class H2Client {
 public:
  explicit H2Client(bool guarded) : socket_(io_), guarded_(guarded) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), server().port()});
    socket_.set_option(tcp::no_delay(true));
    // The callbacks get this object as their user pointer: one records the :status value, the
    // other marks the stream as closed, which ends the wait in get().
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t, std::uint32_t, void* self) {
          static_cast<H2Client*>(self)->done_ = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t nl,
                const std::uint8_t* value, std::size_t vl, std::uint8_t, void* self) {
          if (std::string_view(reinterpret_cast<const char*>(name), nl) == ":status")
            static_cast<H2Client*>(self)->status_ =
                std::string(reinterpret_cast<const char*>(value), vl);
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    // The session keeps its own copy of the callbacks, so the set can be freed here.
    nghttp2_session_callbacks_del(cbs);
    // Only queued here; it leaves with the first request, when get() drains the session.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    path_ = guarded ? "/guarded" : "/plain";
    authority_ = "127.0.0.1:" + std::to_string(server().port());
  }
  ~H2Client() { nghttp2_session_del(session_); }

  void get() {
    // HTTP/2 wants the pseudo-headers before the ordinary fields, and field names in lower case.
    std::vector<std::pair<std::string, std::string>> fields{
        {":method", "GET"}, {":scheme", "http"}, {":authority", authority_}, {":path", path_}};
    if (guarded_) {
      fields.emplace_back("origin", "http://localhost:3000");
      fields.emplace_back("x-zelk-admin-token", kToken);
    }
    std::vector<nghttp2_nv> nv;
    // The entries point into the strings of fields, which must stay unchanged until the submit;
    // without the no-copy flags nghttp2 then copies names and values.
    for (auto& [n, v] : fields)
      nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                    reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    // Cleared before the submit, or the close of the previous stream would end the loop at once.
    done_ = false;
    if (nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), nullptr, nullptr) < 0)
      throw std::runtime_error("submit");
    while (!done_) {
      const std::uint8_t* data;
      ssize_t n;
      // Drained before each read, since received frames can queue replies such as a SETTINGS
      // acknowledgement. The data pointer is good only until the next call on the session, so it
      // is written out right away.
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
        asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)));
      // The stream can also close while sending; reading then could block with no more data due.
      if (done_) break;
      std::uint8_t buf[16384];
      const auto got = socket_.read_some(asio::buffer(buf));
      if (nghttp2_session_mem_recv(session_, buf, got) < 0) throw std::runtime_error("recv");
    }
    if (status_ != "200") throw std::runtime_error("status " + status_);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  bool guarded_;
  bool done_ = false;
  std::string status_, path_, authority_;
};

template <class Client>
void run(benchmark::State& state, bool guarded) {
  Client client(guarded);
  // Leaves connection setup, and for HTTP/2 the settings exchange, out of the samples.
  client.get();  // warm up the connection
  std::vector<double> micros;
  // Room for 65,536 samples, so that regrowing the vector rarely adds to the loop's time.
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    client.get();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.SetItemsProcessed(state.iterations());
  if (!micros.empty()) {
    // Indexes into the sorted samples: with 200 of them, p50 is element 100 and p99 is element
    // 198.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}

void BM_Http1Plain(benchmark::State& s) {
  run<H1Client>(s, false);
}
void BM_Http1Guarded(benchmark::State& s) {
  run<H1Client>(s, true);
}
void BM_H2cPlain(benchmark::State& s) {
  run<H2Client>(s, false);
}
void BM_H2cGuarded(benchmark::State& s) {
  run<H2Client>(s, true);
}

// Real time, because the client mostly waits for the server's thread and its own CPU time would
// leave that out.
BENCHMARK(BM_Http1Plain)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Http1Guarded)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_H2cPlain)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_H2cGuarded)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
