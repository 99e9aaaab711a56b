#include "p2p/multistream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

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

// The listener refused every protocol proposed.
Error refused() {
  return Error("multistream: protocol not supported by the peer", Errc::not_found);
}

// The error of a read that came short: the stream failed or ended (what detail::read_exact
// reports).
Error short_read(const net::IoResult& r) {
  if (r.ec && r.ec != boost::asio::error::eof)
    return detail::io_failure(r.ec, "read").context("multistream");
  return Error("unexpected end of stream", Errc::unexpected_eof).context("multistream");
}

}  // namespace

// One message read off a stream in steps, by a caller that awaits the stream itself: it reads
// into want() and hands each read to took() until that says the message is complete (or
// failed); take() then gives its text, or with `whole` the message as it came (length prefix
// and newline included). A negotiation's reads then take no coroutine frames of their own.
// Not in the unnamed namespace: it lives in the frame of accept(), which is not.
class MessageReader {
 public:
  explicit MessageReader(bool whole) : whole_(whole) {}
  // A message that fits in `room` is read there instead of into a text of its own: a caller
  // that only compares it (text()) then allocates nothing for it. With `ahead` (the size of
  // the message the caller expects, at most), the first read takes up to that much at once:
  // all of the message when it is the one expected, and nothing past it. A message shorter
  // than that is not the one expected, and what came after it is read too (the caller fails
  // then); a longer one is read on to its end and no further.
  MessageReader(bool whole, std::span<char> room, std::span<std::uint8_t> ahead = {})
      : whole_(whole), room_(room), ahead_(ahead), reading_ahead_(!ahead.empty()) {}

  // Where the next read goes: byte by byte for the length (after a read ahead), so that
  // nothing past the message is consumed.
  std::span<std::uint8_t> want() {
    if (reading_ahead_) return ahead_;
    if (reading_length_) return std::span(len_buf_ + n_, 1);
    return rest_;
  }

  // Takes one read; true once the message is complete or has failed.
  bool took(const net::IoResult& r) {
    if (r.bytes == 0 || (r.ec && r.ec != boost::asio::error::eof)) return fail(short_read(r));
    if (reading_ahead_) {
      // Handed on as the reads of the message's own steps would have brought it.
      reading_ahead_ = false;
      for (std::span<const std::uint8_t> bytes = ahead_.first(r.bytes); !bytes.empty();) {
        std::span<std::uint8_t> into = want();
        const std::size_t n = std::min(into.size(), bytes.size());
        std::memcpy(into.data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        if (took(net::IoResult{{}, n})) return true;
      }
      return false;
    }
    if (!reading_length_) {
      rest_ = rest_.subspan(r.bytes);
      if (!rest_.empty()) return false;
      if (in_room_) {
        if (room_[size_ - 1] != '\n')
          return fail(negotiation_error("message without trailing newline"));
        if (!whole_) --size_;
        return true;
      }
      if (text_.back() != '\n') return fail(negotiation_error("message without trailing newline"));
      if (!whole_) text_.pop_back();
      return true;
    }
    ++n_;
    Uvarint len;
    VarintStatus st = read_uvarint(std::span(len_buf_, n_), len);
    if (st != VarintStatus::ok) {
      if (st == VarintStatus::invalid || n_ == 2)
        return fail(negotiation_error("bad message length"));
      return false;
    }
    if (len.value == 0 || len.value > kMaxMessage)
      return fail(
          negotiation_error("message length " + std::to_string(len.value) + " out of range"));
    reading_length_ = false;
    prefix_ = whole_ ? n_ : 0;
    char* at = nullptr;
    if (prefix_ + len.value <= room_.size()) {
      in_room_ = true;
      size_ = prefix_ + len.value;
      at = room_.data();
    } else {
      text_.assign(prefix_ + len.value, '\0');
      at = text_.data();
    }
    std::memcpy(at, len_buf_, prefix_);
    rest_ = std::span(reinterpret_cast<std::uint8_t*>(at) + prefix_, len.value);
    return false;
  }

  // The message (once took() said it is complete without failing), where it was read.
  std::string_view text() const {
    if (in_room_) return {room_.data(), size_};
    return text_;
  }
  // What failed (once took() said the message is complete), if anything did.
  const std::optional<Error>& failure() const { return error_; }

  // The message (once took() said it is complete).
  Result<std::string> take() {
    if (error_) return std::move(*error_);
    if (in_room_) return std::string(text());
    return std::move(text_);
  }
  // The size of the message's length prefix as it came (0 unless `whole`).
  std::size_t prefix_size() const { return prefix_; }

 private:
  bool fail(Error e) {
    error_ = std::move(e);
    return true;
  }

  bool whole_;
  bool reading_length_ = true;
  std::uint8_t len_buf_[kMaxVarintBytes];
  std::size_t n_ = 0;
  std::size_t prefix_ = 0;
  std::string text_;
  std::span<char> room_;
  std::span<std::uint8_t> ahead_;
  bool reading_ahead_ = false;
  bool in_room_ = false;
  std::size_t size_ = 0;  // of the message in room_
  std::span<std::uint8_t> rest_;
  std::optional<Error> error_;
};

namespace {

boost::asio::awaitable<Result<std::string>> read_one(net::ByteStream& stream, bool whole) {
  MessageReader reader(whole);
  for (bool done = false; !done;) {
    net::IoResult r = co_await stream.read_some(reader.want());
    done = reader.took(r);
  }
  co_return reader.take();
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
  std::vector<std::uint8_t> out = encode_proposal(protocols[0]);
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
  co_return refused();
}

std::vector<std::uint8_t> encode_proposal(std::string_view protocol) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * kMaxVarintBytes + kProtocolId.size() + protocol.size() + 2);
  for (std::string_view text : {kProtocolId, protocol}) {
    append_uvarint(out, text.size() + 1);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
  }
  return out;
}

namespace {

// The size of `text` as one message on the wire.
std::size_t message_size_on_wire(std::string_view text) {
  std::size_t size = text.size() + 1;
  for (std::uint64_t v = size; v >= 0x80; v >>= 7) ++size;
  return size + 1;
}

}  // namespace

boost::asio::awaitable<Result<void>> read_answer(net::ByteStream& stream,
                                                 std::string_view protocol) {
  // The header, then the answer, each read here (no coroutine per message), in one read when
  // it came whole, into room of this frame when it fits: both are only compared.
  char room[40];
  std::uint8_t ahead[40];
  for (int i = 0; i < 2; ++i) {
    const std::string_view expected = i == 0 ? kProtocolId : protocol;
    MessageReader reader(false, room,
                         std::span(ahead, std::min(message_size_on_wire(expected), sizeof ahead)));
    for (bool done = false; !done;) {
      net::IoResult r = co_await stream.read_some(reader.want());
      done = reader.took(r);
    }
    if (reader.failure()) co_return *reader.failure();
    const std::string_view message = reader.text();
    if (i == 0 && message != kProtocolId)
      co_return negotiation_error("unexpected header \"" + std::string(message) + "\"");
    if (i == 1 && message == kNotAvailable) co_return refused();
    if (i == 1 && message != protocol)
      co_return negotiation_error("unexpected answer \"" + std::string(message) + "\"");
  }
  co_return ok();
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
  // The dialer's header, then its proposals, each read here (no coroutine per message). The
  // header, only compared, in one read when it came whole, into room of this frame (one
  // reader in the frame for all: it is near the size the executor recycles frames up to).
  char room[24];
  std::uint8_t ahead[24];
  static_assert(sizeof ahead >= kProtocolId.size() + 2);
  for (int i = -1; i < kMaxProposals; ++i) {
    // A proposal as it came: the answer that accepts it is the same bytes.
    MessageReader reader =
        i < 0 ? MessageReader(false, room, std::span(ahead, message_size_on_wire(kProtocolId)))
              : MessageReader(true);
    for (bool done = false; !done;) {
      net::IoResult r = co_await stream.read_some(reader.want());
      done = reader.took(r);
    }
    if (i < 0) {
      if (reader.failure()) co_return *reader.failure();
      if (reader.text() != kProtocolId)
        co_return negotiation_error("unexpected header \"" + std::string(reader.text()) + "\"");
      continue;
    }
    auto message = reader.take();
    if (!message) co_return std::move(message).error();
    const std::size_t prefix = reader.prefix_size();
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
