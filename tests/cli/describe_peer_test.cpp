// `describe` against real daemons: the daemon's own registry answering one cap by id, and
// `describe --peer`, where a short-lived node of the command asks a daemon for its cap
// descriptors, once on the daemon's own address and once through a bootstrap node acting as
// circuit relay.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool has_text(const std::string& out, const std::string& needle) {
  return out.find(needle) != std::string::npos;
}

std::string echo_title() {
  std::string s = "── echo ";
  for (int i = 0; i < 37; ++i) s += "─";
  return s + "\n";
}

TEST(DescribeThroughDaemon, TheRegistryAnswersOneCapById) {
  Daemon d;
  const json all = json::parse(curl({"-s", d.url("/describe")}).out, nullptr, false);
  ASSERT_TRUE(all.is_array()) << all;
  const json one =
      json::parse(curl({"-s", d.url("/describe?capability=echo")}).out, nullptr, false);
  ASSERT_TRUE(one.is_object()) << one;
  EXPECT_EQ(one["capability"]["id"], "echo");
  auto missing = curl(
      {"-s", "-o", "/dev/null", "-w", "%{http_code}", d.url("/describe?capability=no%20such")});
  EXPECT_EQ(missing.out, "404");

  // The command takes the local block from there.
  std::ofstream(d.state_dir() / "config.json") << json{{"apiPort", d.api_port()}}.dump();
  auto r = run_zelk(d.home(), {"describe", "echo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  echo   (local, full schema)\n  type:        "), std::string::npos)
      << r.out;
}

TEST(DescribePeer, AsksTheDaemonDirectlyForItsCaps) {
  Daemon d;
  test::TempDir home;
  auto r = run_zelk(home.path(), {"describe", "--peer", d.dial_addr(), "--cap", "echo"}, {}, 60);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(r.out.starts_with(echo_title())) << r.out;
  EXPECT_TRUE(has_text(r.out, "\n  short: ")) << r.out;
  EXPECT_TRUE(has_text(r.out, "\n  type : ")) << r.out;
  EXPECT_TRUE(has_text(r.out, "\n  requiresReverseTools: none\n  optionalReverseTools: none\n"))
      << r.out;
  EXPECT_TRUE(has_text(r.out, "\n  inputSchema : {")) << r.out;

  // A cap the daemon does not have.
  auto none =
      run_zelk(home.path(), {"describe", "--peer", d.dial_addr(), "--cap", "no-such-cap"}, {}, 60);
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "(remote peer has no matching capability)\n");

  // An address without a peer id fails before any node starts; so does one that does not
  // parse.
  auto bare = run_zelk(home.path(), {"describe", "--peer", "/ip4/127.0.0.1/tcp/1"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_TRUE(has_text(bare.err, "multiaddr missing /p2p/<id>")) << bare.err;
  auto junk = run_zelk(home.path(), {"describe", "--peer", "not-an-address"});
  EXPECT_EQ(junk.exit_code, 1);
  EXPECT_TRUE(has_text(junk.err, "parse peer multiaddr")) << junk.err;
}

TEST(DescribePeer, ReachesADaemonThroughACircuitRelay) {
  test::TempDir relay_home;
  const auto tcp = free_port();
  auto env = base_env(relay_home.path());
  for (std::string v : {"BOOTSTRAP_TCP_PORT=" + std::to_string(tcp), std::string("DISABLE_WSS=1"),
                        "BOOTSTRAP_API_PORT=" + std::to_string(free_port())})
    env.push_back(v);
  Child relay(relay_home.path(), {"bootstrap"}, env, "bootstrap");
  std::string relay_id;
  ASSERT_TRUE(wait_until(
      [&] {
        std::smatch m;
        const std::string out = relay.out();
        if (!std::regex_search(out, m, std::regex("PeerId : (\\S+)"))) return false;
        relay_id = m[1];
        return true;
      },
      20s))
      << relay.out() << relay.err();
  const std::string relay_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(tcp) + "/p2p/" + relay_id;
  Daemon d({"--bootstrap", relay_addr});
  // The daemon holds a reservation on the relay before anyone can come through it.
  const bool reserved = wait_until(
      [&] {
        auto r = curl(
            {"-s", "-H", "X-Zelk-Admin-Token: " + admin_token(d), d.url("/admin/relay-status")});
        return has_text(r.out, "\"active\"");
      },
      30s);
  ASSERT_TRUE(reserved) << curl({"-s", "-H", "X-Zelk-Admin-Token: " + admin_token(d),
                                 d.url("/admin/relay-status")})
                               .out;
  test::TempDir home;
  const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + d.peer_id();
  auto r = run_zelk(home.path(), {"describe", "--peer", circuit, "--query", "echo"}, {}, 60);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has_text(r.out, echo_title())) << r.out;
}

}  // namespace
}  // namespace zelk::daemon_test
