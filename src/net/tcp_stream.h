#pragma once

#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/byte_stream.h"

namespace zelk::net {

// A TCP connection as a ByteStream. Network code only: this header pulls in Asio.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult> write_some_gather(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  boost::asio::awaitable<boost::system::error_code> shutdown_write() override;
  void reset() override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // The write of buf, or of the buffers in gather_, tried without waiting: its outcome, or
  // nothing when the connection has no room now.
  std::optional<IoResult> send_now(std::span<const std::uint8_t> buf);
  std::optional<IoResult> send_gather_now();

  boost::asio::ip::tcp::socket socket_;
  std::vector<boost::asio::const_buffer> gather_;  // kept between writes: no allocation
};

}  // namespace zelk::net
