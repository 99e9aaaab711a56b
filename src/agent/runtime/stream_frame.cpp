/*
 * Reads and writes frames made of a length prefix and a payload, and builds the payload that opens
 * a stream. Reading loops until each part is full, because one read may return fewer bytes than
 * asked for. A close between frames comes back as StreamEnd and a close inside a frame as an
 * error, so a caller can tell a finished stream from a cut one. No state is kept between calls.
 */
#include "agent/runtime/stream_frame.h"

#include <array>

#include "net/stream_io.h"

namespace zelk::agent::runtime {

boost::asio::awaitable<Result<Frame>> read_frame(net::ByteStream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  std::size_t have = 0;
  while (have < prefix.size()) {
    net::IoResult r = co_await stream.read_some(std::span(prefix).subspan(have));
    if (r.ec) co_return Error(r.ec.message(), Errc::other);
    // Zero bytes means the peer has closed: clean before the first prefix byte, an error after,
    // say, two of the four.
    if (r.bytes == 0) {
      if (have == 0) co_return Frame(StreamEnd{});
      co_return Error("eof in length prefix", Errc::unexpected_eof);
    }
    have += r.bytes;
  }
  const std::uint32_t n = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                          (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
  // Tested before the allocation, so a length sent by the peer cannot reserve more than kMaxFrame;
  // exactly kMaxFrame passes.
  if (n > kMaxFrame) co_return Error("frame too large: " + std::to_string(n), Errc::limit_exceeded);
  Bytes payload(n, 0);
  std::size_t got = 0;
  // A length of zero skips the loop and gives an empty payload, which is distinct from StreamEnd.
  while (got < n) {
    net::IoResult r = co_await stream.read_some(std::span(payload).subspan(got));
    if (r.ec) co_return Error(r.ec.message(), Errc::other);
    if (r.bytes == 0) co_return Error("unexpected end of file", Errc::unexpected_eof);
    got += r.bytes;
  }
  co_return Frame(std::move(payload));
}

boost::asio::awaitable<Result<void>> write_frame(net::ByteStream& stream,
                                                 std::span<const std::uint8_t> payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> prefix{std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                           std::uint8_t(n >> 8), std::uint8_t(n)};
  Result<void> head = co_await net::write_all(stream, prefix);
  if (!head) co_return head;
  if (payload.empty()) co_return ok();
  co_return co_await net::write_all(stream, payload);
}

Bytes encode_stream_header(std::string_view stream_id) {
  static constexpr std::string_view kKey = "streamId";
  // A CBOR map of one pair, then a text of 8 bytes: the second byte has to match the length of
  // kKey.
  Bytes out{0xA1, 0x68};
  out.insert(out.end(), kKey.begin(), kKey.end());
  const std::uint64_t len = stream_id.size();
  // CBOR holds a length below 24 in the type byte itself and longer ones in the shortest
  // big-endian field that fits: 5 gives 65, 300 gives 79 01 2C (hex).
  if (len < 24) {
    out.push_back(static_cast<std::uint8_t>(0x60 + len));
  } else {
    int width = 0;
    if (len < 256) {
      out.push_back(0x78);
      width = 1;
    } else if (len < 65536) {
      out.push_back(0x79);
      width = 2;
    } else if (len < (1ull << 32)) {
      out.push_back(0x7A);
      width = 4;
    } else {
      out.push_back(0x7B);
      width = 8;
    }
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  out.insert(out.end(), stream_id.begin(), stream_id.end());
  return out;
}

}  // namespace zelk::agent::runtime
