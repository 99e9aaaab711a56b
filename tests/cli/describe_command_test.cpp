// `describe` through a stand-in daemon (a small Python server on a free port named in
// config.json): the local registry, the cached find index, JSON output, the live attempt's
// fallback notes and the no-match exit.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Answers /describe for "local-cap" only, /find with one hit for "pdf" (on peer
// 12D3KooWPeerAAAAAAAAAAAA) and none otherwise, and 404 elsewhere.
constexpr const char* kServer = R"(
import json, sys, urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer
CAP = {"id": "local-cap", "type": "agent", "shortDescription": "s", "description": "d",
       "requiresReverseTools": ["fs", "sh"], "workspaceMode": " rw ",
       "taskExamples": ["one", 2, "two"], "inputSchema": {"type": "object"}, "outputSchema": {}}
HIT = {"peerId": "12D3KooWPeerAAAAAAAAAAAA", "multiaddrs": ["/ip4/1.2.3.4/tcp/1", "/ip4/5.6.7.8/tcp/2"],
       "similarity": 0.8765, "capability": {"id": "pdf-cap", "shortDescription": "pdf"}}
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, code, body):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(code)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        if u.path == "/describe" and q.get("capability") == ["local-cap"]:
            return self.reply(200, {"capability": CAP})
        if u.path == "/find":
            return self.reply(200, {"results": [HIT] if "pdf" in q.get("query", [""])[0] else []})
        self.reply(404, None)
    def do_POST(self):
        self.reply(404, None)
s = HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

class DescribeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(home_.path() / "server.py") << kServer;
    server_.emplace(home_.path(), std::vector<std::string>{(home_.path() / "server.py").string()},
                    base_env(home_.path()), "server", "/usr/bin/python3");
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown.
    ASSERT_TRUE(wait_until([&] { return !server_->out().empty(); }, 10s)) << server_->err();
    fs::create_directories(home_.path() / ".zelk");
    // std::stoi stops at the newline that follows the printed port, so the output needs no
    // trimming.
    std::ofstream(home_.path() / ".zelk" / "config.json")
        << json{{"apiPort", std::stoi(server_->out())}}.dump();
  }
  void TearDown() override {
    if (server_) server_->signal(SIGKILL);
  }
  test::ProcessOutput describe(const std::vector<std::string>& args) {
    std::vector<std::string> full{"describe"};
    full.insert(full.end(), args.begin(), args.end());
    return run_zelk(home_.path(), full);
  }
  // Declared before the child, so it is destroyed after it, and the directory outlives the process
  // that writes its output there.
  test::TempDir home_;
  std::optional<Child> server_;
};

TEST_F(DescribeCommand, LocalRegistryThenCachedFindInBlocksAndJson) {
  auto local = describe({"local-cap"});
  EXPECT_EQ(local.exit_code, 0) << local.err;
  std::string rule;
  // The rule character takes several bytes in UTF-8, so it is appended as a string; a
  // std::string(72, c) could not hold it.
  for (int i = 0; i < 72; ++i) rule += "═";
  // The whole block is fixed, including how odd registry values are shown: " rw " is trimmed, the
  // number 2 among the examples is dropped, the absent optional tools print as none, and the empty
  // output schema as (none).
  EXPECT_EQ(local.out, rule +
                           "\n  local-cap   (local, full schema)\n"
                           "  type:        agent\n  short:       s\n  description: d\n"
                           "  requiresReverseTools: fs,sh\n  optionalReverseTools: none\n"
                           "  workspaceMode       : rw\n  examples:\n    - one\n    - two\n"
                           "  inputSchema:\n    {\n      \"type\": \"object\"\n    }\n"
                           "  outputSchema: (none)\n");
  auto local_json = describe({"local-cap", "--json"});
  EXPECT_EQ(json::parse(local_json.out)["local"], true);

  auto found = describe({"pdf tools"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out.find("Note: none of the candidates carry a schema"), 0u) << found.out;
  // The similarity 0.8765 is shown as a percentage with one decimal, 87.7%, and further addresses
  // line up under the first.
  EXPECT_NE(
      found.out.find("  pdf-cap   (similarity: 87.7%)\n  peer:        12D3KooWPeerAAAAAAAAAAAA\n"
                     "  multiaddrs:  /ip4/1.2.3.4/tcp/1\n               /ip4/5.6.7.8/tcp/2\n"
                     "  short:       pdf\n"),
      std::string::npos)
      << found.out;
  auto found_json = json::parse(describe({"--cap", "pdf", "--query", "zzz", "--json"}).out);
  EXPECT_EQ(found_json["local"], false);
  EXPECT_EQ(found_json["results"][0]["peerId"], "12D3KooWPeerAAAAAAAAAAAA");
}

TEST_F(DescribeCommand, LiveFallbackNotesNoMatchAndUsage) {
  auto r = describe({"nothing", "--peer-id", "12D3KooWPeerBBBBBBBBBBBB"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Both steps fail in turn: the live attempt gets a 404, whose empty body leaves nothing between
  // the colon and the semicolon, and then the cached find returns no hits. The last line cuts the
  // peer id to its first 16 characters.
  EXPECT_EQ(r.err,
            "Note: live peer describe failed HTTP 404 Not Found: ; falling back to cached find.\n"
            "No match for \"nothing\" on peerId=12D3KooWPeerBBBB...\n");
  // The peer filter drops the hit of another peer.
  auto other = describe({"pdf", "--peer-id", "12D3KooWPeerBBBBBBBBBBBB", "--json"});
  EXPECT_EQ(other.exit_code, 1);
  // No words, an empty --query and an empty positional word all count as giving nothing to look
  // for, and each ends in the usage text.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--query", ""}, {""}}) {
    auto u = describe(args);
    EXPECT_EQ(u.exit_code, 1);
    EXPECT_NE(u.err.find("用法：zelk describe <capability-id-or-query>  或  zelk describe --peer"),
              std::string::npos)
        << u.err;
  }
  server_->signal(SIGKILL);
  // Waiting for the child to end makes sure its listening socket is closed; without this the next
  // run might still reach it.
  server_->wait(5s);
  auto down = describe({"x"});
  EXPECT_EQ(down.exit_code, 1);
  // The port differs on each run, so the check stops just before it.
  EXPECT_NE(down.err.find("daemon not running at http://127.0.0.1:"), std::string::npos)
      << down.err;
}

}  // namespace
}  // namespace zelk::daemon_test
