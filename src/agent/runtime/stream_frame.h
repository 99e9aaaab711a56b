#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/encoding.h"
#include "core/result.h"
#include "net/byte_stream.h"

// The bytes of a stream of "/zelk/stream/1.0.0": length-prefixed frames (a 4-byte big-endian
// length, then the payload). The first frame is the CBOR header naming the stream id; then
// data frames, one per output chunk; an empty frame is a keepalive; the writer's close ends
// the stream.
namespace zelk::agent::runtime {

inline constexpr const char* kStreamProtocol = "/zelk/stream/1.0.0";
inline constexpr std::uint32_t kMaxFrame = 16 * 1024 * 1024;

struct StreamEnd {};
// A payload (possibly empty), or the clean end of the stream where a frame would start.
using Frame = std::variant<Bytes, StreamEnd>;

// Fails with "eof in length prefix", "frame too large: {}" or the stream's I/O error.
boost::asio::awaitable<Result<Frame>> read_frame(net::ByteStream& stream);
boost::asio::awaitable<Result<void>> write_frame(net::ByteStream& stream,
                                                 std::span<const std::uint8_t> payload);

// The header payload for a stream id: {"streamId": id} in CBOR, byte for byte as peers expect.
Bytes encode_stream_header(std::string_view stream_id);

}  // namespace zelk::agent::runtime
