/*
 * Gives tests a local HTTP and HTTPS server to talk to, and a way to run coroutines from plain
 * test code. FakeUpstream writes the Python script to a temporary directory, starts it and waits
 * until it reports its ports. From then on the test and the server share that directory: the
 * server leaves records of requests there, and the test can put a file there to release a paused
 * stream. For TLS, make_test_ca must have filled the directory passed to the constructor.
 */
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/process.h"
#include "support/temp_dir.h"

// A model provider of the tests' own: python3's HTTP server on 127.0.0.1 (plain, and TLS with
// a certificate of a test CA), recording what each request carried.
namespace zelk::adapter_bridge::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

inline constexpr std::string_view kUpstreamScript = R"py(
import http.server, json, os, ssl, sys, threading, time
LOG = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def read_body(self):
        n = int(self.headers.get("content-length") or 0)
        data = bytearray()
        while len(data) < n:
            chunk = self.rfile.read(min(1 << 20, n - len(data)))
            if not chunk: break
            data += chunk
        return bytes(data)
    def reply(self, code, body, ctype="application/json", extra=()):
        self.send_response(code)
        self.send_header("content-type", ctype)
        self.send_header("content-length", str(len(body)))
        for k, v in extra: self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
    def any(self):
        data = self.read_body()
        seen = {"method": self.command, "path": self.path,
                "authorization": self.headers.get_all("authorization") or [],
                "x-api-key": self.headers.get_all("x-api-key") or [],
                "proxy-authorization": self.headers.get_all("proxy-authorization") or [],
                "size": len(data)}
        with open(os.path.join(LOG, "last.json"), "w") as f: json.dump(seen, f)
        p = self.path
        if p.startswith("/v1/sse"):
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            def chunk(b):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(b), b)); self.wfile.flush()
            chunk(b"data: one\n\n")
            released = False
            for _ in range(300):
                if os.path.exists(os.path.join(LOG, "release")):
                    released = True; break
                time.sleep(0.05)
            with open(os.path.join(LOG, "sse.json"), "w") as f: json.dump({"released": released}, f)
            chunk(b"data: two\n\n")
            self.wfile.write(b"0\r\n\r\n"); self.wfile.flush()
        elif p.startswith("/v1/unauth"):
            self.reply(401, b'{"error":"bad key"}',
                       extra=[("www-authenticate", "Bearer"), ("proxy-connection", "keep-alive")])
        elif p.startswith("/v1/redirect"):
            self.reply(302, b"", extra=[("location", "http://127.0.0.1:9/elsewhere")])
        elif p.startswith("/v1/big"):
            n = int(p.split("=")[1])
            self.send_response(200)
            self.send_header("content-length", str(n))
            self.end_headers()
            block = b"x" * (1 << 20)
            while n > 0:
                self.wfile.write(block[:min(n, len(block))]); n -= min(n, len(block))
        elif p.startswith("/v1/chat/completions"):
            reply = {"id": "c1", "object": "chat.completion", "created": 0, "model": "fake-model",
                     "choices": [{"index": 0, "finish_reason": "stop",
                                  "message": {"role": "assistant", "content": "fake says hi"}}],
                     "usage": {"prompt_tokens": 1, "completion_tokens": 3, "total_tokens": 4}}
            self.reply(200, json.dumps(reply).encode())
        else:
            self.reply(200, json.dumps(seen).encode())
    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_BREW = any
plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
servers = [plain]
if len(sys.argv) > 3:
    tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    servers.append(tls)
for s in servers: threading.Thread(target=s.serve_forever, daemon=True).start()
print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
sys.stdin.read()
)py";

// Makes a test CA and a certificate for 127.0.0.1 signed by it: ca.pem, srv.pem, srv.key.
inline void make_test_ca(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  // The directory is passed as $0 and quoted, so a path with spaces works and is never parsed as
  // shell code. The && chain makes a failure at any step the exit code. The address goes into
  // subjectAltName through the ext file because TLS clients match an IP address there, and
  // openssl's x509 command does not copy requested extensions by default.
  auto out = test::run_process(
      "/bin/sh",
      {"-c",
       "cd \"$0\" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
       "-keyout ca.key -out ca.pem -days 1 -subj /CN=zelk-test-ca 2>/dev/null && "
       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key "
       "-out srv.csr -subj /CN=127.0.0.1 2>/dev/null && "
       "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
       "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
       "-days 1 -extfile ext 2>/dev/null",
       d});
  // A fatal failure returns from this function alone; the calling test goes on unless it checks
  // for it.
  ASSERT_EQ(out.exit_code, 0) << out.err;
}

// The upstream process; killed with the object.
struct FakeUpstream {
  // Holds the script, last.json and sse.json; a test creates release here. Declared before child
  // so that it is destroyed after it, while members go in reverse order.
  test::TempDir log;
  std::optional<core::process::Process> child;
  unsigned short port = 0;
  // Stays 0 when no TLS directory is given.
  unsigned short tls_port = 0;

  explicit FakeUpstream(std::optional<std::filesystem::path> tls_dir = std::nullopt) {
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before python3 opens it.
    std::ofstream(log / "upstream.py") << kUpstreamScript;
    core::process::SpawnOptions o;
    o.program = kPython;
    o.args = {(log / "upstream.py").string(), log.path().string()};
    // With both files sys.argv has four entries, which passes the script's test for more than
    // three and starts the TLS server.
    if (tls_dir) {
      o.args.push_back((*tls_dir / "srv.pem").string());
      o.args.push_back((*tls_dir / "srv.key").string());
    }
    o.in = core::process::Stdio::pipe;  // held open: the server runs until it closes
    o.out = core::process::Stdio::pipe;
    o.new_session = true;
    auto spawned = core::process::Process::spawn(o);
    // Throws because a constructor cannot use the ASSERT macros, which return from the function.
    if (!spawned) throw std::runtime_error(spawned.error().message());
    child.emplace(std::move(*spawned));
    const int fd = child->take_stdout();
    // Blocks until the ports line arrives. The script prints it after binding its sockets, so
    // connections are accepted from here on. If python3 exits early, read returns 0 and the line
    // stays empty.
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    std::istringstream ports(line);
    // "40001 40002" fills both ports. With one number the second read fails and leaves tls_port at
    // 0; an empty line leaves port at 0, which is reported as a failed start.
    ports >> port >> tls_port;
    if (port == 0) throw std::runtime_error("fake upstream did not start");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
  std::string tls_base() const { return "https://127.0.0.1:" + std::to_string(tls_port) + "/v1"; }
  // Describes the latest request, as the file is overwritten by each one. A file that is missing
  // or not valid JSON gives a discarded value instead of an exception.
  nlohmann::json last() const {
    std::ifstream f(log / "last.json");
    return nlohmann::json::parse(f, nullptr, false);
  }
};

// Runs an awaitable to its end on a private event loop.
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  // Optional, so that T needs no default constructor.
  std::optional<T> out;
  auto body = [](boost::asio::awaitable<T> op,
                 std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  // The future carries an exception thrown by op.
  auto fut = boost::asio::co_spawn(io, body(std::move(op), out), boost::asio::use_future);
  io.run();
  // Must follow io.run(), since no other thread drives the loop and an earlier get() would wait
  // forever. It rethrows a failure of op, so out is read only when it holds a value.
  fut.get();
  return std::move(*out);
}
// A separate overload because there is no std::optional<void>; with no result to carry, op is
// spawned directly.
inline void run_sync(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  fut.get();
}

}  // namespace zelk::adapter_bridge::testing
