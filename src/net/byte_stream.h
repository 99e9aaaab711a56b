#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zelk::net {

// Outcome of one read or write: bytes moved, or the failure.
struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// An ordered, reliable byte stream with a half-close: a TCP connection, a multiplexed
// substream of a peer connection, or a test's socket pair. Request-response exchanges and
// the stream protocols are written against this, so any transport can carry them.
// One reader and one writer may use a stream at the same time; it is not otherwise
// safe for concurrent use. An operation does nothing until it is awaited: a wrapper may make
// it on one thread and await it on another (read_now and write_now are the ways to act at
// once).
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into buf; bytes == 0 with no error means the peer closed its
  // writing side (end of stream).
  virtual boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) = 0;

  // Writes some bytes of buf (at least one unless it fails or the stream accepts none).
  virtual boost::asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buf) = 0;

  // Writes some bytes of the buffers taken in order, as if they were one buffer. Streams
  // that can hand several buffers to one write (a gather write) do; the default joins them
  // (up to 256 KiB) into one buffer for write_some.
  virtual boost::asio::awaitable<IoResult> write_some_gather(
      std::span<const std::span<const std::uint8_t>> bufs);

  // A read or a write that the stream can finish at once, without waiting: its outcome, as
  // read_some or write_some would give it, or nothing when it would have to wait (or the
  // stream does not finish operations this way), and then read_some or write_some does it.
  // It spares a caller the coroutine of an operation the stream has the bytes (or the room)
  // for already. By default a stream finishes none this way.
  virtual std::optional<IoResult> read_now(std::span<std::uint8_t> buf);
  virtual std::optional<IoResult> write_now(std::span<const std::uint8_t> buf);

  // Closes our writing side after everything written so far; reading stays possible.
  virtual boost::asio::awaitable<boost::system::error_code> shutdown_write() = 0;
  // The same done at once, when the stream can (its outcome, as shutdown_write would give
  // it), sparing the caller a coroutine; nothing when it cannot, and then shutdown_write does
  // it. By default a stream does not.
  virtual std::optional<boost::system::error_code> shutdown_now();

  // Abandons the stream in both directions at once (a reset); pending operations fail.
  virtual void reset() = 0;
};

}  // namespace zelk::net
