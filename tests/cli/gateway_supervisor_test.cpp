// Messaging gateways end to end: the registry command, and `zelk serve` running a stand-in
// gateway program that posts messages to the inbound route and records the reply streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode changes and before anyone runs the program. Linux refuses to execute a file that is still
// open for writing.
fs::path write_exec(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Returns only what sqlite3 printed, with `|` between columns and a newline after each row. A
// failed query is not reported as such: it shows up as output that does not match, which lets a
// polling caller simply try again.
std::string sql(const fs::path& db, const std::string& query) {
  return test::run_process("/usr/bin/sqlite3", {db.string(), query}).out;
}

std::string path_with(const fs::path& dir) {
  const char* p = std::getenv("PATH");
  return "PATH=" + dir.string() + ":" + (p ? p : "/usr/bin:/bin");
}

// The "type" of each event of a recorded gateway stream, in order.
std::vector<std::string> types_of(const std::string& stream) {
  std::vector<std::string> types;
  std::istringstream lines(stream);
  // The prefix is six characters long, so `data: {"type":"final"}` is parsed from its brace and
  // adds "final". Blank separator lines are skipped, and so is a recorded `HTTP 401`, which yields
  // no types at all.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("data: ", 0) == 0) types.push_back(json::parse(line.substr(6))["type"]);
  return types;
}

// A stand-in gateway: records its environment and pid, posts every request of
// requests.json to $ZELK_API/gateway/inbound with its token, records each reply stream, then
// stays up until it is killed.
constexpr const char* kStandIn = R"(#!/usr/bin/env python3
import json, os, sys, time, urllib.request, urllib.error
out = os.environ["GW_OUT"]
with open(os.path.join(out, "env.json"), "w") as f:
    json.dump(dict(os.environ), f)
with open(os.path.join(out, "pid"), "w") as f:
    f.write(str(os.getpid()))
reqs = json.load(open(os.path.join(out, "requests.json")))
for i, body in enumerate(reqs):
    req = urllib.request.Request(os.environ["ZELK_API"] + "/gateway/inbound",
        data=json.dumps(body).encode(), method="POST",
        headers={"content-type": "application/json",
                 "authorization": "Bearer " + os.environ["ZELK_GATEWAY_TOKEN"]})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            text = r.read().decode()
    except urllib.error.HTTPError as e:
        text = "HTTP %d" % e.code
    with open(os.path.join(out, "stream-%d.txt" % i), "w") as f:
        f.write(text)
open(os.path.join(out, "done"), "w").close()
while True:
    time.sleep(1)
)";

// The steps share one home and build on each other: x is added, then work, then x is replaced and
// removed. Reordering them changes the expected tables and error cases.
TEST(GatewayCommand, AddListRemoveKeepThePrivateFile) {
  test::TempDir home;
  const fs::path file = home.path() / ".zelk" / "gateways.json";
  auto list = run_zelk(home.path(), {"gateway", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "(no gateways registered)\nadd one with: zelk gateway add <platform> --env "
            "KEY=VAL …\n");

  // Covers the forms of --env: for a repeated key the last value wins (A becomes 2), a value may
  // itself hold `=` (B becomes c=d), and a bare key takes its value from the command's own
  // environment.
  auto add = run_zelk(home.path(),
                      {"gateway", "add", "x", "--env", "A=1", "--env", "A=2", "--env", "B=c=d",
                       "--env", "BOT_TOKEN"},
                      {"BOT_TOKEN=123:from-env"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  // Without --name the platform doubles as the gateway's name, hence x in both places.
  EXPECT_EQ(add.out,
            "✓ saved gateway `x` (platform: x)\n  binary expected on PATH: zelk-gateway-x\n"
            "  install it with: npm i -g @tavirel/zelk-gateway-x\n"
            "  it will start automatically next time you run `zelk serve`.\n");
  // The whole text is compared, so indentation, key order and the lack of a final newline are all
  // part of the expected format.
  EXPECT_EQ(slurp(file),
            "{\n  \"gateways\": [\n    {\n      \"name\": \"x\",\n      \"platform\": \"x\",\n"
            "      \"env\": {\n        \"A\": \"2\",\n        \"B\": \"c=d\",\n"
            "        \"BOT_TOKEN\": \"123:from-env\"\n      }\n    }\n  ]\n}");
  // The file holds the env values in plain text, a bot token among them, so only the owner may
  // read it. The mask drops the file type bits that stat also puts into st_mode.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(run_zelk(home.path(), {"gateway", "add", "slack", "--name", "work"}).exit_code, 0);
  list = run_zelk(home.path(), {"gateway", "list"});
  // The table shows env keys but no values, so listing does not print the token. The platform
  // column is padded even when no keys follow, which is why the last row ends in spaces.
  EXPECT_EQ(list.out,
            "NAME                 PLATFORM       ENV KEYS\n"
            "x                    x              A,B,BOT_TOKEN\n"
            "work                 slack          \n");

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case must exit with 1 and name its cause. The second shows that a gateway is identified
  // by its name: `work` is taken, and reusing it needs --force.
  for (const auto& c :
       std::vector<Case>{{{"gateway", "add", "y", "--env", "UNSET_HERE"},
                          "--env must be KEY=VAL (or KEY set in the environment), got: UNSET_HERE"},
                         {{"gateway", "add", "slack", "--name", "work"},
                          "gateway `work` already exists; pass --force to overwrite"},
                         {{"gateway", "remove", "nope"}, "no gateway named `nope`"}}) {
    auto r = run_zelk(home.path(), c.args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // --force keeps the entry's place.
  ASSERT_EQ(run_zelk(home.path(), {"gateway", "add", "tg", "--name", "x", "--force"}).exit_code, 0);
  // The new entry replaces the old one whole: the platform is now tg and the earlier env keys are
  // gone, not merged.
  list = run_zelk(home.path(), {"gateway", "list"});
  EXPECT_EQ(list.out,
            "NAME                 PLATFORM       ENV KEYS\n"
            "x                    tg             \n"
            "work                 slack          \n");
  auto rm = run_zelk(home.path(), {"gateway", "remove", "x"});
  EXPECT_EQ(rm.out, "✓ removed gateway `x`\n");
  // The quotes make this an exact match. The platform was changed to tg above, so a remaining "x"
  // could only be the entry's name.
  EXPECT_EQ(slurp(file).find("\"x\""), std::string::npos);

  // An entry without a platform must fail with an error naming the file, not be read as an empty
  // registry.
  std::ofstream(file) << "{\"gateways\": [{\"name\": \"n\"}]}";
  auto broken = run_zelk(home.path(), {"gateway", "list"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.err.find("parse \"" + file.string() + "\""), std::string::npos) << broken.err;
}

TEST(GatewaySupervisor, RunsTheGatewayWhoseMessagesReachCapsHereAndOnAPeer) {
  test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path out = tmp.path() / "out";
  fs::create_directories(bin);
  fs::create_directories(out);
  write_exec(bin / "zelk-gateway-standin", kStandIn);
  write_exec(bin / "zelk-gateway-crash", "#!/bin/sh\nexit 3\n");
  const fs::path lines = write_exec(tmp.path() / "lines.sh", "#!/bin/sh\necho one\necho two\n");

  // Started before `a` because its dial address is written into the second request.
  Daemon b({"--no-sandbox", "--bridge", "lines=" + lines.string()});
  test::TempDir home_a;
  // The name differs from the platform on purpose: the platform selects the program
  // zelk-gateway-standin, while the name tg becomes the gateway id, the log tag and part of the
  // session ids.
  ASSERT_EQ(run_zelk(home_a.path(), {"gateway", "add", "standin", "--name", "tg", "--env",
                                     "GW_OUT=" + out.string()})
                .exit_code,
            0);
  ASSERT_EQ(run_zelk(home_a.path(), {"gateway", "add", "crash"}).exit_code, 0);
  // Each inner list consists of pairs that start with a string, so nlohmann::json builds an object
  // from it. The first message gives only text and leaves the cap to be searched for; the second
  // names both the cap and the peer.
  std::ofstream(out / "requests.json")
      << json::array({{{"gateway", "tg"}, {"userId", "u1"}, {"text", "lines"}},
                      {{"gateway", "tg"},
                       {"userId", "u2"},
                       {"text", "go"},
                       {"capability", "lines"},
                       {"peerId", b.dial_addr()}}})
             .dump();

  // The two secrets are set on the daemon so that their absence from the child's recorded
  // environment below proves something.
  Daemon a({"--no-sandbox", "--bridge", "lines=" + lines.string()},
           {path_with(bin), "OPENAI_API_KEY=sk-daemon-only", "ZELK_ADMIN_TOKEN=admin-only"},
           home_a.path());
  ASSERT_TRUE(wait_until([&] { return fs::exists(out / "done"); }, 40s)) << a.child().err();

  // The child's environment: the contract's variables, none of the daemon's secrets.
  auto env = json::parse(slurp(out / "env.json"));
  EXPECT_EQ(env["ZELK_API"], "http://127.0.0.1:" + std::to_string(a.api_port()));
  EXPECT_EQ(env["ZELK_GATEWAY_ID"], "tg");
  const std::string token = env["ZELK_GATEWAY_TOKEN"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(env.contains("ZELK_ADMIN_TOKEN"));

  // A message found by search, served here: typing, agent_picked, chunks, final.
  const std::string first = slurp(out / "stream-0.txt");
  auto types = types_of(first);
  // An ASSERT, because the indexing below needs the elements to exist.
  ASSERT_GE(types.size(), 4u) << first;
  EXPECT_EQ(types[0], "typing");
  EXPECT_EQ(types[1], "agent_picked");
  // lines.sh prints two lines, one and two, and each arrives as its own chunk.
  EXPECT_EQ(std::count(types.begin(), types.end(), "chunk"), 2) << first;
  EXPECT_EQ(types.back(), "final");
  // The session id is built from the gateway name and the user id: tg and u1 give gw:tg:u1.
  EXPECT_NE(first.find("\"session_id\":\"gw:tg:u1\""), std::string::npos) << first;
  // A message naming the peer and cap: no search, and the call crosses to the other daemon.
  auto second = types_of(slurp(out / "stream-1.txt"));
  EXPECT_EQ(std::count(second.begin(), second.end(), "agent_picked"), 0);
  EXPECT_EQ(second.back(), "final") << slurp(out / "stream-1.txt");

  const fs::path db = a.state_dir() / "zelk.db";
  // Polled, since the end of a reply stream does not prove that its audit row can already be read.
  // Two messages were sent, so exactly two rows are awaited before the details are queried.
  EXPECT_TRUE(wait_until(
      [&] { return sql(db, "select count(*) from audit where gateway='tg'") == "2\n"; }, 5s));
  EXPECT_EQ(sql(db,
                "select user_id, capability, ok, session_id from audit where gateway='tg' "
                "order by user_id"),
            "u1|lines|1|gw:tg:u1\nu2|lines|1|gw:tg:u2\n");
  // Returns the stage names of one user's audit row in stored order. There must be exactly one row
  // per user, since the output is parsed as a single JSON document.
  auto stages = [&](const std::string& user) {
    std::vector<std::string> names;
    for (const auto& s : json::parse(sql(
             db, "select stages_json from audit where gateway='tg' and user_id='" + user + "'")))
      names.push_back(s["name"]);
    return names;
  };
  EXPECT_EQ(stages("u1"), (std::vector<std::string>{"find", "execute"}));
  // `find` is recorded even though the message named its cap and no agent_picked event was sent;
  // `dial` appears only for the call that goes to the peer.
  EXPECT_EQ(stages("u2"), (std::vector<std::string>{"find", "dial", "execute"}));

  // A wrong token is refused.
  auto bad = curl({"-w", "\n%{http_code}", "-H", "content-type: application/json", "-H",
                   "authorization: Bearer " + token + "x", "-d",
                   R"({"gateway":"tg","userId":"1","text":"x"})", a.url("/gateway/inbound")});
  // curl's -w option appends a newline and the status code after the body, so the last three
  // characters are the status whatever the body holds.
  EXPECT_EQ(bad.out.substr(bad.out.size() - 3), "401");

  // The crashing gateway comes back after 1 s, then 2 s.
  EXPECT_TRUE(wait_until(
      [&] {
        // The 2s notice is logged at the second exit, so seeing it proves that the gateway was
        // restarted once after the first delay.
        return a.child().err().find(
                   "[gateway:crash] exited with exit status: 3; restarting in 2s") !=
               std::string::npos;
      },
      15s))
      << a.child().err();
  const std::string log = a.child().err();
  // If the 1s notice were missing, find would return npos, the largest value, and the comparison
  // would fail, so this checks presence as well as order.
  EXPECT_LT(log.find("restarting in 1s"), log.find("restarting in 2s"));
  EXPECT_NE(log.find("[gateway:tg] up (pid=Some("), std::string::npos) << log;

  // `zelk stop` takes the gateway child with the daemon.
  const int pid = std::stoi(slurp(out / "pid"));
  // (The daemon is this test's child: it is reaped here while `stop` waits for it.)
  Child stop(tmp.path(), {"stop"}, base_env(a.home()), "stop");
  EXPECT_TRUE(a.child().wait(20s).has_value());
  EXPECT_EQ(stop.wait(20s), 0) << stop.err() << stop.out();
  EXPECT_NE(a.child().err().find("[gateway:tg] shutdown signal — killing"), std::string::npos);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // counts until it is reaped, hence the polling.
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 5s)) << "gateway " << pid;
}

}  // namespace
}  // namespace zelk::daemon_test
