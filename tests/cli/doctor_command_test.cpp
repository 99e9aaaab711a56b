// `doctor` against a real daemon, the program's own embedding service and Debian's
// bubblewrap, and with the daemon down.
//
// The daemon tests run in a network namespace of their own (the test runs itself again under
// `unshare -rn`): a daemon there has no peers, so the report probes the built-in bootstrap
// addresses, and those probes must never leave this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "embed_server/server.h"
#include "http/server_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDoctorNetnsVar = "ZELK_TEST_DOCTOR_NETNS";

struct DoctorEmbed {
  std::shared_ptr<embed_server::EmbedServerState> state = [] {
    auto s = std::make_shared<embed_server::EmbedServerState>();
    s->model_version = "trigram-test";
    return s;
  }();
  http::test::TestServer server{embed_server::router(state)};
};

bool has(const std::string& out, const std::string& line) {
  return out.find(line) != std::string::npos;
}

std::string doctor_self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void put_doctor_exec(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc) << text;
  ::chmod(p.c_str(), 0755);
}

// A directory for PATH holding links to the named programs of the system, so that the
// report sees exactly the sandbox engines a test chooses.
fs::path doctor_bin_with(const fs::path& dir, const std::vector<std::string>& programs) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  for (const auto& p : programs)
    for (const char* root : {"/usr/bin/", "/bin/"})
      if (fs::exists(std::string(root) + p)) {
        fs::create_symlink(std::string(root) + p, bin / p);
        break;
      }
  return bin;
}

class DoctorNetns : public ::testing::Test {
 protected:
  // Outside the namespace: runs this test again inside one and reports its outcome (true:
  // the caller returns). Inside: brings loopback up and returns false.
  bool outside() {
    if (std::getenv(kDoctorNetnsVar)) {
      EXPECT_EQ(test::run_process("/bin/sh", {"-c", "ip link set lo up"}).exit_code, 0);
      return false;
    }
    auto probe = test::run_process("/usr/bin/unshare", {"-rn", "/bin/true"});
    if (probe.exit_code != 0) {
      skipped_ = "unshare -rn (user and network namespaces) is not available: " + probe.err;
      return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    auto r =
        test::run_process("/usr/bin/timeout",
                          {"-k", "5", "170", "/usr/bin/unshare", "-rn", doctor_self_exe(), filter},
                          {std::string(kDoctorNetnsVar) + "=1"});
    if (has(r.out, "[  SKIPPED ]")) skipped_ = "skipped inside the namespace:\n" + r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return true;
  }
  void TearDown() override {
    if (!skipped_.empty()) std::cout << skipped_ << "\n";
  }
  std::string skipped_;
};

TEST_F(DoctorNetns, ReportsALiveDaemonWithItsAdminChecksToolsAndSandbox) {
  if (outside()) return;
  if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap (bwrap) is not installed";
  DoctorEmbed embed;
  Daemon d({}, {"ZELK_EMBED_URL=" + embed.server.url("")});
  test::TempDir tools;
  // Two preset tools on PATH, one missing; a key of the first is set, the second has none.
  const fs::path bin = doctor_bin_with(tools.path(), {"bwrap", "which", "sh"});
  put_doctor_exec(bin / "drafter-cli", "#!/bin/sh\nexit 0\n");
  put_doctor_exec(bin / "keyless-cli", "#!/bin/sh\nexit 0\n");
  const fs::path presets = tools.path() / "presets.json";
  std::ofstream(presets) << json::array({{{"id", "drafter"},
                                          {"displayName", "Drafter"},
                                          {"program", "drafter-cli"},
                                          {"envVars", {"DOCTOR_KEY_A", "DOCTOR_KEY_B"}},
                                          {"installHint", "npm i -g drafter"}},
                                         {{"id", "keyless"},
                                          {"displayName", "Keyless"},
                                          {"program", "keyless-cli"},
                                          {"envVars", {"DOCTOR_KEY_C"}},
                                          {"installHint", "pip install keyless"}},
                                         {{"id", "absent"},
                                          {"displayName", "Absent Tool"},
                                          {"program", "absent-cli"},
                                          {"envVars", json::array()},
                                          {"installHint", "see absent.example"}}});

  const std::string port = std::to_string(d.api_port());
  auto r = run_zelk(d.home(), {"doctor", "--api-port", port},
                    {"ZELK_SERVER_URL=" + embed.server.url("") + "//", "PATH=" + bin.string(),
                     "ZELK_TEST_LLM_PRESETS=" + presets.string(), "DOCTOR_KEY_A=set"},
                    60);
  EXPECT_TRUE(has(r.out, "═══ zelk doctor ═══\n\n[1/10] binary\n")) << r.out;
  EXPECT_TRUE(has(r.out, "[2/10] daemon (api http://127.0.0.1:" + port + "/info)\n    ✓ alive\n"));
  EXPECT_TRUE(has(r.out, "    peerId        : " + d.peer_id() + "\n"));
  EXPECT_TRUE(has(r.out, "    wire protocol : 1.0.0 (matches this binary = ✓)\n"));
  EXPECT_TRUE(has(
      r.out, "[4/10] service (" + embed.server.url("") + "//)\n    ✓ service ready (vector dim="))
      << r.out;
  // No peer in this namespace: the bootstrap addresses are probed, the name one skipped.
  EXPECT_TRUE(has(r.out,
                  "    ✗ 0 peers — bootstrap unreachable?\n      → check --bootstrap or "
                  "your firewall\n\n[5a/10] bootstrap reachability (hairpin sniff)\n"
                  "    target: /ip4/"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  " NOT reachable\n      → bootstrap may be down, blocked by your "
                  "firewall, or behind a captive portal\n"));
  EXPECT_TRUE(has(r.out, "/ws/p2p/"));
  EXPECT_TRUE(has(r.out, "      (non-IPv4 target — skipping TCP probe)\n    target: /ip4/"))
      << r.out;
  // The admin token of the state directory opens the admin routes.
  EXPECT_FALSE(has(r.out, "/admin/relay-status err")) << r.out;
  EXPECT_FALSE(has(r.out, "/admin/pipes unreachable")) << r.out;
  EXPECT_TRUE(has(r.out, "    timeout-mode=")) << r.out;
  EXPECT_TRUE(has(r.out, "[7/10] /find self-test\n    ✓ /find ok: source=")) << r.out;
  // Tools on PATH and their keys.
  EXPECT_TRUE(has(r.out, "\n[8/10] LLM CLI presets (PATH + env)\n    ✓ drafter    Drafter @ " +
                             (bin / "drafter-cli").string() +
                             " (env ⚠ unset: DOCTOR_KEY_B)\n    ✓ keyless    Keyless @ " +
                             (bin / "keyless-cli").string() +
                             " (env ⚠ all unset: DOCTOR_KEY_C)\n    · absent     Absent Tool "
                             "(not installed; see absent.example)\n\n    2 LLM CLI(s) available; "
                             "`zelk bridge <id>` for the wiring command.\n    ⚠ 1 CLI(s) "
                             "installed but with no API key set: keyless\n"))
      << r.out;
  // bubblewrap is the only engine on PATH and runs /bin/echo.
  EXPECT_TRUE(has(r.out, "\n[9/10] sandbox engine + dry-run\n    detect: primary=bwrap path=" +
                             (bin / "bwrap").string() +
                             "\n    ✓ dry-run engine=bwrap: ok\n    strict-mode caps: 0 个 cap "))
      << r.out;
  EXPECT_TRUE(has(r.out, "当前 engine bwrap dry-run 状态 ok\n\ntranscripts:\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n═══ done ═══\n")) << r.out;
  // No peers is a failed check.
  EXPECT_EQ(r.exit_code, 1) << r.out;

  // A wrong token: the admin checks fail. Port 0 reads config.json.
  std::ofstream(d.state_dir() / "config.json") << json{{"apiPort", d.api_port()}}.dump();
  auto wrong = run_zelk(
      d.home(), {"doctor", "--api-port", "0"},
      {"ZELK_ADMIN_TOKEN=wrong", "ZELK_SERVER_URL=" + embed.server.url(""), "PATH=" + bin.string()},
      60);
  EXPECT_TRUE(has(wrong.out, "    ✗ /admin/relay-status err: HTTP status 403")) << wrong.out;
  EXPECT_FALSE(has(wrong.out, "    timeout-mode="));
  EXPECT_EQ(wrong.exit_code, 1);
}

// A sandbox engine that never ends its dry-run: the report goes on after 5 s and the child is
// gone (killed with its process group, and reaped); with every dry-run failed the caps that
// may not fall back are named.
TEST_F(DoctorNetns, HangingEngineIsKilledAndStrictCapsAreNamed) {
  if (outside()) return;
  Daemon d;
  test::TempDir tools;
  const fs::path bin = doctor_bin_with(tools.path(), {"which", "sh", "sleep"});
  put_doctor_exec(bin / "bwrap",
                  "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nwhile :; do sleep 1; done\n");
  std::ofstream(d.state_dir() / "caps.json")
      << json::array({{{"id", "proxied-one"}, {"cmd", "cat"}, {"useAuthProxy", true}},
                      {{"id", "plain"}, {"cmd", "cat"}},
                      {{"id", "proxied-two"}, {"cmd", "cat"}, {"useAuthProxy", true}}});
  auto set_access = [&](const std::string& level) {
    return curl({"-s", "-X", "POST", "-H", "content-type: application/json", "-H",
                 "X-Zelk-Admin-Token: " + admin_token(d), "-d", json{{"level", level}}.dump(),
                 d.url("/access")});
  };
  // A private node: only the caps bound to the credential proxy are strict.
  auto closed = set_access("private");
  auto r = run_zelk(d.home(), {"doctor", "--api-port", std::to_string(d.api_port())},
                    {"PATH=" + bin.string()}, 60);
  EXPECT_TRUE(has(r.out, "    detect: primary=bwrap path=" + (bin / "bwrap").string() +
                             "\n    ✗ dry-run engine=bwrap: timeout 5s\n    ⚠ 所有候选 engine "
                             "dry-run 都没过。建议：\n"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "    strict-mode caps: 2 个 cap 因 visibility=public 或 "
                  "useAuthProxy=true 不允许 L1 fallback；当前 engine bwrap dry-run 状态 "
                  "all-failed\n      ⚠ 受影响 cap: proxied-one, proxied-two — 当前 spawn "
                  "失败会 fail-closed (503)\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n═══ done ═══\n")) << r.out;
  auto left = test::run_process("/usr/bin/pgrep", {"-f", (bin / "bwrap").string()});
  EXPECT_NE(left.exit_code, 0) << "a dry-run child is still running:\n" << left.out;

  // A public node: every registered cap is strict.
  auto opened = set_access("public");
  auto pub = run_zelk(d.home(), {"doctor", "--api-port", std::to_string(d.api_port())},
                      {"PATH=" + bin.string()}, 60);
  EXPECT_TRUE(has(pub.out, "    strict-mode caps: 3 个 cap ")) << opened.out << pub.out;
  EXPECT_TRUE(has(pub.out, "受影响 cap: proxied-one, plain, proxied-two — ")) << pub.out;
}

TEST(DoctorCommand, DaemonDownGivesTheShortReport) {
  test::TempDir home;
  const auto port = std::to_string(free_port());
  auto r = run_zelk(home.path(), {"doctor", "--api-port", port});
  EXPECT_EQ(r.exit_code, 1);
  const std::string head = "═══ zelk doctor ═══\n\n[1/10] binary\n    ✓ agent version : ";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "    ✓ wire protocol : 1.0.0\n\n[2/10] daemon (api http://127.0.0.1:" +
                             port + "/info)\n    ✗ unreachable: "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n      → start it: zelk start\n")) << r.out;
}

}  // namespace
}  // namespace zelk::daemon_test
