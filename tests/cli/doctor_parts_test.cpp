// The helpers of `doctor` that read addresses and probe a TCP port, and the time limit of the
// child-process layer that bounds its sandbox dry-runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "cli/api/call.h"
#include "cli/cmds/doctor.h"
#include "core/process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk {
namespace {

TEST(DoctorParts, MultiaddrIpv4ReadsTheFirstUsableIp4Segment) {
  using cli::api::call::multiaddr_ipv4;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/ip4/203.0.113.10/tcp/9000/p2p/x", "203.0.113.10"},
      {"ip4/192.168.1.2/tcp/1", "192.168.1.2"},  // no leading "/"
      {"/ip4/not-an-ip/tcp/1/ip4/10.1.2.3/tcp/2", "10.1.2.3"},
      {"/ip4/::1/tcp/1", "::1"},  // an IPv6 text after ip4 still reads
      {"/ip6/::1/tcp/1", std::nullopt},
      {"/dns4/boot.example/tcp/9443", std::nullopt},
      {"/ip4", std::nullopt},
      {"/tcp/ip4/", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(multiaddr_ipv4(text), want) << text;
  // An IPv6 text after ip4 is not compared with this machine's IPv4 addresses.
  auto d =
      cli::api::call::local_outbound_ip("/ip4/::1/tcp/1", "e", std::vector<std::string>{"1.2.3.4"});
  EXPECT_FALSE(d.hairpin_likely);
}

TEST(DoctorParts, TcpProbeConnectsOnlyToAListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string open = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_TRUE(cli::cmds::doctor::tcp_probe(open));
  ::close(fd);
  EXPECT_FALSE(cli::cmds::doctor::tcp_probe(open));  // nothing listens there any more
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:x", "host:80", "127.0.0.1:99999"})
    EXPECT_FALSE(cli::cmds::doctor::tcp_probe(bad)) << bad;
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroupAndReaps) {
  test::TempDir dir;
  const std::string marker = (dir.path() / "hang-marker").string();
  core::process::SpawnOptions o;
  o.program = "/bin/sh";
  // The child starts a grandchild (its command line names the marker too) that would keep
  // the output pipe open.
  o.args = {"-c", "echo started; /bin/sh -c 'sleep 300; :' \"$0\" & wait", marker};
  const auto start = std::chrono::steady_clock::now();
  auto ran = core::process::run(o, {}, std::chrono::milliseconds(500));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Nothing of the group is left: the inner shell was killed with its parent.
  EXPECT_NE(test::run_process("/usr/bin/pgrep", {"-f", marker}).exit_code, 0);

  auto quick =
      core::process::run({.program = "/bin/echo", .args = {"hi"}}, {}, std::chrono::seconds(5));
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->out, "hi\n");
  EXPECT_EQ(core::process::exit_code(quick->status), 0);
}

}  // namespace
}  // namespace zelk
