#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"

// Messages framed by an unsigned-varint length, as most peer-to-peer protocols send their
// protobuf messages.
namespace zelk::p2p::detail {

std::vector<std::uint8_t> length_prefixed(std::span<const std::uint8_t> msg);

// Reads one framed message of at most `max_size` bytes; `what` names the protocol in errors
// ("identify: message of 70000 bytes is too large"). Errc::limit_exceeded for a larger one.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_length_prefixed(
    net::ByteStream& stream, std::size_t max_size, std::string_view what);

// Writes one framed message.
boost::asio::awaitable<Result<void>> write_length_prefixed(net::ByteStream& stream,
                                                           std::span<const std::uint8_t> msg);

}  // namespace zelk::p2p::detail
