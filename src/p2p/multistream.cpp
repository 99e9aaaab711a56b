#include "p2p/multistream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/varint.h"

namespace zelk::p2p::multistream {

std::vector<std::uint8_t> encode_message(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(kMaxVarintBytes + text.size() + 1);
  append_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

namespace {

constexpr int kMaxProposals = 16;

Error negotiation_error(std::string what) {
  return Error("multistream: " + std::move(what), Errc::invalid_data);
}

// The error of a read that came short: the stream failed or ended (what detail::read_exact
// reports).
Error short_read(const net::IoResult& r) {
  if (r.ec && r.ec != boost::asio::error::eof)
    return detail::io_failure(r.ec, "read").context("multistream");
  return Error("unexpected end of stream", Errc::unexpected_eof).context("multistream");
}

// One message: its text, or with `whole` the message as it came (length prefix and newline
// included), and the size of its length prefix. The stream is read directly, not through
// detail::read_exact: a negotiation's reads then take no coroutine frames of their own.
boost::asio::awaitable<Result<std::string>> read_one(net::ByteStream& stream, bool whole,
                                                     std::size_t* prefix_size = nullptr) {
  // Byte by byte for the length, so that nothing past the message is consumed.
  std::uint8_t len_buf[kMaxVarintBytes];
  std::size_t n = 0;
  Uvarint len;
  for (;;) {
    net::IoResult r = co_await stream.read_some(std::span(len_buf + n, 1));
    if (r.bytes == 0 || (r.ec && r.ec != boost::asio::error::eof)) co_return short_read(r);
    ++n;
    VarintStatus st = read_uvarint(std::span(len_buf, n), len);
    if (st == VarintStatus::ok) break;
    if (st == VarintStatus::invalid || n == 2) co_return negotiation_error("bad message length");
  }
  if (len.value == 0 || len.value > kMaxMessage)
    co_return negotiation_error("message length " + std::to_string(len.value) + " out of range");
  const std::size_t prefix = whole ? n : 0;
  if (prefix_size != nullptr) *prefix_size = prefix;
  std::string text(prefix + len.value, '\0');
  std::memcpy(text.data(), len_buf, prefix);
  std::span<std::uint8_t> rest(reinterpret_cast<std::uint8_t*>(text.data()) + prefix,
                               text.size() - prefix);
  while (!rest.empty()) {
    net::IoResult r = co_await stream.read_some(rest);
    if (r.bytes == 0 || (r.ec && r.ec != boost::asio::error::eof)) co_return short_read(r);
    rest = rest.subspan(r.bytes);
  }
  if (text.back() != '\n') co_return negotiation_error("message without trailing newline");
  if (!whole) text.pop_back();
  co_return text;
}

// The error of a write that failed or wrote nothing (what net::write_all reports).
Error failed_write(const net::IoResult& r) {
  if (!r.ec) return Error("failed to write whole buffer", Errc::write_zero).context("multistream");
  return Error(r.ec.message(),
               r.ec == boost::system::errc::timed_out ? Errc::timed_out : Errc::other)
      .context("multistream");
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

boost::asio::awaitable<Result<std::string>> read_message(net::ByteStream& stream) {
  return read_one(stream, false);
}

boost::asio::awaitable<Result<std::string>> select(net::ByteStream& stream,
                                                   std::span<const std::string> protocols) {
  if (protocols.empty()) co_return Error("multistream: no protocol to propose");
  // The header and the first proposal travel together.
  std::vector<std::uint8_t> out = encode_message(kProtocolId);
  auto first = encode_message(protocols[0]);
  out.insert(out.end(), first.begin(), first.end());
  auto w = co_await net::write_all(stream, out);
  if (!w) co_return std::move(w).error().context("multistream");
  auto header = co_await read_message(stream);
  if (!header) co_return std::move(header).error();
  if (*header != kProtocolId) co_return negotiation_error("unexpected header \"" + *header + "\"");
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      auto msg = encode_message(protocols[i]);
      auto wr = co_await net::write_all(stream, msg);
      if (!wr) co_return std::move(wr).error().context("multistream");
    }
    auto answer = co_await read_message(stream);
    if (!answer) co_return std::move(answer).error();
    if (*answer == protocols[i]) co_return protocols[i];
    if (*answer != kNotAvailable)
      co_return negotiation_error("unexpected answer \"" + *answer + "\"");
  }
  co_return Error("multistream: protocol not supported by the peer", Errc::not_found);
}

boost::asio::awaitable<Result<std::string>> accept(net::ByteStream& stream,
                                                   std::span<const std::string> supported) {
  // Our header goes out at once: a dialer may wait for it before proposing. Its bytes never
  // change, so every stream sends the same encoded copy. (The writes, like the reads, await
  // the stream itself: no frame of net::write_all per message.)
  static const std::vector<std::uint8_t> kHeader = encode_message(kProtocolId);
  for (std::span<const std::uint8_t> rest = kHeader; !rest.empty();) {
    net::IoResult r = co_await stream.write_some(rest);
    if (r.ec || r.bytes == 0) co_return failed_write(r);
    rest = rest.subspan(r.bytes);
  }
  auto header = co_await read_message(stream);
  if (!header) co_return std::move(header).error();
  if (*header != kProtocolId) co_return negotiation_error("unexpected header \"" + *header + "\"");
  for (int i = 0; i < kMaxProposals; ++i) {
    // The proposal as it came: the answer that accepts it is the same bytes.
    std::size_t prefix = 0;
    auto message = co_await read_one(stream, true, &prefix);
    if (!message) co_return std::move(message).error();
    std::string& raw = *message;
    const std::string_view proposal(raw.data() + prefix, raw.size() - prefix - 1);
    std::vector<std::uint8_t> answer;
    const bool accepted = proposal != "ls" && std::find(supported.begin(), supported.end(),
                                                        proposal) != supported.end();
    if (proposal == "ls") {
      std::vector<std::uint8_t> list;
      for (const auto& p : supported) {
        auto m = encode_message(p);
        list.insert(list.end(), m.begin(), m.end());
      }
      list.push_back('\n');
      append_uvarint(answer, list.size());
      answer.insert(answer.end(), list.begin(), list.end());
    } else if (!accepted) {
      answer = encode_message(kNotAvailable);
    }
    for (std::span<const std::uint8_t> rest = accepted ? bytes_of(raw) : answer; !rest.empty();) {
      net::IoResult r = co_await stream.write_some(rest);
      if (r.ec || r.bytes == 0) co_return failed_write(r);
      rest = rest.subspan(r.bytes);
    }
    if (accepted) {
      raw.pop_back();
      raw.erase(0, prefix);
      co_return std::move(raw);
    }
  }
  co_return negotiation_error("too many refused proposals");
}

}  // namespace zelk::p2p::multistream
