// The local API of a real daemon, driven from outside with curl and jq: caps registered
// through caps.json, their removal, the access level and derived tags, the task event stream
// of an asynchronous task (replay, live chunks, keep-alives, cancel of a child that ignores
// SIGTERM), and the audit log, task tree and quota usage on rows written with sqlite3.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/scoped_env.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string token_of(const fs::path& state_dir) {
  // Trailing white space is cut because the token is put into a request header. The cast is needed
  // since isspace is undefined for negative char values.
  std::string t = slurp(state_dir / ".admin-token");
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  return t;
}

// Runs a shell script with U (the API's base URL) and T (the admin token) set; its standard
// output without the last line end.
std::string sh(const Daemon& d, const std::string& script) {
  // U and T go in as environment variables, so scripts can write $U and $T and leave the expansion
  // to the shell. The token is read anew for each script.
  auto out = test::run_process(
      "/bin/sh", {"-c", script},
      {"U=http://127.0.0.1:" + std::to_string(d.api_port()), "T=" + token_of(d.state_dir())});
  // In a pipeline this is the status of the last program, mostly jq. A bare curl also exits with 0
  // on a 4xx or 5xx answer, so refusals can be compared like any other output, but not when it
  // runs into --max-time.
  EXPECT_EQ(out.exit_code, 0) << script << "\n" << out.err;
  while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  return out.out;
}

// Parent directories are made here because tests write below .zelk before a daemon has started.
// The temporary stream closes at the end of its statement, so a process started afterwards reads
// the whole text.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string sql(const fs::path& db, const std::string& statements) {
  // No shell is involved, so the quotes inside the SQL need no escaping; env finds sqlite3 on the
  // PATH.
  auto out = test::run_process("/usr/bin/env", {"sqlite3", db.string(), statements});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  return out.out;
}

// The events of a server-sent event stream, in order: name and data (keep-alive comments
// become the name ":").
std::vector<std::pair<std::string, json>> sse_events(const std::string& text) {
  std::vector<std::pair<std::string, json>> out;
  std::istringstream lines(text);
  std::string name;
  // Each data line yields one entry under the latest event name, so an event is expected to carry
  // its data on a single line. Blank lines are skipped, and data cut off in the middle makes
  // json::parse throw.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(": zelk-keepalive", 0) == 0) out.emplace_back(":", json());
    if (line.rfind("event: ", 0) == 0) name = line.substr(7);
    if (line.rfind("data: ", 0) == 0) out.emplace_back(name, json::parse(line.substr(6)));
  }
  return out;
}

// Two homes keep the sides apart: the daemon is given home_, while HOME of the test process itself
// points to caller_dir_.
class LocalApi : public ::testing::Test {
 protected:
  test::TempDir home_;
  test::TempDir caller_dir_;
  test::ScopedEnv caller_home_{"HOME", caller_dir_.path().string()};
  fs::path state() const { return home_.path() / ".zelk"; }
};

TEST_F(LocalApi, ScriptCapOfCapsJsonIsAvailableSurvivesRestartAndIsRemovedWithTheToken) {
  write(home_.path() / "upper.py", "import sys\nprint(sys.stdin.read().strip().upper())\n");
  // The second element does not read as a cap: removal must leave it as it is.
  write(state() / "caps.json", R"([{"id":"py-upper","cmd":"python3 )" +
                                   (home_.path() / "upper.py").string() +
                                   R"(","trustCaller":true,"description":"upper-cases its input"},)"
                                   R"({"id":7,"note":"kept as it is"}])");
  {
    // The block ends this daemon before the next one starts on the same home, so whatever the
    // second one knows about the cap comes from disk.
    Daemon d({}, {"ZELK_CGROUP_DISABLE=1"}, home_.path());
    EXPECT_EQ(sh(d, R"(curl -s "$U/capabilities" | jq -c '.[] | select(.id=="py-upper") |
                        [.state, .consecutiveFailures, .lastFailureAt, .nextProbeAt]')"),
              R"(["available",0,null,null])");
    // keys_unsorted keeps the order of the answer's own text, which keys would hide by sorting.
    EXPECT_EQ(sh(d, R"(curl -s "$U/describe" | jq -r '.[] | select(.id=="py-upper") |
                        keys_unsorted[0:3] | join(",")')"),
              "id,shortDescription,description");
    // Taken before the first call: the count is 0, and successRate is left out altogether rather
    // than sent as null or 0.
    EXPECT_EQ(sh(d, R"(curl -s "$U/info" | jq -c '[(.capabilities | index("py-upper") != null),
                        .totalCalls, has("successRate"), .wireProtocolVersion]')"),
              R"([true,0,false,"1.0.0"])");
    CallerNode a(d.dial_addr());
    auto out = a.call(d.peer_id(), "py-upper", json{{"prompt", "hello"}});
    ASSERT_TRUE(out) << out.error().message();
    // Searching the dumped result keeps the check independent of the member that holds the output.
    EXPECT_NE(out->result.dump().find("HELLO"), std::string::npos) << out->result.dump();
    EXPECT_EQ(sh(d, R"(curl -s "$U/stats" | jq -c '."py-upper" | [.total, .success, .failure]')"),
              "[1,1,0]");
    EXPECT_EQ(sh(d, R"(curl -s "$U/status/load" | jq -c '[.perCap."py-upper".errorRateRecent,
                        .inflight.total, (.capacity | has("maxSessions"))]')"),
              "[0,0,true]");
  }
  // Same home, new process: the cap has to be read from caps.json again.
  Daemon d({}, {"ZELK_CGROUP_DISABLE=1"}, home_.path());
  EXPECT_EQ(sh(d, R"(curl -s "$U/capabilities" | jq -r '.[] | select(.id=="py-upper") | .state')"),
            "available");

  // Without the token every administrative route refuses, and nothing changes.
  for (std::string route :
       {"-X DELETE $U/capabilities/py-upper", "-X POST $U/capabilities/py-upper/tags",
        "-X DELETE $U/capabilities/py-upper/tags",
        "-X POST -H 'Content-Type: application/json' -d '{\"level\":\"private\"}' $U/access"}) {
    // The route is pasted in unquoted, so the shell expands $U and splits the options. Each route
    // is tried without a token and then with a wrong one.
    EXPECT_EQ(sh(d, "curl -s -o /dev/null -w '%{http_code}' " + route), "403") << route;
    EXPECT_EQ(
        sh(d, "curl -s -o /dev/null -w '%{http_code}' -H 'X-Zelk-Admin-Token: wrong' " + route),
        "403")
        << route;
  }
  // One of the refused requests asked for private, so an unchanged public shows that it had no
  // effect.
  EXPECT_EQ(sh(d, R"(curl -s "$U/access" | jq -r .visibility)"), "public");

  // The right token is sent here, so the refusal is about the cap being built in and not about
  // access.
  EXPECT_EQ(
      sh(d,
         R"(curl -s -w ' %{http_code}' -X DELETE -H "X-Zelk-Admin-Token: $T" "$U/capabilities/echo")"),
      "echo 是内置 cap 不能删 400");
  EXPECT_EQ(
      sh(d,
         R"(curl -s -X DELETE -H "X-Zelk-Admin-Token: $T" "$U/capabilities/py-upper" | jq -c .)"),
      R"({"id":"py-upper","ok":true,"removed":true})");
  EXPECT_EQ(sh(d, R"(curl -s "$U/capabilities" | jq '[.[] | select(.id=="py-upper")] | length')"),
            "0");
  // Only the matching element has gone; the one that doesn't read as a cap keeps its number id and
  // its note.
  EXPECT_EQ(sh(d, "jq -c . " + (state() / "caps.json").string()),
            R"([{"id":7,"note":"kept as it is"}])");
  // Removing a cap that is no longer there is not an error, it just reports false.
  EXPECT_EQ(
      sh(d,
         R"(curl -s -X DELETE -H "X-Zelk-Admin-Token: $T" "$U/capabilities/py-upper" | jq -c .removed)"),
      "false");
}

// The level words that are posted differ from the visibility that is reported: friends becomes
// gated and private becomes unlisted.
TEST_F(LocalApi, AccessLevelAndDerivedTags) {
  Daemon d({}, {"ZELK_INDEXER_CAP=none"}, home_.path());
  // Ends in -d so that each check appends its quoted body; -d also makes curl send a POST.
  const std::string post_access =
      R"(curl -s -w ' %{http_code}' -H "X-Zelk-Admin-Token: $T" -H 'Content-Type: application/json' "$U/access" -d )";
  EXPECT_EQ(sh(d, post_access + R"('{"level":"friends"}')"),
            R"({"ok":true,"visibility":"gated"} 200)");
  EXPECT_EQ(sh(d, R"(curl -s "$U/access")"), R"({"visibility":"gated"})");
  EXPECT_EQ(sh(d, post_access + R"('{"level":"private"}')"),
            R"({"ok":true,"visibility":"unlisted"} 200)");
  // Levels are matched with case. An unknown or empty level gives 400, a missing one 422.
  EXPECT_EQ(sh(d, post_access + R"('{"level":"PUBLIC"}')"), "unknown level PUBLIC 400");
  EXPECT_EQ(sh(d, post_access + R"('{"level":""}')"), "unknown level  400");
  EXPECT_EQ(sh(d, post_access + R"('{}')"), "required field `level` is missing 422");
  // Still the value of the last accepted request, so the three refused ones changed nothing.
  EXPECT_EQ(sh(d, R"(curl -s "$U/access")"), R"({"visibility":"unlisted"})");

  const std::string doc = "# tagged\nSummarises text.\n";
  // Written while the daemon is running, and found without a restart.
  write(state() / "agents" / "tagged" / "AGENTS.md", doc);
  const std::string admin = R"(curl -s -w ' %{http_code}' -H "X-Zelk-Admin-Token: $T" )";
  EXPECT_EQ(sh(d, R"(curl -s "$U/capabilities/tagged/tags")"), R"({"id":"tagged","tags":null})");
  // sed strips the status only when it is 200. Any other number stays behind the JSON, where jq
  // fails on indexing it and the script's exit status gives it away.
  auto posted = sh(
      d,
      admin +
          R"(-X POST "$U/capabilities/tagged/tags" | sed 's/ 200$//' | jq -c '[.id, .ok, .tags.sourceSha256]')");
  // The digest covers the file's exact bytes, so printf has to repeat doc down to its last
  // newline.
  auto digest = sh(d, "printf '# tagged\\nSummarises text.\\n' | sha256sum | cut -d' ' -f1");
  EXPECT_EQ(posted, R"(["tagged",true,")" + digest + R"("])");
  EXPECT_EQ(sh(d, R"(curl -s "$U/capabilities/tagged/tags" | jq -r .tags.sourceSha256)"), digest);
  EXPECT_EQ(sh(d, admin + R"(-X DELETE "$U/capabilities/tagged/tags")"),
            R"({"id":"tagged","ok":true,"removed":true} 200)");
  // A second removal succeeds too, but says that there was nothing to remove.
  EXPECT_EQ(sh(d, admin + R"(-X DELETE "$U/capabilities/tagged/tags")"),
            R"({"id":"tagged","ok":true,"removed":false} 200)");
  // sed drops whatever stands between the first colon and the system's message, so the check holds
  // the path and the reason but not the wording between them.
  EXPECT_EQ(
      sh(d, admin + R"(-X POST "$U/capabilities/untagged/tags" | sed 's/:.*No such/: No such/')"),
      "no AGENTS.md at " + (state() / "agents" / "untagged" / "AGENTS.md").string() +
          ": No such file or directory 404");
  // An id that would leave the agents directory never becomes a path.
  write(state() / "AGENTS.md", "outside\n");
  // %2E%2E decodes to two dots, and agents/../AGENTS.md is the file just written. As it exists,
  // the 400 can't come from a missing file but from the id. The body is thrown away, which leaves
  // only the status.
  EXPECT_EQ(sh(d, admin + R"(-X POST "$U/capabilities/%2E%2E/tags" -o /dev/null)"), " 400");
}

// A bridged tool that prints, stays quiet longer than a keep-alive period, prints; and one that
// ignores SIGTERM with a grandchild.
void write_task_caps(const fs::path& home) {
  write(home / "slow.sh", "echo first\nsleep 25\necho second\n");
  // An ignored signal stays ignored across exec, so the sleep grandchild ignores SIGTERM as well.
  // The group id is written before "started" is printed, so whoever has seen that word can read
  // the file.
  write(home / "stubborn.py",
        "import os, signal, subprocess, sys, time\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "subprocess.Popen(['sleep', '300'])\n"
        "open(sys.argv[1], 'w').write(str(os.getpgid(0)))\n"
        "print('started', flush=True)\n"
        "time.sleep(300)\n");
  // Tests call this before they start the daemon. The stubborn cap gets the path of the pgid file
  // as its only argument.
  write(home / ".zelk" / "caps.json",
        R"([{"id":"slow","cmd":"sh )" + (home / "slow.sh").string() +
            R"(","trustCaller":true},{"id":"stubborn","cmd":"python3 )" +
            (home / "stubborn.py").string() + " " + (home / "pgid").string() +
            R"(","trustCaller":true}])");
}

// Returns the id from the acceptance, not the one sent. Throws if the request fails or the answer
// is of another kind, since a helper with a return value can't use ASSERT. The id is derived from
// the cap name, so two starts of one cap on the same daemon would share it.
std::string start_async(CallerNode& a, const Daemon& d, const std::string& cap) {
  protocol::TaskRequest req;
  req.task_id = "t-" + cap;
  req.capability = cap;
  req.input = json{{"prompt", "go"}};
  req.async = true;
  auto accepted = a.ask(d.peer_id(), req);
  if (!accepted) throw std::runtime_error(accepted.error().message());
  return std::get<protocol::TaskAccepted>(*accepted).task_id;
}

TEST_F(LocalApi, AsyncTaskStreamReplaysGoesLiveKeepsAliveAndEndsWithItsResult) {
  write_task_caps(home_.path());
  Daemon d({}, {"ZELK_CGROUP_DISABLE=1"}, home_.path());
  CallerNode a(d.dial_addr());
  const std::string task = start_async(a, d, "slow");
  // -N turns off curl's output buffering, so chunks show up in live.out() as they arrive. The 60
  // second wait below leaves room for the script's 25 second sleep and runs out before curl's own
  // limit of 90.
  Child live(home_.path(), {"-sN", "--max-time", "90", d.url("/task/" + task + "/stream")}, {},
             "live", "/usr/bin/curl");
  ASSERT_TRUE(live.wait(60s)) << "the stream did not end: " << live.out();
  auto events = sse_events(live.out());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "result") << live.out();
  // The loop checks order, not just presence: "first" arrives before any keep-alive, the quiet
  // stretch brings at least one, and "second" must follow it. A stream that held back its chunks
  // until the end would fail.
  bool chunk_before_keepalive = false, keepalive = false, chunk_after = false;
  for (auto& [name, data] : events) {
    if (name == "chunk" && !keepalive) chunk_before_keepalive = true;
    if (name == ":") keepalive = true;
    if (name == "chunk" && keepalive) chunk_after = true;
  }
  EXPECT_TRUE(chunk_before_keepalive && keepalive && chunk_after) << live.out();
  // Members of every data object come sorted.
  EXPECT_NE(live.out().find(R"(data: {"latencyMs":)"), std::string::npos) << live.out();

  // After the end: the whole replay, the result and then the phase change, and no more.
  auto replay = sh(d, "curl -sN --max-time 10 \"$U/task/" + task + "/stream\"");
  auto replayed = sse_events(replay);
  // Guards the index below: size() is unsigned, so size() - 2 would wrap round on a shorter list.
  ASSERT_GE(replayed.size(), 2u);
  EXPECT_EQ(replayed[replayed.size() - 2].first, "result");
  EXPECT_EQ(replayed.back().first, "phase-change");
  EXPECT_EQ(replayed.back().second["to"], "completed");

  EXPECT_EQ(
      sh(d, "curl -s \"$U/task/" + task +
                "\" | jq -c '[.status.state, .phase, (.events|length>0), has(\"idleForMs\")]'"),
      R"(["completed","completed",true,true])");
  EXPECT_EQ(sh(d, R"(curl -s "$U/tasks" | jq -c '[.[0].id, .[0].status.state]')"),
            R"([")" + task + R"(","completed"])");
  EXPECT_EQ(sh(d, R"(curl -s -w ' %{http_code}' "$U/task/nope")"), "no task: nope 404");
  EXPECT_EQ(sh(d, R"(curl -s -w ' %{http_code}' "$U/task/nope/stream")"), "no task: nope 404");
  // Cancelling a finished task gets the same answer as an unknown one, and does not turn completed
  // into cancelled.
  EXPECT_EQ(sh(d, "curl -s -w ' %{http_code}' -X POST \"$U/task/" + task + "/cancel\""),
            "task not found or already terminal 404");
}

TEST_F(LocalApi, CancellingAChildThatIgnoresSigtermEndsTheStreamAndItsWholeGroup) {
  write_task_caps(home_.path());
  Daemon d({}, {"ZELK_CGROUP_DISABLE=1"}, home_.path());
  CallerNode a(d.dial_addr());
  const std::string task = start_async(a, d, "stubborn");
  Child live(home_.path(), {"-sN", "--max-time", "90", d.url("/task/" + task + "/stream")}, {},
             "live", "/usr/bin/curl");
  // Waiting for "started" makes sure that SIGTERM is already ignored and the pgid file is written
  // before the cancel is sent.
  ASSERT_TRUE(wait_until([&] { return live.out().find("started") != std::string::npos; }, 20s))
      << live.out();
  const pid_t group = std::stoi(slurp(home_.path() / "pgid"));
  // A negative pid addresses the whole group, and signal 0 only asks whether it exists. This shows
  // that the group was alive, without which the check after the cancel would prove nothing.
  ASSERT_EQ(::kill(-group, 0), 0);

  // The answer comes once the child has gone: SIGTERM is ignored, so after the grace window.
  EXPECT_EQ(sh(d, "curl -s --max-time 60 -X POST \"$U/task/" + task + "/cancel\""),
            R"({"ok":true})");
  ASSERT_TRUE(live.wait(10s)) << "the stream outlived the cancel: " << live.out();
  auto events = sse_events(live.out());
  ASSERT_GE(events.size(), 2u);
  // Here the phase change comes before the closing error, whereas the replay of a completed task
  // has its result first and the phase change last.
  EXPECT_EQ(events[events.size() - 2].first, "phase-change");
  EXPECT_EQ(events[events.size() - 2].second["reason"], "user cancel");
  EXPECT_EQ(events.back().first, "error");
  EXPECT_EQ(events.back().second, (json{{"code", 499}, {"message", "cancelled by user"}}));
  // Killed processes count as members of the group until they are reaped, hence the short wait.
  // ESRCH is required because kill can also return -1 while a member still exists.
  EXPECT_TRUE(wait_until([&] { return ::kill(-group, 0) == -1 && errno == ESRCH; }, 5s))
      << "a process of the child's group survived the cancel";
  EXPECT_EQ(sh(d, "curl -s \"$U/task/" + task +
                      "\" | jq -c '[.status.state, .phase, .phaseHistory[-1].reason]'"),
            R"(["cancelled","cancelled","user cancel"])");
}

TEST_F(LocalApi, AuditRowsWrittenWithSqlite3ComeBackAsLogTreeAndTodaysQuota) {
  // A zone other than UTC, so that a quota day counted from UTC midnight would show up as a wrong
  // start.
  Daemon d({}, {"TZ=Asia/Tokyo"}, home_.path());
  // The home is new, so the audit table exists only because the daemon has started; the inserts
  // below rely on that.
  const fs::path db = state() / "zelk.db";
  const std::string cols =
      "INSERT INTO audit (id, ts, direction, capability, ok, latency_ms, caller_peer_id, "
      "usage_json, task_id, parent_task_id, stages_json) VALUES ";
  // A tree: the root row of task T, two children (the later one first in the table), a
  // grandchild under the first child, and a row of another tree.
  sql(db, cols +
              "('r0', 1000, 'local', 'root', 1, 5, NULL, NULL, 'T', NULL, "
              "'[{\"name\":\"run\",\"ms\":4}]'),"
              "('c2', 3000, 'outbound', 'two', 1, 5, NULL, NULL, 'C2', 'T', NULL),"
              "('c1', 2000, 'outbound', 'one', 0, 5, NULL, NULL, 'C1', 'T', NULL),"
              "('g1', 4000, 'outbound', 'grand', 1, 5, NULL, NULL, 'G1', 'C1', NULL),"
              "('x1', 5000, 'outbound', 'other', 1, 5, NULL, NULL, 'X', 'Y', NULL);");
  // c1 comes before c2 although it was inserted after it, so insertion order doesn't decide. The
  // expected list fits both time order and depth. x1 is absent because its parent is Y, outside
  // this tree.
  EXPECT_EQ(sh(d, R"(curl -s "$U/tasks/T/tree" | jq -c '[.root, .count, [.nodes[].id]]')"),
            R"(["T",4,["r0","c1","c2","g1"]])");
  // stages_json is stored as text but comes back as a real array, with its members sorted: ms
  // stands before name although the row has them the other way round.
  EXPECT_EQ(
      sh(d, R"(curl -s "$U/tasks/T/tree" | jq -c '.nodes[0] | [keys_unsorted[0:3], .stages]')"),
      R"([["capability","direction","id"],[{"ms":4,"name":"run"}]])");
  // Any task can be asked for as the root: C1 gives its own row and what hangs below it, without
  // its parent or its sibling.
  EXPECT_EQ(sh(d, R"(curl -s "$U/tasks/C1/tree" | jq -c '[.count, [.nodes[].id]]')"),
            R"([2,["c1","g1"]])");
  EXPECT_EQ(sh(d, R"(curl -s -w ' %{http_code}' "$U/tasks/none/tree")"),
            "no task tree for none 404");
  // Newest first by ts. Reversed insertion order would have put c1 ahead of c2.
  EXPECT_EQ(sh(d, R"(curl -s "$U/log" | jq -c '[.[].id]')"), R"(["x1","g1","c2","c1","r0"])");
  // A part of the id is enough to find g1. Its ts of 4000 is in milliseconds and is shown in UTC,
  // four seconds past midnight, despite the daemon's Tokyo zone.
  EXPECT_EQ(sh(d, R"(curl -s "$U/log/g" | jq -c '[.id, .ts, .taskId, .parentTaskId]')"),
            R"(["g1","1970-01-01T00:00:04Z","G1","C1"])");
  EXPECT_EQ(sh(d, R"(curl -s -w ' %{http_code}' "$U/log/zz")"), "no audit entry with id `zz` 404");

  // Today's quota starts at midnight in the daemon's time zone.
  const std::string since =
      sh(d,
         "TZ=Asia/Tokyo python3 -c 'import time,datetime as d; n=d.datetime.now(); "
         "print(int(time.mktime(n.replace(hour=0,minute=0,second=0,microsecond=0).timetuple())*"
         "1000))'");
  const long long midnight = std::stoll(since);
  // peerA gets 57: q1 has a total of 0, so its 10 input and 5 output tokens count instead, and q2
  // adds its total of 42 without its input tokens. q3 lies one millisecond before midnight and q4
  // is outbound, so neither counts. The usage of q5 is a bare number, which leaves peerB listed
  // with 0.
  sql(db, cols + "('q1', " + std::to_string(midnight + 1) +
              ", 'inbound', 'c', 1, 1, 'peerA', "
              "'{\"total_tokens\":0,\"input_tokens\":10,\"output_tokens\":5}', NULL, NULL, NULL),"
              "('q2', " +
              std::to_string(midnight + 2) +
              ", 'inbound', 'c', 1, 1, 'peerA', '{\"total_tokens\":42,\"input_tokens\":10}', NULL, "
              "NULL, NULL),"
              "('q3', " +
              std::to_string(midnight - 1) +
              ", 'inbound', 'c', 1, 1, 'peerA', '{\"total_tokens\":1000}', NULL, NULL, NULL),"
              "('q4', " +
              std::to_string(midnight + 3) +
              ", 'outbound', 'c', 1, 1, 'peerA', '{\"total_tokens\":1000}', NULL, NULL, NULL),"
              "('q5', " +
              std::to_string(midnight + 4) +
              ", 'inbound', 'c', 1, 1, 'peerB', '5', NULL, NULL, NULL);");
  // Sorting by peer keeps the check free of the order in which the rows are returned.
  EXPECT_EQ(sh(d, R"(curl -s "$U/quota/usage" | jq -c '[.sinceTsMs, (.rows | sort_by(.peer))]')"),
            "[" + since + R"(,[{"peer":"peerA","tokens":57},{"peer":"peerB","tokens":0}]])");

  // A database that fails answers 500, never an empty answer.
  sql(db, "DROP TABLE audit;");
  // x1 and T were found earlier, so a 404 here would pass off a failed read as a missing entry.
  for (const char* route : {"/log", "/log/x1", "/tasks/T/tree", "/quota/usage"})
    EXPECT_EQ(sh(d, std::string("curl -s -o /dev/null -w '%{http_code}' \"$U") + route + "\""),
              "500")
        << route;
}

TEST_F(LocalApi, PeersProbeAndReputation) {
  Daemon d({}, {}, home_.path());
  CallerNode a(d.dial_addr());
  const std::string caller = a.peer_id();
  // The daemon may list the caller a little after the connection is made, so the list is polled
  // before anything below relies on it.
  ASSERT_TRUE(wait_until(
      [&] {
        return sh(d, R"(curl -s "$U/peers" | jq -r '.peers[]')").find(caller) != std::string::npos;
      },
      10s));
  // Both sides come from a single answer, so a peer that joins or leaves between two requests
  // can't upset the comparison.
  EXPECT_EQ(sh(d, R"(curl -s "$U/peers" | jq '.connected == (.peers | length)')"), "true");
  const std::string probe = R"(curl -s -H 'Content-Type: application/json' "$U/peers/probe" -d )";
  EXPECT_EQ(sh(d, probe + "'{\"peerId\":\"" + caller + "\"}'"),
            R"({"connected":true,"via":"direct"})");
  // An empty object, bodies that are no object and a peerId that is no string all get the same
  // answer instead of a parse error.
  for (const std::string body : {"{}", "[]", "5", "{\"peerId\":5}"})
    EXPECT_EQ(sh(d, probe + "'" + body + "'"), R"({"connected":false,"error":"missing peerId"})")
        << body;
  // An empty string is still a string, so it gets past the missing check and fails as an id.
  EXPECT_EQ(sh(d, probe + R"('{"peerId":""}' | jq -r '.error | startswith("invalid peerId: ")')"),
            "true");

  EXPECT_EQ(sh(d, R"(curl -s "$U/reputation")"), R"({"hint":"pass ?peerId=<id> for record"})");
  // A parameter that is present but empty counts as given: the answer is an unknown record and not
  // the hint.
  EXPECT_EQ(sh(d, R"(curl -s "$U/reputation?peerId=" | jq -c '[.level, .record, .peerId]')"),
            R"(["Unknown",null,""])");
  // The quotes round the URL keep the shell from taking & as its background operator. A repeated
  // peerId is refused rather than one of the two being picked.
  EXPECT_EQ(sh(d, R"(curl -s -o /dev/null -w '%{http_code}' "$U/reputation?peerId=a&peerId=b")"),
            "400");
}

}  // namespace
}  // namespace zelk::daemon_test
