// The terminal ingress adapter: pushed lines and lines read from its input descriptor
// become messages on one stream that its consumer takes once.
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ingress/adapters/cli.h"

using namespace zelk;

namespace {

// Everything runs on one runtime, as in the chat: the adapter's channel lives on it.
boost::asio::awaitable<void> exercise(int read_end, int write_end) {
  using ingress::adapters::cli::CliAdapter;
  CliAdapter adapter("owner-1", "dev-1", read_end);
  auto pushing_early = adapter.push_line("x");
  auto early = co_await std::move(pushing_early);
  EXPECT_EQ(early.error().message(), "CliAdapter not started");
  auto starting = adapter.start();
  auto started = co_await std::move(starting);
  EXPECT_TRUE(started);
  auto starting_again = adapter.start();
  auto again = co_await std::move(starting_again);
  EXPECT_EQ(again.error().message(), "already started");
  auto stream = adapter.take_stream();
  // The line ending is cut and the rest stays: "hello\r\n" arrives as "hello", "  a  " keeps its
  // spaces and "one\ntwo" its inner newline. The bare "\n" is accepted by push_line but yields no
  // message.
  for (std::string line : {"hello\r\n", "\n", "  a  ", "one\ntwo"}) {
    auto pushing = adapter.push_line(line);
    auto pushed = co_await std::move(pushing);
    EXPECT_TRUE(pushed);
  }
  const std::string from_stdin = "typed\n\xff\xfe\n";
  EXPECT_EQ(::write(write_end, from_stdin.data(), from_stdin.size()),
            static_cast<ssize_t>(from_stdin.size()));
  ::close(write_end);
  std::vector<std::string> texts;
  std::vector<std::string> errors;
  // Five items are due: three from the four pushed lines, "typed" from the pipe, and one error for
  // the bytes that are not valid UTF-8. The stream stays open after the pipe ends, so a sixth
  // next() would wait.
  for (int i = 0; i < 5; ++i) {
    auto reading = stream->next();
    std::optional<ingress::IngressItem> item = co_await std::move(reading);
    if (!item) break;
    if (auto* m = std::get_if<ingress::IngressMessage>(&*item)) {
      if (texts.empty() && m->payload["text"] == "hello") {
        EXPECT_EQ(m->session_id, "cli-session");
        EXPECT_EQ(m->channel, "zelk-cli");
        EXPECT_EQ(m->reply_to, "stdout");
        EXPECT_EQ(m->owner_id, "owner-1");
        EXPECT_EQ(m->device_id, "dev-1");
        EXPECT_EQ(m->id.rfind("cli-", 0), 0u);
        // The search starts at 4, just past "cli-", so the rest of the id may hold digits only.
        EXPECT_EQ(m->id.find_first_not_of("0123456789", 4), std::string::npos);
        EXPECT_EQ(m->flags, (std::array<std::uint8_t, 8>{1, 1, 1, 0, 0, 1, 1, 0}));
        EXPECT_EQ(m->payload.size(), 1u);
      }
      texts.push_back(m->payload["text"].get<std::string>());
    } else {
      errors.push_back(std::get<ingress::IngressError>(*item).message);
    }
  }
  // The read task and push_line are two producers: their items interleave.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"  a  ", "hello", "one\ntwo", "typed"}));
  EXPECT_EQ(errors.size(), 1u);
  // The ASSERT macros leave with a plain return, which a coroutine does not allow, so this check
  // guards the access to errors[0] instead.
  if (!errors.empty()) {
    EXPECT_EQ(errors[0].rfind("stdin read: ", 0), 0u);
  }
  auto pushing_later = adapter.push_line("still works");
  auto later = co_await std::move(pushing_later);
  EXPECT_TRUE(later);
  auto reading_last = stream->next();
  std::optional<ingress::IngressItem> last = co_await std::move(reading_last);
  EXPECT_EQ(std::get<ingress::IngressMessage>(*last).payload["text"], "still works");
  auto second = adapter.take_stream();  // already taken: a stream that never yields
  EXPECT_TRUE(second);
  // Dropping the taken stream closes the inbox, and push_line then reports an error. The stream
  // held in second does not keep it open.
  stream.reset();
  auto pushing_late = adapter.push_line("late");
  auto late = co_await std::move(pushing_late);
  EXPECT_EQ(late.error().message(), "inbox closed");
}

}  // namespace

TEST(CliAdapter, TerminalLinesBecomeMessagesOnOneStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, exercise(fds[0], fds[1]), boost::asio::use_future);
  io.run_for(std::chrono::seconds(20));
  // run_for returns early once no work is left, or after 20 seconds if something hangs. Nothing
  // runs the io_context afterwards, so get() on an unfinished future would block forever; once
  // ready, it rethrows whatever exercise threw.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  done.get();
}
