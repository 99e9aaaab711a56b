#include "p2p/yamux.h"

#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "core/kept_nodes.h"
#include "net/runtime.h"
#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/detail/byte_buffer.h"
#include "p2p/detail/waiter.h"

namespace zelk::p2p::yamux {

namespace asio = boost::asio;
using p2p::detail::Notifier;

namespace {
constexpr std::size_t kReadChunk = 256 * 1024;  // bytes asked of the connection per read
// The least room a read is given behind what is buffered before that is moved to the front
// (see ByteBuffer::prepare_some): enough for a whole message of a secured connection below.
constexpr std::size_t kMinRead = 64 * 1024;
}  // namespace
using p2p::detail::OneShot;

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& h) {
  std::array<std::uint8_t, kHeaderSize> b{};
  b[0] = 0;
  b[1] = static_cast<std::uint8_t>(h.type);
  b[2] = static_cast<std::uint8_t>(h.flags >> 8);
  b[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

Result<FrameHeader> decode_header(std::span<const std::uint8_t, kHeaderSize> b) {
  if (b[0] != 0)
    return Error("yamux: unsupported version " + std::to_string(b[0]), Errc::invalid_data);
  if (b[1] > 3)
    return Error("yamux: unknown frame type " + std::to_string(b[1]), Errc::invalid_data);
  FrameHeader h;
  h.type = static_cast<FrameType>(b[1]);
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  if (h.flags & ~0xfu)
    return Error("yamux: unknown flags " + std::to_string(h.flags), Errc::invalid_data);
  for (int i = 0; i < 4; ++i) {
    h.stream_id = (h.stream_id << 8) | b[4 + i];
    h.length = (h.length << 8) | b[8 + i];
  }
  return h;
}

// ---- the wait of a stream's reader or of the session's writer ----

// A stream's reader waits for data, the session's writer for frames (a Waiter each). The
// frame reader resumes them at once (wake_now), within its own turn, when it is about to wait
// on the connection: what the reader does with the data (reading on, an answer queued) and the
// write of what was queued happen before the loop comes round again, with no trip through the
// loop's queue. Other wake-ups (end, reset, closing, frames queued elsewhere) go through the
// loop (wake_later), as a Notifier's would.
using p2p::detail::Waiter;

// ---- state ----

struct Stream::State {
  State(const asio::any_io_executor& ex, std::uint32_t id_) : id(id_), readable(ex), writable(ex) {}
  std::uint32_t id;
  // What came while nobody was reading: on an inbound stream, the first frames (a protocol
  // proposal, then a request) arrive before its acceptor runs.
  p2p::detail::ByteBuffer rbuf{p2p::detail::ByteBuffer::kKeptFirst};
  // A reader waiting with an empty buffer: data is copied straight into its buffer.
  std::span<std::uint8_t> waiting_buf;
  std::size_t delivered = 0;
  std::uint32_t window = kDefaultWindow;  // what we grant
  std::uint32_t credit = kDefaultWindow;  // what the peer may still send
  std::uint32_t consumed = 0;             // read by the application since our last update
  std::uint64_t send_window = kDefaultWindow;
  std::chrono::steady_clock::time_point last_update = std::chrono::steady_clock::now();
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;         // by either side
  bool conn_closed = false;   // the session ended under the stream
  bool ack_pending = false;   // inbound: our ACK rides on the next frame
  bool awaiting_ack = false;  // outbound: the peer has not acknowledged yet
  bool detached = false;      // the application dropped it after closing its side
  bool keep_alive = true;
  Waiter readable;
  bool ready_queued = false;  // in the session's list of readers to wake
  // A writer waiting for window. A Waiter rather than a timer: a stream is made with every
  // call, and a timer's making looks up its service under the context's lock.
  Waiter writable;

  std::size_t buffered() const { return rbuf.size(); }
};

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  Impl(const asio::any_io_executor& ex_, std::unique_ptr<net::ByteStream> io_, Mode mode_,
       Config cfg_)
      : ex(ex_),
        io(std::move(io_)),
        mode(mode_),
        cfg(cfg_),
        next_id(mode_ == Mode::client ? 1 : 2),
        accept_ready(ex_),
        backlog_ready(ex_),
        writer_wake(ex_),
        out_drained(ex_),
        closed_notify(ex_) {}

  asio::any_io_executor ex;
  std::unique_ptr<net::ByteStream> io;
  Mode mode;
  Config cfg;
  using StreamMap = std::unordered_map<std::uint32_t, std::shared_ptr<Stream::State>>;
  StreamMap streams;
  std::uint64_t next_id;
  std::uint32_t highest_remote_id = 0;
  std::deque<std::shared_ptr<Stream::State>> accept_queue;
  std::size_t unacked = 0;
  std::uint64_t total_window = 0;
  // The acceptor (one at a time) waits here. Streams the peer opened are handed to it as the
  // streams' readers are woken (see wake_ready): at once, in the frame reader's turn, once
  // the frames read so far are handled.
  Waiter accept_ready;
  bool accept_due = false;
  Notifier backlog_ready;
  // Outgoing frames: `out` fills while the writer sends `inflight`.
  std::vector<std::uint8_t> out;
  bool writing = false;
  // The writer task waits here. Frames queued while the frame reader wakes the streams it
  // handed data to (see wake_ready) wake it once that is done, at once, in the same turn;
  // other wakes go through the loop, so that what the turn queues goes out in one write.
  Waiter writer_wake;
  bool in_wake_turn = false;
  bool writer_due = false;
  bool fin_in_wake_turn = false;  // a stream half-closed its side in the wake turn
  // In a turn that resumes many waiters at once (see detail::TurnEnd), the writer is woken as
  // that turn ends, once, in it.
  bool writer_at_turn_end = false;
  void wake_writer() {
    if (in_wake_turn) {
      writer_due = true;
    } else if (!writer_at_turn_end && writer_wake.waiting()) {
      wake_waiting_writer();
    }
    // Else woken already, or busy: it looks at the queue before it waits again.
  }
  [[gnu::noinline]] void wake_waiting_writer() {
    if (detail::TurnEnd::open() && net::runs_in_this_thread(ex)) {
      detail::TurnEnd::defer(&Impl::wake_writer_at_turn_end, shared_from_this());
      writer_at_turn_end = true;
    } else {
      writer_wake.wake_later();
    }
  }
  static void wake_writer_at_turn_end(std::shared_ptr<void>& target) {
    Impl& s = *static_cast<Impl*>(target.get());
    s.writer_at_turn_end = false;
    s.writer_wake.wake_now();
  }
  Notifier out_drained;
  std::map<std::uint32_t, OneShot<std::chrono::steady_clock::time_point>::Sender> pings;
  std::uint32_t next_ping = 1;
  std::chrono::nanoseconds rtt{0};
  bool closing = false;  // go-away sent; no new streams
  bool remote_going_away = false;
  bool closed = false;
  Error reason;
  Notifier closed_notify;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  // -- sending --
  void enqueue(FrameHeader h, std::span<const std::uint8_t> payload = {}, bool wake_writer = true) {
    if (closed) return;
    auto hb = encode_header(h);
    out.insert(out.end(), hb.begin(), hb.end());
    out.insert(out.end(), payload.begin(), payload.end());
    if (in_wake_turn && (h.flags & kFin)) fin_in_wake_turn = true;
    if (wake_writer) this->wake_writer();
  }

  // A large write goes out from the calling coroutine when no write is in progress, from
  // the caller's own buffer, with no copy and no hop to the writer task. Not for a caller
  // that can be cancelled: a connection write cut halfway would have to end the session, so
  // such callers leave it to the writer.
  std::vector<std::uint8_t> spare;
  bool can_write_through(const asio::cancellation_state& cs) const {
    return !writing && !closed && !cs.slot().is_connected();
  }

  // Data frames of one stream written through (see can_write_through) without copying the
  // payload: the queue, then each frame's header followed by its slice of `data`.
  std::vector<std::array<std::uint8_t, kHeaderSize>> through_headers;
  std::vector<std::span<const std::uint8_t>> through_bufs;
  asio::awaitable<void> write_data_through(Stream::State& st, std::span<const std::uint8_t> data) {
    through_headers.clear();
    through_bufs.clear();
    for (std::size_t at = 0; at < data.size(); at += cfg.split_send_size) {
      std::size_t chunk = std::min<std::size_t>(cfg.split_send_size, data.size() - at);
      through_headers.push_back(
          encode_header({FrameType::data, take_ack(st), st.id, static_cast<std::uint32_t>(chunk)}));
    }
    for (std::size_t i = 0, at = 0; i < through_headers.size(); ++i) {
      std::size_t chunk = std::min<std::size_t>(cfg.split_send_size, data.size() - at);
      through_bufs.emplace_back(through_headers[i]);
      through_bufs.push_back(data.subspan(at, chunk));
      at += chunk;
    }
    co_await write_queue_and(through_bufs);
  }

  // Sends the queue and then `more` as one write; the writer task waits meanwhile, and
  // frames queued in the meantime go out after.
  asio::awaitable<void> write_queue_and(std::span<std::span<const std::uint8_t>> more) {
    auto self = shared_from_this();
    writing = true;
    std::vector<std::uint8_t> batch = std::move(spare);
    batch.swap(out);
    out_drained.notify();
    gather.clear();
    gather.emplace_back(batch);
    gather.insert(gather.end(), more.begin(), more.end());
    Result<void> r = co_await net::write_all_gather(*io, gather);
    writing = false;
    batch.clear();
    spare = std::move(batch);
    if (!r) {
      terminate(std::move(r).error().context("yamux write"));
      co_return;
    }
    // The writer task only has work when frames were queued meanwhile or the session is
    // closing; otherwise waking it would cost a round through the loop on every write.
    if (!out.empty() || closing) {
      wake_writer();
    } else {
      out_drained.notify();
    }
  }
  std::vector<std::span<const std::uint8_t>> gather;

  std::uint16_t take_ack(Stream::State& st) {
    if (!st.ack_pending) return 0;
    st.ack_pending = false;
    return kAck;
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> inflight;
    while (!closed) {
      if (writing) {  // a stream is writing through
        bool notified = co_await writer_wake.wait();
        if (!notified) co_return;
        continue;
      }
      if (out.empty()) {
        out_drained.notify();
        if (closing) {
          co_await io->shutdown_write();
          co_return;
        }
        bool notified = co_await writer_wake.wait();
        if (!notified) co_return;
        continue;
      }
      inflight.swap(out);
      out.clear();
      writing = true;
      out_drained.notify();  // room for writers while this batch goes out
      // As write_all writes, without a coroutine of its own around the writes.
      Result<void> r = ok();
      for (std::span<const std::uint8_t> left = inflight; !left.empty();) {
        net::IoResult w = co_await io->write_some(left);
        if (w.ec || w.bytes == 0) {
          r = net::write_failure(w);
          break;
        }
        left = left.subspan(w.bytes);
      }
      writing = false;
      inflight.clear();
      if (!r) {
        terminate(std::move(r).error().context("yamux write"));
        co_return;
      }
    }
  }

  // Waits until everything queued has been handed to the connection, at most `limit`.
  asio::awaitable<void> flush(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(ex, limit);
    while (!closed && (!out.empty() || writing)) {
      auto waited = co_await (out_drained.wait() || deadline.async_wait(p2p::detail::kAsTuple));
      if (waited.index() == 1) co_return;
    }
  }

  // -- reading --
  p2p::detail::ByteBuffer rbuf;

  // Streams that were handed data while their reader waited; woken before the next wait on
  // the connection.
  std::vector<std::shared_ptr<Stream::State>> ready;
  std::vector<std::shared_ptr<Stream::State>> waking;
  void wake_ready() {
    if (ready.empty() && !accept_due) return;
    waking.swap(ready);
    in_wake_turn = true;
    for (auto& st : waking) {
      st->ready_queued = false;
      st->readable.wake_now();  // the reader runs here, until it waits again
    }
    waking.clear();
    // Then the acceptor takes the new streams, in the order they came, and starts on them.
    const bool accepted = std::exchange(accept_due, false);
    if (accepted) accept_ready.wake_now();
    in_wake_turn = false;
    // What those readers queued goes out in one write: started from here, unless the turn
    // opened streams and none of them (nor any other) finished its answer in it. Their
    // negotiation then waits a posted turn, so that answers given a turn later by handlers
    // that work apart from the stack leave in the same write rather than one of their own.
    const bool finished = std::exchange(fin_in_wake_turn, false);
    if (std::exchange(writer_due, false)) {
      if (accepted && !finished) {
        writer_wake.wake_later();
      } else {
        writer_wake.wake_now();
      }
    }
  }

  // Ensures n bytes are buffered; false at the end of the connection or on an error.
  asio::awaitable<Result<bool>> fill(std::size_t n) {
    while (rbuf.size() < n) {
      auto room = read_room(n);
      if (room.empty()) co_return false;
      net::IoResult r = co_await io->read_some(room);
      Result<bool> more = took(r);
      if (!more || !*more) co_return more;
    }
    co_return true;
  }
  // One read of fill's: before it, the streams handed data are woken (see wake_ready), and
  // the room to read into is made; empty once the session is closed.
  std::span<std::uint8_t> read_room(std::size_t n) {
    wake_ready();
    if (closed) return {};
    const std::size_t missing = n - rbuf.size();
    return rbuf.prepare_some(std::max(missing, kMinRead), std::max(missing, kReadChunk));
  }
  // After it: whether to read on (false at the end of the connection, or an error).
  Result<bool> took(const net::IoResult& r) {
    rbuf.commit(r.bytes);
    if (r.ec && r.ec != asio::error::eof) return p2p::detail::io_failure(r.ec, "yamux read");
    if (r.bytes == 0) return false;
    last_activity = std::chrono::steady_clock::now();
    return true;
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    while (!closed) {
      // Frames already buffered are handled at once. The next header is read here as fill
      // reads (a coroutine call fewer for every frame that waits for the connection).
      Result<bool> got = true;
      while (rbuf.size() < kHeaderSize) {
        auto room = read_room(kHeaderSize);
        if (room.empty()) {
          got = false;
          break;
        }
        net::IoResult r = co_await io->read_some(room);
        got = took(r);
        if (!got || !*got) break;
      }
      if (!got || !*got) {
        if (closed) co_return;
        if (!got) {
          terminate(std::move(got).error());
        } else if (!rbuf.empty()) {
          terminate(Error("yamux: connection ended inside a frame", Errc::unexpected_eof));
        } else {
          terminate(Error());
        }
        co_return;
      }
      auto header =
          decode_header(std::span<const std::uint8_t, kHeaderSize>(rbuf.data(), kHeaderSize));
      if (!header) {
        co_await protocol_error(std::move(header).error());
        co_return;
      }
      rbuf.consume(kHeaderSize);
      Result<void> handled = ok();
      switch (header->type) {
        case FrameType::data:
          if (rbuf.size() >= header->length) {
            auto st = data_stream(*header);
            if (st) {
              handled = deliver(std::move(*st), *header);
            } else {
              handled = std::move(st).error();
            }
          } else {
            handled = co_await on_data(*header);
          }
          break;
        case FrameType::window_update:
          handled = on_window_update(*header);
          break;
        case FrameType::ping:
          on_ping(*header);
          break;
        case FrameType::go_away:
          on_go_away(*header);
          break;
      }
      if (!handled) {
        if (handled.error().code() == Errc::unexpected_eof) {
          terminate(std::move(handled).error());
        } else {
          co_await protocol_error(std::move(handled).error());
        }
        co_return;
      }
    }
  }

  // Sends go-away; the writer half-closes the connection once the queue is out, so from here
  // on streams can no longer send: writers waiting for window or buffer room fail now
  // rather than when the session finally ends.
  void start_closing(GoAwayCode code) {
    if (closed) return;
    enqueue({FrameType::go_away, 0, 0, static_cast<std::uint32_t>(code)});
    closing = true;
    for (auto& [id, st] : streams) st->writable.wake_later();
    out_drained.notify();
  }

  asio::awaitable<void> protocol_error(Error e) {
    if (closed) co_return;
    start_closing(GoAwayCode::protocol_error);
    co_await flush(std::chrono::milliseconds(500));
    terminate(std::move(e));
  }

  bool is_remote_id(std::uint32_t id) const { return (id % 2 == 1) == (mode == Mode::server); }

  // A frame for a stream we do not know: new (SYN), finished (ignored) or invented (error).
  Result<std::shared_ptr<Stream::State>> lookup(const FrameHeader& h) {
    if (h.stream_id == 0) return Error("yamux: stream frame on stream 0", Errc::invalid_data);
    auto it = streams.find(h.stream_id);
    if (h.flags & kSyn) {
      if (!is_remote_id(h.stream_id))
        return Error("yamux: SYN with a stream id of our parity", Errc::invalid_data);
      if (it != streams.end() || h.stream_id <= highest_remote_id)
        return Error("yamux: SYN for a stream id already used", Errc::invalid_data);
      highest_remote_id = h.stream_id;
      if (closing || streams.size() >= cfg.max_streams ||
          accept_queue.size() >= cfg.max_ack_backlog) {
        enqueue({FrameType::window_update, kRst, h.stream_id, 0});
        return std::shared_ptr<Stream::State>();
      }
      auto st = make_state(h.stream_id);
      st->ack_pending = true;
      grant_initial_window(*st);
      file_stream(h.stream_id, st);
      accept_queue.push_back(st);
      accept_due = true;
      return st;
    }
    if (it != streams.end()) return it->second;
    bool known =
        is_remote_id(h.stream_id) ? h.stream_id <= highest_remote_id : h.stream_id < next_id;
    if (!known) return Error("yamux: frame for a stream that was never opened", Errc::invalid_data);
    return std::shared_ptr<Stream::State>();  // a stream already gone: ignore
  }

  // A stream's state, in a block of one let go before on this thread when one is kept.
  std::shared_ptr<Stream::State> make_state(std::uint32_t id) {
    return std::allocate_shared<Stream::State>(KeptBlockAllocator<Stream::State>(), ex, id);
  }

  void grant_initial_window(Stream::State& st) {
    st.window = std::max(cfg.receive_window, kDefaultWindow);
    st.credit = st.window;
    total_window += st.window;
  }
  std::uint32_t initial_window_delta() const {
    return std::max(cfg.receive_window, kDefaultWindow) - kDefaultWindow;
  }

  Result<void> apply_flags(Stream::State& st, std::uint16_t flags) {
    if (flags & kAck) {
      if (st.awaiting_ack) {
        st.awaiting_ack = false;
        --unacked;
        backlog_ready.notify();
      }
    }
    if (flags & kFin) {
      st.remote_fin = true;
      st.readable.wake_later();
      if (st.detached || st.local_fin) forget(st);
    }
    if (flags & kRst) {
      st.reset = true;
      st.readable.wake_later();
      st.writable.wake_later();
      forget(st);
    }
    return ok();
  }

  void forget(Stream::State& st) {
    if (st.awaiting_ack) {
      st.awaiting_ack = false;
      --unacked;
      backlog_ready.notify();
    }
    auto it = streams.find(st.id);
    if (it != streams.end() && it->second.get() == &st) {
      total_window -= st.window;
      StreamMap::node_type node = streams.extract(it);
      node.mapped().reset();
      KeptNodes<StreamMap::node_type>::give(std::move(node));
    }
  }

  // Files a stream, in the map node of one let go before on this thread when one is kept (a
  // stream per call comes and goes).
  void file_stream(std::uint32_t id, std::shared_ptr<Stream::State> st) {
    StreamMap::node_type node = KeptNodes<StreamMap::node_type>::take();
    if (node.empty()) {
      streams.emplace(id, std::move(st));
      return;
    }
    node.key() = id;
    node.mapped() = std::move(st);
    streams.insert(std::move(node));
  }

  // Data came for a stream nobody reads any more: it is reset and let go.
  void reset_detached(Stream::State& st) {
    enqueue({FrameType::window_update, kRst, st.id, 0});
    st.reset = true;
    forget(st);
  }

  // The stream a data frame is for (none: ignored), once the frame is known to fit its window.
  Result<std::shared_ptr<Stream::State>> data_stream(const FrameHeader& h) {
    auto found = lookup(h);
    if (!found) return found;
    std::uint32_t limit = *found ? (*found)->credit : cfg.max_receive_window;
    if (h.length > limit)
      return Error("yamux: data beyond the stream's receive window (" + std::to_string(h.length) +
                       " > " + std::to_string(limit) + ")",
                   Errc::invalid_data);
    return found;
  }

  // A data frame whose payload is not all buffered yet.
  asio::awaitable<Result<void>> on_data(const FrameHeader& h) {
    auto found = data_stream(h);
    if (!found) co_return std::move(found).error();
    std::shared_ptr<Stream::State> st = std::move(*found);
    if (h.length > 0) {
      const bool was_reset = st && st->reset;
      auto got = co_await fill(h.length);
      if (!got) co_return std::move(got).error();
      if (!*got) co_return Error("yamux: connection ended inside a frame", Errc::unexpected_eof);
      // A reader woken while the frame came in may have reset its stream: like any frame
      // after our reset, the rest is dropped.
      if (st && st->reset && !was_reset) st.reset();
    }
    co_return deliver(std::move(st), h);
  }

  // Hands a data frame's payload, buffered in full, to its stream (none: dropped).
  Result<void> deliver(std::shared_ptr<Stream::State> st, const FrameHeader& h) {
    std::span<const std::uint8_t> payload(rbuf.data(), h.length);
    rbuf.consume(h.length);  // the bytes stay valid until the next fill
    if (!st) return ok();
    if (st->reset || st->remote_fin) {
      if (h.length > 0) return Error("yamux: data after the stream was closed", Errc::invalid_data);
    } else if (st->detached && h.length > 0) {
      reset_detached(*st);
      return ok();
    } else if (h.length > 0) {
      st->credit -= h.length;
      for (;;) {
        // The waiting reader's buffer takes this frame and, until it is full, the frames
        // that follow before the reader resumes: one wake-up for everything read so far.
        if (!st->waiting_buf.empty() && st->rbuf.empty()) {
          std::size_t direct = std::min(payload.size(), st->waiting_buf.size());
          std::memcpy(st->waiting_buf.data(), payload.data(), direct);
          st->delivered += direct;
          st->waiting_buf = st->waiting_buf.subspan(direct);
          payload = payload.subspan(direct);
        }
        if (st->readable.waiting() && !st->ready_queued) {
          st->ready_queued = true;
          ready.push_back(st);
        }
        if (payload.empty() || !st->ready_queued || !st->waiting_buf.empty()) break;
        // The reader's buffer is full with more of the frame left: it takes what it has
        // now, and when it asks again at once the rest goes straight into its next buffer
        // rather than through the stream's own (the bytes stay valid: no fill happens here).
        wake_ready();
        if (closed || st->reset) return ok();  // what the reader did ends the frame's use
        if (st->detached) {
          reset_detached(*st);
          return ok();
        }
      }
      st->rbuf.append(payload);
    }
    return apply_flags(*st, h.flags);
  }

  Result<void> on_window_update(const FrameHeader& h) {
    auto found = lookup(h);
    if (!found) return std::move(found).error();
    std::shared_ptr<Stream::State> st = std::move(*found);
    if (!st) return ok();
    st->send_window += h.length;
    if (st->send_window > 0xffffffffull)
      return Error("yamux: window update overflows the send window", Errc::invalid_data);
    if (h.length > 0) st->writable.wake_later();
    return apply_flags(*st, h.flags);
  }

  void on_ping(const FrameHeader& h) {
    if (h.flags & kSyn) {
      enqueue({FrameType::ping, kAck, 0, h.length});
    } else if (h.flags & kAck) {
      auto it = pings.find(h.length);
      if (it != pings.end()) {
        it->second.set(std::chrono::steady_clock::now());
        pings.erase(it);
      }
    }
  }

  void on_go_away(const FrameHeader& h) {
    remote_going_away = true;
    backlog_ready.notify();
  }

  // -- ending --
  void terminate(Error why) {
    if (closed) return;
    closed = true;
    reason = std::move(why);
    io->reset();
    for (auto& [id, st] : streams) {
      st->conn_closed = true;
      st->readable.wake_later();
      st->writable.wake_later();
    }
    for (auto& st : accept_queue) st->conn_closed = true;
    for (auto& st : ready) st->readable.wake_later();
    ready.clear();
    streams.clear();
    total_window = 0;
    for (auto& [id, p] : pings) p.set(Error("yamux: connection closed", Errc::cancelled));
    pings.clear();
    accept_ready.wake_later();
    backlog_ready.notify();
    writer_wake.wake_later();
    out_drained.notify();
    closed_notify.notify();
  }

  Error closed_error() const {
    if (reason.message().empty()) return Error("yamux: connection closed", Errc::cancelled);
    return reason;
  }

  // Window update after the application consumed bytes; the window doubles (up to the
  // maximum) when updates come faster than two round trips.
  void maybe_update_window(Stream::State& st) {
    if (st.remote_fin || st.reset || closed) return;
    if (st.consumed < st.window / 2) return;
    auto now = std::chrono::steady_clock::now();
    std::uint32_t grow = 0;
    if (rtt.count() > 0 && now - st.last_update < 2 * rtt && st.window < cfg.max_receive_window &&
        total_window + st.window <= cfg.max_connection_receive) {
      grow = std::min(st.window, cfg.max_receive_window - st.window);
    }
    st.window += grow;
    total_window += grow;
    std::uint32_t delta = st.consumed + grow;
    st.credit += delta;
    st.consumed = 0;
    st.last_update = now;
    enqueue({FrameType::window_update, take_ack(st), st.id, delta});
  }

  asio::awaitable<void> measure_rtt() {
    auto self = shared_from_this();
    auto r = co_await ping_once();
    if (r) rtt = *r;
  }

  asio::awaitable<Result<std::chrono::nanoseconds>> ping_once() {
    if (closed) co_return closed_error();
    std::uint32_t id = next_ping++;
    OneShot<std::chrono::steady_clock::time_point> reply(ex);
    pings.emplace(id, reply.sender());
    auto start = std::chrono::steady_clock::now();
    enqueue({FrameType::ping, kSyn, 0, id});
    auto got = co_await reply.wait();
    if (!got) co_return std::move(got).error();
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(*got - start);
  }
};

// ---- Session ----

std::shared_ptr<Session> Session::start(const asio::any_io_executor& ex,
                                        std::unique_ptr<net::ByteStream> io, Mode mode,
                                        Config config) {
  auto impl = std::make_shared<Impl>(ex, std::move(io), mode, config);
  asio::co_spawn(ex, impl->reader(), asio::detached);
  asio::co_spawn(ex, impl->writer(), asio::detached);
  asio::co_spawn(ex, impl->measure_rtt(), asio::detached);
  return std::make_shared<Session>(impl);
}

Session::~Session() = default;

asio::awaitable<Result<std::unique_ptr<Stream>>> Session::open_stream() {
  auto impl = impl_;
  for (;;) {
    if (impl->closed) co_return impl->closed_error();
    if (impl->closing || impl->remote_going_away)
      co_return Error("yamux: connection is closing", Errc::cancelled);
    if (impl->unacked < impl->cfg.max_ack_backlog) break;
    bool notified = co_await impl->backlog_ready.wait();
    if (!notified) co_return Error("yamux: open cancelled", Errc::cancelled);
  }
  if (impl->streams.size() >= impl->cfg.max_streams)
    co_return Error("yamux: too many open streams", Errc::limit_exceeded);
  if (impl->next_id > 0xffffffffull)
    co_return Error("yamux: stream ids exhausted", Errc::limit_exceeded);
  auto id = static_cast<std::uint32_t>(impl->next_id);
  impl->next_id += 2;
  auto st = impl->make_state(id);
  impl->grant_initial_window(*st);
  st->awaiting_ack = true;
  ++impl->unacked;
  impl->file_stream(id, st);
  impl->enqueue({FrameType::window_update, kSyn, id, impl->initial_window_delta()});
  co_return std::make_unique<Stream>(impl, st);
}

asio::awaitable<Result<std::unique_ptr<Stream>>> Session::accept_stream() {
  auto impl = impl_;
  for (;;) {
    if (auto taken = accept_now()) co_return std::move(*taken);
    bool notified = co_await impl->accept_ready.wait();
    if (!notified) co_return Error("yamux: accept cancelled", Errc::cancelled);
  }
}

std::optional<Result<std::unique_ptr<Stream>>> Session::accept_now() {
  Impl& impl = *impl_;
  while (!impl.accept_queue.empty()) {
    auto st = std::move(impl.accept_queue.front());
    impl.accept_queue.pop_front();
    if (st->reset) continue;  // reset by the peer before we took it
    std::uint32_t delta = impl.initial_window_delta();
    impl.enqueue({FrameType::window_update, impl.take_ack(*st), st->id, delta});
    return std::make_unique<Stream>(impl_, std::move(st));
  }
  if (impl.closed) return impl.closed_error();
  return std::nullopt;
}

asio::awaitable<bool> Session::stream_opened() {
  return impl_->accept_ready.wait();
}

asio::awaitable<Result<std::chrono::nanoseconds>> Session::ping() {
  auto impl = impl_;
  co_return co_await impl->ping_once();
}

asio::awaitable<void> Session::close() {
  using namespace asio::experimental::awaitable_operators;
  auto impl = impl_;
  if (impl->closed) co_return;
  if (!impl->closing) impl->start_closing(GoAwayCode::normal);
  // The writer half-closes after the last frame; the reader ends when the peer closes.
  asio::steady_timer deadline(impl->ex, impl->cfg.close_timeout);
  while (!impl->closed) {
    auto waited =
        co_await (impl->closed_notify.wait() || deadline.async_wait(p2p::detail::kAsTuple));
    if (waited.index() == 1) break;
  }
  impl->terminate(Error());
}

void Session::abort() {
  impl_->terminate(Error("yamux: connection aborted", Errc::cancelled));
}

bool Session::is_closed() const {
  return impl_->closed;
}

asio::awaitable<void> Session::wait_closed() {
  auto impl = impl_;
  while (!impl->closed) {
    bool notified = co_await impl->closed_notify.wait();
    if (!notified) co_return;
  }
}

Error Session::close_reason() const {
  return impl_->reason;
}

std::size_t Session::stream_count() const {
  return impl_->streams.size();
}

std::size_t Session::keep_alive_count() const {
  std::size_t n = 0;
  for (const auto& [id, st] : impl_->streams)
    if (st->keep_alive && !st->detached) ++n;
  return n;
}

std::chrono::steady_clock::time_point Session::last_activity() const {
  return impl_->last_activity;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session::Impl> session, std::shared_ptr<State> state)
    : session_(std::move(session)), state_(std::move(state)) {}

Stream::~Stream() {
  State& st = *state_;
  Session::Impl& s = *session_;
  if (st.reset || st.conn_closed || s.closed) {
    s.forget(st);
    return;
  }
  if (!st.local_fin) {
    s.enqueue(
        {FrameType::window_update, static_cast<std::uint16_t>(kRst | s.take_ack(st)), st.id, 0});
    st.reset = true;
    s.forget(st);
  } else if (!st.remote_fin) {
    st.detached = true;  // forgotten when the peer finishes or sends more data
  } else {
    s.forget(st);
  }
}

void* Stream::operator new(std::size_t) {  // final: always a Stream's size
  return KeptBlocks<Stream>::take();
}

void Stream::operator delete(void* block) noexcept {
  KeptBlocks<Stream>::give(block);
}

std::uint32_t Stream::id() const {
  return state_->id;
}

void Stream::set_keep_alive(bool on) {
  state_->keep_alive = on;
}

namespace {

// What a read of st gives without waiting: bytes buffered (which count against the window),
// the end or a failure; nothing when it must wait for data.
std::optional<net::IoResult> read_at_once(Session::Impl& s, Stream::State& st,
                                          std::span<std::uint8_t> buf) {
  if (st.buffered() == 0) {
    if (st.reset) return net::IoResult{asio::error::connection_reset, 0};
    if (st.remote_fin) return net::IoResult{};
    if (st.conn_closed || s.closed) return net::IoResult{asio::error::connection_aborted, 0};
    if (buf.empty()) return net::IoResult{};
    return std::nullopt;
  }
  const std::size_t n = std::min(buf.size(), st.buffered());
  std::memcpy(buf.data(), st.rbuf.data(), n);
  st.rbuf.consume(n);
  st.consumed += static_cast<std::uint32_t>(n);
  s.maybe_update_window(st);
  return net::IoResult{{}, n};
}

// What a write to st gives without waiting: its failure, or the bytes it may take now, or
// nothing when it must wait for window or for room in the session's write buffer.
std::optional<net::IoResult> write_checked(Session::Impl& s, Stream::State& st,
                                           std::span<const std::uint8_t> buf) {
  if (st.reset) return net::IoResult{asio::error::connection_reset, 0};
  if (st.conn_closed || s.closed || s.closing)
    return net::IoResult{asio::error::connection_aborted, 0};
  if (st.local_fin) return net::IoResult{asio::error::shut_down, 0};
  if (buf.empty()) return net::IoResult{};
  if (st.send_window == 0 || s.out.size() >= s.cfg.write_buffer) return std::nullopt;
  const std::size_t room = s.cfg.write_buffer - s.out.size();
  const std::size_t n = std::min<std::size_t>(
      {buf.size(), st.send_window, std::max<std::size_t>(room, s.cfg.split_send_size)});
  return net::IoResult{{}, n};
}

// Queues the first n bytes of buf as data frames of st (n already taken from its window).
// The writer task sends them at its next turn of the loop, together with what this and other
// streams queue before it comes (a FIN right after the data, the answers of every call handled
// in this turn): one connection write for all of them, whether or not a write is under way
// now. While one is, the writer sends the queue as soon as that write is done.
void queue_data(Session::Impl& s, Stream::State& st, std::span<const std::uint8_t> buf,
                std::size_t n) {
  for (std::size_t at = 0; at < n; at += s.cfg.split_send_size) {
    std::size_t chunk = std::min<std::size_t>(s.cfg.split_send_size, n - at);
    s.enqueue({FrameType::data, s.take_ack(st), st.id, static_cast<std::uint32_t>(chunk)},
              buf.subspan(at, chunk), false);
  }
  if (!s.writing) s.wake_writer();
}

}  // namespace

std::optional<net::IoResult> Stream::read_now(std::span<std::uint8_t> buf) {
  return read_at_once(*session_, *state_, buf);
}

asio::awaitable<net::IoResult> Stream::read_some(std::span<std::uint8_t> buf) {
  if (std::optional<net::IoResult> now = read_at_once(*session_, *state_, buf)) co_return *now;
  auto session = session_;
  auto state = state_;
  State& st = *state;
  for (;;) {
    st.waiting_buf = buf;
    st.delivered = 0;
    bool notified = co_await st.readable.wait();
    st.waiting_buf = {};
    const std::size_t n = std::exchange(st.delivered, 0);
    if (n > 0) {  // copied straight into buf (kept even when the wait was cancelled)
      st.consumed += static_cast<std::uint32_t>(n);
      session->maybe_update_window(st);
      co_return net::IoResult{{}, n};
    }
    if (!notified) co_return net::IoResult{asio::error::operation_aborted, 0};
    if (std::optional<net::IoResult> now = read_at_once(*session, st, buf)) co_return *now;
  }
}

std::optional<net::IoResult> Stream::write_now(std::span<const std::uint8_t> buf) {
  State& st = *state_;
  Session::Impl& s = *session_;
  std::optional<net::IoResult> checked = write_checked(s, st, buf);
  if (!checked || checked->ec || checked->bytes == 0) return checked;
  const std::size_t n = checked->bytes;
  if (n >= s.cfg.split_send_size) return std::nullopt;  // write_some may send it through
  st.send_window -= n;
  queue_data(s, st, buf, n);
  return checked;
}

asio::awaitable<net::IoResult> Stream::write_some(std::span<const std::uint8_t> buf) {
  auto session = session_;
  auto state = state_;
  State& st = *state;
  Session::Impl& s = *session;
  std::optional<net::IoResult> checked;
  for (;;) {
    checked = write_checked(s, st, buf);
    if (checked) break;
    bool waited = false;
    if (st.send_window == 0) {
      waited = co_await st.writable.wait();
    } else {
      waited = co_await s.out_drained.wait();
    }
    if (!waited) co_return net::IoResult{asio::error::operation_aborted, 0};
  }
  if (checked->ec || checked->bytes == 0) co_return *checked;
  const std::size_t n = checked->bytes;
  st.send_window -= n;
  if (n >= s.cfg.split_send_size) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (s.can_write_through(cs)) {
      // Nobody else is writing: the frames go out in one gather write of their headers and
      // the caller's own bytes, behind what was queued before them.
      co_await s.write_data_through(st, buf.first(n));
      co_return net::IoResult{{}, n};
    }
  }
  queue_data(s, st, buf, n);
  co_return net::IoResult{{}, n};
}

std::optional<boost::system::error_code> Stream::shutdown_write_now() {
  State& st = *state_;
  Session::Impl& s = *session_;
  if (st.reset) return asio::error::connection_reset;
  if (st.conn_closed || s.closed) return asio::error::connection_aborted;
  if (st.local_fin) return boost::system::error_code{};
  st.local_fin = true;
  s.enqueue(
      {FrameType::window_update, static_cast<std::uint16_t>(kFin | s.take_ack(st)), st.id, 0});
  if (st.remote_fin) s.forget(st);
  return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> Stream::shutdown_write() {
  co_return *shutdown_write_now();
}

void Stream::reset() {
  State& st = *state_;
  Session::Impl& s = *session_;
  if (st.reset || st.conn_closed || s.closed) return;
  s.enqueue(
      {FrameType::window_update, static_cast<std::uint16_t>(kRst | s.take_ack(st)), st.id, 0});
  st.reset = true;
  st.readable.wake_later();
  st.writable.wake_later();
  s.forget(st);
}

}  // namespace zelk::p2p::yamux
