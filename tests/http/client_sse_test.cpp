/*
 * Tests server-sent event reading at two levels. The parser tests feed text directly and require
 * the same events however the input is cut. The reader tests run a raw socket server that writes
 * hand-made HTTP responses, and a client coroutine pulls events from the response stream. In the
 * streaming test the two sides depend on each other: the server withholds the rest until the
 * client reports its first event.
 */
#include "http/sse_reader.h"

#include <gtest/gtest.h>

#include <future>

#include "http/client.h"
#include "http/client_support.h"

namespace zelk::http {
namespace {

using namespace std::chrono_literals;

// A plain copy of the three compared fields; the stream operator lets a failed comparison print
// readable events.
struct Seen {
  std::string event, data, id;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.event << "|" << s.data << "|" << s.id << "}";
  }
};

// Takes the events that are complete so far and leaves a partial one inside the parser for the
// next feed.
std::vector<Seen> drain_events(SseParser& p) {
  std::vector<Seen> out;
  while (auto e = p.next()) out.push_back({e->event, e->data, e->id});
  return out;
}

// The stream read whole, in two pieces split at every place, and a byte at a time gives the
// same events.
std::vector<Seen> parse_every_way(const std::string& stream) {
  SseParser whole;
  whole.feed(stream);
  const auto expected = drain_events(whole);
  // Runs through stream.size() inclusive, so an empty first piece and an empty last piece are
  // covered. Events are drained between the pieces, because an early read must not disturb what is
  // still half parsed. Some cuts fall between CR and LF, which must still count as one line end.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SseParser split;
    split.feed(stream.substr(0, cut));
    auto got = drain_events(split);
    split.feed(stream.substr(cut));
    auto rest = drain_events(split);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expected) << "split at " << cut;
  }
  SseParser bytes;
  std::vector<Seen> got;
  for (char c : stream) {
    // The view points at a loop variable that changes on the next turn, so the parser has to copy
    // what it wants to keep.
    bytes.feed(std::string_view(&c, 1));
    auto some = drain_events(bytes);
    got.insert(got.end(), some.begin(), some.end());
  }
  EXPECT_EQ(got, expected) << "a byte at a time";
  return expected;
}

TEST(SseParser, ReadsEventsHoweverTheStreamIsSplit) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Seen> events;
  };
  // Some expectations worth tracing: one space after the colon is removed, so "data:  \"b\":2}"
  // keeps its second space. A bare "id" line resets the id to empty, and a bare "data" line yields
  // an event with empty data. The id 5 from a block without data still carries over to the next
  // event, while the name falls back to "message" each time.
  const std::vector<Case> cases = {
      {"plain data", "data: hello\n\n", {{"message", "hello", ""}}},
      {"multi-line data, named, with id",
       "event: task\nid: 7\ndata: {\"a\":1,\ndata:  \"b\":2}\n\n",
       {{"task", "{\"a\":1,\n \"b\":2}", "7"}}},
      {"CR LF and lone CR line ends",
       "data: one\r\n\r\ndata: two\r\rdata: three\n\n",
       {{"message", "one", ""}, {"message", "two", ""}, {"message", "three", ""}}},
      {"comments are keep-alives only",
       ": keep-alive\n\n:\ndata: x\n: between\n\n",
       {{"message", "x", ""}}},
      {"the id carries over; the name does not",
       "event: a\nid: 1\ndata: p\n\ndata: q\n\nid\ndata: r\n\n",
       {{"a", "p", "1"}, {"message", "q", "1"}, {"message", "r", ""}}},
      {"an event without data is dropped",
       "event: nothing\n\nid: 5\n\ndata\n\n",
       {{"message", "", "5"}}},
      {"unknown fields and a bad retry are ignored",
       "foo: bar\nretry: soon\ndata:x\n\n",
       {{"message", "x", ""}}},
      {"a byte-order mark at the start",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {{"message", "bom", ""}}},
      {"an unfinished event is held back",
       "data: done\n\ndata: not yet\n",
       {{"message", "done", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_every_way(c.stream), c.events);
  }
}

TEST(SseParser, CountsCommentsAndKeepsRetry) {
  SseParser p;
  // The block has no data and so yields no event, but its comments and retry value are still
  // recorded.
  p.feed(": one\n: two\nretry: 2500\n\n");
  EXPECT_EQ(p.comments(), 2u);
  EXPECT_EQ(p.retry(), std::chrono::milliseconds(2500));
  EXPECT_FALSE(p.next());
}

// Events over a real streamed response whose chunks cut lines in the middle; the first event
// is read while the server still holds back the rest.
TEST(SseReader, ReadsEventsFromAStreamedResponse) {
  std::promise<void> got_first;
  auto first_seen = got_first.get_future();
  // Frames one HTTP chunk: the length in hexadecimal, then the bytes. A 16-byte string starts with
  // "10", not "16".
  auto chunk = [](const std::string& s) {
    std::ostringstream hex;
    hex << std::hex << s.size();
    return hex.str() + "\r\n" + s + "\r\n";
  };
  test::RawServer server([&](test::tcp::socket& s) {
    test::read_head(s);
    test::write_text(s,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" +
                         chunk("event: start\nid: 1\nda") + chunk("ta: go\n\n: keep-alive\n"));
    // If the client waited for the whole body before giving out events, this would time out. The
    // server then returns without the final chunk, so the test fails instead of hanging.
    if (first_seen.wait_for(10s) != std::future_status::ready) return;
    test::write_text(s, chunk("\ndata: line 1\r") + chunk("\ndata: line 2\r\n\r\n") +
                            chunk(": keep-alive\n\n") + chunk("event: end\ndata: {}\n\n") +
                            "0\r\n\r\n");
  });
  // The coroutine uses the lambda's captures, so the lambda is kept in a named variable that
  // outlives the run.
  auto reading = [&]() -> boost::asio::awaitable<std::vector<Seen>> {
    std::vector<Seen> got;
    Client client;
    auto opening = client.open(client_request("GET", server.url("/events")));
    Result<Response> res = co_await std::move(opening);
    if (!res) {
      ADD_FAILURE() << res.error().message();
      co_return got;
    }
    SseReader reader(res->stream);
    for (;;) {
      auto next = reader.next();
      auto e = co_await std::move(next);
      if (!e) {
        ADD_FAILURE() << e.error().message();
        break;
      }
      // A successful result holding no event marks the end of the stream, as distinct from the
      // error handled above.
      if (!*e) break;
      got.push_back({(*e)->event, (*e)->data, (*e)->id});
      // Releases the waiting server, and does so once only, since a promise that is set twice
      // throws.
      if (got.size() == 1) got_first.set_value();
    }
    EXPECT_EQ(reader.parser().comments(), 2u);
    co_return got;
  };
  auto got = test::run(reading());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            (std::vector<Seen>{
                {"start", "go", "1"}, {"message", "line 1\nline 2", "1"}, {"end", "{}", "1"}}));
}

// The event carries 4096 bytes of data against a reader limit of 1024, so the read must end in
// limit_exceeded and not in a shortened event. The response gives no length; its body ends when
// the connection closes.
TEST(SseReader, AnOversizedEventFailsTheStream) {
  test::RawServer server([&](test::tcp::socket& s) {
    test::read_head(s);
    test::write_text(
        s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndata: " + std::string(4096, 'x') + "\n\n");
  });
  auto reading = [&]() -> boost::asio::awaitable<Result<std::optional<SseEvent>>> {
    auto opening = Client().open(client_request("GET", server.url("/")));
    Result<Response> res = co_await std::move(opening);
    if (!res) co_return res.error();
    SseReader reader(res->stream, 1024);
    auto next = reader.next();
    auto e = co_await std::move(next);
    co_return e;
  };
  auto got = test::run(reading());
  // There are two layers: the outer result belongs to running the coroutine and must succeed,
  // while the inner one is the reader's and must be the error.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), Errc::limit_exceeded);
}

}  // namespace
}  // namespace zelk::http
