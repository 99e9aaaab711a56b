#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"

// Yamux: many ordered, flow-controlled streams over one connection.
namespace zelk::p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr std::uint32_t kDefaultWindow = 256 * 1024;  // every stream starts with this
inline constexpr std::size_t kHeaderSize = 12;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

enum Flag : std::uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

enum class GoAwayCode : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

struct FrameHeader {
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& h);
// Errc::invalid_data for a version other than 0, an unknown type or unknown flag bits.
Result<FrameHeader> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

struct Config {
  std::uint32_t max_streams = 512;                      // open streams per connection, both ways
  std::uint32_t receive_window = kDefaultWindow;        // initial window we grant each stream
  std::uint32_t max_receive_window = 16 * 1024 * 1024;  // a stream's window grows up to this
  std::uint64_t max_connection_receive = 1ull << 30;    // all stream windows together
  std::uint32_t split_send_size = 16 * 1024;            // largest data frame we send
  std::size_t max_ack_backlog = 256;      // our streams the peer has not acknowledged yet
  std::size_t write_buffer = 256 * 1024;  // frames queued before writers wait
  std::chrono::milliseconds close_timeout{2000};
  bool operator==(const Config&) const = default;
};

enum class Mode { client, server };  // the dialer of the connection is the client

class Stream;

// One yamux session over a secured connection. All of its methods and its streams must be
// used from the executor it was started on.
class Session {
 public:
  static std::shared_ptr<Session> start(const boost::asio::any_io_executor& ex,
                                        std::unique_ptr<net::ByteStream> io, Mode mode,
                                        Config config = {});
  ~Session();

  // Opens a stream; waits while max_ack_backlog streams are unacknowledged.
  boost::asio::awaitable<Result<std::unique_ptr<Stream>>> open_stream();
  // The next stream the peer opened; fails once the session is closed. One caller at a time:
  // the frame reader hands it the streams opened, in its own turn, before it reads on.
  boost::asio::awaitable<Result<std::unique_ptr<Stream>>> accept_stream();
  // accept_stream in two steps, for an accept loop that takes many streams (no coroutine per
  // stream): the next stream the peer opened if one is waiting, or the failure once the
  // session is closed, else none; and the wait for the next one, false when cancelled (a
  // stream may have come, or the session ended, before it returns: take again).
  std::optional<Result<std::unique_ptr<Stream>>> accept_now();
  boost::asio::awaitable<bool> stream_opened();
  // Round-trip time of a yamux ping.
  boost::asio::awaitable<Result<std::chrono::nanoseconds>> ping();

  // Graceful close: go-away, flush, half-close, wait (bounded) for the peer to close. From
  // its start stream writes fail (reading goes on until the peer closes).
  boost::asio::awaitable<void> close();
  // Immediate close; pending operations fail.
  void abort();
  bool is_closed() const;
  // Waits until the session has ended, whatever ended it.
  boost::asio::awaitable<void> wait_closed();
  // Why the session ended (empty message for a clean close).
  Error close_reason() const;

  // Streams open now, and those of them that keep the connection alive.
  std::size_t stream_count() const;
  std::size_t keep_alive_count() const;
  std::chrono::steady_clock::time_point last_activity() const;

  struct Impl;
  explicit Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A yamux stream as a byte stream. Dropping it without closing resets it.
class Stream final : public net::ByteStream {
 public:
  struct State;
  Stream(std::shared_ptr<Session::Impl> session, std::shared_ptr<State> state);
  ~Stream() override;

  boost::asio::awaitable<net::IoResult> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<net::IoResult> write_some(std::span<const std::uint8_t> buf) override;
  // Bytes already buffered, the stream's end or a failure; a data frame queued while the
  // window and the session's write buffer have room for it (below the largest frame size,
  // which write_some may send from the caller's buffer instead).
  std::optional<net::IoResult> read_now(std::span<std::uint8_t> buf) override;
  std::optional<net::IoResult> write_now(std::span<const std::uint8_t> buf) override;
  boost::asio::awaitable<boost::system::error_code> shutdown_write() override;
  // Always at once: the FIN is queued behind what was written.
  std::optional<boost::system::error_code> shutdown_now() override;
  void reset() override;

  std::uint32_t id() const;
  // A stream is made with every call: its block is kept by the thread for the next.
  static void* operator new(std::size_t);
  static void operator delete(void* block) noexcept;
  // Streams of background protocols (ping, identify) do not keep an idle connection open.
  void set_keep_alive(bool on);

 private:
  std::shared_ptr<Session::Impl> session_;
  std::shared_ptr<State> state_;
};

}  // namespace zelk::p2p::yamux
