// `zelk mcp` against real counterparts: the official MCP SDK client over standard input and
// output and over HTTP, real daemons on loopback for the network tools and the agent's
// registration, and curl for the HTTP mode's guards.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "cli/mcp_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kCounterparts = fs::path(__FILE__).parent_path() / "mcp_js";

// Both the raw tools/list reply and the SDK client's list are compared with this whole array,
// order included, so a tool that is added or moved in the server must change here too. The schema
// check further down also takes find_agents by its index 1.
const std::vector<std::string> kToolOrder = {
    "delegate_to_network", "find_agents",    "check_inbox",      "reply_to_request",
    "p2p_whoami",          "p2p_status",     "p2p_capabilities", "p2p_capability_schema",
    "p2p_reputation",      "p2p_trust_list", "p2p_trust_add",    "p2p_trust_remove",
    "p2p_start",           "p2p_stop",       "p2p_serve",        "p2p_set_visibility"};

// Runs the SDK client script; its one JSON line.
json sdk_client(const fs::path& home, const std::vector<std::string>& args) {
  // The first call for a lock file may run npm ci here, for up to 300 seconds; later calls find
  // the directory ready.
  const auto dir = mcp_counterparts_dir(kCounterparts);
  std::vector<std::string> full = base_env(home);
  // env takes the assignments from base_env first and the command after them, so this order must
  // stay. The 90 seconds end a client that waits for a reply that never comes.
  full.insert(full.end(), {"/usr/bin/timeout", "90", "node", (dir / "mcp_client.mjs").string()});
  full.insert(full.end(), args.begin(), args.end());
  auto out = test::run_process("/usr/bin/env", full);
  auto v = json::parse(out.out, nullptr, false);
  // The parse does not throw. Output that is no JSON, such as a Node stack trace, becomes an
  // object with ok false that carries both streams, so the caller's check of `ok` fails and prints
  // them.
  if (v.is_discarded()) return json{{"ok", false}, {"error", out.out + out.err}};
  return v;
}

bool sdk_installed() {
  return fs::exists(mcp_counterparts_dir(kCounterparts) / "node_modules" / "@modelcontextprotocol" /
                    "sdk");
}

// Feeds `input` to `zelk mcp` on standard input.
test::ProcessOutput mcp_stdio(const fs::path& home, const std::string& input,
                              const std::vector<std::string>& args = {},
                              const std::vector<std::string>& env = {}) {
  // Input comes from a file, so the server meets the end of input after the last line and exits;
  // run_process can then return its whole output and exit code.
  const fs::path in = home / "mcp-input.txt";
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "exec /usr/bin/timeout 60 \"$0\" mcp";
  // In sh -c the word after the script is $0, here the binary, and `args` follow as $1 and on. Two
  // arguments give `"$0" mcp "$1" "$2" < 'file'`, so their spaces and quotes need no escaping.
  for (std::size_t i = 0; i < args.size(); ++i) cmd += " \"$" + std::to_string(i + 1) + "\"";
  cmd += " < '" + in.string() + "'";
  std::vector<std::string> full = base_env(home);
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), {"/bin/sh", "-c", cmd, test::zelk_binary()});
  full.insert(full.end(), args.begin(), args.end());
  return test::run_process("/usr/bin/env", full);
}

// One value per output line. A line that is no JSON, a blank one included, stays in the list as a
// discarded value, so stray text changes the count and the indexes instead of throwing.
std::vector<json> lines_of(const std::string& out) {
  std::vector<json> v;
  std::istringstream s(out);
  for (std::string line; std::getline(s, line);) v.push_back(json::parse(line, nullptr, false));
  return v;
}

// One request per line: dump() without an indent writes no line breaks and escapes those inside
// texts, and the newline added at the end closes the message.
std::string call_line(int id, const std::string& tool, const json& args) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", args}}}}
             .dump() +
         "\n";
}

TEST(McpStdio, AnswersLineByLineWithOnlyJsonRpcOnStandardOutput) {
  test::TempDir home;
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
      "\n"
      "{oops\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"tools/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n"
      "[1,2]\n";
  input += call_line(3, "p2p_set_visibility", {{"capability", "x"}, {"visibility", "Public"}});
  input += call_line(4, "p2p_set_visibility", {{"capability", "x"}, {"visibility", "gated"}});
  input += call_line(5, "p2p_set_visibility", {{"capability", "y"}, {"visibility", "public"}});
  input += call_line(6, "p2p_stop", json::object());
  input += call_line(8, "nope", json::object());
  input += call_line(9, "p2p_status", json::object());
  // The slashes at the end of the address must be cut: the p2p_status error below names the /info
  // address with a single one. The tests expect nothing to listen on port 9.
  auto out = mcp_stdio(home.path(), input, {"--api", "http://127.0.0.1:9///"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto replies = lines_of(out.out);
  // Thirteen lines go in and ten replies come out. The blank line, the notification and the array
  // [1,2] get none, so reply 1 belongs to `{oops`, reply 2 to tools/list, reply 3 to ping and
  // replies 4 to 9 to the six calls.
  ASSERT_EQ(replies.size(), 10u) << out.out;
  for (const auto& r : replies) ASSERT_FALSE(r.is_discarded()) << out.out;
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(replies[1]["error"]["code"], -32700);
  EXPECT_TRUE(replies[1]["id"].is_null());
  ASSERT_EQ(replies[2]["id"], "s");
  std::vector<std::string> names;
  for (const auto& t : replies[2]["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, kToolOrder);
  EXPECT_EQ(
      replies[2]["result"]["tools"][1]["inputSchema"],
      json::parse(
          R"({"properties":{"k":{"default":5,"type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"})"));
  EXPECT_EQ(
      replies[3],
      json::parse(
          R"({"error":{"code":-32603,"message":"method not implemented: ping"},"id":7,"jsonrpc":"2.0"})"));
  // Visibility is case-sensitive: `Public` is refused, while `public` two calls later is stored.
  // The file below then holds both accepted entries, so a call merges its entry instead of
  // starting a new file.
  EXPECT_EQ(replies[4]["error"]["message"], "invalid visibility: Public");
  EXPECT_EQ(replies[5]["result"]["content"][0]["text"],
            "{\n  \"capability\": \"x\",\n  \"ok\": true,\n  \"visibility\": \"gated\"\n}");
  EXPECT_EQ(slurp(home.path() / ".zelk" / "visibility.json"),
            "{\n  \"x\": \"gated\",\n  \"y\": \"public\"\n}\n");
  EXPECT_EQ(replies[7]["result"]["content"][0]["text"],
            "MCP cannot signal SIGTERM; press Ctrl-C in the terminal running `zelk serve`.");
  EXPECT_EQ(replies[8]["error"]["message"], "unknown tool: nope");
  EXPECT_EQ(replies[9]["error"]["message"], "GET http://127.0.0.1:9/info: connection refused")
      << replies[9];
  // Nothing about an identity without a name: no registration was tried.
  EXPECT_EQ(out.err.find("[agent-network]"), std::string::npos) << out.err;
}

TEST(McpStdio, TrustToolsShareTheTrustStore) {
  test::TempDir home;
  std::string input;
  input += call_line(1, "p2p_trust_add", {{"target", "zelk1abc"}, {"label", "me"}});
  input += call_line(2, "p2p_trust_add", {{"target", "zelk1abc"}, {"label", "again"}});
  input += call_line(3, "p2p_trust_add", {{"target", "12D3KooWpeer"}});
  input += call_line(4, "p2p_trust_list", json::object());
  input += call_line(5, "p2p_trust_remove", {{"target", "zelk1abc"}});
  input += call_line(6, "p2p_trust_remove", {{"target", "zelk1abc"}});
  input += call_line(7, "p2p_trust_add", {{"target", 5}});
  auto out = mcp_stdio(home.path(), input);
  auto replies = lines_of(out.out);
  ASSERT_EQ(replies.size(), 7u) << out.out << out.err;
  // A tool's result is JSON written as text inside the reply, so it is parsed a second time. Index
  // i belongs to call id i + 1, as each of the seven calls gets one reply in order.
  auto value = [&](int i) {
    return json::parse(replies[i]["result"]["content"][0]["text"].get<std::string>());
  };
  EXPECT_EQ(value(0), (json{{"ok", true}, {"target", "zelk1abc"}}));
  // Adding a known target again also answers ok, but the list below still shows the label `me`:
  // the first entry wins over `again`.
  EXPECT_EQ(value(1), (json{{"ok", true}, {"target", "zelk1abc"}}));
  auto list = value(3);
  ASSERT_EQ(list["owners"].size(), 1u) << list;
  EXPECT_EQ(list["owners"][0]["label"], "me");
  EXPECT_EQ(list["peers"][0]["id"], "12D3KooWpeer");
  EXPECT_TRUE(list["peers"][0]["label"].is_null());
  EXPECT_EQ(value(4), (json{{"removed", 1}, {"target", "zelk1abc"}}));
  EXPECT_EQ(value(5), (json{{"removed", 0}, {"target", "zelk1abc"}}));
  EXPECT_EQ(replies[6]["error"]["message"], "target required");
  // The `trust` command reads the same store.
  auto listed = run_zelk(home.path(), {"trust", "list"});
  EXPECT_NE(listed.out.find("12D3KooWpeer"), std::string::npos) << listed.out << listed.err;
}

TEST(McpStdio, AVisibilityFileThatDoesNotParseIsRefusedNotReplaced) {
  test::TempDir home;
  fs::create_directories(home.path() / ".zelk");
  std::ofstream(home.path() / ".zelk" / "visibility.json") << "{\"x\": 1,";
  auto out = mcp_stdio(home.path(), call_line(1, "p2p_set_visibility",
                                              {{"capability", "y"}, {"visibility", "public"}}));
  auto replies = lines_of(out.out);
  ASSERT_EQ(replies.size(), 1u) << out.out << out.err;
  // With the file unreadable the call must fail: starting from an empty list and saving y would
  // lose whatever the user had stored. The last check compares the file byte for byte.
  EXPECT_NE(replies[0]["error"]["message"].get<std::string>().find("not a JSON object of texts"),
            std::string::npos);
  EXPECT_EQ(slurp(home.path() / ".zelk" / "visibility.json"), "{\"x\": 1,");
}

TEST(McpStdio, InvalidUtf8EndsTheCommandWithAnError) {
  test::TempDir home;
  // The byte 0xff occurs nowhere in UTF-8. Unlike `{oops`, which gets a parse error and lets the
  // session go on, it ends the process with no reply at all.
  auto out = mcp_stdio(home.path(), "{\"a\":\"\xff\"}\n");
  EXPECT_NE(out.exit_code, 0);
  EXPECT_NE(out.err.find("UTF-8"), std::string::npos) << out.err;
  EXPECT_EQ(out.out, "");
}

TEST(McpStdio, TheOfficialSdkClientListsTheToolsAndCallsWhoami) {
  if (!sdk_installed()) GTEST_SKIP() << "npm could not install the MCP SDK";
  test::TempDir home;
  auto v = sdk_client(home.path(), {"stdio", test::zelk_binary(), "http://127.0.0.1:9"});
  ASSERT_EQ(v["ok"], true) << v.dump();
  EXPECT_EQ(v["server"]["name"], "zelk-network");
  EXPECT_EQ(v["tools"], json(kToolOrder));
  EXPECT_EQ(v["whoami"]["content"][0]["text"], "{}");
}

// A `zelk mcp` process in HTTP mode on a free port with a HOME of its own. The constructor does
// not wait for the server, so a test calls up() before its first request, or waits on `child`
// where the process is meant to exit.
struct McpHttp {
  explicit McpHttp(std::vector<std::string> env = {}, std::string api = "http://127.0.0.1:9")
      : port(free_port()) {
    auto full = base_env(home.path());
    full.insert(full.end(), env.begin(), env.end());
    child.emplace(home.path(),
                  std::vector<std::string>{"mcp", "--api", api, "--mcp-http", std::to_string(port)},
                  full);
  }
  // Polls /health, which is asked without a token, until it answers 200; false after 10 seconds.
  bool up() {
    return wait_until(
        [&] {
          return curl({"-o", "/dev/null", "-w", "%{http_code}", url("/health")}).out == "200";
        },
        10s);
  }
  std::string url(const std::string& p) const {
    return "http://127.0.0.1:" + std::to_string(port) + p;
  }
  test::TempDir home;
  std::uint16_t port;
  // Declared last so that it is destroyed first, while its HOME directory still exists. It is
  // optional because it can start only once the constructor body has put its environment together.
  std::optional<Child> child;
};

TEST(McpHttp, AnswersCurlAndTheOfficialSdkClientAndRefusesForeignOrigins) {
  McpHttp mcp;
  ASSERT_TRUE(mcp.up()) << mcp.child->err();
  EXPECT_NE(mcp.child->err().find("[mcp] HTTP mode listening on http://127.0.0.1:"),
            std::string::npos)
      << mcp.child->err();
  // curl appends a newline and the status to the body, so the last three characters of the result
  // are the status.
  auto rpc = [&](const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-w", "\n%{http_code}", "-H", "content-type: application/json"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-d", body, mcp.url("/rpc")});
    return curl(args).out;
  };
  auto list = rpc(R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})");
  EXPECT_EQ(list.substr(list.size() - 3), "200");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":7,"method":"notifications/x"})"),
            "{\"id\":7,\"jsonrpc\":\"2.0\"}\n200");
  // The array that got no reply on standard output gets a bare one here, since an HTTP request
  // must be answered: no result, no error and a null id.
  EXPECT_EQ(rpc(R"([1,2])"), "{\"id\":null,\"jsonrpc\":\"2.0\"}\n200");
  auto foreign = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                     {"-H", "Origin: https://evil.example"});
  EXPECT_EQ(foreign.substr(foreign.size() - 3), "403") << foreign;
  // A page whose own host name is made to resolve to loopback reaches the server under that name,
  // so Host is checked besides Origin.
  auto rebound =
      rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {"-H", "Host: attacker.example"});
  EXPECT_EQ(rebound.substr(rebound.size() - 3), "403") << rebound;

  if (!sdk_installed()) GTEST_SKIP() << "npm could not install the MCP SDK";
  auto v = sdk_client(mcp.home.path(), {"http", mcp.url("/rpc")});
  ASSERT_EQ(v["ok"], true) << v.dump();
  EXPECT_EQ(v["tools"], json(kToolOrder));
  EXPECT_EQ(v["whoami"]["content"][0]["text"], "{}");
}

TEST(McpHttp, OtherAddressesNeedABearerToken) {
  McpHttp open({"ZELK_MCP_HTTP_BIND=0.0.0.0"});
  ASSERT_TRUE(open.child->wait(10s));
  EXPECT_NE(open.child->err().find("needs a bearer token"), std::string::npos) << open.child->err();

  McpHttp guarded({"ZELK_MCP_HTTP_BIND=0.0.0.0", "ZELK_MCP_HTTP_TOKEN=mcp-secret"});
  ASSERT_TRUE(guarded.up()) << guarded.child->err();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto without = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H",
                       "content-type: application/json", "-d", body, guarded.url("/rpc")});
  EXPECT_EQ(without.out, "401");
  auto with = curl({"-w", "\n%{http_code}", "-H", "content-type: application/json", "-H",
                    "authorization: Bearer mcp-secret", "-d", body, guarded.url("/rpc")});
  EXPECT_EQ(with.out.substr(with.out.size() - 3), "200") << with.out;
}

TEST(McpNetwork, DelegateReachesAnotherDaemonsEchoThroughTheLocalDaemon) {
  Daemon a;
  // Held by pointer so that the test can stop it halfway. Its address is copied first, as the same
  // call is sent again once b is gone.
  auto b = std::make_unique<Daemon>();
  const std::string addr = b->dial_addr();
  test::TempDir home;
  auto call = call_line(1, "delegate_to_network",
                        {{"peer", addr}, {"capability", "echo"}, {"message", "hi there"}});
  auto out = mcp_stdio(home.path(), call, {"--api", a.url("")});
  auto replies = lines_of(out.out);
  ASSERT_EQ(replies.size(), 1u) << out.out << out.err;
  const std::string text = replies[0]["result"]["content"][0]["text"];
  auto reply = json::parse(text);
  EXPECT_EQ(reply["result"]["echo"], (json{{"message", "hi there"}, {"prompt", "hi there"}}))
      << text;

  b.reset();
  out = mcp_stdio(home.path(), call, {"--api", a.url("")});
  replies = lines_of(out.out);
  ASSERT_EQ(replies.size(), 1u) << out.out << out.err;
  EXPECT_EQ(replies[0]["error"]["code"], -32603);
  EXPECT_EQ(replies[0]["error"]["message"].get<std::string>().rfind("HTTP 5", 0), 0u) << replies[0];

  // Without a message nothing is asked of the daemon.
  out = mcp_stdio(home.path(), call_line(2, "delegate_to_network", {{"peer", addr}}),
                  {"--api", a.url("")});
  EXPECT_EQ(lines_of(out.out).at(0)["error"]["message"], "message required");
}

TEST(McpNetwork, TheOfficialSdkClientDelegatesOverStdio) {
  if (!sdk_installed()) GTEST_SKIP() << "npm could not install the MCP SDK";
  Daemon a, b;
  test::TempDir home;
  const json call = {
      {"name", "delegate_to_network"},
      {"arguments", {{"peer", b.dial_addr()}, {"capability", "echo"}, {"message", "yo"}}}};
  auto v = sdk_client(home.path(), {"stdio", test::zelk_binary(), a.url(""), call.dump()});
  ASSERT_EQ(v["ok"], true) << v.dump();
  auto reply = json::parse(v["call"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(reply["result"]["echo"]["message"], "yo") << v.dump();
}

TEST(McpRegistration, TheAgentIsPublishedWithTheTokenAndRefusedWithoutIt) {
  Daemon a;
  // With the daemon's HOME the command finds the admin token and registers its agent.
  // HTTP mode serves until it is stopped, so the registration lives as long as the test.
  Child mcp(a.home(),
            {"mcp", "--api", a.url(""), "--name", "helper", "--description", "Helps", "--mcp-http",
             std::to_string(free_port())},
            base_env(a.home()), "mcp-helper");
  ASSERT_TRUE(
      wait_until([&] { return mcp.err().find("auto-published") != std::string::npos; }, 15s))
      << mcp.err();
  EXPECT_NE(mcp.err().find("[agent-network] agent identity: helper (source: Explicit)"),
            std::string::npos);
  EXPECT_NE(mcp.err().find("[agent-network] registered as \"helper\""), std::string::npos);
  EXPECT_NE(mcp.err().find("  mode: (none)"), std::string::npos);
  auto caps = curl({a.url("/capabilities")}).out;
  EXPECT_NE(caps.find("\"helper\""), std::string::npos) << caps;

  // A caller on the network gets an error, not a result carrying one.
  CallerNode caller(a.dial_addr());
  auto out = caller.call(a.peer_id(), "helper", json{{"message", "hi"}});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("no handler configured"), std::string::npos)
      << out.error().message();

  // Another HOME has no token: the daemon refuses the registration.
  test::TempDir other;
  // Empty input ends the session after the attempt to register, so the process can be judged by
  // its exit code: a refusal is logged and does not make it fail.
  auto refused = mcp_stdio(other.path(), "", {"--api", a.url(""), "--name", "intruder"});
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_NE(refused.err.find("[mcp] auto-publish failed: "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("running as delegate-only MCP server"), std::string::npos);
  EXPECT_EQ(curl({a.url("/capabilities")}).out.find("intruder"), std::string::npos);
}

TEST(McpRegistration, TheDaemonNotRunningLeavesADelegateOnlyServer) {
  test::TempDir home;
  auto out = mcp_stdio(home.path(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n",
                       {"--api", "http://127.0.0.1:9", "--name", "x"});
  EXPECT_EQ(out.exit_code, 0);
  // The register address is made from the API address: http becomes ws and /register is added. The
  // failure still leaves initialize answered, as the one line of output shows.
  EXPECT_NE(out.err.find("[mcp] auto-publish failed: connect ws://127.0.0.1:9/register"),
            std::string::npos)
      << out.err;
  ASSERT_EQ(lines_of(out.out).size(), 1u);
}

}  // namespace
}  // namespace zelk::daemon_test
