// Reading a stream to its end (the request-response bodies) from an in-memory stream that
// hands out its bytes in reads of a fixed size, as a multiplexed substream hands out frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/stream_io.h"

namespace {

class MemoryStream : public zelk::net::ByteStream {
 public:
  MemoryStream(const std::vector<std::uint8_t>& data, std::size_t read_size)
      : data_(data), read_size_(read_size) {}
  boost::asio::awaitable<zelk::net::IoResult> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), read_size_, data_.size() - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    co_return zelk::net::IoResult{{}, n};
  }
  boost::asio::awaitable<zelk::net::IoResult> write_some(std::span<const std::uint8_t>) override {
    co_return zelk::net::IoResult{};
  }
  boost::asio::awaitable<boost::system::error_code> shutdown_write() override {
    co_return boost::system::error_code();
  }
  void reset() override {}

 private:
  const std::vector<std::uint8_t>& data_;
  std::size_t read_size_;
  std::size_t at_ = 0;
};

// Arguments: the stream's length in MiB and the size of one read in KiB.
void BM_ReadToEnd(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)) << 20, 0x5a);
  const auto read_size = static_cast<std::size_t>(state.range(1)) << 10;
  for (auto _ : state) {
    boost::asio::io_context io;
    MemoryStream stream(data, read_size);
    std::size_t got = 0;
    auto body = [&]() -> boost::asio::awaitable<void> {
      auto r = co_await zelk::net::read_to_end(stream, data.size() + 1);
      got = r ? r->size() : 0;
    };
    boost::asio::co_spawn(io, body(), boost::asio::detached);
    io.run();
    if (got != data.size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadToEnd)
    ->Args({1, 16})
    ->Args({32, 16})
    ->Args({32, 4})
    ->Args({32, 1})
    ->Args({32, 256})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
