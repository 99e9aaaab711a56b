// Daemons on the network: a bootstrap node that two daemons use to find each other, with its
// inline embedding service; the built-in echo cap of a daemon called over the peer-to-peer
// layer, its inbound audit row, `zelk trace` and `zelk quota`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/node.h"
#include "agent/remote_call.h"
#include "cli/daemon_support.h"
#include "support/scoped_env.h"

namespace zelk::daemon_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// Output that isn't JSON, including the empty output of a failed request, becomes a null value
// instead of an exception. Polling loops can therefore call this before the server listens: null
// compares unequal to the expected body and the loop tries again.
json get_json(const std::string& url) {
  auto r = curl({url});
  auto v = json::parse(r.out, nullptr, false);
  return v.is_discarded() ? json() : v;
}

// Returns 0 when the reply is not an object or lacks the field, so a daemon that does not answer
// yet looks like one without peers and waits keep polling.
std::uint64_t connected(const Daemon& d) {
  auto info = get_json(d.url("/info"));
  return info.is_object() && info.contains("connectedPeers")
             ? info["connectedPeers"].get<std::uint64_t>()
             : 0;
}

TEST(BootstrapNode, TwoDaemonsMeetThroughItAndItsEmbedServiceAnswers) {
  test::TempDir home;
  // The ports are chosen before the node starts, because they go into its environment and later
  // into the URLs and the multiaddr built here.
  auto tcp = free_port(), api = free_port(), embed = free_port();
  auto env = base_env(home.path());
  for (std::string v : std::vector<std::string>{
           "BOOTSTRAP_TCP_PORT=" + std::to_string(tcp), "DISABLE_WSS=1",
           "BOOTSTRAP_API_PORT=" + std::to_string(api), "EMBED_INLINE=1", "EMBED_HOST=127.0.0.1",
           "EMBED_PORT=" + std::to_string(embed), "MODEL_VERSION=test-model"})
    env.push_back(v);
  Child boot(home.path(), {"bootstrap"}, env, "bootstrap");
  std::string peer;
  ASSERT_TRUE(wait_until(
      [&] {
        std::smatch m;
        // The match holds iterators into the searched string, so the output is copied into a named
        // local that outlives the read of m[1].
        std::string out = boot.out();
        // The peer id is printed at start and is needed below for the /p2p/ part of the dial
        // address. The wait ends only once the HTTP line is out as well.
        if (!std::regex_search(out, m, std::regex("PeerId : (\\S+)"))) return false;
        peer = m[1];
        return out.find("HTTP /info") != std::string::npos;
      },
      20s))
      << boot.out() << boot.err();
  EXPECT_NE(boot.out().find("(none — set ANNOUNCE_IP env var"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / ".zelk" / "bootstrap-key.json").c_str(), &st), 0);
  // Masking with 0777 compares all permission bits, so a key file readable by group or others
  // fails too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // On every interface the node serves /info and /health and nothing else.
  std::string base = "http://127.0.0.1:" + std::to_string(api);
  ASSERT_TRUE(wait_until(
      [&] {
        return get_json(base + "/health") == json{{"status", "ok"}};
      },
      10s));
  EXPECT_EQ(get_json(base + "/info")["peerId"], peer);
  for (auto [method, path] : {std::pair{"POST", "/call"},
                              {"GET", "/admin/metrics"},
                              {"GET", "/log"},
                              {"POST", "/capabilities/register"}}) {
    // The body goes to /dev/null and -w prints only the status, so the output is exactly the three
    // digits.
    auto r = curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", method, base + path});
    EXPECT_EQ(r.out, "404") << method << " " << path;
  }

  // The inline embedding service.
  auto embedded = curl({"-H", "Content-Type: application/json", "-d", R"({"text":"hello"})",
                        "http://127.0.0.1:" + std::to_string(embed) + "/embed"});
  auto reply = json::parse(embedded.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << embedded.out << embedded.err;
  EXPECT_EQ(reply["modelVersion"], "test-model");
  EXPECT_EQ(reply["vector"].size(), 1024u);

  // Two daemons given only the bootstrap node end up connected to each other.
  std::string boot_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(tcp) + "/p2p/" + peer;
  Daemon a({"--bootstrap", boot_addr});
  Daemon b({"--bootstrap", boot_addr});
  // Other daemons of this machine may find the node too (mDNS): at least these two.
  ASSERT_TRUE(wait_until([&] { return get_json(base + "/info")["connectedPeers"] >= 2; }, 20s));
  // Two peers stand for the bootstrap node and the other daemon. Each was given only the bootstrap
  // address, so the second connection has to come from discovery.
  EXPECT_TRUE(wait_until([&] { return connected(a) >= 2 && connected(b) >= 2; }, 40s))
      << "a: " << connected(a) << " b: " << connected(b);

  boot.signal(SIGINT);
  auto code = boot.wait(10s);
  // The status is empty if the node is still running after 10 s, so it is checked before being
  // dereferenced. Exit code 0 shows that SIGINT was handled, not that it killed the process.
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_NE(boot.out().find("\n[bootstrap] shutting down...\n"), std::string::npos);
}

// Runs one statement through the command line tool while the daemon has the database open;
// .timeout makes it wait up to 3000 ms for a lock. The result keeps its trailing newline, which
// the comparisons include. A nonzero exit is recorded as a test failure even inside a polling
// loop.
std::string sqlite(const fs::path& db, const std::string& sql) {
  auto r = test::run_process("/usr/bin/sqlite3", {"-cmd", ".timeout 3000", db.string(), sql});
  EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
  return r.out;
}

TEST(DaemonCalls, InboundCallIsAuditedTracedAndHeldToItsQuota) {
  Daemon b;
  test::TempDir caller_home;
  // HOME changes only after daemon B was constructed and before the in-process caller node is,
  // which keeps the caller's home apart from B's.
  test::ScopedEnv home("HOME", caller_home.path().string());
  test::ScopedEnv embed("ZELK_EMBED_URL", std::string("http://127.0.0.1:9"));
  const std::string b_peer = b.peer_id();
  ASSERT_FALSE(b_peer.empty());
  CallerNode a(b.dial_addr());

  auto out = a.echo(b_peer, json{{"text", "hi"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->summary, "echoed");
  // The cap returns its whole input under "echo". The extra parentheses keep the macro from
  // splitting the braced JSON at its commas.
  EXPECT_EQ(out->result, (json{{"echo", {{"text", "hi"}}}}));

  // The inbound row in B's zelk.db, read with the sqlite3 tool.
  auto db = b.state_dir() / "zelk.db";
  std::string row;
  // The row is polled for, since the reply may reach the caller before the row can be read from
  // another process.
  ASSERT_TRUE(wait_until(
      [&] {
        row = sqlite(db, "SELECT direction, capability, ok, caller_peer_id FROM audit;");
        return !row.empty();
      },
      5s));
  // sqlite3 separates columns with | and ends each row with a newline, so this equality also
  // proves that there is exactly one row.
  EXPECT_EQ(row, "inbound|echo|1|" + a.peer_id() + "\n");
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite(db, "PRAGMA user_version;"), "3\n");
  EXPECT_EQ(sqlite(db, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_NE(sqlite(db, ".schema audit").find("CREATE TABLE"), std::string::npos);
  std::string id = sqlite(db, "SELECT id FROM audit;");
  // Drops the newline so that the id can serve as a command argument and search text.
  id.pop_back();

  // `zelk trace` lists the row and shows it.
  auto listed = run_zelk(b.home(), {"trace", "--api", b.url("")});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("echo"), std::string::npos) << listed.out;
  // The list is searched for the first 8 characters of the id, the detail view below for the full
  // id.
  EXPECT_NE(listed.out.find(id.substr(0, 8)), std::string::npos) << listed.out;
  auto shown = run_zelk(b.home(), {"trace", id, "--api", b.url("")});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find(id), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(a.peer_id()), std::string::npos) << shown.out;

  // A caller held to 0 tokens a day (under a default of 1000) is refused at its next call.
  auto set_default = run_zelk(b.home(), {"quota", "--api", b.url(""), "set", "--default", "1000"});
  ASSERT_EQ(set_default.exit_code, 0) << set_default.err;
  // The limit for this one peer has to win over the default of 1000 set just before; otherwise the
  // next echo would still be allowed.
  auto set_peer = run_zelk(
      b.home(), {"quota", "--api", b.url(""), "set", "--peer", a.peer_id(), "--daily-tokens", "0"});
  ASSERT_EQ(set_peer.exit_code, 0) << set_peer.err;
  auto refused = a.echo(b_peer, json{{"text", "again"}});
  ASSERT_FALSE(refused);
  const std::string p = a.peer_id();
  // With a limit of 0, usage of 0 already counts as exhausted, hence 0/0. The peer id is shortened
  // to its first 16 and last 6 characters in the text but given in full in the suggested command.
  EXPECT_NE(refused.error().message().find("quota: quota exhausted for peer " + p.substr(0, 16) +
                                           "…" + p.substr(p.size() - 6) +
                                           " (0/0 tokens today). operator can raise via `zelk " +
                                           "quota set --peer " + p + " --daily-tokens 0`"),
            std::string::npos)
      << refused.error().message();
  // A refused call is audited as well, with ok = 0. The earlier successful row has ok = 1 and is
  // not counted.
  EXPECT_TRUE(wait_until(
      [&] { return sqlite(db, "SELECT count(*) FROM audit WHERE ok = 0;") == "1\n"; }, 5s));
}

}  // namespace
}  // namespace zelk::daemon_test
