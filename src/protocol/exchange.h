#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/codec.h"
#include "core/encoding.h"
#include "core/result.h"
#include "net/byte_stream.h"
#include "net/stream_io.h"

// The request-response exchange of the peer protocols: one request and one response per
// substream, each a single CBOR item written whole, the writing side closed after it, and read
// to the end of the stream within the protocol's size limit.
namespace zelk::protocol {

inline constexpr std::uint64_t kRequestLimit = 1'048'576;    // 1 MiB
inline constexpr std::uint64_t kResponseLimit = 10'485'760;  // 10 MiB

// A request-response protocol: its name and the two limits of its messages.
struct ProtocolCodec {
  std::string_view name;
  std::uint64_t request_limit = kRequestLimit;
  std::uint64_t response_limit = kResponseLimit;
};

inline constexpr ProtocolCodec kAgentProtocol{"/agent/1.0.0"};
inline constexpr ProtocolCodec kFileProtocol{"/zelk/file/1.0.0"};
inline constexpr ProtocolCodec kPexProtocol{"/zelk/pex/1.0.0"};
inline constexpr ProtocolCodec kCapListProtocol{"/zelk/cap-list/1.0.0"};

// Encodes the message in memory, then writes it whole; does not close the stream. A write
// that accepts no bytes fails with Errc::write_zero.
template <class T>
boost::asio::awaitable<Result<void>> write_message(net::ByteStream& stream, const T& message) {
  const Bytes encoded = codec::to_cbor(message);
  co_return co_await net::write_all(stream, encoded);
}

// Reads the stream to its end within `limit` and decodes one item from the start; bytes after
// that item are ignored. A message longer than the limit, an empty stream and a peer that
// closed without writing all fail with Errc::unexpected_eof.
template <class T>
boost::asio::awaitable<Result<T>> read_message(net::ByteStream& stream, std::uint64_t limit) {
  Result<Bytes> bytes = co_await net::read_to_end(stream, limit);
  if (!bytes) co_return std::move(bytes).error();
  co_return codec::from_cbor<T>(*bytes);
}

// The requester's side of one exchange on a fresh substream already negotiated for the
// protocol: write the request, close the writing side, read the response.
template <class Resp, class Req>
boost::asio::awaitable<Result<Resp>> request(net::ByteStream& stream, const ProtocolCodec& protocol,
                                             const Req& req) {
  Result<void> sent = co_await write_message(stream, req);
  if (!sent) co_return std::move(sent).error();
  auto ec = co_await stream.shutdown_write();
  if (ec) co_return Error(ec.message());
  co_return co_await read_message<Resp>(stream, protocol.response_limit);
}

// The responder's answer: write the response and close. A responder that has no answer
// closes without writing (the requester then fails with unexpected end of input).
template <class Resp>
boost::asio::awaitable<Result<void>> respond(net::ByteStream& stream, const Resp& resp) {
  Result<void> sent = co_await write_message(stream, resp);
  if (!sent) co_return sent;
  auto ec = co_await stream.shutdown_write();
  if (ec) co_return Error(ec.message());
  co_return ok();
}

}  // namespace zelk::protocol
