/*
 * Puts messages behind a varint length and cuts a byte stream back into them. next() parses the
 * prefix at begin_, calls fill() while buf_ holds too little, and copies the body out; bytes
 * beyond the frame stay buffered for the next call. Both share buf_ and begin_ across suspensions,
 * so calls to next() must not overlap.
 */
#include "p2p/detail/frames.h"

#include <algorithm>

#include <boost/asio/error.hpp>

#include "p2p/detail/async.h"
#include "p2p/varint.h"

namespace zelk::p2p::detail {

namespace {
constexpr std::size_t kReadChunk = 16 * 1024;
}

// The message must not view out's own storage, which may move when the prefix is appended.
void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message) {
  append_uvarint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
}

boost::asio::awaitable<Result<bool>> FrameReader::fill() {
  // Compacts only once half the buffer is consumed, so a move never copies more bytes than it
  // frees.
  if (begin_ > 0 && begin_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  net::IoResult r = co_await stream_.read_some(std::span(buf_).subspan(old));
  buf_.resize(old + r.bytes);
  if (r.ec && r.ec != boost::asio::error::eof) co_return io_failure(r.ec, "read");
  co_return r.bytes > 0;
}

boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> FrameReader::next() {
  Uvarint len;
  for (;;) {
    // Taken anew each round, because fill() may move or reallocate buf_.
    auto held = std::span<const std::uint8_t>(buf_).subspan(begin_);
    VarintStatus st = read_uvarint(held, len);
    if (st == VarintStatus::ok) break;
    if (st == VarintStatus::invalid) co_return Error("bad length prefix", Errc::invalid_data);
    auto more = co_await fill();
    if (!more) co_return std::move(more).error();
    if (!*more) {
      if (begin_ == buf_.size()) co_return std::nullopt;
      co_return Error("stream ended inside a frame", Errc::unexpected_eof);
    }
  }
  begin_ += len.size;
  // Dividing avoids overflow in limit_ * kSkipFactor, but rounds down: with a limit of 1000, 8007
  // bytes are still skipped and 8008 are refused.
  if (len.value / kSkipFactor > limit_)
    co_return Error("frame of " + std::to_string(len.value) + " bytes is far over the limit",
                    Errc::invalid_data);
  if (len.value > limit_) {
    // Skip the frame: read and drop its bytes.
    std::uint64_t left = len.value;
    // Each round uses up the whole buffer before fill(), which then clears it, so skipping a long
    // frame does not accumulate its bytes.
    for (;;) {
      std::size_t have = std::min<std::uint64_t>(left, buf_.size() - begin_);
      begin_ += have;
      left -= have;
      if (left == 0) break;
      auto more = co_await fill();
      if (!more) co_return std::move(more).error();
      if (!*more) co_return Error("stream ended inside a frame", Errc::unexpected_eof);
    }
    co_return Error("frame of " + std::to_string(len.value) + " bytes exceeds the limit of " +
                        std::to_string(limit_),
                    Errc::limit_exceeded);
  }
  while (buf_.size() - begin_ < len.value) {
    auto more = co_await fill();
    if (!more) co_return std::move(more).error();
    if (!*more) co_return Error("stream ended inside a frame", Errc::unexpected_eof);
  }
  auto first = buf_.begin() + static_cast<std::ptrdiff_t>(begin_);
  std::vector<std::uint8_t> frame(first, first + static_cast<std::ptrdiff_t>(len.value));
  begin_ += len.value;
  co_return std::optional<std::vector<std::uint8_t>>(std::move(frame));
}

}  // namespace zelk::p2p::detail
