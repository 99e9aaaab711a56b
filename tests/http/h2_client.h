/*
 * Drives an nghttp2 client session by hand over a blocking loopback socket. get_all() submits the
 * requests, then alternates between writing what the session has queued and feeding it the bytes
 * received. The callbacks fill answers_ by stream id and count closed streams, and that count ends
 * the loop. They run inside the session calls on the caller's thread, so the shared state needs no
 * lock.
 */
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace zelk::http::test {

// A blocking HTTP/2 client (prior knowledge) that sends several requests at once on one
// connection and waits for all of them: the server's multiplexing seen from outside.
class H2TestClient {
 public:
  struct Answer {
    std::string status;
    std::string body;
  };

  explicit H2TestClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    authority_ = "127.0.0.1:" + std::to_string(port);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nl,
           const std::uint8_t* value, std::size_t vl, std::uint8_t, void* self) {
          if (std::string_view(reinterpret_cast<const char*>(name), nl) == ":status")
            static_cast<H2TestClient*>(self)->answers_[frame->hd.stream_id].status =
                std::string(reinterpret_cast<const char*>(value), vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                std::size_t len, void* self) {
          static_cast<H2TestClient*>(self)->answers_[id].body.append(
              reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t, std::uint32_t, void* self) {
          // Counts a close whatever its error code, so a reset stream also ends the wait, with
          // whatever part of its answer had arrived.
          ++static_cast<H2TestClient*>(self)->closed_;
          return 0;
        });
    // The session keeps `this` for the callbacks, so the object must stay at its address; the
    // callback table is copied and can be freed at once.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Only queued here; it goes out with the first get_all().
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2TestClient() { nghttp2_session_del(session_); }

  // GETs every path at once; the answers in the order of the paths.
  std::vector<Answer> get_all(const std::vector<std::string>& paths) {
    std::vector<std::int32_t> ids;
    for (const auto& path : paths) {
      std::string method = "GET", scheme = "http", p = path;
      std::vector<nghttp2_nv> nv{field(":method", method), field(":scheme", scheme),
                                 field(":authority", authority_), field(":path", p)};
      // nghttp2 copies the fields, so the loop's strings may end with each round. Client stream
      // ids are odd: two paths on a new connection get 1 and 3.
      const auto id =
          nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), nullptr, nullptr);
      if (id < 0) throw std::runtime_error("submit failed");
      ids.push_back(id);
    }
    // closed_ runs on over the connection's life: after 20 closed streams, 20 more paths wait for
    // 40.
    const std::size_t want = closed_ + paths.size();
    while (closed_ < want) {
      const std::uint8_t* data;
      ssize_t n;
      // Also sends what receiving has queued, such as SETTINGS acknowledgements and window
      // updates.
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
        boost::asio::write(socket_, boost::asio::buffer(data, static_cast<std::size_t>(n)));
      // Sending can close a stream too; reading after the last close could block forever.
      if (closed_ >= want) break;
      std::uint8_t buf[16384];
      // Throws when the server closes the connection early, which ends the wait.
      const auto got = socket_.read_some(boost::asio::buffer(buf));
      if (nghttp2_session_mem_recv(session_, buf, got) < 0) throw std::runtime_error("bad frames");
    }
    std::vector<Answer> out;
    for (auto id : ids) out.push_back(answers_[id]);
    return out;
  }

 private:
  // Holds pointers, not copies: both strings must live until the submit call returns.
  static nghttp2_nv field(std::string_view name, std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::string authority_;
  std::map<std::int32_t, Answer> answers_;
  std::size_t closed_ = 0;
};

}  // namespace zelk::http::test
