// The Noise transport framing and the handshake over a stream.
#include <boost/asio/error.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/detail/byte_buffer.h"
#include "p2p/noise.h"

namespace zelk::p2p::noise {

namespace {

// Plaintext taken by one write: several frames go out in one write to the socket.
constexpr std::size_t kWriteBatch = 16 * kMaxPlaintext;
constexpr std::size_t kReadChunk = 256 * 1024;
// The least room a read of ciphertext is given behind what is buffered before that is moved
// to the front (see ByteBuffer::prepare_some).
constexpr std::size_t kMinRead = 64 * 1024;
// The least a write sends while the rest of its batch is still being sealed.
constexpr std::size_t kMinPipelinedWrite = 32 * 1024;
// How long a message this thread waits for may stay untouched by helpers before this thread
// seals it itself.
constexpr auto kHelperGrace = std::chrono::microseconds(4);
// How long the message this thread waits for may go without progress while a helper is on
// it before this thread seals it again itself: a piece takes a few microseconds, so a helper
// that stays still this long has lost its core, for a scheduler time slice as likely as not.
constexpr auto kHelperStall = std::chrono::microseconds(50);
// Batch buffers kept for reuse beside the one in use: one a helper that lost its core is
// still finishing into is set aside, as its helper is through with it soon.
constexpr std::size_t kSpareScratches = 2;

boost::system::error_code bad_message() {
  return boost::system::errc::make_error_code(boost::system::errc::bad_message);
}

// The length a frame's two-byte big-endian prefix at `at` gives.
std::size_t frame_length(const std::uint8_t* at) {
  return (static_cast<std::size_t>(at[0]) << 8) | at[1];
}

class SecureStream final : public net::ByteStream {
 public:
  SecureStream(std::unique_ptr<net::ByteStream> io, CipherState send, CipherState recv)
      : io_(std::move(io)), send_(std::move(send)), recv_(std::move(recv)) {}

  boost::asio::awaitable<net::IoResult> read_some(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return net::IoResult{};
    for (;;) {
      if (plain_begin_ < plain_.size()) {
        std::size_t n = std::min(buf.size(), plain_.size() - plain_begin_);
        std::memcpy(buf.data(), plain_.data() + plain_begin_, n);
        plain_begin_ += n;
        co_return net::IoResult{{}, n};
      }
      if (failed_) co_return net::IoResult{bad_message(), 0};
      // What is buffered is exactly one whole frame that fits into buf (a ping, a request,
      // an answer): it is opened straight into buf, without the batch's lists. A batch of
      // one is never shared with helpers, so this is what the batch would do.
      if (std::optional<std::size_t> n = open_single(buf)) {
        if (*n == 0) co_return net::IoResult{bad_message(), 0};
        co_return net::IoResult{{}, *n};
      }
      // Decrypt the complete frames that fit into buf straight into it, as one batch; a
      // frame larger than what is left of buf goes through plain_.
      open_items_.clear();
      std::size_t taken = 0;  // ciphertext bytes of the batch, with length prefixes
      std::size_t filled = 0;
      bool bad = false;
      while (raw().size() - taken >= 2) {
        const std::uint8_t* at = raw().data() + taken;
        std::size_t len = frame_length(at);
        if (raw().size() - taken < 2 + len) break;
        if (len < kTagSize) {
          bad = true;
          break;
        }
        std::size_t plain_len = len - kTagSize;
        if (filled + plain_len > buf.size()) break;
        open_items_.push_back({std::span<const std::uint8_t>(at + 2, len), buf.data() + filled});
        filled += plain_len;
        taken += 2 + len;
      }
      if (!open_items_.empty()) {
        bool gave_up = false;
        auto r = recv_.decrypt_batch(open_items_, raw_holder_, &gave_up);
        raw().consume(taken);
        if (gave_up) {
          // A helper that lost its core may still read these ciphertexts: the buffer is left
          // to it, and the unread rest moves to a new one.
          auto fresh = std::make_shared<p2p::detail::ByteBuffer>();
          fresh->append(std::span<const std::uint8_t>(raw().data(), raw().size()));
          raw_holder_ = std::move(fresh);
        }
        if (!r) {
          fail();
          co_return net::IoResult{bad_message(), 0};
        }
        if (filled == 0) continue;  // empty frames carry nothing
        co_return net::IoResult{{}, filled};
      }
      if (bad) {
        fail();
        co_return net::IoResult{bad_message(), 0};
      }
      std::size_t avail = raw().size();
      if (avail >= 2) {
        std::size_t len = frame_length(raw().data());
        if (avail >= 2 + len) {
          // A whole frame larger than buf: decrypted aside, handed out in pieces.
          std::span<const std::uint8_t> frame(raw().data() + 2, len);
          raw().consume(2 + len);  // the bytes stay valid until the next read
          plain_.resize(len - kTagSize);
          plain_begin_ = 0;
          auto r = recv_.decrypt({}, frame, plain_.data());
          if (!r) {
            fail();
            co_return net::IoResult{bad_message(), 0};
          }
          continue;
        }
      }
      if (eof_) {
        if (avail != 0) co_return net::IoResult{boost::asio::error::eof, 0};  // cut mid-frame
        co_return net::IoResult{};
      }
      // Read more ciphertext.
      net::IoResult r = co_await io_->read_some(raw().prepare_some(kMinRead, kReadChunk));
      raw().commit(r.bytes);
      if (r.ec) {
        if (r.ec == boost::asio::error::eof) {
          eof_ = true;
          continue;
        }
        co_return net::IoResult{r.ec, 0};
      }
      if (r.bytes == 0) eof_ = true;
    }
  }

  // The gather write's own awaitable, with no coroutine around it: the one buffer is listed
  // in a member, which outlives the write (one writer at a time).
  boost::asio::awaitable<net::IoResult> write_some(std::span<const std::uint8_t> buf) override {
    one_[0] = buf;
    return write_some_gather(one_);
  }

  // The buffers are encrypted as one run of bytes cut into messages of the largest size,
  // each straight into its place in the batch buffer, which is kept for the next write. A
  // large batch is sealed by helper threads while this thread sends what they have sealed so
  // far (whole messages and the final bytes of the one under way), so that the sending and
  // the sealing overlap; the write returns once every byte is handed to the connection.
  boost::asio::awaitable<net::IoResult> write_some_gather(
      std::span<const std::span<const std::uint8_t>> bufs) override {
    if (failed_) co_return net::IoResult{bad_message(), 0};
    std::size_t n = 0;
    for (const auto& b : bufs) n += b.size();
    if (n > 0 && n <= kMaxPlaintext) {
      // One message, as most writes are (a ping, a request, an answer, a window update): sealed
      // straight into the batch buffer behind its length, without the lists of a batch.
      const std::size_t total = 2 + n + kTagSize;
      std::uint8_t* out = batch_buffer(total);
      out[0] = static_cast<std::uint8_t>((n + kTagSize) >> 8);
      out[1] = static_cast<std::uint8_t>(n + kTagSize);
      if (!send_.encrypt_gather(bufs, out + 2)) {
        fail();
        co_return net::IoResult{bad_message(), 0};
      }
      for (std::size_t sent = 0; sent < total;) {
        net::IoResult w =
            co_await io_->write_some(std::span<const std::uint8_t>(out + sent, total - sent));
        if (w.ec) co_return net::IoResult{w.ec, 0};
        if (w.bytes == 0) co_return net::IoResult{{}, 0};
        sent += w.bytes;
      }
      co_return net::IoResult{{}, n};
    }
    n = std::min(n, kWriteBatch);
    const std::size_t frames = (n + kMaxPlaintext - 1) / kMaxPlaintext;
    const std::size_t total = n + frames * (2 + kTagSize);
    batch_buffer(total);
    SendScratch& sc = *scratch_;
    // The pieces of every message are listed first (parts must not move after that), then
    // the messages are sealed as one batch.
    sc.parts.clear();
    part_ends_.clear();
    std::size_t buf_index = 0;
    std::size_t buf_at = 0;  // bytes of bufs[buf_index] already taken
    for (std::size_t at = 0; at < n;) {
      std::size_t chunk = std::min(kMaxPlaintext, n - at);
      for (std::size_t want = chunk; want > 0;) {
        const auto& b = bufs[buf_index];
        std::size_t take = std::min(want, b.size() - buf_at);
        if (take > 0) sc.parts.push_back(b.subspan(buf_at, take));
        want -= take;
        buf_at += take;
        if (buf_at == b.size()) {
          ++buf_index;
          buf_at = 0;
        }
      }
      part_ends_.push_back(sc.parts.size());
      at += chunk;
    }
    sc.items.clear();
    msg_ends_.clear();
    std::uint8_t* at_out = sc.out.get();
    for (std::size_t m = 0, first = 0, at = 0; m < part_ends_.size(); ++m) {
      std::size_t chunk = std::min(kMaxPlaintext, n - at);
      std::size_t len = chunk + kTagSize;
      at_out[0] = static_cast<std::uint8_t>(len >> 8);
      at_out[1] = static_cast<std::uint8_t>(len);
      sc.items.push_back({std::span(sc.parts).subspan(first, part_ends_[m] - first), at_out + 2});
      first = part_ends_[m];
      at_out += 2 + len;
      at += chunk;
      msg_ends_.push_back(static_cast<std::size_t>(at_out - sc.out.get()));
    }
    auto started = send_.start_seal(sc.items, scratch_);
    if (!started) {
      fail();
      co_return net::IoResult{bad_message(), 0};
    }
    // Stops the helpers whichever way this returns (or is destroyed); they touch nothing of
    // the caller's after that. Without a run the batch is sealed already and all of it goes
    // out in one write.
    std::unique_ptr<CipherState::SealRun> run = std::move(*started);
    std::size_t sent = 0;
    // Since when the message this thread needs next has been left to helpers nobody started.
    std::optional<std::chrono::steady_clock::time_point> unstarted_since;
    // Messages this thread sealed again itself when a helper stopped (see below): their
    // bytes go out from their own buffers, each its length prefix and then the message.
    redone_.clear();
    while (sent < total) {
      std::size_t sealed_end = total;
      if (run) {
        const std::size_t ready = run->ready();
        if (run->failed()) {
          fail();
          co_return net::IoResult{bad_message(), 0};
        }
        if (ready < msg_ends_.size()) {
          // The helpers seal; this thread sends what they have sealed, the finished messages
          // and the final bytes of the one being sealed, once that is worth a write.
          const std::size_t begin = ready == 0 ? 0 : msg_ends_[ready - 1];
          sealed_end = begin + 2 + run->sealed_bytes(ready);
          if (sealed_end - sent < kMinPipelinedWrite) {
            if (run->taken(ready)) {
              unstarted_since.reset();
              if (!run->watch_for(ready, sent + kMinPipelinedWrite - begin - 2, kHelperStall)) {
                // Its helper has stopped: the message is sealed again here, into a buffer of
                // this thread's, and sent from there.
                if (redo_bufs_.size() <= redone_.size())
                  redo_bufs_.emplace_back(new std::uint8_t[kMaxFrame + 2]);
                std::uint8_t* buf = redo_bufs_[redone_.size()].get();
                std::memcpy(buf, sc.out.get() + begin, 2);
                if (!run->take_over(ready, buf + 2)) {
                  fail();
                  co_return net::IoResult{bad_message(), 0};
                }
                redone_.emplace_back(ready, buf);
              }
            } else {
              // No helper has come for it (asleep, busy or off its core): after a short
              // while this thread seals it itself.
              const auto now = std::chrono::steady_clock::now();
              if (!unstarted_since) unstarted_since = now;
              if (now - *unstarted_since >= kHelperGrace) {
                run->seal_if_untaken(ready);
                unstarted_since.reset();
              }
            }
            continue;
          }
        }
      }
      std::span<const std::uint8_t> rest(sc.out.get() + sent, sealed_end - sent);
      for (const auto& [m, buf] : redone_) {
        const std::size_t begin = m == 0 ? 0 : msg_ends_[m - 1];
        const std::size_t end = msg_ends_[m];
        if (sent >= begin && sent < end) {
          rest = std::span<const std::uint8_t>(buf + (sent - begin), end - sent);
          break;
        }
        if (begin > sent && begin < sent + rest.size()) rest = rest.first(begin - sent);
      }
      net::IoResult w = co_await io_->write_some(rest);
      if (w.ec) co_return net::IoResult{w.ec, 0};
      if (w.bytes == 0) co_return net::IoResult{{}, 0};
      sent += w.bytes;
    }
    co_return net::IoResult{{}, n};
  }

  boost::asio::awaitable<boost::system::error_code> shutdown_write() override {
    co_return co_await io_->shutdown_write();
  }

  void reset() override { io_->reset(); }

 private:
  // When the ciphertext buffered is one whole frame with some plaintext that fits into buf,
  // opens it into buf: its plaintext's size, or 0 when it fails to open (the stream has
  // failed then). Nothing when the buffer holds anything else.
  std::optional<std::size_t> open_single(std::span<std::uint8_t> buf) {
    const std::size_t avail = raw().size();
    if (avail < 2 + kTagSize + 1) return std::nullopt;
    const std::uint8_t* at = raw().data();
    const std::size_t len = frame_length(at);
    if (avail != 2 + len || len <= kTagSize || len - kTagSize > buf.size()) return std::nullopt;
    auto r = recv_.decrypt({}, std::span<const std::uint8_t>(at + 2, len), buf.data());
    raw().consume(avail);
    if (!r) {
      fail();
      return 0;
    }
    return len - kTagSize;
  }

  void fail() {
    failed_ = true;
    // Nothing opened aside (a forged frame's bytes among it) is handed out after a failure.
    plain_.clear();
    plain_begin_ = 0;
    io_->reset();
  }

  std::unique_ptr<net::ByteStream> io_;
  CipherState send_;
  CipherState recv_;
  // The ciphertext read so far; shared with helpers opening a batch of it (see read_some).
  std::shared_ptr<p2p::detail::ByteBuffer> raw_holder_ =
      std::make_shared<p2p::detail::ByteBuffer>();
  p2p::detail::ByteBuffer& raw() { return *raw_holder_; }
  std::vector<std::uint8_t> plain_;
  std::size_t plain_begin_ = 0;
  // Kept between writes: the batch buffer, the plaintext pieces of a batch's messages and
  // the messages to seal (shared with a helper thread that seals some of them), where each
  // message's pieces end, and where each sealed message ends in the batch buffer.
  struct SendScratch {
    std::unique_ptr<std::uint8_t[]> out;
    std::size_t out_cap = 0;
    std::vector<std::span<const std::uint8_t>> parts;
    std::vector<CipherState::SealItem> items;
  };
  std::shared_ptr<SendScratch> scratch_ = std::make_shared<SendScratch>();
  std::vector<std::shared_ptr<SendScratch>> spare_scratches_;
  // The messages of the current write sealed again by this thread, and where; the buffers
  // are kept for the next time.
  std::vector<std::pair<std::size_t, std::uint8_t*>> redone_;
  std::vector<std::unique_ptr<std::uint8_t[]>> redo_bufs_;
  // Makes scratch_ one no helper holds any more: a helper that stalled on a message of the
  // last batch may still be sealing into it.
  void take_free_scratch() {
    if (scratch_.use_count() == 1) {
      // The helper's release of its hold (an acquire-release decrement) is seen: its writes
      // are done before this thread writes into the buffer again.
      std::atomic_thread_fence(std::memory_order_acquire);
      return;
    }
    for (auto& spare : spare_scratches_) {
      if (spare.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        std::swap(spare, scratch_);
        return;
      }
    }
    if (spare_scratches_.size() < kSpareScratches) {
      spare_scratches_.push_back(std::move(scratch_));
    }  // else let go of it: the helper frees it when it is done
    scratch_ = std::make_shared<SendScratch>();
  }
  // The batch buffer of a write, with room for `total` bytes, in a scratch no helper holds.
  std::uint8_t* batch_buffer(std::size_t total) {
    take_free_scratch();
    SendScratch& sc = *scratch_;
    if (sc.out_cap < total) {
      sc.out.reset(new std::uint8_t[total]);
      sc.out_cap = total;
    }
    return sc.out.get();
  }
  std::span<const std::uint8_t> one_[1];  // write_some's buffer
  std::vector<std::size_t> part_ends_;
  std::vector<std::size_t> msg_ends_;
  std::vector<CipherState::OpenItem> open_items_;
  bool eof_ = false;
  bool failed_ = false;
};

boost::asio::awaitable<Result<void>> write_frame(net::ByteStream& io,
                                                 const std::vector<std::uint8_t>& msg) {
  if (msg.size() > kMaxFrame) co_return Error("noise: handshake message too large");
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(msg.size() >> 8),
                                  static_cast<std::uint8_t>(msg.size())};
  frame.insert(frame.end(), msg.begin(), msg.end());
  co_return co_await net::write_all(io, frame);
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(net::ByteStream& io) {
  std::uint8_t len_buf[2];
  auto r = co_await p2p::detail::read_exact(io, len_buf);
  if (!r) co_return std::move(r).error().context("noise handshake");
  std::vector<std::uint8_t> msg(frame_length(len_buf));
  r = co_await p2p::detail::read_exact(io, msg);
  if (!r) co_return std::move(r).error().context("noise handshake");
  co_return msg;
}

SecureChannel finish(std::unique_ptr<net::ByteStream> io, Handshake& hs) {
  auto [send, recv] = hs.split();
  PublicKey key = *hs.remote_identity();
  return SecureChannel{make_secure_stream(std::move(io), std::move(send), std::move(recv)), key,
                       key.to_peer_id()};
}

}  // namespace

std::unique_ptr<net::ByteStream> make_secure_stream(std::unique_ptr<net::ByteStream> io,
                                                    CipherState send, CipherState recv) {
  return std::make_unique<SecureStream>(std::move(io), std::move(send), std::move(recv));
}

boost::asio::awaitable<Result<SecureChannel>> secure_outbound(std::unique_ptr<net::ByteStream> io,
                                                              const Keypair& identity,
                                                              std::optional<PeerId> expected) {
  Handshake hs(true, identity);
  auto m1 = hs.write_message();
  if (!m1) co_return std::move(m1).error();
  if (auto w = co_await write_frame(*io, *m1); !w)
    co_return std::move(w).error().context("noise handshake");
  auto m2 = co_await read_frame(*io);
  if (!m2) co_return std::move(m2).error();
  if (auto r = hs.read_message(*m2); !r) co_return std::move(r).error();
  PeerId remote = hs.remote_identity()->to_peer_id();
  if (expected && remote != *expected)
    co_return Error("noise: peer id mismatch: dialled " + expected->to_string() + ", reached " +
                        remote.to_string(),
                    Errc::permission_denied);
  auto m3 = hs.write_message();
  if (!m3) co_return std::move(m3).error();
  if (auto w = co_await write_frame(*io, *m3); !w)
    co_return std::move(w).error().context("noise handshake");
  co_return finish(std::move(io), hs);
}

boost::asio::awaitable<Result<SecureChannel>> secure_inbound(std::unique_ptr<net::ByteStream> io,
                                                             const Keypair& identity) {
  Handshake hs(false, identity);
  auto m1 = co_await read_frame(*io);
  if (!m1) co_return std::move(m1).error();
  if (auto r = hs.read_message(*m1); !r) co_return std::move(r).error();
  auto m2 = hs.write_message();
  if (!m2) co_return std::move(m2).error();
  if (auto w = co_await write_frame(*io, *m2); !w)
    co_return std::move(w).error().context("noise handshake");
  auto m3 = co_await read_frame(*io);
  if (!m3) co_return std::move(m3).error();
  if (auto r = hs.read_message(*m3); !r) co_return std::move(r).error();
  co_return finish(std::move(io), hs);
}

}  // namespace zelk::p2p::noise
