// Cleartext HTTP/2 connections (prior knowledge) on libnghttp2. The session object is used
// only on the connection's strand; handlers run as tasks of their own on that strand and
// hand their responses back to the session there.

#include <array>
#include <cstring>
#include <map>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/server_detail.h"

namespace zelk::http::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One request and its response. The connection's map and the running tasks share ownership, so a
// task that resumes after the stream has left the map still has a valid object to look at.
struct H2Stream {
  std::int32_t id = 0;
  Request req;
  // Set before the stream's tasks are cancelled. handle, pull and submit test it, because nghttp2
  // no longer knows the stream id by then.
  bool closed = false;
  bool too_large = false;
  bool responded = false;
  bool head_only = false;
  // Response body: bytes waiting for DATA frames, and the stream that produces more.
  std::string pending;
  // How much of `pending` has already gone into DATA frames; it returns to 0 together with an
  // emptied `pending`.
  std::size_t offset = 0;
  bool eof = false;
  bool failed = false;
  // True while a pull runs, so that two pulls cannot read the source at once and mix up the order
  // of the pieces.
  bool fetching = false;
  std::shared_ptr<BodySource> source;
  // Holds one slot, used first by the dispatch and later by each pull in turn. They do not
  // overlap: the source is set after the dispatch has returned, and `fetching` admits one pull at
  // a time.
  asio::cancellation_signal cancel;
};

// HTTP/2 field names must be lower case. ASCII letters alone are changed, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Three coroutines share the session: run reads the socket and feeds nghttp2, whose callbacks
// collect requests and start handlers; writer sends what nghttp2 has queued; idle_watch ends an
// unused connection. Submitting a response only queues frames, so it may happen inside a callback,
// and signal_write then wakes the writer.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(std::shared_ptr<const ServerCore> core, tcp::socket socket, std::string peer)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        ex_(socket_.get_executor()),
        wake_(ex_),
        peer_(std::move(peer)) {}

  // run deletes the session and nulls the pointer when it reaches its end; this covers leaving
  // earlier, as after a failed upgrade.
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::shared_ptr<ConnectionSlot> slot, std::string initial,
                            std::optional<H2Upgrade> upgraded);

 private:
  // nghttp2 callbacks
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    // Trailers also arrive as HEADERS frames but with another category, and must not replace the
    // stream already in the map.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<H2Stream>();
    s->id = frame->hd.stream_id;
    s->req.version = kHttp2;
    s->req.peer = self->peer_;
    s->req.method.clear();
    self->streams_[s->id] = s;
    // Recorded apart from the map, so that a stream which opens and closes between two idle checks
    // still counts as use.
    self->active_ = true;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto& req = it->second->req;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Pseudo-headers are turned into what an HTTP/1.1 request would carry: `:authority` becomes
    // Host. Others, such as `:scheme`, match no branch and are dropped.
    if (n == ":method")
      req.method = std::string(v);
    else if (n == ":path")
      req.set_target(v);
    else if (n == ":authority") {
      if (!req.headers.contains("host")) req.headers.add("host", v);
    } else if (!n.empty() && n.front() != ':')
      req.headers.add(n, v);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto& s = *it->second;
    // The 413 is already submitted, so the rest of the body is discarded as it arrives.
    if (s.too_large) return 0;
    // Tested before appending, so the stored body stays within the limit. With a limit of 10 and 8
    // bytes held, 2 more are accepted (10) and 3 more are refused (11).
    if (s.req.body.size() + len > self->core_->options.body_limit) {
      s.too_large = true;
      s.req.body.clear();
      self->refuse(it->second, 413);
      return 0;
    }
    s.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto s = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // A declared length over the limit is refused before any body arrives. A value that is not a
      // plain number is passed over here, and on_data_chunk still counts the real bytes.
      if (auto cl = s->req.headers.get("content-length")) {
        std::uint64_t n = 0;
        bool digits = !cl->empty();
        for (char c : *cl) {
          // The bound keeps the next step from overflowing: the largest n let through is
          // 1844674407370955160, and ten times that plus 9 still fits in 64 bits.
          if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
            digits = false;
            break;
          }
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits && n > self->core_->options.body_limit) {
          s->too_large = true;
          self->refuse(s, 413);
          return 0;
        }
      }
    }
    // END_STREAM may come on the HEADERS frame (no body), on the last DATA frame or on trailers;
    // in each case the request is complete. A refused stream has its answer and gets no handler.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->too_large && !s->responded)
      self->start_handler(s);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    // This copy keeps the stream alive after the erase below drops the map's reference.
    auto s = it->second;
    self->streams_.erase(it);
    s->closed = true;
    s->source.reset();
    s->cancel.emit(asio::cancellation_type::terminal);
    return 0;
  }

  // nghttp2 calls this when it can send DATA for a stream. It copies from `pending`; when that is
  // empty it reports the end or a failure, or defers the stream while a pull fetches more.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto* s = static_cast<H2Stream*>(source->ptr);
    const std::size_t avail = s->pending.size() - s->offset;
    if (avail == 0) {
      // Checked once `pending` is used up, so pieces that arrived before the failure are still
      // sent. This return value makes nghttp2 reset the one stream and leave the connection
      // running.
      if (s->failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      if (s->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // A deferred stream is not asked again until nghttp2_session_resume_data, which pull calls
      // once it has a result.
      self->fetch(s->id);
      return NGHTTP2_ERR_DEFERRED;
    }
    // With 40000 bytes pending and a `length` of 16384, successive calls give 16384, 16384 and
    // 7232 bytes.
    const std::size_t n = std::min(avail, length);
    std::memcpy(buf, s->pending.data() + s->offset, n);
    s->offset += n;
    if (s->offset == s->pending.size()) {
      s->pending.clear();
      s->offset = 0;
      // For a body known to be complete, the end flag travels with the last bytes. A streamed body
      // learns of its end later and finishes with an empty DATA frame.
      if (s->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  void signal_write() {
    // The flag matters when the writer is busy with a socket write: no wait is pending then, so
    // the cancel alone would be lost.
    write_wanted_ = true;
    wake_.cancel();
  }

  void refuse(const std::shared_ptr<H2Stream>& s, int status) {
    Response res = Response::text(status, std::string(reason_phrase(status)));
    submit(s, res);
  }

  void start_handler(const std::shared_ptr<H2Stream>& s) {
    // Noted now because handle moves the request out of the stream, and submit needs to know
    // later.
    s->head_only = s->req.method == "HEAD";
    asio::co_spawn(ex_, handle(shared_from_this(), s), asio::detached);
  }

  // Runs the request through dispatch and submits the result. Both pointers are taken by value, so
  // connection and stream outlive every suspension here.
  static asio::awaitable<void> handle(std::shared_ptr<H2Connection> self,
                                      std::shared_ptr<H2Stream> s) {
    Request req = std::move(s->req);
    auto op = asio::co_spawn(self->ex_, dispatch(*self->core_, std::move(req)),
                             asio::bind_cancellation_slot(s->cancel.slot(), asio::use_awaitable));
    Response res;
    try {
      res = co_await std::move(op);
    } catch (const std::exception&) {
      co_return;
    }
    // While the dispatch was suspended the client may have reset the stream, or run may have ended
    // and deleted the session.
    if (s->closed || !self->session_) co_return;
    // HTTP/2 has no 101 and no Upgrade mechanism, so an answer that would switch protocols cannot
    // be sent as it is.
    if (res.websocket || res.status == 101) {
      res = Response::text(426, "Upgrade Required");
    }
    self->submit(s, res);
  }

  // Queues the response head and, if there is a body, sets up read_body to supply it. The first
  // response for a stream wins; later calls return at once.
  void submit(const std::shared_ptr<H2Stream>& s, Response& res) {
    if (s->responded || s->closed || !session_) return;
    s->responded = true;
    const bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(res.status));
    for (const auto& [name, value] : res.headers)
      if (response_header_allowed(name, value)) fields.emplace_back(lower(name), value);
    // HEAD is not excepted: a HEAD answer with a 1200-byte body announces 1200 and sends no DATA.
    // A streamed body has no length to announce.
    if (!res.stream && !no_body)
      fields.emplace_back("content-length", std::to_string(res.body.size()));
    // The entries point into the strings of `fields`, which must stay unchanged until the submit
    // call; nghttp2 copies names and values there.
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (auto& [n, v] : fields)
      nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()),
                              reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE});

    const bool with_body = !no_body && !s->head_only && (res.stream || !res.body.empty());
    int rv;
    if (with_body) {
      s->pending = std::move(res.body);
      s->offset = 0;
      s->source = std::move(res.stream);
      // A whole body is complete from the start. With a source, any bytes in `res.body` go out
      // first and read_body then fetches the rest.
      s->eof = !s->source;
      nghttp2_data_provider provider{};
      // A raw pointer: it stays valid because the map holds the stream until nghttp2 reports it
      // closed.
      provider.source.ptr = s.get();
      provider.read_callback = &H2Connection::read_body;
      rv = nghttp2_submit_response(session_, s->id, nv.data(), nv.size(), &provider);
    } else {
      rv = nghttp2_submit_response(session_, s->id, nv.data(), nv.size(), nullptr);
    }
    if (rv != 0)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    signal_write();
  }

  void fetch(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto s = it->second;
    if (s->fetching || !s->source) return;
    s->fetching = true;
    asio::co_spawn(ex_, pull(shared_from_this(), s), asio::detached);
  }

  static asio::awaitable<void> pull(std::shared_ptr<H2Connection> self,
                                    std::shared_ptr<H2Stream> s) {
    // An own reference, since on_stream_close may reset the stream's source while the piece is
    // awaited.
    auto source = s->source;
    auto op = asio::co_spawn(self->ex_, next_piece(source),
                             asio::bind_cancellation_slot(s->cancel.slot(), asio::use_awaitable));
    Result<std::optional<std::string>> piece = Error("streamed body: failed");
    try {
      auto got = co_await std::move(op);
      piece = std::move(got.value);
    } catch (const std::exception& e) {
      piece = Error(std::string("streamed body: ") + e.what());
    }
    s->fetching = false;
    if (s->closed || !self->session_) co_return;
    // An error, the end (an empty optional) and a new piece all lead to the resume below, because
    // read_body has to run again to report any of them. An empty piece simply makes it fetch once
    // more.
    if (!piece)
      s->failed = true;
    else if (!*piece) {
      s->eof = true;
      s->source.reset();
    } else {
      s->pending += **piece;
    }
    nghttp2_session_resume_data(self->session_, s->id);
    self->signal_write();
  }

  // An HTTP/2 connection without streams for a whole idle period is sent GOAWAY (the writer
  // then closes it), as an idle HTTP/1.1 keep-alive connection is closed.
  asio::awaitable<void> idle_watch() {
    // A period counts as idle if no stream is open at its end and none was opened during it. With
    // a timeout of 60 s and one short request at 10 s, the check at 60 s clears `active_` and the
    // one at 120 s sends GOAWAY.
    while (!closed_) {
      idle_.expires_after(core_->options.idle_timeout);
      co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_ || !session_) break;
      if (streams_.empty() && !active_) {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        signal_write();
        break;
      }
      active_ = false;
    }
  }

  // The one place that takes bytes from nghttp2 and writes them to the socket, so writes do not
  // overlap and frames keep their order.
  asio::awaitable<void> writer() {
    while (true) {
      while (write_wanted_ && session_ && !closed_) {
        // Cleared before draining, so that a signal raised during a socket write causes another
        // round.
        write_wanted_ = false;
        while (true) {
          const std::uint8_t* data = nullptr;
          // The bytes belong to nghttp2 and are valid until the next mem_send, so each write is
          // awaited before asking for more.
          const ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            closed_ = true;
            break;
          }
          if (n == 0) break;
          auto [ec, written] =
              co_await asio::async_write(socket_, asio::buffer(data, static_cast<std::size_t>(n)),
                                         asio::as_tuple(asio::use_awaitable));
          if (ec) {
            closed_ = true;
            break;
          }
        }
      }
      // nghttp2 wants neither to read nor to write once a GOAWAY has gone out and the last open
      // stream is done; this is how a graceful end reaches the socket.
      if (closed_ || !session_ ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        // Closing also completes the read pending in run, which ends the reader loop.
        socket_.close(ignored);
        break;
      }
      // The timer serves as a condition variable: it does not expire by itself, and signal_write's
      // cancel ends the wait.
      wake_.expires_at(asio::steady_timer::time_point::max());
      if (write_wanted_) continue;
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Set before the cancel, because run tests it when it wakes to decide whether the session may
    // be deleted.
    writer_done_ = true;
    reader_wake_.cancel();
  }

  std::shared_ptr<const ServerCore> core_;
  tcp::socket socket_;
  // Must stay declared after `socket_`, which it is taken from, and before the timers, which are
  // built from it.
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  asio::steady_timer reader_wake_{ex_};
  asio::steady_timer idle_{ex_};
  bool active_ = false;
  std::string peer_;
  // Null before run creates it and after run deletes it; tasks that resume late test for that.
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  bool write_wanted_ = false;
  bool closed_ = false;
  bool writer_done_ = false;
};

asio::awaitable<void> H2Connection::run(std::shared_ptr<ConnectionSlot> slot, std::string initial,
                                        std::optional<H2Upgrade> upgraded) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  const int created = nghttp2_session_server_new(&session_, cbs, this);
  // The session keeps its own copy of the callbacks.
  nghttp2_session_callbacks_del(cbs);
  if (created != 0) {
    session_ = nullptr;
    co_return;
  }
  // Each stream may have 1 MiB (1 << 20) of body in flight. That setting does not cover the
  // connection's own window, so it is raised separately below (stream id 0) to 16 MiB, enough for
  // 16 streams with full windows.
  const std::array<nghttp2_settings_entry, 2> settings{
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
      nghttp2_settings_entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  if (upgraded) {
    // The upgrade request is stream 1, half-closed by the client; its answer goes there.
    const bool head = upgraded->request.method == "HEAD";
    if (nghttp2_session_upgrade2(session_,
                                 reinterpret_cast<const std::uint8_t*>(upgraded->settings.data()),
                                 upgraded->settings.size(), head ? 1 : 0, nullptr) != 0)
      co_return;
    // This request came over HTTP/1.1 and not as a HEADERS frame, so the stream is entered in the
    // map by hand and its handler started directly.
    auto s = std::make_shared<H2Stream>();
    s->id = 1;
    s->req = std::move(upgraded->request);
    s->req.version = kHttp2;
    streams_[1] = s;
    start_handler(s);
  }

  // The hooks hold a weak reference, so a slot that outlives the connection does not keep it
  // alive. Both post to the connection's executor because the session and streams may be touched
  // only there.
  std::weak_ptr<H2Connection> weak = shared_from_this();
  auto ex = ex_;
  slot->install(
      [weak, ex] {
        asio::post(ex, [weak] {
          auto self = weak.lock();
          if (!self || !self->session_ || self->closed_) return;
          // The graceful stop: streams up to the id named here are still answered, and the writer
          // closes the socket after the last one.
          nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                                nghttp2_session_get_last_proc_stream_id(self->session_),
                                NGHTTP2_NO_ERROR, nullptr, 0);
          self->signal_write();
        });
      },
      [weak, ex] {
        asio::post(ex, [weak] {
          auto self = weak.lock();
          if (!self) return;
          // The immediate stop: closing the socket breaks off reads and writes, running handlers
          // are cancelled, and run then cleans up.
          self->closed_ = true;
          boost::system::error_code ignored;
          self->socket_.close(ignored);
          for (auto& [id, s] : self->streams_) s->cancel.emit(asio::cancellation_type::terminal);
          self->signal_write();
        });
      });

  // Bytes already read from the socket before this connection took over; they precede anything
  // still to be read.
  if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(initial.data()),
                               initial.size()) < 0) {
    // No early return here: the writer must still start, since it closes the socket and run waits
    // for it below.
    closed_ = true;
  }
  signal_write();
  // The lambda's captured pointer keeps the connection alive for as long as the coroutine runs;
  // the coroutine itself holds just `this`.
  asio::co_spawn(
      ex_, [self = shared_from_this()]() { return self->writer(); }, asio::detached);
  asio::co_spawn(
      ex_, [self = shared_from_this()]() { return self->idle_watch(); }, asio::detached);

  std::array<std::uint8_t, 16384> buf;
  while (!closed_) {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || closed_ || !session_) break;
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
    // Received frames can queue replies of nghttp2's own, such as SETTINGS and PING
    // acknowledgements, even when no handler has answered.
    signal_write();
  }
  closed_ = true;
  signal_write();
  idle_.cancel();
  // Marked closed before being cancelled, so a handler or pull that resumes drops its result.
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->source.reset();
    s->cancel.emit(asio::cancellation_type::terminal);
  }
  // The writer may be suspended in a write of bytes owned by the session, so the session must
  // outlive it.
  while (!writer_done_) {
    reader_wake_.expires_at(asio::steady_timer::time_point::max());
    co_await reader_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  streams_.clear();
  nghttp2_session_del(session_);
  // Handlers may still be finishing; they hold the connection and find out from this null that
  // there is nothing to submit to.
  session_ = nullptr;
}

}  // namespace

// Serves one connection and completes when it has ended. The object must be owned by a shared_ptr,
// because run and the tasks it starts call shared_from_this.
asio::awaitable<void> serve_h2(std::shared_ptr<const ServerCore> core,
                               std::shared_ptr<ConnectionSlot> slot, tcp::socket socket,
                               std::string initial, std::string peer,
                               std::optional<H2Upgrade> upgraded) {
  auto conn = std::make_shared<H2Connection>(std::move(core), std::move(socket), std::move(peer));
  auto running = conn->run(std::move(slot), std::move(initial), std::move(upgraded));
  co_await std::move(running);
}

}  // namespace zelk::http::detail
