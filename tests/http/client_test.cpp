/*
 * Exercises the HTTP client against loopback servers running in the test process, so that
 * requests, bodies and error texts can be compared exactly. Cases that care about parsed requests
 * use HttpTestServer; cases about framing, timing or early closes write literal bytes through
 * RawServer, and ScriptedServer plays out whole connections to show when one is reused. Coroutine
 * calls are driven by test::run on a fresh event loop, while the blocking calls run straight from
 * the test body. RawServer sessions run on the server's own thread, so what they share with a test
 * has to outlive the server.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "http/client_support.h"
#include "support/http_test_server.h"

namespace zelk::http {
namespace {

using namespace std::chrono_literals;
using test::RawServer;

Client client_with(ClientOptions options) {
  auto made = Client::create(std::move(options));
  EXPECT_TRUE(made) << made.error().message();
  return *made;
}

TEST(HttpClient, SendsTheRequestAndReadsALengthDelimitedBody) {
  // Declared before the server, so it is destroyed after it and the handler's reference stays
  // valid for as long as the server exists.
  zelk::test::HttpRequest seen;
  zelk::test::HttpTestServer server([&](const zelk::test::HttpRequest& req) {
    seen = req;
    zelk::test::HttpResponse r{zelk::test::http::status::created, 11};
    r.set("X-Answer", "42");
    r.body() = "made it";
    // Derives the length header from the body, so it has to follow the assignment of the body.
    r.prepare_payload();
    return r;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/things?x=1";
  Headers extra;
  extra.add("X-Zelk-Admin-Token", "secret");
  Client client;
  auto res = test::run(client.post(url, R"({"a":1})", "application/json", extra));
  ASSERT_TRUE(res && *res) << (*res).error().message();
  // Two layers come off here: the optional from test::run, empty when the time limit passed, and
  // the client's own Result.
  const Response& r = **res;
  EXPECT_EQ(r.status, 201);
  // The server set "X-Answer"; finding it in lower case shows that the lookup ignores case.
  EXPECT_EQ(r.headers.get("x-answer"), "42");
  EXPECT_EQ(r.body, "made it");
  // A body read whole leaves no stream behind, unlike a response from open().
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_EQ(seen.method_string(), "POST");
  EXPECT_EQ(seen.target(), "/things?x=1");
  EXPECT_EQ(seen.body(), R"({"a":1})");
  EXPECT_EQ(seen["Content-Type"], "application/json");
  EXPECT_EQ(seen["X-Zelk-Admin-Token"], "secret");
  EXPECT_EQ(seen["Host"], "127.0.0.1:" + std::to_string(server.port()));
  // The body {"a":1} is 7 bytes long.
  EXPECT_EQ(seen["Content-Length"], "7");
}

// A 404 comes back as a successful Result with its status and body; the error side is left for
// exchanges that could not be completed.
TEST(HttpClient, StatusesAreAnswersNotErrors) {
  zelk::test::HttpTestServer server([&](const zelk::test::HttpRequest&) {
    zelk::test::HttpResponse r{zelk::test::http::status::not_found, 11};
    r.body() = "no such thing";
    r.prepare_payload();
    return r;
  });
  Client client;
  auto res = client.get_blocking("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "no such thing");
}

// Bodies framed every way HTTP/1.1 frames them, read whole.
TEST(HttpClient, ReadsChunkedAndCloseDelimitedBodies) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
  };
  // In the chunked case the sizes 5, 1 and 6 give "hello", "," and " world", 12 bytes in all,
  // while the ";ext=1" extension and the trailer leave no trace in the body. The close-delimited
  // case has no length at all: its body ends when the session returns and RawServer closes the
  // socket. The 204 has no body because of its status.
  const std::vector<Case> cases = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n,\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "hello, world"},
      {"to the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
       "all of it"},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"length of one byte", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!", "!"},
      {"length over several pieces",
       "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'x'),
       std::string(40000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](test::tcp::socket& s) {
      // The request is consumed before the reply, because closing a socket with unread input can
      // reset the connection and lose what was just written.
      test::read_head(s);
      test::write_text(s, c.reply);
    });
    auto res = Client().get_blocking(server.url("/"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, c.body);
  }
}

// The length announces 1000 bytes that never come. A client that waited for them would meet the
// close of the connection and report an error instead of an empty body.
TEST(HttpClient, HeadResponsesHaveNoBody) {
  RawServer server([&](test::tcp::socket& s) {
    test::read_head(s);
    test::write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  });
  auto res = Client().send_blocking(client_request("HEAD", server.url("/")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->headers.get("Content-Length"), "1000");
  EXPECT_EQ(res->body, "");
}

// Failures name the request and the cause.
TEST(HttpClient, FailuresNameTheRequestAndTheCause) {
  const unsigned short port = test::closed_port();
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  auto refused = Client().get_blocking(refused_url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "GET " + refused_url + ": connection refused");

  auto bad = Client().get_blocking("ftp://example.org/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "GET ftp://example.org/x: invalid URL \"ftp://example.org/x\": unsupported scheme "
            "\"ftp\"");

  // The CR LF inside the value would start a second header line on the wire. The URL is the one
  // that refuses connections, so getting the header error rather than "connection refused" shows
  // that fields are checked before connecting.
  Headers forged;
  forged.add("X-Token", "t\r\nX-Admin: yes");
  auto injected = Client().get_blocking(refused_url, forged);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(),
            "GET " + refused_url + ": invalid header field \"X-Token\"");

  struct Case {
    const char* name;
    std::string reply;
    std::string cause;
  };
  // Each cause is only the start of the expected text, so the parser's own detail after "bad
  // response: " stays open. "cut short" delivers 3 of 10 promised bytes, the empty reply writes
  // nothing before the close, and "zz" is not a hexadecimal chunk size.
  const std::vector<Case> cases = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "bad response: "},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "connection closed early"},
      {"no answer at all", "", "connection closed early"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "bad response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](test::tcp::socket& s) {
      test::read_head(s);
      test::write_text(s, c.reply);
    });
    auto res = Client().get_blocking(server.url("/p"));
    ASSERT_FALSE(res);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(res.error().message().rfind("GET " + server.url("/p") + ": " + c.cause, 0), 0u)
        << res.error().message();
  }
}

TEST(HttpClient, BodiesOverTheLimitFail) {
  RawServer server([&](test::tcp::socket& s) {
    test::read_head(s);
    // The 100 bytes are announced and really sent, so only the limit of 64 can make this request
    // fail. The error names the limit, not the size of the body.
    test::write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  });
  ClientOptions options;
  options.body_limit = 64;
  auto res = client_with(options).get_blocking(server.url("/big"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::limit_exceeded);
  EXPECT_EQ(res.error().message(),
            "GET " + server.url("/big") + ": response body exceeds 64 bytes");
}

// The limit covers the whole request: a server that never answers, and one that stops in the
// middle of a streamed body.
TEST(HttpClient, TheDeadlineEndsASilentRequest) {
  RawServer silent([&](test::tcp::socket& s) {
    test::read_head(s);
    // Holds the connection open until the client gives up. Returning at once would close it and
    // produce an early-close error instead of a timeout; once the client closes, the session ends
    // and the server's destructor can join its thread.
    test::drain(s);
  });
  ClientOptions options;
  options.timeout = 300ms;
  const Client client = client_with(options);
  const auto started = std::chrono::steady_clock::now();
  auto res = client.get_blocking(silent.url("/slow"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Errc::timed_out);
  EXPECT_EQ(res.error().message(), "GET " + silent.url("/slow") + ": timed out after 300 ms");
  // A loose bound, far above the 300 ms limit, so a slow machine does not fail the test but a
  // deadline that is ignored does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  RawServer stalls([&](test::tcp::socket& s) {
    test::read_head(s);
    // One complete chunk without the closing zero-size chunk: the client has data to deliver, yet
    // the body is unfinished.
    test::write_text(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n");
    test::drain(s);
  });
  // client_with takes its options by value, so this change does not reach the first client. The
  // whole second also shows the other unit in the message, "1 s" beside "300 ms".
  options.timeout = 1s;
  std::vector<std::string> pieces;
  auto streamed = client_with(options).stream_blocking(client_request("GET", stalls.url("/s")),
                                                       [&](std::string_view p) {
                                                         pieces.emplace_back(p);
                                                         // Returning true asks for more, so it is the
                                                         // deadline and not the reader that ends this stream.
                                                         return true;
                                                       });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "GET " + stalls.url("/s") + ": timed out after 1 s");
  EXPECT_EQ(pieces, std::vector<std::string>{"some"});
}

// Each piece reaches the reader while the server is still holding the rest back.
TEST(HttpClient, StreamedPiecesArriveBeforeTheBodyEnds) {
  // Ties the two sides together: the server sends "second" only after the reader has reported
  // "first".
  std::promise<void> got_first;
  auto first_seen = got_first.get_future();
  RawServer server([&](test::tcp::socket& s) {
    test::read_head(s);
    test::write_text(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    // If the client held pieces back until the body ended, this wait would run out and the session
    // would close the connection, so the test fails instead of hanging.
    if (first_seen.wait_for(10s) != std::future_status::ready) return;
    test::write_text(s, "6\r\nsecond\r\n0\r\n\r\n");
  });
  // The closure has to outlive the run, because the suspended coroutine reaches its captures
  // through it.
  auto streaming = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    Client client;
    Request req = client_request("GET", server.url("/stream"));
    auto opening = client.open(std::move(req));
    // An awaitable can be moved but not copied, and is awaited once, hence the std::move on the
    // named variable.
    Result<Response> res = co_await std::move(opening);
    if (!res) {
      // The ASSERT macros contain a plain return, which a coroutine may not use; the failure is
      // recorded and the coroutine left with co_return.
      ADD_FAILURE() << res.error().message();
      co_return got;
    }
    EXPECT_EQ(res->status, 200);
    // open() completes once the head is in, with the body still to be pulled from the stream.
    EXPECT_TRUE(res->body.empty());
    for (;;) {
      auto reading = res->stream->next();
      auto piece = co_await std::move(reading);
      // next() has three outcomes: an error, an empty optional at the end of the body, or a piece.
      if (!piece) {
        ADD_FAILURE() << piece.error().message();
        break;
      }
      if (!*piece) break;
      got.push_back(**piece);
      // The guard keeps this to the first piece; setting a promise a second time throws.
      if (got.size() == 1) got_first.set_value();
    }
    co_return got;
  };
  auto got = test::run(streaming());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"first", "second"}));
}

TEST(HttpClient, TheBlockingStreamStopsWhenAsked) {
  RawServer server([&](test::tcp::socket& s) {
    test::read_head(s);
    test::write_text(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n");
    test::drain(s);  // never ends the body: the reader stops it
  });
  std::string got;
  auto res =
      Client().stream_blocking(client_request("GET", server.url("/")), [&](std::string_view piece) {
        got += piece;
        // Returning false after the first piece ends the call as a success, with the status kept,
        // although the server never finished the body.
        return false;
      });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(got, "one");
}

// The client and the URL are taken by value so that the coroutine frame owns them. The caller's
// URL is a loop variable that may be gone before a pool thread starts the task.
boost::asio::awaitable<std::optional<Result<Response>>> get_on(Client client, std::string url) {
  auto getting = client.get(std::move(url));
  std::optional<Result<Response>> res = co_await std::move(getting);
  co_return res;
}

// Requests run side by side on one client, on a pool of threads.
TEST(HttpClient, OneClientServesManyTasksAtOnce) {
  zelk::test::HttpTestServer server([&](const zelk::test::HttpRequest& req) {
    zelk::test::HttpResponse r{zelk::test::http::status::ok, 11};
    // Echoes the target, so each answer can be matched to its own request.
    r.body() = std::string(req.target());
    r.prepare_payload();
    return r;
  });
  const Client client;
  // With 16 tasks on 4 threads, requests have to share threads while they wait for the network.
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::optional<Result<Response>>>> futures;
  for (int i = 0; i < 16; ++i) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/n" + std::to_string(i);
    futures.push_back(boost::asio::co_spawn(pool, get_on(client, url), boost::asio::use_future));
  }
  for (int i = 0; i < 16; ++i) {
    // Waiting with a limit first turns a request that hangs into a failure, where get() alone
    // would block without end.
    ASSERT_EQ(futures[i].wait_for(20s), std::future_status::ready);
    auto res = *futures[i].get();
    ASSERT_TRUE(res) << res.error().message();
    // Task 7, for example, must get "/n7"; an answer delivered to the wrong task would show here.
    EXPECT_EQ(res->body, "/n" + std::to_string(i));
  }
  pool.join();
}

// --- A connection kept from one request to the next ---------------------------------------

// What a server does with one request of a connection.
enum class Turn {
  // Only this turn lets play() go on to the next one. The other four return from it, and RawServer
  // then closes the socket.
  answer,         // answers and keeps the connection open
  answer_close,   // answers with "Connection: close" and closes
  answer_hangup,  // answers without a word about the connection, then closes
  hangup,         // reads the request and closes without answering
  cut_short,      // sends the start of an answer and closes
};

// A server whose n-th connection plays the n-th list of turns (then waits for the client to
// close it); answers name the connection and the request ("c1 r2"). Records the request heads.
struct ScriptedServer {
  std::vector<std::vector<Turn>> scripts;
  std::mutex mutex;
  std::vector<std::string> heads;  // under `mutex`
  // Raised on the server's thread and read by the test, hence atomic.
  std::atomic<int> connections{0};
  // Has to stay the last member. Its thread starts during construction and uses the members above,
  // which are initialised by then, and it is destroyed first, joining the thread before they go.
  RawServer server{[this](test::tcp::socket& s) { play(s); }};

  explicit ScriptedServer(std::vector<std::vector<Turn>> s) : scripts(std::move(s)) {}

  void play(test::tcp::socket& s) {
    const int c = ++connections;
    // Connections count from 1, so the first plays scripts[0]. One beyond the scripts gets a
    // single answer, which lets an unexpected connection show up in the count and in the bodies.
    const std::vector<Turn> turns =
        c <= static_cast<int>(scripts.size()) ? scripts[c - 1] : std::vector<Turn>{Turn::answer};
    int r = 0;
    for (Turn turn : turns) {
      const std::string head = test::read_head(s);
      // An empty head means that the client closed the connection, or it failed, before another
      // request arrived; nothing is recorded for it.
      if (head.empty()) return;
      {
        std::lock_guard lock(mutex);
        heads.push_back(head);
      }
      const std::string body = "c" + std::to_string(c) + " r" + std::to_string(++r);
      // Stops before the blank line so that a turn can still add a header.
      const std::string status =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      switch (turn) {
        case Turn::answer:
          test::write_text(s, status + "\r\n" + body);
          break;
        case Turn::answer_close:
          test::write_text(s, status + "Connection: close\r\n\r\n" + body);
          return;
        case Turn::answer_hangup:
          test::write_text(s, status + "\r\n" + body);
          return;
        case Turn::hangup:
          return;
        case Turn::cut_short:
          // Breaks off inside a header name: the client has received some bytes but no complete
          // head.
          test::write_text(s, "HTTP/1.1 200 OK\r\nContent-Le");
          return;
      }
    }
    // After the last scripted turn the connection stays open until the client drops it. RawServer
    // serves one connection at a time, so a further one is answered only after that.
    test::drain(s);
  }
};

// Each request's body, or its error text.
boost::asio::awaitable<std::vector<std::string>> kept_requests(Client client,
                                                               std::vector<std::string> urls,
                                                               std::string method = "GET") {
  KeptConnection kept;
  std::vector<std::string> out;
  for (const std::string& url : urls) {
    // Passing the same holder each time is what lets a request use the connection left by the one
    // before.
    auto sending = client.send(client_request(method, url), kept);
    Result<Response> res = co_await std::move(sending);
    // Errors become text, so a failed request does not stop the later ones and the whole sequence
    // fits in one list.
    out.push_back(res ? res->body : "error: " + res.error().message());
  }
  co_return out;
}

TEST(HttpClient, AKeptConnectionCarriesTheNextRequestWhileTheServerKeepsIt) {
  struct Case {
    const char* name;
    std::vector<std::vector<Turn>> scripts;
    std::vector<std::string> answers;  // "{connection} {request}" or the error's end
    int connections;
    const char* method = "GET";
  };
  // For the repeated GET, the first request gives "c1 r1"; the second is read on connection 1 and
  // dropped, then goes out again on connection 2, where it is the first, giving "c2 r1" and a
  // count of 2. The POST has the same script, but its second connection must stay unused, so the
  // count is 1.
  const Case cases[] = {
      {"kept open", {{Turn::answer, Turn::answer, Turn::answer}}, {"c1 r1", "c1 r2", "c1 r3"}, 1},
      {"server says close", {{Turn::answer_close}, {Turn::answer}}, {"c1 r1", "c2 r1"}, 2},
      {"server closed after answering",
       {{Turn::answer_hangup}, {Turn::answer}},
       {"c1 r1", "c2 r1"},
       2},
      // Closed before answering a byte: a GET does nothing twice, so it goes again once.
      {"server closed instead of answering",
       {{Turn::answer, Turn::hangup}, {Turn::answer}},
       {"c1 r1", "c2 r1"},
       2},
      // A POST the server read before closing may have been acted on: never sent twice.
      {"server closed instead of answering a POST",
       {{Turn::answer, Turn::hangup}, {Turn::answer}},
       {"c1 r1", "connection closed early"},
       1,
       "POST"},
      // An answer cut short may have followed work done: never sent twice.
      {"answer cut short",
       {{Turn::answer, Turn::cut_short}},
       {"c1 r1", "connection closed early"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.scripts);
    // The number of expected answers also sets the number of requests.
    std::vector<std::string> urls(c.answers.size(), server.server.url("/x"));
    auto got = test::run(kept_requests(client_with({.timeout = 5s}), urls, c.method));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), c.answers.size());
    // Comparing the ends lets one list hold both kinds: a body matches whole, while an error
    // carries the request's name in front of its cause.
    for (std::size_t i = 0; i < c.answers.size(); ++i)
      EXPECT_TRUE((*got)[i].ends_with(c.answers[i])) << (*got)[i];
    EXPECT_EQ(server.connections, c.connections);
    // Requests over a kept connection ask for nothing but the usual keep-alive.
    for (const std::string& head : server.heads)
      EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
  }
}

TEST(HttpClient, AKeptConnectionGoesOnlyToItsOwnServer) {
  // The third request returns to the first server but arrives as "c2 r1": going to the other
  // server gave up the connection kept before. The first server could not have answered it while
  // connection 1 was still open.
  ScriptedServer one({{Turn::answer}, {Turn::answer}});
  ScriptedServer two({{Turn::answer}});
  auto got = test::run(
      kept_requests(Client(), {one.server.url("/a"), two.server.url("/b"), one.server.url("/c")}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"c1 r1", "c1 r1", "c2 r1"}));
  EXPECT_EQ(one.connections, 2);
  EXPECT_EQ(two.connections, 1);
}

TEST(HttpClient, RequestsWithoutAKeptConnectionAskToClose) {
  ScriptedServer server({{Turn::answer}});
  auto got = test::run(Client().get(server.server.url("/a")));
  ASSERT_TRUE(got && *got) << (*got).error().message();
  ASSERT_EQ(server.heads.size(), 1u);
  // Including the line end in the search makes sure that nothing follows "close" in the value.
  EXPECT_NE(server.heads[0].find("Connection: close\r\n"), std::string::npos) << server.heads[0];
}

}  // namespace
}  // namespace zelk::http
