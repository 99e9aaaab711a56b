#pragma once

// Loopback servers and certificates for the HTTP client's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace zelk::http::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A TCP server on 127.0.0.1 (a free port) that hands each accepted connection, one after the
// other, to `session` on a thread of its own. Sessions must end by themselves (the client
// closing its end is enough when they read until it does).
class RawServer {
 public:
  using Session = std::function<void(tcp::socket&)>;

  explicit RawServer(Session session)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        session_(std::move(session)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        session_(socket);
        socket.close(ec);
      }
    });
  }
  ~RawServer() {
    stopping_ = true;
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Session session_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads a request head (through the blank line) from a blocking stream.
template <class Stream>
std::string read_head(Stream& s) {
  asio::streambuf buf;
  boost::system::error_code ec;
  asio::read_until(s, buf, "\r\n\r\n", ec);
  return std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
}

template <class Stream>
void write_text(Stream& s, const std::string& text) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
}

// Reads until the peer closes or fails (a session that answers nothing).
template <class Stream>
void drain(Stream& s) {
  char buf[512];
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(buf), ec);
}

// A port nothing listens on (bound, then released).
inline unsigned short closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Runs a coroutine to its end on a fresh event loop; fails the test after `limit`.
template <class T>
std::optional<T> run(asio::awaitable<T> task,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(out.has_value()) << "the client did not finish within " << limit.count() << " ms";
  return out;
}

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate for a subject alternative name ("IP:127.0.0.1",
// "DNS:localhost").
inline Certificate self_signed(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(san.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  Certificate c;
  c.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  c.key_pem = to_pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return c;
}

}  // namespace zelk::http::test
