/*
 * Frames a message as an unsigned-varint length followed by its bytes, and reads such frames back
 * from a stream. Writing builds the whole frame in memory first; reading finds the end of the
 * prefix byte by byte, checks the length against the caller's limit, then fetches exactly that
 * many bytes.
 */
#include "p2p/detail/length_prefixed.h"

#include <string>

#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/varint.h"

namespace zelk::p2p::detail {

// A 300-byte message gets the two-byte prefix AC 02; an empty one is just the byte 00.
std::vector<std::uint8_t> length_prefixed(std::span<const std::uint8_t> msg) {
  std::vector<std::uint8_t> out;
  out.reserve(msg.size() + 4);
  append_uvarint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_length_prefixed(
    net::ByteStream& stream, std::size_t max_size, std::string_view what) {
  std::uint8_t len_buf[kMaxVarintBytes];
  std::size_t n = 0;
  Uvarint len;
  for (;;) {
    // One byte at a time, because whatever follows the prefix belongs to the message and could not
    // be put back.
    auto r = co_await read_exact(stream, std::span(len_buf + n, 1));
    if (!r) co_return std::move(r).error().context(what);
    ++n;
    VarintStatus st = read_uvarint(std::span(len_buf, n), len);
    if (st == VarintStatus::ok) break;
    // Four varint bytes already exceed any message size we accept.
    if (st == VarintStatus::invalid || n == 4)
      co_return Error(std::string(what) + ": bad length prefix", Errc::invalid_data);
  }
  // Checked before the buffer is allocated, so the sender's number alone cannot claim more than
  // max_size.
  if (len.value > max_size)
    co_return Error(
        std::string(what) + ": message of " + std::to_string(len.value) + " bytes is too large",
        Errc::limit_exceeded);
  std::vector<std::uint8_t> msg(len.value);
  auto r = co_await read_exact(stream, msg);
  if (!r) co_return std::move(r).error().context(what);
  co_return msg;
}

boost::asio::awaitable<Result<void>> write_length_prefixed(net::ByteStream& stream,
                                                           std::span<const std::uint8_t> msg) {
  auto framed = length_prefixed(msg);
  co_return co_await net::write_all(stream, framed);
}

}  // namespace zelk::p2p::detail
