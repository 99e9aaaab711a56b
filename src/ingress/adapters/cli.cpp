/*
 * Turns lines of terminal text into ingress items that travel through one bounded channel. After
 * start has made the channel, a detached thread feeds it with blocking reads when the descriptor
 * is not negative, and push_line feeds it from a coroutine; both trim and wrap a line the same
 * way. take_stream moves the receiving end out to the consumer. Destroying that stream closes the
 * channel, and a failed send is how the reading thread and push_line learn of it.
 */
#include "ingress/adapters/cli.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace zelk::ingress {

namespace asio = boost::asio;

namespace {

// Keeps its consumer suspended on a timer armed again every 24 hours; the loop has no exit, so no
// item and no end of stream comes out.
class NeverStream final : public IngressStream {
 public:
  asio::awaitable<std::optional<IngressItem>> next() override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(std::chrono::hours(24));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

}  // namespace

std::unique_ptr<IngressStream> never_yielding() {
  return std::make_unique<NeverStream>();
}

}  // namespace zelk::ingress

namespace zelk::ingress::adapters::cli {

namespace asio = boost::asio;
using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, IngressItem)>;

// `sender` and `receiver` are two references to the same channel, both null until start.
// take_stream empties only `receiver`, so push_line can go on sending after the stream is taken.
struct CliAdapter::State {
  std::string owner_id;
  std::string device_id;
  int input_fd = 0;
  std::mutex task_lock;
  bool task_started = false;
  std::mutex sender_lock;
  std::shared_ptr<Channel> sender;
  std::mutex receiver_lock;
  std::shared_ptr<Channel> receiver;
};

namespace {

std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes; a stray continuation
    // byte such as 0x80 matches no case and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

class ChannelStream final : public IngressStream {
 public:
  explicit ChannelStream(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  // Sends made after this fail, which ends the reading thread at its next line.
  ~ChannelStream() override { ch_->close(); }
  asio::awaitable<std::optional<IngressItem>> next() override {
    boost::system::error_code ec;
    IngressItem item = co_await ch_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return item;
  }

 private:
  std::shared_ptr<Channel> ch_;
};

// Sends from a plain thread; false once the receiver is gone.
bool send_blocking(Channel& ch, IngressItem item) {
  try {
    // use_future turns a failed send into an exception from get(). Waiting here also holds back
    // reading while the channel is full.
    ch.async_send(boost::system::error_code{}, std::move(item), asio::use_future).get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The read task: lines of the descriptor until its end, a read failure or a closed channel.
void stdin_loop(int fd, std::string owner, std::string device, std::shared_ptr<Channel> ch) {
  // Bytes read but not yet handed on: one read may bring several lines, or only part of one.
  std::string pending;
  char buf[8192];
  for (;;) {
    std::size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal interrupted the read before any data came; this is not a failure, so try again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        (void)send_blocking(*ch, IngressError{std::string("stdin read: ") + std::strerror(errno)});
        return;
      }
      // Leaves `nl` at npos, which tells the code below that the input has ended.
      if (n == 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::string line;
    if (nl == std::string::npos) {
      if (pending.empty()) return;  // end of input
      // A last line without a newline still counts: "a\nb" gives "a", then "b", and the next pass
      // finds nothing pending and returns.
      line = std::move(pending);
      // A moved-from string has no guaranteed content; the end test above needs it empty.
      pending.clear();
    } else {
      line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
    }
    // Checked on a whole line, not on each read, because a multi-byte character may be split
    // between two reads. A bad line ends the task.
    if (!valid_utf8(line)) {
      (void)send_blocking(*ch, IngressError{"stdin read: stream did not contain valid UTF-8"});
      return;
    }
    line = CliAdapter::trim_line(std::move(line));
    if (line.empty()) continue;
    if (!send_blocking(*ch, CliAdapter::make_message(line, owner, device))) return;
  }
}

}  // namespace

CliAdapter::CliAdapter(std::string owner_id, std::string device_id, int input_fd)
    : state_(std::make_shared<State>()) {
  state_->owner_id = std::move(owner_id);
  state_->device_id = std::move(device_id);
  state_->input_fd = input_fd;
}

CliAdapter::~CliAdapter() = default;

// The order matters: in "hi\r\n" the "\r" is last only once the "\n" is gone. Spaces stay, so a
// line of blanks is not empty.
std::string CliAdapter::trim_line(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

IngressMessage CliAdapter::make_message(const std::string& line, const std::string& owner_id,
                                        const std::string& device_id) {
  IngressMessage m;
  m.owner_id = owner_id;
  m.device_id = device_id;
  m.session_id = "cli-session";
  m.channel = "zelk-cli";
  m.reply_to = "stdout";
  m.received_at_ms = now_ms();
  m.flags = {1, 1, 1, 0, 0, 1, 1, 0};
  m.payload = nlohmann::json{{"text", line}};
  m.id = "cli-" + std::to_string(now_ms());
  return m;
}

asio::awaitable<Result<void>> CliAdapter::start() {
  {
    std::lock_guard g(state_->task_lock);
    if (state_->task_started) co_return Error("already started");
  }
  {
    std::lock_guard g(state_->sender_lock);
    if (state_->sender) co_return Error("already started");
  }
  auto ex = co_await asio::this_coro::executor;
  // Holds 64 unread items; a further send waits until the consumer takes one.
  auto ch = std::make_shared<Channel>(ex, 64);
  // A thread of its own, since read blocks. It gets copies of the ids and a share of the channel,
  // so it needs nothing from the adapter and may outlive it.
  if (state_->input_fd >= 0)
    std::thread(stdin_loop, state_->input_fd, state_->owner_id, state_->device_id, ch).detach();
  {
    std::lock_guard g(state_->task_lock);
    state_->task_started = true;
  }
  {
    std::lock_guard g(state_->sender_lock);
    state_->sender = ch;
  }
  {
    std::lock_guard g(state_->receiver_lock);
    state_->receiver = ch;
  }
  co_return ok();
}

std::unique_ptr<IngressStream> CliAdapter::take_stream() {
  // Does not wait for the lock: when it is held elsewhere the caller gets the silent stream, and
  // the receiver stays in place.
  std::unique_lock g(state_->receiver_lock, std::try_to_lock);
  if (!g.owns_lock() || !state_->receiver) return never_yielding();
  return std::make_unique<ChannelStream>(std::exchange(state_->receiver, nullptr));
}

asio::awaitable<Result<void>> CliAdapter::push_line(std::string line) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard g(state_->sender_lock);
    // Copied so that the lock is released before the send below, which may suspend.
    ch = state_->sender;
  }
  if (!ch) co_return Error("CliAdapter not started");
  std::string trimmed = trim_line(std::move(line));
  // A dropped line counts as success.
  if (trimmed.empty()) co_return ok();
  IngressItem item = make_message(trimmed, state_->owner_id, state_->device_id);
  boost::system::error_code ec;
  co_await ch->async_send(boost::system::error_code{}, std::move(item),
                          asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("inbox closed");
  co_return ok();
}

}  // namespace zelk::ingress::adapters::cli
