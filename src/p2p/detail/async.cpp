#include "p2p/detail/async.h"

#include <boost/asio/error.hpp>

namespace zelk::p2p::detail {

boost::asio::awaitable<Result<void>> read_exact(net::ByteStream& stream,
                                                std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    net::IoResult r = co_await stream.read_some(buf);
    if (r.ec && r.ec != boost::asio::error::eof) co_return io_failure(r.ec, "read");
    if (r.bytes == 0) co_return Error("unexpected end of stream", Errc::unexpected_eof);
    buf = buf.subspan(r.bytes);
  }
  co_return ok();
}

Error io_failure(const boost::system::error_code& ec, std::string_view what) {
  Errc code = Errc::other;
  if (ec == boost::system::errc::timed_out) code = Errc::timed_out;
  if (ec == boost::asio::error::operation_aborted) code = Errc::cancelled;
  return Error(std::string(what) + ": " + ec.message(), code);
}

}  // namespace zelk::p2p::detail
