#include "net/tcp_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::net::detail {

// The completion of a socket operation awaited as one IoResult (the end of the stream as 0
// bytes when kEndAsZero), so that a read or write is the operation's own awaitable with no
// coroutine of its own around it: one frame and one resume fewer per operation. The awaiting
// coroutine's executor, cancellation slot and allocator stay those of the handler it wraps.
template <class Handler, bool kEndAsZero>
struct AsIoResult {
  Handler handler;
  void operator()(const boost::system::error_code& ec, std::size_t n) {
    if (kEndAsZero && ec == boost::asio::error::eof) {
      std::move(handler)(IoResult{{}, 0});
    } else {
      std::move(handler)(IoResult{ec, n});
    }
  }
};

}  // namespace zelk::net::detail

template <template <class, class> class Associator, class Handler, bool kEndAsZero,
          class DefaultCandidate>
struct boost::asio::associator<Associator, zelk::net::detail::AsIoResult<Handler, kEndAsZero>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  using Wrapped = zelk::net::detail::AsIoResult<Handler, kEndAsZero>;
  static typename Associator<Handler, DefaultCandidate>::type get(const Wrapped& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const Wrapped& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace zelk::net {

namespace {
constexpr auto kTupleAwaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

// A socket operation, started by `start` with its completion handler, awaited as one IoResult
// (the end of the stream as 0 bytes when kEndAsZero).
template <bool kEndAsZero, class Start>
boost::asio::awaitable<IoResult> socket_operation(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(IoResult)>(
      [start](auto handler) {
        start(detail::AsIoResult<decltype(handler), kEndAsZero>{std::move(handler)});
      },
      boost::asio::use_awaitable);
}

// One gather write takes at most this many buffers; the rest wait for the next write.
constexpr std::size_t kMaxGather = 64;

// A send that does not wait, as the system call gave it: its outcome, or nothing when the
// connection had no room for a single byte (the write then waits for room as Asio does).
std::optional<IoResult> sent_now(ssize_t n) {
  if (n >= 0) return IoResult{{}, static_cast<std::size_t>(n)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  return IoResult{boost::system::error_code(errno, boost::asio::error::get_system_category()), 0};
}
}  // namespace

boost::asio::awaitable<IoResult> TcpStream::read_some(std::span<std::uint8_t> buf) {
  return socket_operation<true>([this, buf](auto handler) {
    socket_.async_read_some(boost::asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
}

// A write is first tried at once, without waiting, when it is awaited (not before: like every
// operation of a stream, it does nothing until then): the kernel takes it whole as a rule, and
// the writer goes on at once, with no operation handed to the loop and no turn of the loop
// before it resumes (Asio's own attempt at once still resumes the writer through a post). Only
// a write that finds the connection full waits for room through Asio.
boost::asio::awaitable<IoResult> TcpStream::write_some(std::span<const std::uint8_t> buf) {
  if (std::optional<IoResult> done = send_now(buf)) co_return *done;
  auto waiting = socket_operation<false>([this, buf](auto handler) {
    socket_.async_write_some(boost::asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
  co_return co_await std::move(waiting);
}

boost::asio::awaitable<IoResult> TcpStream::write_some_gather(
    std::span<const std::span<const std::uint8_t>> bufs) {
  gather_.clear();
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    if (gather_.size() == kMaxGather) break;
    gather_.emplace_back(b.data(), b.size());
  }
  if (gather_.empty()) co_return IoResult{};
  if (std::optional<IoResult> done = send_gather_now()) co_return *done;
  auto waiting = socket_operation<false>(
      [this](auto handler) { socket_.async_write_some(gather_, std::move(handler)); });
  co_return co_await std::move(waiting);
}

std::optional<IoResult> TcpStream::send_now(std::span<const std::uint8_t> buf) {
  ssize_t n;
  do {
    n = ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return sent_now(n);
}

std::optional<IoResult> TcpStream::send_gather_now() {
  std::array<iovec, kMaxGather> iov;
  std::size_t count = 0;
  for (const auto& b : gather_) {
    iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return sent_now(n);
}

boost::asio::awaitable<boost::system::error_code> TcpStream::shutdown_write() {
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void TcpStream::reset() {
  boost::system::error_code ec;
  socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

}  // namespace zelk::net
