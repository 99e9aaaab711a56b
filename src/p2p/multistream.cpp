#include "p2p/multistream.h"

#include <algorithm>
#include <cstring>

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

// One message: its text, or with `whole` the message as it came (length prefix and newline
// included).
boost::asio::awaitable<Result<std::string>> read_one(net::ByteStream& stream, bool whole) {
  // Byte by byte for the length, so that nothing past the message is consumed.
  std::uint8_t len_buf[kMaxVarintBytes];
  std::size_t n = 0;
  Uvarint len;
  for (;;) {
    auto r = co_await detail::read_exact(stream, std::span(len_buf + n, 1));
    if (!r) co_return std::move(r).error().context("multistream");
    ++n;
    VarintStatus st = read_uvarint(std::span(len_buf, n), len);
    if (st == VarintStatus::ok) break;
    if (st == VarintStatus::invalid || n == 2) co_return negotiation_error("bad message length");
  }
  if (len.value == 0 || len.value > kMaxMessage)
    co_return negotiation_error("message length " + std::to_string(len.value) + " out of range");
  const std::size_t prefix = whole ? n : 0;
  std::string text(prefix + len.value, '\0');
  std::memcpy(text.data(), len_buf, prefix);
  auto r = co_await detail::read_exact(
      stream,
      std::span(reinterpret_cast<std::uint8_t*>(text.data()) + prefix, text.size() - prefix));
  if (!r) co_return std::move(r).error().context("multistream");
  if (text.back() != '\n') co_return negotiation_error("message without trailing newline");
  if (!whole) text.pop_back();
  co_return text;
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
  // change, so every stream sends the same encoded copy.
  static const std::vector<std::uint8_t> kHeader = encode_message(kProtocolId);
  auto w = co_await net::write_all(stream, kHeader);
  if (!w) co_return std::move(w).error().context("multistream");
  auto header = co_await read_message(stream);
  if (!header) co_return std::move(header).error();
  if (*header != kProtocolId) co_return negotiation_error("unexpected header \"" + *header + "\"");
  for (int i = 0; i < kMaxProposals; ++i) {
    // The proposal as it came: the answer that accepts it is the same bytes.
    auto message = co_await read_one(stream, true);
    if (!message) co_return std::move(message).error();
    std::string& raw = *message;
    const std::size_t prefix = decode_uvarint(bytes_of(raw))->size;
    const std::string_view proposal(raw.data() + prefix, raw.size() - prefix - 1);
    std::vector<std::uint8_t> answer;
    if (proposal == "ls") {
      std::vector<std::uint8_t> list;
      for (const auto& p : supported) {
        auto m = encode_message(p);
        list.insert(list.end(), m.begin(), m.end());
      }
      list.push_back('\n');
      append_uvarint(answer, list.size());
      answer.insert(answer.end(), list.begin(), list.end());
    } else if (std::find(supported.begin(), supported.end(), proposal) != supported.end()) {
      auto wr = co_await net::write_all(stream, bytes_of(raw));
      if (!wr) co_return std::move(wr).error().context("multistream");
      raw.pop_back();
      raw.erase(0, prefix);
      co_return std::move(raw);
    } else {
      answer = encode_message(kNotAvailable);
    }
    auto wr = co_await net::write_all(stream, answer);
    if (!wr) co_return std::move(wr).error().context("multistream");
  }
  co_return negotiation_error("too many refused proposals");
}

}  // namespace zelk::p2p::multistream
