// The `delegate` command: its input rule and printing, a delegation across two real daemons
// (the JSON document read back with jq), and the admin token held back from an address that
// is neither loopback nor https.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/delegate.h"
#include "cli/cmds/delegate.h"
#include "cli/daemon_support.h"
#include "cli/netns_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace dc = cli::cmds::delegate;

TEST(DelegateCommandParts, InputIsJsonOnlyWhenItLooksLikeJson) {
  // Leading blanks do not hide an opening brace or bracket, so "  {\"a\": 1}" is parsed.
  // Everything else becomes the prompt unchanged, outer blanks included. "42" would be valid JSON
  // on its own, yet it stays text because it opens neither an object nor an array.
  const std::vector<std::pair<std::string, json>> cases = {
      {"{}", json::object()},          {"  {\"a\": 1}", json{{"a", 1}}},
      {"[1, 2]", json::array({1, 2})}, {"  plain words  ", json{{"prompt", "  plain words  "}}},
      {"", json{{"prompt", ""}}},      {"42", json{{"prompt", "42"}}},
  };
  for (const auto& [text, want] : cases) {
    auto got = dc::parse_input(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Text that opens like JSON but does not parse is an error; it does not fall back to being a
  // prompt. The prefix is checked at position 0 and the parser's own wording after it is left
  // open.
  auto broken = dc::parse_input(" {\"a\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("--input is not valid JSON: ", 0), 0u)
      << broken.error().message();
}

TEST(DelegateCommandParts, HumanLinesAndJsonDocument) {
  agent::delegate::DelegateOutcome o;
  o.cap_id = "echo";
  o.peer_id = "12D3KooWpeer";
  o.task_id = "t-1";
  o.text = "hello";
  o.result = json{{"text", "hello"}, {"n", 1}};
  o.latency_ms = 42;
  // Picked so that rounding shows: the human form prints three decimals, 0.87654 becoming 0.877,
  // while the JSON document keeps the further digits.
  o.similarity = 0.87654f;
  EXPECT_EQ(dc::human_lines(o),
            "cap-id     : echo\npeer-id    : 12D3KooWpeer\nsimilarity : 0.877\ntask-id    : "
            "t-1\nlatency-ms : 42\n---\nhello\n");
  const std::string doc = dc::json_document(o);
  // Compared as text because the order of the keys is part of the contract, and parsing into
  // nlohmann::json would sort them. The prefix stops inside "result", so the order of the members
  // in there is not fixed.
  EXPECT_EQ(doc.rfind("{\n  \"cap_id\": \"echo\",\n  \"peer_id\": \"12D3KooWpeer\",\n  "
                      "\"task_id\": \"t-1\",\n  \"text\": \"hello\",\n  \"result\": {\n    ",
                      0),
            0u)
      << doc;
  // The closing quote of the number is left out on purpose: a float widened to double may print
  // more digits after 0.87654.
  EXPECT_NE(doc.find("\n  },\n  \"latency_ms\": 42,\n  \"similarity\": 0.87654"), std::string::npos)
      << doc;
  // JSON has no NaN, so an unknown similarity must come out as null. The ending also fixes
  // similarity as the last key and one newline after the closing brace.
  o.similarity = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(dc::json_document(o).ends_with("  \"similarity\": null\n}\n"));
}

TEST(DelegateCommand, DelegatesAcrossTwoDaemonsAndPrintsJsonForJq) {
  // Alone with its two daemons, so that no other echo cap of the host is picked.
  if (rerun_in_own_network()) return;
  // B has to be up first, since D takes its dial address as bootstrap.
  Daemon b;
  Daemon d({"--bootstrap", b.dial_addr()});
  test::TempDir work;
  test::ProcessOutput r;
  // The peers meet first; until then the find has no candidates.
  wait_until(
      [&] {
        // Excluding D's own peer id rules out D's own echo cap, so the call has to cross to the
        // other daemon. The last attempt stays in r, which lets the assertion after the wait show
        // its output when no attempt succeeded.
        r = run_zelk(d.home(),
                     {"delegate", "--role", "echo", "--input", R"({"text":"hi there"})",
                      "--different-from", d.peer_id(), "--api", d.url(""), "--json"},
                     {}, 60);
        return r.exit_code == 0;
      },
      30s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto file = work.path() / "out.json";
  // The temporary stream closes at the end of the statement, so the file is complete before jq
  // opens it.
  std::ofstream(file) << r.out;
  // keys_unsorted keeps the order of the document, whereas jq's plain keys would sort and hide a
  // changed order.
  auto keys =
      test::run_process("/usr/bin/jq", {"-r", "keys_unsorted | join(\",\")", file.string()});
  ASSERT_EQ(keys.exit_code, 0) << keys.err << r.out;
  EXPECT_EQ(keys.out, "cap_id,peer_id,task_id,text,result,latency_ms,similarity\n");
  // Task id and latency differ from run to run, so only a non-empty id and the JSON types are
  // checked.
  auto fields = test::run_process(
      "/usr/bin/jq",
      {"-r",
       "[.cap_id, (.task_id | length > 0), (.latency_ms | type), (.similarity | type)] | @tsv",
       file.string()});
  EXPECT_EQ(fields.out, "echo\ttrue\tnumber\tnumber\n") << r.out;
  const json doc = json::parse(r.out);
  EXPECT_NE(doc["peer_id"], d.peer_id());
  EXPECT_NE(doc["result"].dump().find("hi there"), std::string::npos) << r.out;

  // The delegated call is the root of its task tree on the delegating daemon.
  const std::string task = doc["task_id"];
  // The task id from the JSON output must be enough to look the call up again on D. The tree is
  // expected to hold one node, the echo call, with that same id as its root.
  auto tree = run_zelk(d.home(), {"task-tree", task, "--json", "--api", d.url("")});
  ASSERT_EQ(tree.exit_code, 0) << tree.out << tree.err;
  const auto tree_file = work.path() / "tree.json";
  std::ofstream(tree_file) << tree.out;
  auto root = test::run_process(
      "/usr/bin/jq",
      {"-r", "[.root, .count, .nodes[0].capability, .nodes[0].ok] | @tsv", tree_file.string()});
  ASSERT_EQ(root.exit_code, 0) << root.err << tree.out;
  EXPECT_EQ(root.out, task + "\t1\techo\ttrue\n") << tree.out;
  auto text = run_zelk(d.home(), {"task-tree", task, "--api", d.url("")});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The text form shortens the task id to its first eight characters.
  EXPECT_EQ(text.out.rfind("✓ [" + task.substr(0, 8) + "] echo", 0), 0u) << text.out;

  // The human form names the same kind of outcome; plain words become the prompt.
  auto human = run_zelk(d.home(),
                        {"delegate", "--role", "echo", "--input", "plain words", "--different-from",
                         d.peer_id(), "--api", d.url("")},
                        {}, 60);
  ASSERT_EQ(human.exit_code, 0) << human.out << human.err;
  EXPECT_EQ(human.out.rfind("cap-id     : echo\npeer-id    : ", 0), 0u) << human.out;
  EXPECT_NE(human.out.find("\n---\n"), std::string::npos) << human.out;

  // Broken JSON input fails before any request; no match is the delegate's error text.
  auto broken =
      run_zelk(d.home(), {"delegate", "--role", "echo", "--input", "{oops", "--api", d.url("")});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.err.find("--input is not valid JSON"), std::string::npos) << broken.err;
  // Here --different-from names a cap id, while the calls above passed a peer id. With echo
  // excluded nothing is left to match, and the message repeats the limits used, including the
  // default k of 8.
  auto none = run_zelk(d.home(),
                       {"delegate", "--role", "echo", "--different-from", "echo",
                        "--min-similarity", "0.99", "--api", d.url("")},
                       {}, 60);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no cap matched role=echo (k=8, min_sim=Some(0.99))"), std::string::npos)
      << none.err;
}

// A recording stand-in daemon: the token goes along to 127.0.0.1, never to 0.0.0.0 (which
// reaches the same loopback listener but is not a loopback name).
TEST(DelegateCommand, AdminTokenOnlyToLoopbackOrHttps) {
  test::TempDir home;
  std::filesystem::create_directories(home.path() / ".zelk");
  // The newline belongs to the file, not to the token: the request log checked below expects the
  // bare value in the header.
  std::ofstream(home.path() / ".zelk" / ".admin-token") << "secret-token\n";
  // Port 0 lets the system choose, and the chosen port is printed with a flush because stdout is a
  // file here and would otherwise be buffered. Each request adds one log line with method, path
  // without query, and the token header, which Python writes as None when it is absent.
  std::ofstream(home.path() / "server.py") << R"PY(
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
log = open(sys.argv[1], "a")
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self, obj):
        log.write(self.command + " " + self.path.split("?")[0] + " " +
                  str(self.headers.get("X-Zelk-Admin-Token")) + "\n")
        log.flush()
        body = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.answer({"results": [{"peerId": "12D3KooWpeer", "similarity": 0.9,
                                  "capability": {"id": "stand-in"}}]})
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length") or 0))
        self.answer({"result": {"text": "done"}, "summary": "done", "latencyMs": 1})
s = HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";
  const auto log = home.path() / "requests.log";
  Child server(home.path(), {(home.path() / "server.py").string(), log.string()},
               base_env(home.path()), "server", "/usr/bin/python3");
  // The port is printed after the socket is bound and listening, so any output means that requests
  // can be made.
  ASSERT_TRUE(wait_until([&] { return !server.out().empty(); }, 10s)) << server.err();
  std::string port = server.out();
  while (!port.empty() && port.back() == '\n') port.pop_back();

  auto near =
      run_zelk(home.path(), {"delegate", "--role", "x", "--api", "http://127.0.0.1:" + port});
  EXPECT_EQ(near.exit_code, 0) << near.err;
  EXPECT_NE(slurp(log).find("POST /call secret-token\n"), std::string::npos) << slurp(log);
  // Marks the end of the first run's log, so that the checks below see the second run's requests
  // alone.
  const std::size_t before = slurp(log).size();
  auto far = run_zelk(home.path(), {"delegate", "--role", "x", "--api", "http://0.0.0.0:" + port});
  // Holding the token back is a warning on stderr, not a failure: the delegation still goes
  // through.
  EXPECT_EQ(far.exit_code, 0) << far.err;
  EXPECT_NE(far.err.find("not sending the admin token"), std::string::npos) << far.err;
  const std::string seen = slurp(log).substr(before);
  // Shows that the call did arrive, only without the header. The check after it covers every
  // request of this run, the lookup before the call included.
  EXPECT_NE(seen.find("POST /call None\n"), std::string::npos) << seen << far.err;
  EXPECT_EQ(seen.find("secret-token"), std::string::npos) << seen;
}

}  // namespace
}  // namespace zelk::daemon_test
