#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"

// Messages framed by an unsigned varint length prefix, as the stream protocols of the stack
// (identify, pubsub, Kademlia) send them.
namespace zelk::p2p::detail {

// Appends the length prefix and the message to out.
void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message);

// Reads exactly one framed message of at most `max_size` bytes and nothing after it (the
// stream may go on with other data, as a relayed circuit does); `what` names the protocol in
// errors ("identify: message of 70000 bytes is too large", Errc::limit_exceeded).
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_length_prefixed(
    net::ByteStream& stream, std::size_t max_size, std::string_view what);

// Writes one framed message.
boost::asio::awaitable<Result<void>> write_length_prefixed(net::ByteStream& stream,
                                                           std::span<const std::uint8_t> msg);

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
