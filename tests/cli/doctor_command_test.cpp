// `doctor` against a real daemon and the program's own embedding service, and with the
// daemon down.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "embed_server/server.h"
#include "http/server_fixture.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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

TEST(DoctorCommand, ReportsALiveDaemonWithItsAdminChecks) {
  DoctorEmbed embed;
  Daemon d({}, {"ZELK_EMBED_URL=" + embed.server.url("")});
  const std::string port = std::to_string(d.api_port());
  auto r = run_zelk(d.home(), {"doctor", "--api-port", port},
                    {"ZELK_SERVER_URL=" + embed.server.url("") + "//"});
  EXPECT_TRUE(has(r.out, "═══ zelk doctor ═══\n\n[1/10] binary\n")) << r.out;
  EXPECT_TRUE(has(r.out, "[2/10] daemon (api http://127.0.0.1:" + port + "/info)\n    ✓ alive\n"));
  EXPECT_TRUE(has(r.out, "    peerId        : " + d.peer_id() + "\n"));
  EXPECT_TRUE(has(r.out, "    wire protocol : 1.0.0 (matches this binary = ✓)\n"));
  EXPECT_TRUE(has(
      r.out, "[4/10] service (" + embed.server.url("") + "//)\n    ✓ service ready (vector dim="))
      << r.out;
  // The admin token of the state directory opens the admin routes.
  EXPECT_FALSE(has(r.out, "/admin/relay-status err")) << r.out;
  EXPECT_FALSE(has(r.out, "/admin/pipes unreachable")) << r.out;
  EXPECT_TRUE(has(r.out, "    timeout-mode=")) << r.out;
  EXPECT_TRUE(has(r.out, "[7/10] /find self-test\n    ✓ /find ok: source=")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n═══ done ═══\n")) << r.out;
  // The status follows the report: 1 exactly when a check failed.
  EXPECT_EQ(r.exit_code, has(r.out, "✗") ? 1 : 0) << r.out;

  // A wrong token: the admin checks fail and so does the command. Port 0 reads config.json.
  std::ofstream(d.state_dir() / "config.json") << json{{"apiPort", d.api_port()}}.dump();
  auto wrong = run_zelk(d.home(), {"doctor", "--api-port", "0"},
                        {"ZELK_ADMIN_TOKEN=wrong", "ZELK_SERVER_URL=" + embed.server.url("")});
  EXPECT_TRUE(has(wrong.out, "    ✗ /admin/relay-status err: HTTP status 403")) << wrong.out;
  EXPECT_FALSE(has(wrong.out, "    timeout-mode="));
  EXPECT_EQ(wrong.exit_code, 1);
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
