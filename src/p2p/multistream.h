#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"

// multistream-select 1.0: agreeing on the protocol of a connection or stream.
namespace zelk::p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// Longest message accepted (protocol names are short; this bounds what a peer can make us read).
inline constexpr std::size_t kMaxMessage = 1024;

// One message on the wire: varint length, the text, a newline (counted in the length).
std::vector<std::uint8_t> encode_message(std::string_view text);

// Reads exactly one message and nothing after it; the text comes back without its newline.
boost::asio::awaitable<Result<std::string>> read_message(net::ByteStream& stream);

// Dialer side: proposes each protocol in order until the listener accepts one; returns it.
// Errc::not_found when the listener refuses them all.
boost::asio::awaitable<Result<std::string>> select(net::ByteStream& stream,
                                                   std::span<const std::string> protocols);

// Dialer side, lazily, for a single protocol: the header and the proposal, which the dialer
// writes in front of its first bytes without waiting for the listener (it settles on the
// protocol as it proposes it). read_answer then takes the listener's answer before anything
// else is read from the stream.
std::vector<std::uint8_t> encode_proposal(std::string_view protocol);

// The listener's header and its answer to a proposal of `protocol` sent lazily: fails as
// select does (Errc::not_found when the listener refused it).
boost::asio::awaitable<Result<void>> read_answer(net::ByteStream& stream,
                                                 std::string_view protocol);

// Listener side: answers proposals until one of `supported` is chosen; returns it. Answers
// "ls" with the list. Gives up after 16 refused proposals.
boost::asio::awaitable<Result<std::string>> accept(net::ByteStream& stream,
                                                   std::span<const std::string> supported);

}  // namespace zelk::p2p::multistream
