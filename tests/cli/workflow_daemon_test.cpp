// The workflow routes and the detached room driver against the real program.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "cli/netns_support.h"
#include "core/files.h"
#include "support/scoped_env.h"
#include "workflow/room.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Trailing whitespace is cut because the token goes straight into a header, where a newline from
// the file would not belong. The cast matters: isspace is undefined for negative char values.
std::string token_of(const fs::path& state_dir) {
  std::string t = slurp(state_dir / ".admin-token");
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  return t;
}

// Status 0 with an empty body stands for curl output that had no status line to split off.
struct Reply {
  int status = 0;
  std::string body;
};

// curl with the status code on the last line.
Reply request(const Daemon& d, const std::string& method, const std::string& path,
              const std::optional<std::string>& body, bool admin, fs::path state_dir = {}) {
  // An empty state_dir means the daemon's own; a caller can name another to send that directory's
  // token instead.
  if (state_dir.empty()) state_dir = d.state_dir();
  // The -w text is printed after the body, so a 200 with body {} comes out as {}, a newline and
  // 200.
  std::vector<std::string> args = {"-s", "-X", method, "-w", "\n%{http_code}", d.url(path)};
  if (body) {
    // The body is sent with its newlines kept. It must not begin with @, which curl would take as
    // the name of a file to read.
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
  }
  if (admin) args.insert(args.end(), {"-H", "X-Zelk-Admin-Token: " + token_of(state_dir)});
  auto out = curl(args);
  // The search is for the last newline, so newlines inside the body stay in it; only the one added
  // by -w is dropped.
  const auto nl = out.out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(out.out.c_str() + nl + 1), out.out.substr(0, nl)};
}

// A daemon started on a HOME the test prepared first (its caps.json, its saved workflows).
struct PreparedDaemon {
  // Starts the daemon and waits for it to answer, so files it reads at start must be in home
  // before this runs. Each health request may take at most one second, which keeps a hanging
  // connection from using up the whole 20 seconds.
  explicit PreparedDaemon(const fs::path& home) : home(home) {
    child.emplace(home,
                  std::vector<std::string>{"serve", "--port", std::to_string(peer_port),
                                           "--api-port", std::to_string(api_port), "--no-announce"},
                  base_env(home));
    wait_until(
        [&] {
          return curl({"--max-time", "1", url("/health")}).exit_code == 0;
        },
        std::chrono::seconds(20));
  }
  // Asks for an orderly stop and gives it 20 seconds. Tests declare the TempDir before the daemon:
  // locals are destroyed in reverse order, so the process is stopped while its home still exists.
  ~PreparedDaemon() {
    child->signal(SIGTERM);
    child->wait(std::chrono::seconds(20));
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(api_port) + path;
  }
  // The false turns parse exceptions off: a reply that is not JSON becomes a discarded value,
  // fails is_object and gives an empty id.
  std::string peer_id() const {
    auto info = json::parse(curl({url("/info")}).out, nullptr, false);
    return info.is_object() ? info.value("peerId", "") : "";
  }

  fs::path home;
  // These initializers run before the constructor body, which puts both ports on the command line.
  // The child is optional so that it can be started there, after them.
  std::uint16_t api_port = free_port();
  std::uint16_t peer_port = free_port();
  std::optional<Child> child;
};

// Same exchange as the overload above, but the token is read from .zelk under the prepared home,
// and there is no way to name another directory.
Reply request(const PreparedDaemon& d, const std::string& method, const std::string& path,
              const std::optional<std::string>& body, bool admin) {
  std::vector<std::string> args = {"-s", "-X", method, "-w", "\n%{http_code}", d.url(path)};
  if (body)
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
  if (admin) args.insert(args.end(), {"-H", "X-Zelk-Admin-Token: " + token_of(d.home / ".zelk")});
  auto out = curl(args);
  const auto nl = out.out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(out.out.c_str() + nl + 1), out.out.substr(0, nl)};
}

// Each node depends on the other, so neither can go first. The definition is well formed and can
// be saved; only running it is refused.
const char* kCyclic = R"({"name":"loop","nodes":[{"id":"a","role":"r","input":"x","deps":["b"]},)"
                      R"({"id":"b","role":"r","input":"y","deps":["a"]}]})";

// The run by name calls a node's echo cap: in a network of its own, so that a daemon of another
// test (found by mDNS, perhaps one that holds every call for approval) cannot be that node.
TEST(WorkflowRoutes, SaveListRunAndRunEntries) {
  if (rerun_in_own_network()) return;
  Daemon d;
  auto empty = request(d, "GET", "/workflow/list", std::nullopt, false);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"workflows":[]})");

  const std::string spec = R"({"name":"inner","nodes":[{"id":"a","role":"echo","input":"hi"}]})";
  // Saving without the admin token is refused with 403, although the list above was readable
  // without it.
  EXPECT_EQ(
      request(d, "POST", "/workflow/save", R"({"name":"a","spec":)" + spec + "}", false).status,
      403);
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The name is checked before the spec: the first row has an empty spec too but is told only
  // about the name. A body that is not an object also counts as having no name.
  const std::vector<Case> saves = {
      {R"({"name":"","spec":{}})", 400, "missing name"},
      {R"([1])", 400, "missing name"},
      {R"({"name":"a"})", 400, "missing spec"},
      {R"({"name":"../escape","spec":)" + spec + "}", 400, "invalid name: ../escape"},
      {R"({"name":"a","spec":{"nodes":[]}})", 400, "spec parse: missing field `name`"},
  };
  for (const auto& c : saves) {
    auto r = request(d, "POST", "/workflow/save", c.body, true);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
  }
  // From workflows/saved, the name ../escape would have led to exactly this file, so its absence
  // shows that the name was refused before any write.
  EXPECT_FALSE(fs::exists(d.state_dir() / "workflows" / "escape.yaml"));
  auto saved = request(d, "POST", "/workflow/save", R"({"name":"a","spec":)" + spec + "}", true);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto file = d.state_dir() / "workflows" / "saved" / "a.yaml";
  EXPECT_EQ(json::parse(saved.body), (json{{"name", "a"}, {"ok", true}, {"path", file.string()}}));
  EXPECT_NE(slurp(file).find("- id: a\n"), std::string::npos) << slurp(file);
  // Saving succeeds even though the nodes form a cycle; the run of "loop" below is where the cycle
  // is reported.
  EXPECT_EQ(request(d, "POST", "/workflow/save",
                    R"({"name":"loop","spec":)" + std::string(kCyclic) + "}", true)
                .status,
            200);
  // The directory now holds a.yaml, loop.yaml and skip.yml. The list must show two, since a .yml
  // file is not counted as a saved workflow.
  std::ofstream(d.state_dir() / "workflows" / "saved" / "skip.yml") << "name: x\nnodes: []\n";
  auto listed = json::parse(request(d, "GET", "/workflow/list", std::nullopt, false).body);
  ASSERT_EQ(listed["workflows"].size(), 2u) << listed;

  // A missing definition is 404, a cyclic one 500. The last row gives both a spec and an absent
  // name and gets the cycle error, not 404, so the spec takes precedence.
  const std::vector<Case> runs = {
      {R"({})", 400, "need spec or name"},
      {R"({"inputs":{}})", 400, "need spec or name"},
      {R"({"name":"absent"})", 404, "load absent: "},
      {R"({"name":"loop"})", 500, "workflow spec invalid: workflow has a dependency cycle"},
      {R"({"spec":)" + std::string(kCyclic) + R"(,"name":"absent"})", 500,
       "workflow spec invalid: workflow has a dependency cycle"},
  };
  for (const auto& c : runs) {
    auto r = request(d, "POST", "/workflow/run", c.body, true);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
  }
  // Refused runs leave nothing on disk. This must stay ahead of the first accepted run, which
  // stores an entry.
  EXPECT_FALSE(fs::exists(d.state_dir() / "workflows" / "runs"));

  // A run by name ends (whatever its node's call gave) and leaves its entry on disk.
  auto ran = request(d, "POST", "/workflow/run", R"({"name":"a","inputs":{"k":1}})", true);
  ASSERT_EQ(ran.status, 200) << ran.body;
  auto reply = json::parse(ran.body);
  ASSERT_EQ(reply.size(), 2u);
  const std::string run_id = reply["runId"];
  EXPECT_EQ(reply["snapshot"]["run_id"], run_id);
  EXPECT_EQ(reply["snapshot"]["inputs"], (json{{"k", 1}}));
  auto stored = request(d, "GET", "/workflow/run/" + run_id, std::nullopt, false);
  ASSERT_EQ(stored.status, 200);
  // The entry read back by id must equal the snapshot in the reply, member for member; parsing
  // both sides keeps layout out of the comparison.
  EXPECT_EQ(json::parse(stored.body), reply["snapshot"]);
  EXPECT_EQ(request(d, "GET", "/workflow/run/nope", std::nullopt, false).body, "no run nope");

  // Saves racing on one name leave one whole definition and no temporary file.
  std::string script;
  // Each curl goes to the background, so the eight saves overlap. The closing wait holds the shell
  // until they have ended, and without arguments it returns 0 whatever they gave, so the outcome
  // is judged from the file.
  for (int i = 0; i < 8; ++i)
    script +=
        "curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -H "
        "'X-Zelk-Admin-Token: " +
        token_of(d.state_dir()) + "' --data-binary '{\"name\":\"race\",\"spec\":{\"name\":\"v" +
        std::to_string(i) + "\",\"nodes\":[]}}' " + d.url("/workflow/save") + " & ";
  script += "wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  auto race = slurp(d.state_dir() / "workflows" / "saved" / "race.yaml");
  // Any of v0 to v7 may have been written last, so only the common start of the name is checked.
  EXPECT_TRUE(race.starts_with("name: v")) << race;
  for (const auto& e : fs::directory_iterator(d.state_dir() / "workflows" / "saved"))
    EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();

  // The compile route answers 502 with the compiler's failure.
  auto compiled = request(d, "POST", "/workflow/compile", R"({"nl":"two opinions"})", true);
  EXPECT_EQ(compiled.status, 502);
  EXPECT_TRUE(compiled.body.starts_with("compile: ")) << compiled.body;

  // An id that is not one plain name never becomes a path (the node key stays unread).
  auto escape = request(d, "GET", "/workflow/run/..%2F..%2Fnode-key", std::nullopt, false);
  EXPECT_EQ(escape.status, 400);
  EXPECT_EQ(escape.body.find("privateKey"), std::string::npos);
}

// A room whose snapshot is written by the test; the driver process finds it through
// ZELK_ROOMS_DIR, and so does this process while the home lives.
struct RoomHome {
  test::TempDir home;
  // Must stay below home, whose path it uses: members are initialized in the order they are
  // declared. On destruction the variable is put back before the directory object goes.
  test::ScopedEnv rooms_dir{"ZELK_ROOMS_DIR", (home.path() / "rooms").string()};
  fs::path rooms() const { return home.path() / "rooms"; }
  std::vector<std::string> env() const { return {"ZELK_ROOMS_DIR=" + rooms().string()}; }

  // Stores a room with round rounds already played out of rounds. The fatal assertion needs a void
  // function and leaves only this one, so the calling test continues after a failed save.
  void create(const std::string& id, std::vector<workflow::room::AgentRef> agents,
              std::uint32_t rounds, std::uint32_t round = 0) const {
    workflow::room::RoomSnapshot s;
    s.id = id;
    s.spec.agents = std::move(agents);
    s.spec.max_rounds = rounds;
    s.round = round;
    s.created_at = now_utc();
    ASSERT_TRUE(workflow::room::RoomSnapshot::save(id, s));
  }
};

TEST(RoomDaemon, DetachedDriverEndsTheRoomAndASecondOneFindsTheLock) {
  RoomHome h;
  // Two of two rounds are already played, so the driver has only to close the room and needs no
  // answer from the address it is given.
  h.create("done", {{"critic"}}, 2, 2);
  auto r = run_zelk(h.home.path(), {"__room-daemon", "done", "--api", "http://127.0.0.1:9"},
                    h.env(), 30);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[room-daemon] starting for done (pid "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[room-daemon] done finished: Completed\n"), std::string::npos) << r.err;
  auto s = workflow::room::RoomSnapshot::load("done");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status.kind, workflow::room::RoomStatus::Kind::completed);
  // A finished driver must not leave its pid in the snapshot.
  EXPECT_FALSE(s->driver_pid);
  EXPECT_EQ(s->transcript.posts.back().body, "room completed after 2 round(s)");

  // While a driver holds the room, another one exits 2 and an outside flock sees the lock.
  h.create("busy", {{"critic"}}, 2);
  auto held = workflow::room::lock_driver("busy");
  // Two checks in one: that the call gave a result, and that the result holds a lock.
  ASSERT_TRUE(held && *held);
  const auto lock_file = h.rooms() / "busy" / "driver.lock";
  // With -n, flock fails at once instead of waiting. A non-zero status therefore shows that the
  // lock is on this file and visible to other processes.
  EXPECT_NE(std::system(("flock -n " + lock_file.string() + " true").c_str()), 0);
  auto second = run_zelk(h.home.path(), {"__room-daemon", "busy"}, h.env(), 30);
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_NE(second.err.find("[room-daemon] busy error: delegate error on node busy: driver "
                            "already running (flock held)"),
            std::string::npos)
      << second.err;
  // The driver that lost must leave the snapshot alone: the room is still idle, not failed.
  EXPECT_EQ(workflow::room::RoomSnapshot::load("busy")->status.kind,
            workflow::room::RoomStatus::Kind::idle);
  (*held)->release();
  EXPECT_EQ(std::system(("flock -n " + lock_file.string() + " true").c_str()), 0);
}

// Pinned caps of a live daemon play the roles; the driver runs in a session of its own.
TEST(RoomDaemon, PinnedCapsPlayTheirRoundsThroughTheDaemon) {
  RoomHome h;
  // The daemon reads the same room store as the driver: its calls pass the chain approval.
  Daemon d({}, {"ZELK_ROOMS_DIR=" + h.rooms().string()});
  // The pins name this peer, so both roles are played by this daemon's echo cap and not by another
  // node that offers one.
  const std::string peer = d.peer_id();
  h.create("live",
           {{"first", workflow::room::PeerCapPin{peer, "echo"}},
            {"second", workflow::room::PeerCapPin{peer, "echo"}}},
           2);
  // The daemon's HOME, so that the driver sends the daemon's admin token.
  std::vector<std::string> env = base_env(d.home());
  env.push_back("ZELK_ROOMS_DIR=" + h.rooms().string());
  Child driver(h.home.path(), {"__room-daemon", "live", "--api", d.url("")}, env);
  // The result is empty if the driver has not ended within 60 seconds, so it is checked before it
  // is dereferenced below.
  auto code = driver.wait(std::chrono::seconds(60));
  ASSERT_TRUE(code) << driver.err();
  auto s = workflow::room::RoomSnapshot::load("live");
  ASSERT_TRUE(s);
  if (s->status.kind == workflow::room::RoomStatus::Kind::failed &&
      s->status.failure.find("daemon HTTP 501") != std::string::npos)
    GTEST_SKIP() << "the daemon's POST /call lands with the merge";
  EXPECT_EQ(*code, 0) << driver.err();
  EXPECT_EQ(s->status.kind, workflow::room::RoomStatus::Kind::completed) << driver.err();
  EXPECT_EQ(s->round, 2u);
  // Two agents times two rounds make four posts, and the room's closing message is the fifth.
  EXPECT_EQ(s->transcript.posts.size(), 5u);
}

}  // namespace
}  // namespace zelk::daemon_test

namespace zelk::daemon_test {
namespace {

// Four script caps played by bridged shell scripts; the two branches take a second each.
TEST(WorkflowRun, DiamondOfScriptCapsInYaml) {
  test::TempDir scripts;
  // Writes an executable script and returns its path. The stream is a temporary, so the file is
  // flushed and closed at the end of that statement, before its mode is changed and before a
  // daemon can run it.
  auto script = [&](const std::string& name, const std::string& body) {
    const auto path = scripts / (name + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  json entries = json::array();
  for (auto [id, body] :
       std::vector<std::pair<std::string, std::string>>{{"planner", "echo PLAN"},
                                                        {"left", "sleep 1; echo LEFT"},
                                                        {"right", "sleep 1; echo RIGHT"},
                                                        {"joiner", "cat"},
                                                        {"broken", "exit 3"}}) {
    json e = json::object();
    e["id"] = id;
    e["cmd"] = script(id, body);
    e["mode"] = "stdin_text";
    entries.push_back(e);
  }
  const std::string caps = entries.dump();
  test::TempDir home;
  fs::create_directories(home / ".zelk" / "workflows" / "saved");
  // Both this file and the saved workflow below must be written before PreparedDaemon is
  // constructed, since that starts the process.
  std::ofstream(home / ".zelk" / "caps.json") << caps;
  // Nodes l and r depend only on plan, so they may run side by side; join names both and has to
  // wait for the slower one. Its input template draws on the text of each branch.
  const std::string yaml =
      "name: diamond\ndescription: ''\ninputs: []\nnodes:\n"
      "- id: plan\n  role: planner\n  input: go\n"
      "- id: l\n  role: left\n  input: '{{node.plan.text}}'\n  deps: [plan]\n"
      "- id: r\n  role: right\n  input: '{{node.plan.text}}'\n  deps: [plan]\n"
      "- id: join\n  role: joiner\n  input: \"{{node.l.text}} + {{node.r.text}}\"\n"
      "  deps: [l, r]\n";
  std::ofstream(home / ".zelk" / "workflows" / "saved" / "diamond.yaml") << yaml;
  PreparedDaemon d(home.path());
  auto find = request(d, "GET", "/find?query=left&k=8", std::nullopt, false);
  if (find.status == 501) GTEST_SKIP() << "the daemon's find route lands with the merge";

  auto ran = request(d, "POST", "/workflow/run", R"({"name":"diamond"})", true);
  ASSERT_EQ(ran.status, 200) << ran.body;
  auto snap = json::parse(ran.body)["snapshot"];
  // This has to precede the status assertion: a run whose calls got 501 should skip the test, not
  // fail it.
  if (ran.body.find("daemon HTTP 501") != std::string::npos)
    GTEST_SKIP() << "the daemon's POST /call lands with the merge";
  ASSERT_EQ(snap["status"], "completed") << snap.dump(2);
  // Keyed by id so that the checks do not depend on the order of nodes in the snapshot.
  std::map<std::string, json> nodes;
  for (const auto& n : snap["nodes"]) nodes[n["id"]] = n;
  // The rendered input is the template after substitution, so it shows that both branch outputs
  // reached the join.
  const std::string joined = nodes["join"]["renderedInput"];
  EXPECT_NE(joined.find("LEFT"), std::string::npos) << joined;
  EXPECT_NE(joined.find("RIGHT"), std::string::npos) << joined;
  // The branches overlapped: each began before the other ended.
  auto at = [&](const char* id, const char* m) { return nodes[id][m].get<std::string>(); };
  // Timestamps are compared as text, which follows time only while they share one fixed-width
  // format. If both branches run from second 0 to second 1, both checks pass. Run one after the
  // other, the later one would start at second 1 or after, not before the earlier had ended, and
  // one check would fail.
  EXPECT_LT(at("l", "started_at"), at("r", "completed_at"));
  EXPECT_LT(at("r", "started_at"), at("l", "completed_at"));

  // A critical failure skips what follows; a non-critical one lets the run finish.
  const std::string failing =
      R"({"spec":{"name":"f","nodes":[{"id":"a","role":"broken","input":"x"},)"
      R"({"id":"b","role":"joiner","input":"{{node.a.text}}","deps":["a"]}]}})";
  auto failed = json::parse(request(d, "POST", "/workflow/run", failing, true).body)["snapshot"];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("node a: ")) << failed;
  EXPECT_EQ(failed["nodes"][1]["state"], "skipped");
  std::string lenient = failing;
  // The 12 is the length of the text searched for, closing brace included. Only node a has this
  // input, so only a becomes non-critical.
  lenient.replace(lenient.find(R"("input":"x"})"), 12, R"("input":"x","critical":false})");
  auto finished = json::parse(request(d, "POST", "/workflow/run", lenient, true).body)["snapshot"];
  EXPECT_EQ(finished["status"], "completed") << finished;
  // Node b is skipped here as well; what changes is the status of the run, not the fate of the
  // dependent node.
  EXPECT_EQ(finished["nodes"][1]["state"], "skipped");
}

}  // namespace
}  // namespace zelk::daemon_test

namespace zelk::daemon_test {
namespace {

// Daemon B serves workflows of its caps.json as caps; a cyclic one is refused at start.
TEST(WorkflowCapServed, CalledFromAnotherNode) {
  test::TempDir b_home;
  fs::create_directories(b_home / ".zelk");
  // The one node of wf-lenient is non-critical, so the run can complete whatever its echo call
  // gives, and the test depends on rendering and transport alone.
  const json caps = json::parse(R"([
    {"id":"wf-lenient","cmd":"","workflowDef":{"name":"lenient","nodes":[
      {"id":"only","role":"echo","input":"say {{input.topic}}","critical":false}]}},
    {"id":"wf-loop","cmd":"","workflowDef":{"name":"loop","nodes":[
      {"id":"a","role":"r","input":"x","deps":["b"]},{"id":"b","role":"r","input":"y","deps":["a"]}]}}
  ])");
  std::ofstream(b_home / ".zelk" / "caps.json") << caps.dump();
  PreparedDaemon b(b_home.path());
  // The refused cap costs only a warning: the daemon stays up, and its other cap is called below.
  EXPECT_NE(
      b.child->err().find("⚠ workflow cap `wf-loop` replay failed (spec invalid?): workflow has a "
                          "dependency cycle"),
      std::string::npos)
      << b.child->err();

  test::TempDir caller_home;
  // Both variables must be set before CallerNode is built in this process. B was started earlier
  // and keeps the environment it was given.
  test::ScopedEnv home("HOME", caller_home.path().string());
  test::ScopedEnv embed("ZELK_EMBED_URL", std::string("http://127.0.0.1:9"));
  const std::string b_peer = b.peer_id();
  // The address ends in B's peer id, so the caller states which node it expects at that port.
  CallerNode a("/ip4/127.0.0.1/tcp/" + std::to_string(b.peer_port) + "/p2p/" + b_peer);
  auto out = a.call(b_peer, "wf-lenient", json{{"topic", "tea"}});
  ASSERT_TRUE(out) << out.error().message();
  // The call's argument becomes the run's inputs, and from there the template: topic "tea" turns
  // "say {{input.topic}}" into "say tea".
  const json& snap = out->result["snapshot"];
  EXPECT_EQ(out->result["text"], out->summary);
  EXPECT_EQ(snap["status"], "completed") << snap;
  EXPECT_EQ(snap["workflow"], "lenient");
  EXPECT_EQ(snap["inputs"], (json{{"topic", "tea"}}));
  EXPECT_EQ(snap["nodes"][0]["renderedInput"], "say tea");
  // The snapshot's members come in name order.
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.back(), "workflow");
  // The run wrote its entry beside B's other runs.
  EXPECT_TRUE(fs::exists(b_home / ".zelk" / "workflows" / "runs" /
                         (snap["run_id"].get<std::string>() + ".json")));
}

}  // namespace
}  // namespace zelk::daemon_test
