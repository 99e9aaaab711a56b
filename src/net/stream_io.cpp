#include "net/stream_io.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/error.hpp>

namespace zelk::net {

namespace {
Error io_error(const boost::system::error_code& ec) {
  return Error(ec.message(), ec == boost::system::errc::timed_out ? Errc::timed_out : Errc::other);
}
}  // namespace

Error write_failure(const IoResult& r) {
  if (r.ec) return io_error(r.ec);
  return Error("failed to write whole buffer", Errc::write_zero);
}

std::optional<IoResult> ByteStream::read_now(std::span<std::uint8_t>) {
  return std::nullopt;
}

std::optional<IoResult> ByteStream::write_now(std::span<const std::uint8_t>) {
  return std::nullopt;
}

std::optional<boost::system::error_code> ByteStream::shutdown_now() {
  return std::nullopt;
}

boost::asio::awaitable<Result<void>> write_all(ByteStream& stream,
                                               std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    IoResult r;
    if (std::optional<IoResult> now = stream.write_now(data)) {
      r = *now;
    } else {
      r = co_await stream.write_some(data);
    }
    if (r.ec || r.bytes == 0) co_return write_failure(r);
    data = data.subspan(r.bytes);
  }
  co_return ok();
}

boost::asio::awaitable<IoResult> ByteStream::write_some_gather(
    std::span<const std::span<const std::uint8_t>> bufs) {
  // Without a gather write of its own, a stream gets several buffers joined into one (up to
  // a bound), so that many small buffers (frame headers) do not become as many writes.
  constexpr std::size_t kJoinLimit = 256 * 1024;
  std::size_t nonempty = 0;
  std::size_t total = 0;
  std::span<const std::uint8_t> first;
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    if (nonempty++ == 0) first = b;
    total += b.size();
  }
  if (nonempty == 0) co_return IoResult{};
  if (nonempty == 1 || first.size() >= kJoinLimit) co_return co_await write_some(first);
  std::vector<std::uint8_t> joined;
  joined.reserve(std::min(total, kJoinLimit));
  for (const auto& b : bufs) {
    std::size_t take = std::min(b.size(), kJoinLimit - joined.size());
    joined.insert(joined.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
    if (joined.size() == kJoinLimit) break;
  }
  co_return co_await write_some(joined);
}

boost::asio::awaitable<Result<void>> write_all_gather(
    ByteStream& stream, std::span<std::span<const std::uint8_t>> bufs) {
  for (;;) {
    while (!bufs.empty() && bufs.front().empty()) bufs = bufs.subspan(1);
    if (bufs.empty()) co_return ok();
    IoResult r = co_await stream.write_some_gather(bufs);
    if (r.ec || r.bytes == 0) co_return write_failure(r);
    for (std::size_t left = r.bytes; left > 0;) {
      std::size_t take = std::min(left, bufs.front().size());
      bufs.front() = bufs.front().subspan(take);
      left -= take;
      if (bufs.front().empty()) bufs = bufs.subspan(1);
    }
  }
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(ByteStream& stream,
                                                                      std::uint64_t limit) {
  // Most bodies are small: the first 1,000 bytes go straight into the body, which a body that
  // ends there is returned as. The block is taken before any byte has come, so with many
  // exchanges waiting at once most of them are not in the allocator's per-thread cache; at
  // 1,000 bytes (with its header, just under 1 KiB) a block the cache lacks still comes
  // straight from a list of blocks of its exact size, where a 1 KiB one is searched for among
  // blocks of mixed sizes (several hundred instructions more per message).
  // A longer body goes on into pieces, the first making up the first 4 KiB, then doubling
  // from 64 KiB up to 4 MiB, each filled before the next is taken, and joined once at the
  // end: nothing is copied while the body grows and no memory is cleared ahead of those reads.
  constexpr std::size_t kSmall = 1000;
  std::vector<std::uint8_t> body(static_cast<std::size_t>(std::min<std::uint64_t>(kSmall, limit)));
  std::size_t head = 0;
  while (head < body.size()) {
    const std::span<std::uint8_t> rest(body.data() + head, body.size() - head);
    IoResult r;
    if (std::optional<IoResult> now = stream.read_now(rest)) {
      r = *now;
    } else {
      r = co_await stream.read_some(rest);
    }
    head += r.bytes;
    if (r.ec == boost::asio::error::eof || (!r.ec && r.bytes == 0)) {
      body.resize(head);
      co_return body;
    }
    if (r.ec) co_return io_error(r.ec);
  }
  constexpr std::size_t kFirstPieceEnd = 4 * 1024;  // the body's size once the first piece is full
  constexpr std::size_t kSecondPiece = 64 * 1024;   // then each piece doubles, up to the largest
  constexpr std::size_t kLargestPiece = 4 * 1024 * 1024;
  std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> pieces;  // bytes, used
  std::size_t room = 0;  // left in the last piece
  std::uint64_t total = head;
  std::size_t next_size = kFirstPieceEnd - kSmall;
  while (total < limit) {
    if (room == 0) {
      room = static_cast<std::size_t>(std::min<std::uint64_t>(next_size, limit - total));
      pieces.emplace_back(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[room]), 0);
      next_size = pieces.size() == 1 ? kSecondPiece : std::min(next_size * 2, kLargestPiece);
    }
    auto& [bytes, used] = pieces.back();
    const std::span<std::uint8_t> into(bytes.get() + used, room);
    IoResult r;
    if (std::optional<IoResult> now = stream.read_now(into)) {
      r = *now;
    } else {
      r = co_await stream.read_some(into);
    }
    used += r.bytes;
    room -= r.bytes;
    total += r.bytes;
    if (r.ec) {
      if (r.ec == boost::asio::error::eof) break;
      co_return io_error(r.ec);
    }
    if (r.bytes == 0) break;
  }
  body.reserve(static_cast<std::size_t>(total));
  for (const auto& [bytes, used] : pieces) body.insert(body.end(), bytes.get(), bytes.get() + used);
  co_return body;
}

}  // namespace zelk::net
