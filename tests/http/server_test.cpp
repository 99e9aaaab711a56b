#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/h2_client.h"
#include "http/server.h"
#include "http/server_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::http {
namespace {

using test::RawClient;
using test::TestServer;
namespace asio = boost::asio;

asio::awaitable<Response> hello(Request req) {
  co_return Response::text(200, "hello " + req.method);
}

asio::awaitable<Response> body_size(Request req) {
  co_return Response::text(200, std::to_string(req.body.size()));
}

Router test_router() {
  Router r;
  r.get("/hello", hello);
  r.post("/hello", hello);
  r.post("/size", body_size);
  r.get("/items/{id}", [](Request req) -> asio::awaitable<Response> {
    co_return Response::text(200, "item " + std::string(req.param("id").value_or("?")));
  });
  return r;
}

struct Curl {
  int status = 0;
  std::string version;
  std::string headers;
  std::string body;
};

// curl with -i: splits the status line, the header block and the body.
Curl curl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-s", "-i", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = zelk::test::run_process("/usr/bin/curl", all);
  Curl c;
  std::string text = out.out;
  // Skip interim blocks (100 Continue, 101 Switching Protocols).
  while (text.starts_with("HTTP/1.1 10")) text = text.substr(text.find("\r\n\r\n") + 4);
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return c;
  c.headers = text.substr(0, end);
  c.body = text.substr(end + 4);
  const auto sp = c.headers.find(' ');
  c.version = c.headers.substr(0, sp);
  c.status = std::atoi(c.headers.c_str() + sp + 1);
  return c;
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

class Protocols : public ::testing::TestWithParam<const char*> {
 protected:
  std::vector<std::string> proto() const {
    if (std::string(GetParam()) == "h2c") return {"--http2-prior-knowledge"};
    if (std::string(GetParam()) == "h2c-upgrade") return {"--http2"};
    return {"--http1.1"};
  }
};

TEST_P(Protocols, RoutingAnswers) {
  TestServer server(test_router());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
    std::string header;  // lower-case "name: value" that must appear
  };
  const std::vector<Case> cases{
      {{server.url("/hello")}, 200, "hello GET", "content-type: text/plain"},
      {{"-X", "POST", server.url("/hello")}, 200, "hello POST", ""},
      {{server.url("/items/a%20b")}, 200, "item a b", ""},
      {{server.url("/missing")}, 404, "", ""},
      {{server.url("/hello/")}, 404, "", ""},
      {{"-X", "DELETE", server.url("/hello")}, 405, "", "allow: get,head,post"},
      {{"-X", "PUT", server.url("/size")}, 405, "", "allow: post"},
      {{"-I", server.url("/hello")}, 200, "", "content-length: 10"},
  };
  for (const auto& c : cases) {
    auto args = proto();
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Curl got = curl(args);
    SCOPED_TRACE(c.args.back() + " " + c.args.front());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.version, std::string(GetParam()) == "http1.1" ? "HTTP/1.1" : "HTTP/2");
    if (!c.header.empty()) {
      EXPECT_NE(lower(got.headers).find(c.header), std::string::npos) << got.headers;
    }
  }
}

TEST_P(Protocols, BodyLimitIsExact) {
  TestServer server(test_router());
  zelk::test::TempDir dir;
  for (const std::size_t size : {std::size_t{2'097'152}, std::size_t{2'097'153}}) {
    const auto file = dir.path() / ("body" + std::to_string(size));
    std::ofstream(file) << std::string(size, 'x');
    auto args = proto();
    for (std::string a : {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary"})
      args.push_back(a);
    args.push_back("@" + file.string());
    args.push_back(server.url("/size"));
    const Curl got = curl(args);
    if (size == 2'097'152) {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "2097152");
    } else {
      EXPECT_EQ(got.status, 413);
    }
  }
}

// The work a handler leaves for after its answer runs once per answer, the answer being sent
// first and whole.
TEST_P(Protocols, AfterAnswerWorkRunsOncePerAnswer) {
  struct Count {
    std::shared_ptr<std::atomic<int>> runs;
    ~Count() { ++*runs; }
  };
  auto runs = std::make_shared<std::atomic<int>>(0);
  Router r;
  r.get("/later", [runs](Request) -> asio::awaitable<Response> {
    Response res = Response::text(200, "answered");
    res.after_answer = std::make_shared<Count>(runs);
    co_return res;
  });
  TestServer server(std::move(r));
  for (int i = 1; i <= 3; ++i) {
    auto args = proto();
    args.push_back(server.url("/later"));
    const Curl got = curl(args);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "answered");
    for (int wait = 0; wait < 200 && runs->load() < i; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs->load(), i);
  }
}

INSTANTIATE_TEST_SUITE_P(Http, Protocols, ::testing::Values("http1.1", "h2c", "h2c-upgrade"));

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server(test_router());
  RawClient client(server.port());
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /items/7 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = client.read_until("item 7");
  EXPECT_NE(got.find("hello GET"), std::string::npos);
  EXPECT_NE(got.find("item 7"), std::string::npos);
}

// What a handler sees of HTTP/1.x requests that follow one another on one connection: the
// method and target as sent, the fields in the order the server keeps them (the values of a
// repeated name together, in arrival order, where the first came; values trimmed; names as
// spelled), a body read by length or in chunks, and the connection kept or closed as each
// request's version and Connection field say.
TEST(Server, RequestsOnOneConnectionReachTheHandlerAsSent) {
  auto echo = [](Request req) -> asio::awaitable<Response> {
    std::string text = req.method + " " + req.target + " v" + std::to_string(req.version) + "|";
    for (const auto& [name, value] : req.headers) text += name + "=" + value + ";";
    co_return Response::text(200, text + "|" + req.body + "#");
  };
  Router router;
  router.get("/echo", echo);
  router.post("/echo", echo);
  router.del("/echo", echo);
  TestServer server(std::move(router));
  RawClient client(server.port());
  client.send(
      "POST /echo?q=1 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nX-B:2\r\nx-a:  3 \t\r\n"
      "Content-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"
      "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "DELETE /echo HTTP/1.1\r\nHost: x\r\nConnection: Close\r\nConnection: keep-alive\r\n\r\n"
      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = client.read_to_end();
  std::vector<std::string> bodies;
  for (std::size_t at = 0; (at = got.find("\r\n\r\n", at)) != std::string::npos;) {
    at += 4;
    const auto end = got.find('#', at);
    if (end == std::string::npos) break;
    bodies.push_back(got.substr(at, end - at));
    at = end;
  }
  // The last request came after the connection was to close: it is not answered.
  ASSERT_EQ(bodies.size(), 4u) << got;
  EXPECT_EQ(bodies[0], "POST /echo?q=1 v11|Host=x;X-A=1;x-a=3;X-B=2;Content-Length=5;|hello");
  EXPECT_EQ(bodies[1], "POST /echo v11|Host=x;Transfer-Encoding=chunked;|hello world");
  EXPECT_EQ(bodies[2], "GET /echo v10|Connection=keep-alive;|");
  EXPECT_EQ(bodies[3], "DELETE /echo v11|Host=x;Connection=Close;Connection=keep-alive;|");
  EXPECT_NE(got.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: keep-alive\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("Connection: close\r\n\r\n" + bodies[3] + "#")) << got;
}

// A request of many fields, names repeated early and late among them: each name's values
// reach the handler together where its first value came, in the order they came, past the
// first few dozen fields as before them.
TEST(Server, ManyFieldsKeepARepeatedNamesValuesTogether) {
  std::vector<std::pair<std::string, std::string>> sent{{"Host", "x"}};
  for (int i = 0; i < 70; ++i) {
    sent.emplace_back("F-" + std::to_string(i), std::to_string(i));
    if (i == 2) sent.emplace_back("host", "early");
    if (i == 40) sent.emplace_back("f-3", "again");
    if (i == 50) sent.emplace_back("Host", "late");
    if (i == 60) sent.emplace_back("F-45", "z");
  }
  sent.emplace_back("f-69", "last");
  sent.emplace_back("Connection", "close");
  // Where each value goes: after the last value of its name so far, or at the end.
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& field : sent) {
    auto at = expected.end();
    for (auto it = expected.begin(); it != expected.end(); ++it)
      if (iequals(it->first, field.first)) at = it + 1;
    expected.insert(at, field);
  }
  ASSERT_NE(expected, sent);

  Router router;
  router.get("/fields", [](Request req) -> asio::awaitable<Response> {
    std::string text;
    for (const auto& [name, value] : req.headers) text += name + "=" + value + ";";
    co_return Response::text(200, text + "#");
  });
  TestServer server(std::move(router));
  RawClient client(server.port());
  std::string request = "GET /fields HTTP/1.1\r\n";
  for (const auto& [name, value] : sent) request += name + ": " + value + "\r\n";
  client.send(request + "\r\n");
  const std::string got = client.read_to_end();
  std::string want;
  for (const auto& [name, value] : expected) want += name + "=" + value + ";";
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + want + "#")) << got;
}

// A handler sees the client's address and port, on every request of the connection.
TEST(Server, HandlersSeeTheClientAddress) {
  Router router;
  router.get("/peer", [](Request req) -> asio::awaitable<Response> {
    co_return Response::text(200, "peer=" + req.peer + ";");
  });
  TestServer server(std::move(router));
  RawClient client(server.port());
  const std::string expected =
      "peer=127.0.0.1:" + std::to_string(client.socket().local_endpoint().port()) + ";";
  client.send(
      "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string got = client.read_to_end();
  const auto first = got.find(expected);
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_NE(got.find(expected, first + expected.size()), std::string::npos) << got;
}

// Several threads run the server; HTTP/1.1 connections and multiplexed HTTP/2 streams at once.
// An answer larger than the socket takes at once, to a client that reads only after a pause:
// what the socket did not take is written later, whole and in order, and the next answer on
// the connection follows it.
TEST(Server, LargeAnswerToASlowReaderArrivesWholeBeforeTheNext) {
  std::string big(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Router r;
  r.get("/big",
        [big](Request) -> asio::awaitable<Response> { co_return Response::text(200, big); });
  r.get("/small",
        [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "tail"); });
  TestServer server(std::move(r));
  RawClient client(server.port());
  client.send(
      "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string all = client.read_to_end();
  const auto first_end = all.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_NE(all.substr(0, first_end).find("Content-Length: 33554432"), std::string::npos);
  ASSERT_GE(all.size(), first_end + 4 + big.size());
  EXPECT_TRUE(all.compare(first_end + 4, big.size(), big) == 0);
  const std::string rest = all.substr(first_end + 4 + big.size());
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest.substr(0, 64);
  EXPECT_TRUE(rest.ends_with("\r\n\r\ntail")) << rest;
}

TEST(Server, ConcurrentConnectionsAndStreamsOnSeveralThreads) {
  Router r = test_router();
  r.get("/slow/{n}", [](Request req) -> asio::awaitable<Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    co_return Response::text(200, "slow " + std::string(*req.param("n")) + ";");
  });
  TestServer server(std::move(r), {}, 4);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 6; ++c)
    clients.emplace_back([&, c] {
      RawClient client(server.port());
      for (int i = 0; i < 30; ++i) {
        const std::string want = "item " + std::to_string(c * 100 + i);
        client.send("GET /items/" + std::to_string(c * 100 + i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        if (client.read_until(want).find(want) != std::string::npos) ++answered;
      }
    });
  // Twenty streams at once on one HTTP/2 connection, each handler waiting a little, and a
  // second round on the same connection.
  test::H2TestClient h2(server.port());
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) paths.push_back("/slow/" + std::to_string(round * 100 + i));
    const auto answers = h2.get_all(paths);
    ASSERT_EQ(answers.size(), 20u);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(answers[i].status, "200");
      EXPECT_EQ(answers[i].body, "slow " + std::to_string(round * 100 + i) + ";");
    }
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 180);
}

TEST(Server, OversizedBodiesAreRefusedWithoutLosingTheAnswer) {
  TestServer server(test_router());
  {  // the whole body sent at once, without waiting for 100 Continue
    RawClient client(server.port());
    client.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n" +
                std::string(2'097'153, 'x'));
    EXPECT_TRUE(client.read_to_end().starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
  }
  {  // chunked: the limit applies to the decoded body
    RawClient client(server.port());
    std::string chunked = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 33; ++i) chunked += "10000\r\n" + std::string(65'536, 'x') + "\r\n";
    client.send(chunked + "0\r\n\r\n");
    EXPECT_TRUE(client.read_to_end().starts_with("HTTP/1.1 413 "));
  }
}

TEST(Server, IdleConnectionsAreClosed) {
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(200);
  TestServer server(test_router(), options);
  RawClient h1(server.port());
  h1.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  h1.read_until("hello GET");
  test::H2TestClient h2(server.port());
  EXPECT_EQ(h2.get_all({"/hello"}).at(0).body, "hello GET");
  // Both ends come without any request; the HTTP/2 one after a GOAWAY.
  EXPECT_NE(h1.read_to_end().find("hello GET"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  while (server.server().connection_count() > 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.server().connection_count(), 0u);
}

TEST(Server, OversizedHeadIsRefused) {
  ServerOptions options;
  options.header_limit = 1024;
  TestServer server(test_router(), options);
  RawClient client(server.port());
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
  EXPECT_TRUE(client.read_to_end().starts_with("HTTP/1.1 431 "));
}

TEST(Server, HandlerFailureIs500AndTheServerGoesOn) {
  Router r = test_router();
  // A coroutine that fails once awaited, and a plain function that fails before it returns
  // one (a handler may read the request first and hand on another coroutine).
  r.get("/throw", [](Request) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return Response(200);
  });
  r.get("/throw-at-call",
        [](Request) -> asio::awaitable<Response> { throw std::runtime_error("boom"); });
  TestServer server(std::move(r));
  for (const char* path : {"/throw", "/throw-at-call"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(curl({server.url(path)}).status, 500);
    EXPECT_EQ(curl({server.url("/hello")}).status, 200);
    // The answer keeps a kept-alive connection open for the next request.
    RawClient client(server.port());
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string both = client.read_to_end();
    EXPECT_TRUE(both.starts_with("HTTP/1.1 500 ")) << both;
    EXPECT_NE(both.find("HTTP/1.1 200 "), std::string::npos) << both;
  }
}

// A handler whose event stream sends "one", then waits for the test before "two" and the end.
struct StreamGate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Set once the first event of a stream has been handed to the server.
  std::promise<void> first_sent;
  std::shared_future<void> first_sent_future = first_sent.get_future().share();
  std::once_flag first_once;
};

Router sse_router(std::shared_ptr<StreamGate> gate) {
  Router r = test_router();
  r.get("/events", [gate](Request) -> asio::awaitable<Response> {
    auto sse = sse_stream(std::chrono::milliseconds(200));
    std::thread([sink = sse.sink, gate] {
      asio::io_context io;
      asio::co_spawn(
          io,
          [](std::shared_ptr<BodySink> sink,
             std::shared_ptr<StreamGate> gate) -> asio::awaitable<void> {
            std::string one = sse_event("one", "tick");
            co_await sink->send(std::move(one));
            std::call_once(gate->first_once, [&] { gate->first_sent.set_value(); });
            gate->released.wait();
            std::string two = sse_event("two");
            co_await sink->send(std::move(two));
            sink->finish();
          }(sink, gate),
          asio::detached);
      io.run();
    }).detach();
    co_return std::move(sse.response);
  });
  return r;
}

TEST(Server, EventsAreStreamedBeforeTheHandlerEnds) {
  auto gate = std::make_shared<StreamGate>();
  TestServer server(sse_router(gate));
  RawClient client(server.port());
  client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = client.read_until("data: one\n\n");
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("event: tick\ndata: one\n\n"), std::string::npos);
  // Keep-alive comments arrive while nothing else is sent.
  got = client.read_until(": keep-alive\n\n");
  EXPECT_NE(got.find(": keep-alive\n\n"), std::string::npos);
  gate->release.set_value();
  got = client.read_until("0\r\n\r\n");
  EXPECT_NE(got.find("data: two\n\n"), std::string::npos);
}

TEST(Server, EventsStreamOverH2c) {
  auto gate = std::make_shared<StreamGate>();
  gate->release.set_value();
  TestServer server(sse_router(gate));
  const Curl got = curl({"--http2-prior-knowledge", "-N", server.url("/events")});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "event: tick\ndata: one\n\ndata: two\n\n");
}

TEST(Server, GracefulShutdownRefusesNewConnectionsWhileAStreamRuns) {
  auto gate = std::make_shared<StreamGate>();
  TestServer server(sse_router(gate));
  RawClient client(server.port());
  client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  client.read_until("data: one\n\n");

  server.server().shutdown();
  // The listening socket is closed at once.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    try {
      RawClient late(server.port());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const std::exception&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(server.wait_served(std::chrono::milliseconds(300)).has_value());

  gate->release.set_value();
  const std::string got = client.read_to_end();
  EXPECT_NE(got.find("data: two\n\n\r\n0\r\n\r\n"), std::string::npos);
  auto served = server.wait_served(std::chrono::seconds(5));
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value());
}

TEST(Server, GracefulShutdownLetsAnH2cStreamFinish) {
  auto gate = std::make_shared<StreamGate>();
  TestServer server(sse_router(gate));
  auto streaming = std::async(std::launch::async, [&] {
    return curl({"--http2-prior-knowledge", "-N", server.url("/events")});
  });
  // Wait until the stream is open and its first event is on its way; a loaded machine can take
  // longer than any fixed sleep between accepting the connection and opening the stream.
  ASSERT_EQ(gate->first_sent_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  server.server().shutdown();
  EXPECT_NE(curl({"--http2-prior-knowledge", server.url("/hello")}).status, 200);
  EXPECT_FALSE(server.wait_served(std::chrono::milliseconds(200)).has_value());
  gate->release.set_value();
  Curl got = streaming.get();
  EXPECT_EQ(got.status, 200);
  for (std::size_t at; (at = got.body.find(": keep-alive\n\n")) != std::string::npos;)
    got.body.erase(at, 14);
  EXPECT_EQ(got.body, "event: tick\ndata: one\n\ndata: two\n\n");
  EXPECT_TRUE(server.wait_served(std::chrono::seconds(5)).has_value());
}

TEST(Server, ShutdownDeadlineClosesWhatStillRuns) {
  auto gate = std::make_shared<StreamGate>();
  TestServer server(sse_router(gate));
  RawClient client(server.port());
  client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  client.read_until("data: one\n\n");
  server.server().shutdown(std::chrono::milliseconds(100));
  auto served = server.wait_served(std::chrono::seconds(5));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(client.read_to_end().find("data: two"), std::string::npos);
  gate->release.set_value();
}

TEST(Server, IdleKeepAliveConnectionsCloseOnShutdown) {
  TestServer server(test_router());
  RawClient h1(server.port());
  h1.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  h1.read_until("hello GET");
  server.server().shutdown();
  auto served = server.wait_served(std::chrono::seconds(5));
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value());
}

}  // namespace
}  // namespace zelk::http
