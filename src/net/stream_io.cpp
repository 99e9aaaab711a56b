#include "net/stream_io.h"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace zelk::net {

namespace {
Error io_error(const boost::system::error_code& ec) {
  return Error(ec.message(), ec == boost::system::errc::timed_out ? Errc::timed_out : Errc::other);
}
}  // namespace

boost::asio::awaitable<Result<void>> write_all(ByteStream& stream,
                                               std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    IoResult r = co_await stream.write_some(data);
    if (r.ec) co_return io_error(r.ec);
    if (r.bytes == 0) co_return Error("failed to write whole buffer", Errc::write_zero);
    data = data.subspan(r.bytes);
  }
  co_return ok();
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(ByteStream& stream,
                                                                      std::uint64_t limit) {
  std::vector<std::uint8_t> buf;
  constexpr std::size_t kChunk = 64 * 1024;
  while (buf.size() < limit) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - buf.size()));
    std::size_t old = buf.size();
    buf.resize(old + want);
    IoResult r = co_await stream.read_some(std::span(buf).subspan(old, want));
    buf.resize(old + r.bytes);
    if (r.ec) {
      if (r.ec == boost::asio::error::eof) break;
      co_return io_error(r.ec);
    }
    if (r.bytes == 0) break;
  }
  co_return buf;
}

}  // namespace zelk::net
