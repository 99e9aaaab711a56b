#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"

namespace zelk::net {

// Writes every byte of data, repeating partial writes. A write that accepts zero bytes fails
// with Errc::write_zero. Does not close the stream.
boost::asio::awaitable<Result<void>> write_all(ByteStream& stream,
                                               std::span<const std::uint8_t> data);

// The error write_all gives for a write that failed (`r.ec`) or accepted no bytes.
Error write_failure(const IoResult& r);

// Writes every byte of the buffers in order through gather writes; the spans are used up
// (advanced) as the bytes go. Fails like write_all.
boost::asio::awaitable<Result<void>> write_all_gather(
    ByteStream& stream, std::span<std::span<const std::uint8_t>> bufs);

// Reads until the peer closes its writing side or until exactly `limit` bytes are held;
// reaching the limit is not an error and nothing after it is read.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(ByteStream& stream,
                                                                      std::uint64_t limit);

}  // namespace zelk::net
