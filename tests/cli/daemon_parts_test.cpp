// The daemon's building blocks on their own: listener bind with retry, node key files,
// daemon.pid, the detached child's arguments, the service unit, the bootstrap node's lists and
// cluster check lines, and the embedding service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/api/caps.h"
#include "cli/auto_update/auto_update.h"
#include "cli/cmds/bootstrap.h"
#include "cli/cmds/daemon.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/serve.h"
#include "cli/daemon_key.h"
#include "cli/daemon_pid.h"
#include "core/encoding.h"
#include "core/files.h"
#include "daemon_support.h"
#include "embed_server/server.h"
#include "http/server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Drives one coroutine to its end on the calling thread and returns its value. The optional spares
// T a default constructor. The body must finish with a value, since the result is dereferenced
// without a check, and nothing else may keep io busy, since run() returns only when no work is
// left.
template <class T>
T run_co(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> out;
  // The coroutine reaches body and out through this closure's captures, so the closure is a named
  // local that lives until run() has returned.
  auto task = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(body)); };
  asio::co_spawn(io, task(), asio::detached);
  // A context that ran out of work stays stopped, and run() would then return at once. Restarting
  // allows several calls on the same context, as the tests below make.
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(BindWithRetry, FreePortBusyPortAndBadAddress) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor in bound stays open, which is what makes
  // that port busy for the next attempts.
  auto bound = run_co(io, auto_update::bind_with_retry(io.get_executor(), "127.0.0.1:0", 0));
  ASSERT_TRUE(bound) << bound.error().message();
  auto port = bound->local_endpoint().port();
  std::string busy = "127.0.0.1:" + std::to_string(port);

  // Held past a budget of 0: the first attempt's error.
  auto again = run_co(io, auto_update::bind_with_retry(io.get_executor(), busy, 0));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("in use"), std::string::npos) << again.error().message();

  // Released after about 300 ms: a later attempt gets the port.
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    // The close is posted, not called from this thread, so the acceptor is touched only by the
    // thread that runs io. The handler runs while bind_with_retry is waiting between attempts.
    asio::post(io, [&] { bound->close(); });
  });
  auto start = std::chrono::steady_clock::now();
  auto retried = run_co(io, auto_update::bind_with_retry(io.get_executor(), busy, 5));
  releaser.join();
  ASSERT_TRUE(retried) << retried.error().message();
  // The clock starts slightly after the releasing thread, so the elapsed time can fall a little
  // short of 300 ms. The bound of 250 ms allows for that and still rules out success at the first
  // attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // In order: no port, a host name instead of an address, IPv6 without brackets, and a port above
  // 65535. These are parse errors, with their own code and the offending text in the message,
  // unlike the bind error above.
  for (const char* bad : {"127.0.0.1", "localhost:80", "::1:80", "127.0.0.1:99999"}) {
    auto r = run_co(io, auto_update::bind_with_retry(io.get_executor(), bad, 1));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), Errc::invalid_data) << bad;
    EXPECT_TRUE(r.error().message().starts_with(std::string("parse bind addr ") + bad + ": "))
        << r.error().message();
  }
}

// Delays under a second are shown in milliseconds and longer ones in seconds, with a fraction only
// where needed: 1600 ms gives 1.6s, but 5000 ms gives 5s.
TEST(BindWithRetry, DelayTexts) {
  EXPECT_EQ(auto_update::retry_delay_text(100ms), "100ms");
  EXPECT_EQ(auto_update::retry_delay_text(800ms), "800ms");
  EXPECT_EQ(auto_update::retry_delay_text(1600ms), "1.6s");
  EXPECT_EQ(auto_update::retry_delay_text(5000ms), "5s");
}

TEST(KeyFile, CreatedPrivateAndReadBack) {
  test::TempDir dir;
  auto path = dir / "sub" / "node-key.json";
  // The directory "sub" does not exist yet, so creating the key file has to create its parent too.
  auto made = daemon::create_key_file(path);
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_file(path);
  ASSERT_TRUE(text);
  // These two checks pin the layout on disk: two spaces of indent, "key" as the first member and
  // no newline after the closing brace.
  EXPECT_TRUE(text->starts_with("{\n  \"key\": \"")) << *text;
  EXPECT_TRUE(text->ends_with("\"\n}")) << *text;
  auto again = daemon::load_or_create_key_file(path, daemon::node_key_texts());
  ASSERT_TRUE(again);
  // The same peer id shows that the existing file was loaded. A newly generated key would have
  // given a different one.
  EXPECT_EQ(again->peer_id(), made->peer_id());
}

TEST(KeyFile, BrokenFilesFailWithTheirTexts) {
  test::TempDir dir;
  auto pair = p2p::Keypair::generate();
  auto seed = pair.seed();
  auto other = p2p::Keypair::generate().public_key().bytes();
  // A key is 64 bytes, the 32-byte seed followed by the public key. This one has the right length
  // but the public half of another pair, so it gets past the length check and fails only when the
  // pair is decoded.
  std::vector<std::uint8_t> mismatched(seed.begin(), seed.end());
  mismatched.insert(mismatched.end(), other.begin(), other.end());
  // The seed alone gives valid base64 of 32 bytes, which reaches the length check.
  std::vector<std::uint8_t> short_key(seed.begin(), seed.end());
  // One broken file and the start of the message expected from each of the two text sets. Prefixes
  // are enough, because the end of some messages carries further detail.
  struct Case {
    std::string text;
    std::string node_error;
    std::string bootstrap_error;
  };
  const Case cases[] = {
      {R"({"key":")" + base64_encode(short_key) + "\"}",
       "node-key 必须是 64 字节 raw ed25519（实际 32 字节）",
       "bootstrap key must be 64 bytes raw ed25519 (got 32)"},
      {R"({"other":1})", "parse node-key.json: missing field `key`",
       "parse bootstrap key file: missing field `key`"},
      {R"({"key":"!!"})", "base64 decode node-key", "base64 decode bootstrap key"},
      {R"({"key":")" + base64_encode(mismatched) + "\"}", "decode ed25519: ", "decode ed25519: "},
  };
  auto path = dir / "key.json";
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(path, c.text));
    // The same file is read twice, so the two readers may differ only in their wording and not in
    // what they reject.
    auto node = daemon::read_key_file(path, daemon::node_key_texts());
    ASSERT_FALSE(node) << c.text;
    EXPECT_TRUE(node.error().message().starts_with(c.node_error)) << node.error().message();
    auto boot = daemon::read_key_file(path, daemon::bootstrap_key_texts());
    ASSERT_FALSE(boot);
    EXPECT_TRUE(boot.error().message().starts_with(c.bootstrap_error)) << boot.error().message();
  }
  // An array holding the key, and unknown members, are read.
  auto good = daemon::key_file_text(pair);
  // The base64 text is taken from a well-formed file, so the variants below differ from it only in
  // the JSON around the key.
  auto key = nlohmann::json::parse(good)["key"].get<std::string>();
  for (const std::string& text : {"[\"" + key + "\"]", R"({"note":"x","key":")" + key + "\"}"}) {
    ASSERT_TRUE(write_file_atomic(path, text));
    auto read = daemon::read_key_file(path, daemon::node_key_texts());
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->peer_id(), pair.peer_id());
  }
}

TEST(PidFile, OnlyPositiveDecimalsCount) {
  // Zero, negative numbers, blanks and trailing characters are refused, and so is 99999999999,
  // which does not fit a 32-bit pid.
  for (const char* text : {"0", "-4", "abc", " \n", "", "12x", "99999999999"})
    EXPECT_FALSE(daemon::parse_pid_text(text)) << text;
  // Surrounding whitespace is trimmed, so a file ending in a newline is readable, and a leading
  // plus sign is accepted.
  EXPECT_EQ(daemon::parse_pid_text(" 42\n"), 42);
  EXPECT_EQ(daemon::parse_pid_text("+7"), 7);
}

TEST(PidFile, LockedWhileHeldAndRemovedAfter) {
  test::TempDir home;
  // The pid file is located through HOME, so this redirection must come before acquire(); it keeps
  // the test away from a real daemon's file.
  test::ScopedEnv env("HOME", home.path().string());
  std::filesystem::create_directories(home / ".zelk");
  {
    // The lock lives only in this inner scope. Its destructor removes the file, which the check
    // after the scope relies on.
    auto lock = daemon::PidFileLock::acquire();
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(daemon::read_daemon_pid(), ::getpid());
    // POSIX locks are per process: our own lock is not reported as a holder to us, but a
    // live pid that is this test binary without "serve" is not taken for a daemon either.
    EXPECT_FALSE(daemon::is_zelk_daemon(::getppid()));
  }
  EXPECT_FALSE(std::filesystem::exists(home / ".zelk" / "daemon.pid"));
}

TEST(DaemonControl, ChildArgumentsKeepGivenPorts) {
  using cmds::daemon::child_args;
  using V = std::vector<std::string>;
  // Without port options both defaults are inserted right after "serve", ahead of the caller's own
  // arguments.
  EXPECT_EQ(child_args({}, 7878), (V{"serve", "--port", "0", "--api-port", "7878"}));
  // The form with an equals sign counts as a given port, so no "--port 0" is added and the
  // argument itself is passed on unchanged.
  EXPECT_EQ(child_args({"--port=4001"}, 9100), (V{"serve", "--api-port", "9100", "--port=4001"}));
  // A given --api-port suppresses the 9100 passed as second argument. Only the missing --port is
  // filled in.
  EXPECT_EQ(child_args({"--api-port", "8000", "--no-announce"}, 9100),
            (V{"serve", "--port", "0", "--api-port", "8000", "--no-announce"}));
  // "--portal" merely begins like "--port". It must not count as a given port, so both defaults
  // are still added.
  EXPECT_EQ(child_args({"--portal"}, 1),
            (V{"serve", "--port", "0", "--api-port", "1", "--portal"}));
}

TEST(DaemonControl, UnitText) {
  auto text = cmds::daemon::unit_text("/usr/bin:/bin", "/opt/zelk/zelk", 9100, "/home/u/.zelk");
  // The newlines on both sides make each search match a whole line of the unit, so extra text
  // before or after the setting would fail it. The quotes enclose the whole PATH assignment, not
  // just its value.
  EXPECT_NE(text.find("\nEnvironment=\"PATH=/usr/bin:/bin\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nExecStart=/opt/zelk/zelk serve --api-port 9100\n"), std::string::npos);
  EXPECT_NE(text.find("\nWorkingDirectory=/home/u/.zelk\n"), std::string::npos);
  EXPECT_TRUE(text.starts_with("[Unit]\nDescription=zelk P2P daemon (alpha.45 --persist)\n"));
  EXPECT_TRUE(text.ends_with("[Install]\nWantedBy=default.target\n"));
}

TEST(Serve, BridgeWordsAndBuiltinBootstrap) {
  using V = std::vector<std::string>;
  // Runs of spaces and tabs separate the words, and blanks at either end produce no empty word.
  EXPECT_EQ(cmds::serve::split_bridge_argv(" codex  exec\t--json "),
            (V{"codex", "exec", "--json"}));
  EXPECT_TRUE(cmds::serve::split_bridge_argv("   ").empty());
  auto builtin = cmds::serve::builtin_bootstrap_addrs();
  ASSERT_EQ(builtin.size(), 4u);
  for (const auto& a : builtin) EXPECT_TRUE(p2p::Multiaddr::parse(a)) << a;
  // The value is compared without regard to case, but only certain words switch the default list
  // off: "yes" does not. Each pass has its own ScopedEnv, so no value carries over to the next.
  for (auto [value, off] : {std::pair{"1", true}, {"TRUE", true}, {"yes", false}, {"0", false}}) {
    test::ScopedEnv env("ZELK_NO_DEFAULT_BOOTSTRAP", std::string(value));
    EXPECT_EQ(cmds::serve::default_bootstrap_disabled_by_env(), off) << value;
  }
}

TEST(Bootstrap, PeerListsAndAnnounceList) {
  using cmds::bootstrap::next_listed_multiaddr;
  using cmds::bootstrap::next_peer_multiaddr;
  auto id = p2p::Keypair::generate().peer_id().to_string();
  // The list mixes an unparsable entry, an address surrounded by blanks, two empty entries and one
  // address that ends in a peer id.
  std::string text = "not-an-addr,\n /ip4/10.0.0.1/tcp/9000 ,,/ip4/10.0.0.2/tcp/9000/p2p/" + id;
  // Bad and empty entries are skipped without failing the list, which leaves the two addresses in
  // their given order.
  auto all = next_listed_multiaddr(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].to_string(), "/ip4/10.0.0.1/tcp/9000");
  auto with_id = next_peer_multiaddr(text);
  ASSERT_EQ(with_id.size(), 1u);
  EXPECT_EQ(with_id[0].to_string(), "/ip4/10.0.0.2/tcp/9000/p2p/" + id);

  using V = std::vector<std::string>;
  EXPECT_EQ(cmds::bootstrap::announce_list("  1.2.3.4 ", "1.2.3.4, ,5.6.7.8", 9000),
            (V{"/ip4/1.2.3.4/tcp/9000", "/ip4/5.6.7.8/tcp/9000"}));
  EXPECT_TRUE(cmds::bootstrap::announce_list("", "", 9000).empty());
}

TEST(Bootstrap, ClusterHostsAndLines) {
  using cmds::bootstrap::cluster_host;
  auto id = p2p::Keypair::generate().peer_id().to_string();
  EXPECT_EQ(cluster_host(*p2p::Multiaddr::parse("/ip4/10.1.2.3/tcp/9000/p2p/" + id)), "10.1.2.3");
  EXPECT_EQ(cluster_host(*p2p::Multiaddr::parse("/dns4/boot.example/tcp/443/wss/p2p/" + id)),
            "boot.example");
  // Hosts come from IPv4 and DNS addresses. An IPv6 address gives no host here.
  EXPECT_FALSE(cluster_host(*p2p::Multiaddr::parse("/ip6/::1/tcp/9000")));

  using cmds::bootstrap::cluster_line;
  // A peer's /info reply, as status and body, and the exact line it must produce.
  struct Case {
    int status;
    std::string body;
    std::string line;
  };
  // The version is judged before readiness: the 2.0.0 body has no zelkServiceReady either, yet it
  // is reported as a mismatch and not as unready. With a matching version, an absent readiness
  // field counts as not ready. A status of 404 is reported without a complaint about the empty
  // body.
  const Case cases[] = {
      {200, R"({"wireProtocolVersion":"1.0.0","zelkServiceReady":true})",
       "[cluster] peer h consistent (wire=1.0.0)\n"},
      {200, R"({"wireProtocolVersion":"1.0.0"})",
       "ℹ️ [cluster] peer h:7878 service not ready yet\n"},
      {200, R"({"zelkServiceReady":true})",
       "⚠️ [cluster] peer h:7878 wire=None mismatches mine (1.0.0) — operations need to "
       "upgrade\n"},
      {200, R"({"wireProtocolVersion":"2.0.0"})",
       "⚠️ [cluster] peer h:7878 wire=Some(\"2.0.0\") mismatches mine (1.0.0) — operations "
       "need "
       "to upgrade\n"},
      {404, "",
       "ℹ️ [cluster] peer h:7878 /info HTTP 404 Not Found — remote may not have "
       "BOOTSTRAP_API_PORT set\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster_line("h", 7878, c.status, c.body), c.line);
  // Only the start is compared, because what follows is the parser's own error text.
  EXPECT_TRUE(cluster_line("h", 7878, 200, "nope")
                  .starts_with("⚠️ [cluster] peer h:7878 /info parse err: "));
}

TEST(EmbedServer, RoutesAndKey) {
  asio::io_context io;
  auto state = std::make_shared<embed_server::EmbedServerState>();
  state->model_version = "index-v1";
  state->api_key = "K";
  auto router = embed_server::router(state);
  // Sends a request straight into the router without a socket. An empty auth leaves the header out
  // altogether, which is a different case from a wrong value.
  auto call = [&](std::string method, std::string path, std::optional<std::string> auth,
                  std::string body = {}) {
    http::Request req;
    req.method = method;
    req.set_target(path);
    if (auth) req.headers.set("Authorization", *auth);
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    req.body = body;
    return run_co(io, router.handle(req));
  };
  // A missing header, a lower-case scheme and a second space before the key are all refused. The
  // header has to match "Bearer K" exactly, and /health is covered by the key as well.
  for (auto bad : {std::optional<std::string>(), std::optional<std::string>("bearer K"),
                   std::optional<std::string>("Bearer  K")}) {
    auto r = call("GET", "/health", bad);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "missing or bad Authorization header");
  }
  EXPECT_EQ(call("GET", "/health", "Bearer K").status, 200);
  auto embedded = call("POST", "/embed", "Bearer K", R"({"text":"hello","type":"query"})");
  ASSERT_EQ(embedded.status, 200) << embedded.body;
  auto json = nlohmann::json::parse(embedded.body);
  EXPECT_EQ(json["modelVersion"], "index-v1");
  EXPECT_EQ(json["vector"].size(), 1024u);
  // 8193 characters is one more than the limit of 8192. Each is a single byte, so the length is
  // the same counted in bytes or characters.
  auto long_text =
      call("POST", "/embed", "Bearer K", nlohmann::json{{"text", std::string(8193, 'a')}}.dump());
  EXPECT_EQ(long_text.status, 400);
  EXPECT_EQ(long_text.body, "text too long (max 8192)");
  // The path exists but takes another method, so the answer is 405 and not 404.
  EXPECT_EQ(call("GET", "/embed", "Bearer K").status, 405);
}

// With an Ollama server configured, /embed answers its vector when it has at least 384
// numbers, and the local embedding otherwise.
TEST(EmbedServer, OllamaVectorsWhenConfigured) {
  // Atomic because the test thread changes the size while the handler reads it on the server
  // thread. The handler shares ownership of this and of seen.
  auto dims = std::make_shared<std::atomic<int>>(384);
  // A plain string is enough here: the handler writes it before replying, and the test reads it
  // only after embed() has returned with that reply.
  auto seen = std::make_shared<std::string>();
  http::Router fake;
  fake.post("/api/embeddings", [dims, seen](http::Request req) -> asio::awaitable<http::Response> {
    *seen = req.body;
    co_return http::Response::json(
        200, nlohmann::json{{"embedding", std::vector<float>(dims->load(), 0.5f)}}.dump());
  });
  asio::io_context server_io;
  // Keeps run() from returning while the server has nothing to do. It has to be released before
  // the thread is joined.
  auto work = asio::make_work_guard(server_io);
  http::Server server(std::move(fake));
  // The acceptor is already listening when it is constructed, so a connection made before the
  // server's accept loop starts waits in the backlog instead of being refused.
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  // Read now, because the acceptor is moved into the server on the next line.
  auto port = acceptor.local_endpoint().port();
  asio::co_spawn(server_io, server.serve(std::move(acceptor)), asio::detached);
  std::thread server_thread([&] { server_io.run(); });

  // The URL ends in a slash on purpose of the join: the request still has to arrive at
  // /api/embeddings, the one route the fake server has.
  test::ScopedEnv url("ZELK_EMBED_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(port) + "/");
  test::ScopedEnv model("ZELK_EMBED_OLLAMA_MODEL", std::string("nomic"));
  auto state = std::make_shared<embed_server::EmbedServerState>();
  state->model_version = "v";
  auto router = embed_server::router(state);
  asio::io_context io;
  // Posts a fixed query and returns the length of the vector, which tells the two sources apart:
  // the fake server's size or 1024 from the local embedding. It runs on its own context, while the
  // server's runs on the other thread.
  auto embed = [&] {
    http::Request req;
    req.method = "POST";
    req.set_target("/embed");
    req.headers.set("Content-Type", "application/json");
    req.body = R"({"text":"find pdf tools","type":"query"})";
    auto r = run_co(io, router.handle(req));
    return nlohmann::json::parse(r.body)["vector"].size();
  };
  // 384 is the smallest size accepted, so this checks the limit itself.
  EXPECT_EQ(embed(), 384u);
  // Comparing the whole object shows that the model comes from the environment, that a text of
  // type "query" gets the prefix, and that no other field is sent.
  EXPECT_EQ(
      nlohmann::json::parse(*seen),
      (nlohmann::json{{"model", "nomic"},
                      {"prompt", std::string(embed_server::kQueryPrefix) + "find pdf tools"}}));
  // Ten numbers are below the minimum. The request still succeeds, but with the local vector of
  // 1024.
  dims->store(10);
  EXPECT_EQ(embed(), 1024u);

  // The order matters: the server stops accepting, then the guard is released so run() can return,
  // and only then is the thread joined. With the guard still held, the join would not return.
  server.shutdown(std::chrono::milliseconds(0));
  work.reset();
  server_thread.join();
}

}  // namespace
}  // namespace zelk

namespace zelk::daemon_test {
namespace {

// A `zelk serve` without an API whose caps banner is read, then stopped with SIGINT.
struct ServeRun {
  std::string out, err;
  std::optional<int> status;
};
ServeRun serve_until_banner(const test::TempDir& home, std::vector<std::string> extra) {
  std::vector<std::string> args = {"serve", "--api-port", "0", "--no-default-bootstrap"};
  args.insert(args.end(), extra.begin(), extra.end());
  Child child(home.path(), args, base_env(home.path()));
  ServeRun run;
  // The wait also ends when the child exits, so a failed start does not cost the full 20 s. Its
  // result is ignored: the callers check the collected output, which shows a missing banner.
  wait_until(
      [&] {
        return child.out().find("  caps ") != std::string::npos ||
               child.wait(std::chrono::milliseconds(0)).has_value();
      },
      20s);
  child.signal(SIGINT);
  // Waiting before the output is read lets the text written during shutdown be included.
  run.status = child.wait(20s);
  run.out = child.out();
  run.err = child.err();
  return run;
}

// Caps at start: the --bridge cap, and caps.json entries migrated, refused or registered.
TEST(ServeCaps, BridgeOptionAndCapsJsonEntries) {
  test::TempDir home;
  auto bridged = serve_until_banner(home, {"--bridge", "cat-tool=cat -u"});
  EXPECT_NE(bridged.out.find("  caps   "), std::string::npos) << bridged.out << bridged.err;
  EXPECT_NE(bridged.out.find("cat-tool"), std::string::npos) << bridged.out;

  // The first value lacks the equals sign; the second has one, but only blanks after it. Both must
  // end the process with an error, so run_zelk is used here and no signal is sent.
  for (auto [bad, says] : std::vector<std::pair<std::string, std::string>>{
           {"no-equals", "--bridge 格式必须 <cap-id>=<cmd> [args...]"},
           {"id=   ", "--bridge cmd 缺"}}) {
    test::TempDir h;
    auto r = run_zelk(h.path(), {"serve", "--api-port", "0", "--bridge", bad}, {}, 30);
    EXPECT_NE(r.exit_code, 0) << bad;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }

  test::TempDir with_file;
  std::filesystem::create_directories(with_file.path() / ".zelk");
  const auto caps = with_file.path() / ".zelk" / "caps.json";
  {
    std::ofstream f(caps);
    // One entry for each outcome: an auth proxy below the L3 it requires, an unknown level, a
    // claude command without proxy settings that gets migrated, and a plain entry that is
    // registered as it stands.
    f << R"([{"id":"refused","cmd":"cat","useAuthProxy":true,"sandboxLevel":"L1"},
             {"id":"bad-level","cmd":"cat","sandboxLevel":"L9"},
             {"id":"claude-code","cmd":"claude -p"},
             {"id":"plain","cmd":"cat","mode":"stdin_text"}])";
  }
  auto run = serve_until_banner(with_file, {});
  EXPECT_NE(run.err.find("⚠ cap `refused` 注册被拒：useAuthProxy=true requires L3"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("⚠ cap `bad-level` sandboxLevel 字段错误: "), std::string::npos);
  EXPECT_NE(run.err.find("ℹ auto-migrate cap `claude-code` → useAuthProxy=true, "
                         "provider=anthropic"),
            std::string::npos);
  // Cutting the output at the banner limits the absence checks below to the list of registered
  // caps. Without a banner, find() gives npos and substr throws, which fails the test.
  const auto banner = run.out.substr(run.out.find("  caps   "));
  EXPECT_NE(banner.find("claude-code"), std::string::npos) << banner;
  EXPECT_NE(banner.find("plain"), std::string::npos) << banner;
  EXPECT_EQ(banner.find("refused"), std::string::npos) << banner;
  EXPECT_EQ(banner.find("bad-level"), std::string::npos) << banner;
  // The migration was written back once: the next start changes nothing.
  const auto file = nlohmann::json::parse(slurp(caps));
  // Index 2 is still claude-code, so the rewrite kept the order and left the two rejected entries
  // in the file.
  EXPECT_EQ(file.at(2).at("useAuthProxy"), true);
  EXPECT_EQ(file.at(2).at("provider"), "anthropic");
  auto again = serve_until_banner(with_file, {});
  EXPECT_EQ(again.err.find("auto-migrate"), std::string::npos) << again.err;
}

TEST(ServeCaps, ProviderAndConfigHomeRules) {
  using cli::cmds::entry::infer_provider;
  // The provider is found from either argument: here the command's path names claude while the id
  // says nothing, and in the next check the id alone decides.
  EXPECT_EQ(infer_provider("x", "/usr/bin/claude -p"), "anthropic");
  EXPECT_EQ(infer_provider("my-anthropic", "tool"), "anthropic");
  EXPECT_EQ(infer_provider("x", "codex exec --json"), "codex");
  EXPECT_EQ(infer_provider("x", "openai-cli"), "openai");
  // An id containing "gpt" counts as openai even though the command gives no hint.
  EXPECT_EQ(infer_provider("gpt-helper", "tool"), "openai");
  EXPECT_EQ(infer_provider("ollama", "ollama run"), std::nullopt);
  using cli::api::caps::driver_home_env_var;
  EXPECT_EQ(driver_home_env_var("codex-cli"), "CODEX_HOME");
  // The name contains both words and codex wins, so codex has to be tested before claude.
  EXPECT_EQ(driver_home_env_var("claude-codex"), "CODEX_HOME");
  // Matching ignores case. Names without a known word, and the empty name, give no variable.
  EXPECT_EQ(driver_home_env_var("CLAUDE"), "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(driver_home_env_var("gemini-pro"), "GEMINI_HOME");
  EXPECT_EQ(driver_home_env_var("ollama"), std::nullopt);
  EXPECT_EQ(driver_home_env_var(""), std::nullopt);
}

}  // namespace
}  // namespace zelk::daemon_test
