#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"

// Messages framed by an unsigned varint length prefix, as the stream protocols of the stack
// (identify, pubsub, Kademlia) send them.
namespace zelk::p2p::detail {

// Appends the length prefix and the message to out.
void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message);

// Reads frames from a stream through a buffer, so that small frames cost one read between
// them rather than one per byte. A frame longer than `limit` is skipped whole (its bytes are
// read and dropped) and reported as Errc::limit_exceeded; the reader can go on after it. A
// length beyond kSkipFactor times the limit is not worth reading through: it fails with
// Errc::invalid_data and the stream is to be given up.
class FrameReader {
 public:
  static constexpr std::size_t kSkipFactor = 8;

  FrameReader(net::ByteStream& stream, std::size_t limit) : stream_(stream), limit_(limit) {}

  // The next frame; nullopt when the stream ends cleanly between two frames.
  boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> next();

 private:
  boost::asio::awaitable<Result<bool>> fill();  // false: end of stream
  net::ByteStream& stream_;
  std::size_t limit_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
};

}  // namespace zelk::p2p::detail
