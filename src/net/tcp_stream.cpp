#include "net/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::net {

namespace {
constexpr auto kTupleAwaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
}

boost::asio::awaitable<IoResult> TcpStream::read_some(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                                  kTupleAwaitable);
  if (ec == boost::asio::error::eof) co_return IoResult{{}, 0};
  co_return IoResult{ec, n};
}

boost::asio::awaitable<IoResult> TcpStream::write_some(std::span<const std::uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_write_some(boost::asio::buffer(buf.data(), buf.size()),
                                                   kTupleAwaitable);
  co_return IoResult{ec, n};
}

boost::asio::awaitable<IoResult> TcpStream::write_some_gather(
    std::span<const std::span<const std::uint8_t>> bufs) {
  // One writev takes at most this many buffers; the rest wait for the next write.
  constexpr std::size_t kMaxBuffers = 64;
  gather_.clear();
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    if (gather_.size() == kMaxBuffers) break;
    gather_.emplace_back(b.data(), b.size());
  }
  if (gather_.empty()) co_return IoResult{};
  auto [ec, n] = co_await socket_.async_write_some(gather_, kTupleAwaitable);
  co_return IoResult{ec, n};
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
