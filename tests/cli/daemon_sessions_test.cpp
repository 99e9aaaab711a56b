// The session, transcript and user-action routes against the real daemon with curl, the hash
// chain of a session export re-checked by an independent python3 hashlib walk, and the
// transcript pull from another daemon into a temporary HOME.
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "cli/api/chat_actions.h"
#include "cli/api/state.h"
#include "cli/transcripts_config.h"
#include "cli/transcripts_pull.h"
#include "daemon_support.h"
#include "http/client.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "user_action/dispatcher.h"

namespace zelk::daemon_test {
namespace session_routes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A Claude Code session log: messages, with lines the export skips (blank, broken JSON, other
// types, a non-object), CRLF ends and white space around lines.
constexpr std::string_view kFixtureLog =
    R"({"type":"system","timestamp":"2026-12-01T09:00:00Z","message":{"content":"be brief"}})"
    "\n"
    R"(  {"type":"user","timestamp":"2026-12-01T09:00:01.250Z","message":{"role":"user","content":"hi <b>there</b>"}}  )"
    "\r\n\n"
    R"({"type":"summary","summary":"skipped"})"
    "\n{not json\n"
    R"(["type","user"])"
    "\n"
    R"({"message":{"content":"héllo — world","role":"assistant"},"type":"assistant","timestamp":"not a time"})"
    "\n"
    R"({"type":"user","timestamp":"2026-12-01T09:00:05+01:00","message":{"content":"tool?"}})"
    "\n"
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]},"costUSD":0.25})"
    "\n";

// The independent check: walks the log as the exporter must, recomputes every hash with
// hashlib and compares it with the transcript's turns (an export reply or pulled turn files).
constexpr std::string_view kChainCheck = R"PY(
import hashlib, json, os, sys
log_path, provider, source = sys.argv[1], sys.argv[2], sys.argv[3]
if os.path.isdir(source):
    names = sorted((n for n in os.listdir(source) if n.endswith('.json')), key=lambda n: (len(n), n))
    turns = [json.load(open(os.path.join(source, n), encoding='utf-8')) for n in names]
    manifest = json.load(open(os.path.join(os.path.dirname(source), 'manifest.json'), encoding='utf-8'))
else:
    doc = json.load(open(source, encoding='utf-8'))
    turns, manifest = doc['turns'], doc['manifest']
text = open(log_path, encoding='utf-8', newline='').read()
lines = text.split('\n')
if lines and lines[-1] == '':
    lines.pop()
prev, seq = None, 0
for raw in lines:
    if raw.endswith('\r'):
        raw = raw[:-1]
    line = raw.strip()
    if not line:
        continue
    try:
        value = json.loads(line)
    except ValueError:
        continue
    if not isinstance(value, dict) or value.get('type') not in ('user', 'assistant', 'system'):
        continue
    t = turns[seq]
    data = (prev + '|' if prev else '') + provider + '|' + line
    want = hashlib.sha256(data.encode('utf-8')).hexdigest()
    assert t['seq'] == seq, (seq, t['seq'])
    assert t['turnId'] == want, (seq, t['turnId'], want)
    assert t.get('prevHash') == prev, (seq, t.get('prevHash'), prev)
    assert t['providerId'] == provider
    assert t['role'] == value['type']
    assert t['content'] == value
    prev, seq = want, seq + 1
assert seq == len(turns), (seq, len(turns))
assert manifest['turnCount'] == seq
assert manifest.get('latestHash') == prev
print('chain ok', seq)
)PY";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Status 0 stands for no HTTP answer: curl writes 000 as the code when it gets none, and output
// without the added line gives 0 as well.
struct Answer {
  int status = 0;
  std::string body;
};

// curl with the status code on a last line of its own.
Answer request(const std::string& method, const std::string& url, const std::string& body = "",
               const std::vector<std::string>& headers = {}, bool path_as_is = false) {
  // The code is added after a newline, so the last newline in the output is the border even when
  // the body holds newlines itself: a body of two lines keeps both, and only the final `200` is
  // split off.
  std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}"};
  // Without it curl resolves `/../` in the path before sending, and `/sessions/../files` would go
  // out as `/files`.
  if (path_as_is) args.push_back("--path-as-is");
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  // --data-binary sends newlines unchanged. A body must not begin with `@`, which curl would take
  // as a file name.
  if (!body.empty())
    args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", body});
  args.push_back(url);
  auto out = curl(args);
  const auto nl = out.out.rfind('\n');
  if (nl == std::string::npos) return {0, out.out + out.err};
  return {std::atoi(out.out.c_str() + nl + 1), out.out.substr(0, nl)};
}

// A manifest for a session without turns. The portability stays "lossless" for whichever cap is
// passed, so a refusal because of portability comes from the cap.
json manifest_of(const std::string& sid, const std::string& cap) {
  return {{"schemaVersion", 1},
          {"sessionId", sid},
          {"capabilityId", cap},
          {"portability", "lossless"},
          {"initialProviderId", "someone"},
          {"createdAt", "2026-12-01T09:00:00Z"},
          {"updatedAt", "2026-12-01T09:00:00Z"},
          {"turnCount", 0}};
}

// Where the daemon keeps a session restored over HTTP, under the caller `self`. The cap and the
// session id are path components here, which is why the daemon must refuse names like `..`.
fs::path restore_dir(const Daemon& d, const std::string& cap, const std::string& sid) {
  return d.state_dir() / "agents" / cap / "callers" / "self" / "sessions" / sid;
}

// The project directory is the working directory with each slash turned into a dash: `/tmp/h/x`
// becomes `-tmp-h-x`. It lies under the home's `.claude`, apart from the session's own directory,
// so deleting the session leaves the log.
fs::path claude_log(const Daemon& d, const fs::path& cwd, const std::string& sid) {
  std::string encoded = cwd.string();
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  return d.home() / ".claude" / "projects" / encoded / (sid + ".jsonl");
}

// A live session on `d` whose Claude Code log is the fixture: restored empty, then the log
// replaced. Returns the log's path.
fs::path fixture_session(const Daemon& d, const std::string& sid) {
  // Restoring a manifest without `turns` makes a live session with an empty log. The session must
  // exist before the log is filled, because a restore refuses an id whose log is already there.
  auto r = request("POST", d.url("/sessions/restore"),
                   json{{"manifest", manifest_of(sid, "claude-code")}}.dump(),
                   {"X-Zelk-Admin-Token: " + admin_token(d)});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body),
            (json{{"capabilityId", "claude-code"}, {"sessionId", sid}, {"turnCount", 0}}));
  const fs::path log = claude_log(d, restore_dir(d, "claude-code", sid), sid);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(read_text(log), "");
  write_text(log, kFixtureLog);
  return log;
}

// `source` may be an export reply or a directory of turn files; the script tells them apart. A
// failed assert in Python ends it with a non-zero code, and `chain ok <turns>` on stdout shows how
// many turns it compared.
test::ProcessOutput chain_check(const test::TempDir& dir, const fs::path& log,
                                const std::string& provider, const fs::path& source) {
  write_text(dir / "chain_check.py", kChainCheck);
  return test::run_process(
      "/usr/bin/env", {"timeout", "30", "python3", (dir / "chain_check.py").string(), log.string(),
                       provider, source.string()});
}

TEST(DaemonSessions, ExportOfAFixtureLogIsAHashChainThatHashlibVerifiesAndRestoreChecksLinks) {
  Daemon a;
  Daemon b;
  test::TempDir work;
  const fs::path log = fixture_session(a, "fix-1");

  auto exported = request("GET", a.url("/sessions/fix-1/export"));
  ASSERT_EQ(exported.status, 200) << exported.body;
  write_text(work / "export.json", exported.body);
  auto check = chain_check(work, log, a.peer_id(), work / "export.json");
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // The fixture has nine lines; the blank one, the summary, the broken JSON and the array are
  // skipped, which leaves five turns, numbered 0 to 4.
  EXPECT_NE(check.out.find("chain ok 5"), std::string::npos) << check.out;

  const json doc = json::parse(exported.body);
  EXPECT_TRUE(doc["note"].is_null());
  const json& m = doc["manifest"];
  EXPECT_EQ(m["portability"], "lossless");
  EXPECT_EQ(m["initialProviderId"], a.peer_id());
  EXPECT_EQ(m["providerDataRetention"], "best-effort");
  EXPECT_EQ(m["degraded"], false);
  EXPECT_FALSE(m.contains("forkedFrom"));
  EXPECT_EQ(doc["turns"][1]["timestamp"], "2026-12-01T09:00:01.250Z");
  // An offset is converted to UTC: 09:00:05+01:00 is 08:00:05Z. Turn 1 above keeps its
  // milliseconds.
  EXPECT_EQ(doc["turns"][3]["timestamp"], "2026-12-01T08:00:05Z");
  EXPECT_EQ(m["updatedAt"], doc["turns"][4]["timestamp"]);
  // The members come out sorted at every level.
  EXPECT_LT(exported.body.find("\"manifest\""), exported.body.find("\"note\""));
  // The order is looked up in the raw body, because a parsed nlohmann object sorts its keys itself
  // and would hide a difference.
  EXPECT_LT(exported.body.find("\"capabilityId\""), exported.body.find("\"createdAt\""));

  // The export restores on another node: the log is written back line by line and the
  // session counts the assistant turns.
  const std::string token_b = "X-Zelk-Admin-Token: " + admin_token(b);
  auto restored = request("POST", b.url("/sessions/restore"), exported.body, {token_b});
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Two of the five turns, 2 and 4, are the assistant's.
  EXPECT_EQ(json::parse(restored.body)["turnCount"], 2);
  const std::string written =
      read_text(claude_log(b, restore_dir(b, "claude-code", "fix-1"), "fix-1"));
  // The expected log is each turn's parsed content dumped again, not the fixture's bytes: keys
  // come out sorted, and the blanks and the carriage return around the second line are gone.
  std::string expected;
  for (const auto& t : doc["turns"]) expected += t["content"].dump() + "\n";
  EXPECT_EQ(written, expected);
  auto listed = json::parse(request("GET", b.url("/sessions")).body);
  ASSERT_EQ(listed["active"], 1);
  EXPECT_EQ(listed["sessions"][0]["clientPeerId"], "restored-by-caller");
  EXPECT_EQ(listed["sessions"][0]["turnCount"], 2);

  // The refusals, in the order of the restore's steps.
  json tampered = doc;
  // This node already holds the exported id, so the copy gets a new one; the broken link is then
  // the only reason left for a refusal.
  tampered["manifest"]["sessionId"] = "fix-2";
  // The link of turn 2 no longer equals the id of turn 1. The message counts turns from zero.
  tampered["turns"][2]["prevHash"] = std::string(64, '0');
  auto broken = request("POST", b.url("/sessions/restore"), tampered.dump(), {token_b});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "hash chain broken at turn 2 — transcript may be tampered");
  json first_with_prev = doc;
  first_with_prev["manifest"]["sessionId"] = "fix-3";
  // The first turn has no predecessor, so a prevHash there breaks the chain as much as a wrong one
  // does later.
  first_with_prev["turns"][0]["prevHash"] = "x";
  EXPECT_EQ(request("POST", b.url("/sessions/restore"), first_with_prev.dump(), {token_b}).body,
            "hash chain broken at turn 0 — transcript may be tampered");
  EXPECT_EQ(request("POST", b.url("/sessions/restore"), exported.body, {token_b}).body,
            "session fix-1 already exists; DELETE first or pick a new sid");
  // The same conflicting body without the token gets 403, so the token is checked before the
  // session is looked up.
  EXPECT_EQ(request("POST", b.url("/sessions/restore"), exported.body).status, 403);
  // The manifest says lossless, yet the refusal names MessageOnly: the cap `codex` decides, not
  // the field the client sent.
  auto codex = request("POST", b.url("/sessions/restore"),
                       json{{"manifest", manifest_of("c1", "codex")}}.dump(), {token_b});
  EXPECT_EQ(codex.status, 422);
  EXPECT_EQ(codex.body, "restore not supported for portability=MessageOnly (cap=codex)");
  auto missing = request("POST", b.url("/sessions/restore"), R"({"turns":[]})", {token_b});
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, "required field `manifest` is missing");
  // After DELETE the log stays, so a second restore of the id stops at it.
  EXPECT_EQ(request("DELETE", b.url("/sessions/fix-1")).status, 200);
  EXPECT_EQ(request("POST", b.url("/sessions/restore"), exported.body, {token_b}).body,
            "provider already has a jsonl for session fix-1");

  // Other portabilities export no turns and say why.
  auto n = request("POST", a.url("/sessions/restore"),
                   json{{"manifest", manifest_of("nolog", "claude")}}.dump(),
                   {"X-Zelk-Admin-Token: " + admin_token(a)});
  ASSERT_EQ(n.status, 200);
  // The restore has just made an empty log; removing it gives a live session with nothing to read.
  // The export still answers with JSON, holding empty turns and a note.
  fs::remove(claude_log(a, restore_dir(a, "claude", "nolog"), "nolog"));
  auto nolog = json::parse(request("GET", a.url("/sessions/nolog/export")).body);
  EXPECT_TRUE(nolog["turns"].empty());
  EXPECT_EQ(nolog["manifest"]["turnCount"], 0);
  // Without turns there is no last hash, so the field is absent instead of null, and updatedAt
  // equals createdAt.
  EXPECT_FALSE(nolog["manifest"].contains("latestHash"));
  EXPECT_EQ(nolog["manifest"]["updatedAt"], nolog["manifest"]["createdAt"]);
  // rfind with position 0 tests the prefix only; the text after it is the cause of the failed
  // read, which is left open here.
  EXPECT_EQ(nolog["note"].get<std::string>().rfind("claude jsonl unavailable: ", 0), 0u);
  EXPECT_EQ(request("GET", a.url("/sessions/nope/export")).body, "session not found: nope");
}

TEST(DaemonSessions, IdsThatAreNotOnePlainNameGet400AndMakeNoPath) {
  Daemon d;
  const std::string token = "X-Zelk-Admin-Token: " + admin_token(d);
  // `%2F` decodes to a slash and `%2e` to a dot, so a check made before decoding would miss these
  // ids: `..%2F..%2Fescape` is `../../escape`.
  for (const char* path : {"/sessions/..%2F..%2Fescape/export", "/sessions/%2e%2e/export",
                           "/sessions/a%2Fb/files", "/sessions/../files"}) {
    SCOPED_TRACE(path);
    auto r = request("GET", d.url(path), "", {}, true);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("is not a plain name"), std::string::npos) << r.body;
  }
  // Each pair spoils one side only: two bad ids with a good cap, then a good id with a cap that
  // climbs and with an empty one. The id `ok` shows that the cap is checked by itself.
  for (const auto& [sid, cap] : std::vector<std::pair<std::string, std::string>>{
           {"../../escape", "claude"}, {"..", "claude"}, {"ok", "../../../escape"}, {"ok", ""}}) {
    SCOPED_TRACE(sid + " " + cap);
    auto r = request("POST", d.url("/sessions/restore"),
                     json{{"manifest", manifest_of(sid, cap)}}.dump(), {token});
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_FALSE(fs::exists(d.home() / "escape"));
  EXPECT_FALSE(fs::exists(d.state_dir() / "escape"));
  // Restored sessions live under `agents`, so its absence shows that the refusals came before a
  // directory was made, even an unused parent.
  EXPECT_FALSE(fs::exists(d.state_dir() / "agents"));
}

TEST(DaemonSessions, ListFilesKillAndZombieSweep) {
  Daemon d;
  EXPECT_EQ(json::parse(request("GET", d.url("/sessions")).body),
            (json{{"active", 0}, {"sessions", json::array()}}));
  // A restore gives a live session without a task call; the DELETE further down accordingly
  // reports no process killed.
  fixture_session(d, "s-1");
  const fs::path dir = restore_dir(d, "claude-code", "s-1");

  auto empty = request("GET", d.url("/sessions/s-1/files"));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(json::parse(empty.body), (json{{"files", json::array()},
                                           {"logPreview", nullptr},
                                           {"path", dir.string()},
                                           {"sessionId", "s-1"}}));

  std::string log;
  // 250 lines with CRLF ends. The preview holds the last 200, so it starts at 250 - 200 + 1 = 51,
  // with the carriage returns removed and no newline at the end.
  for (int i = 1; i <= 250; ++i) log += "out " + std::to_string(i) + "\r\n";
  write_text(dir / "stdout.log", log);
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  // The listing is sorted by modification time, which files made moments apart would not separate
  // reliably. `sub` is set two hours back and the log one hour, while the link keeps the present:
  // link, stdout.log, sub.
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(dir / "sub", t0);
  fs::last_write_time(dir / "stdout.log", t0 + std::chrono::hours(1));
  auto files = json::parse(request("GET", d.url("/sessions/s-1/files")).body);
  const std::string preview = files["logPreview"];
  EXPECT_EQ(preview.substr(0, 7), "out 51\n");
  EXPECT_EQ(preview.substr(preview.size() - 7), "out 250");
  ASSERT_EQ(files["files"].size(), 3u);
  EXPECT_EQ(files["files"][0]["name"], "link");  // newest first: the link was made just now
  EXPECT_EQ(files["files"][0]["isDir"], false);  // a link to a directory is not followed
  EXPECT_EQ(files["files"][1]["name"], "stdout.log");
  // The size is that of the file on disk, carriage returns included, unlike the preview.
  EXPECT_EQ(files["files"][1]["size"], log.size());
  EXPECT_EQ(files["files"][2]["name"], "sub");
  EXPECT_EQ(files["files"][2]["isDir"], true);
  EXPECT_EQ(request("GET", d.url("/sessions/other/files")).body, "session not found: other");

  EXPECT_EQ(json::parse(request("DELETE", d.url("/sessions/s-1")).body),
            (json{{"id", "s-1"}, {"killed", true}, {"ok", true}, {"procs_killed", 0}}));
  EXPECT_FALSE(fs::exists(dir));
  // Deleting again is no error: the reply is still JSON, only with `killed` false.
  EXPECT_EQ(json::parse(request("DELETE", d.url("/sessions/s-1")).body)["killed"], false);
  EXPECT_EQ(json::parse(request("GET", d.url("/sessions")).body)["active"], 0);

  // The request asks for 5 and the reply says 30: the age is raised to a lower bound, and the
  // reply gives the value in use.
  auto swept = request("POST", d.url("/cleanup-zombies"), R"({"age_min":5})");
  EXPECT_EQ(json::parse(swept.body), (json{{"age_min", 30}, {"killed_count", 0}}));
}

TEST(DaemonSessions, UserActionRoutes) {
  Daemon d;
  const std::string token = "X-Zelk-Admin-Token: " + admin_token(d);
  EXPECT_EQ(request("GET", d.url("/action")).body, R"({"pending":[],"routingOverride":null})");
  EXPECT_EQ(request("POST", d.url("/action/route"), R"({"peerId":"p"})").status, 403);
  auto set = request("POST", d.url("/action/route"), R"({"peerId":"  peer-a  "})", {token});
  EXPECT_EQ(set.body, R"({"ok":true,"peerId":"  peer-a  "})");
  // A value of white space alone counts as empty, although an accepted value is echoed above with
  // its outer spaces untouched.
  for (const char* blank : {R"({"peerId":""})", R"({"peerId":" \t "})"}) {
    auto r = request("POST", d.url("/action/route"), blank, {token});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "peerId is empty");
  }
  request("POST", d.url("/action/route"), R"({"peerId":"peer-b"})", {token});
  EXPECT_EQ(request("GET", d.url("/action")).body, R"({"pending":[],"routingOverride":"peer-b"})");

  auto unknown = request("POST", d.url("/action/abc/complete"), R"({"kind":"completed"})", {token});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no pending action: abc");
  // The id `abc` is unknown here as well, yet the answer is 422 and not 404, so the body is
  // checked before the id is looked up.
  auto bad_kind = request("POST", d.url("/action/abc/complete"), R"({"kind":"maybe"})", {token});
  EXPECT_EQ(bad_kind.status, 422);
  for (const char* k : {"completed", "secret", "signed-assertion"})
    EXPECT_NE(bad_kind.body.find(k), std::string::npos) << bad_kind.body;
  auto no_value = request("POST", d.url("/action/abc/complete"), R"({"kind":"secret"})", {token});
  EXPECT_EQ(no_value.status, 422);
  EXPECT_EQ(no_value.body, "required field `value` is missing");
  // Without the token this valid body gets 403 rather than 404, so the token check also precedes
  // the lookup.
  EXPECT_EQ(request("POST", d.url("/action/abc/complete"), R"({"kind":"completed"})").status, 403);
}

// Calls the handler on a hand-made AppState, where a pending action and its lease can be planted
// through the dispatcher; no daemon runs.
TEST(UserActionApi, CompletingAPendingActionRemovesItOnce) {
  cli::api::state::AppState state;
  state.user_actions = std::make_shared<user_action::UserActionDispatcher>();
  user_action::UserAction pending;
  pending.id = "a1";
  state.user_actions->add_pending(pending);
  state.user_actions->add_lease("a1", {});
  boost::asio::io_context io;
  auto complete = [&] {
    http::Request req;
    req.method = "POST";
    req.params["id"] = "a1";
    req.headers.set("content-type", "application/json");
    req.body = R"({"value":"s3cret","kind":"secret"})";  // the tag may come last
    auto fut = boost::asio::co_spawn(io, cli::api::chat::complete_action(state, std::move(req)),
                                     boost::asio::use_future);
    // The first run() leaves the io_context stopped once its work is done. Without restart() the
    // second run() would return at once and fut.get() would wait for ever.
    io.restart();
    io.run();
    return fut.get();
  };
  auto first = complete();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"id":"a1","ok":true})");
  EXPECT_TRUE(state.user_actions->list_pending().empty());
  EXPECT_FALSE(state.user_actions->has_lease("a1"));
  auto second = complete();
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "no pending action: a1");
}

// Runs a transcript pull against `base` on an event loop of its own.
Result<cli::transcripts_pull::PullCounts> pull(const std::string& base, const std::string& sid) {
  boost::asio::io_context io;
  http::Client client;
  std::optional<Result<cli::transcripts_pull::PullCounts>> out;
  // The lambda must stay a named local until run() returns: a coroutine lambda reads its captures
  // through the closure object, and a temporary would be gone before the coroutine runs.
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto pulling = cli::transcripts_pull::pull(client, base, sid);
    out.emplace(co_await std::move(pulling));
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  return std::move(*out);
}

TEST(TranscriptPull, PulledFromAnotherDaemonReverifiesWithHashlibAndPullsOnlyWhatIsNew) {
  Daemon a;
  const fs::path log = fixture_session(a, "fix-p");
  test::TempDir home;
  // The pull runs in this process, so HOME here decides where the transcript lands; the daemon got
  // its own HOME when it started.
  test::ScopedEnv env("HOME", home.path().string());
  const std::string base = a.url("");

  auto first = pull(base, "fix-p");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->appended, 5u);
  EXPECT_EQ(first->already_present, 0u);
  // The five turns are recognised as already stored, so a repeated pull appends nothing.
  auto second = pull(base, "fix-p");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->appended, 0u);
  EXPECT_EQ(second->already_present, 5u);

  // Turn files are named by sequence number from zero, padded to four digits, so `0004.json` is
  // the fifth and last turn.
  const fs::path turns = home / ".zelk" / "transcripts" / "fix-p" / "turns";
  EXPECT_TRUE(fs::exists(turns / "0004.json"));
  // Here the script gets the directory and so checks the files on disk, with manifest.json read
  // from the directory above.
  auto check = chain_check(home, log, a.peer_id(), turns);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("chain ok 5"), std::string::npos) << check.out;

  auto unknown = pull(base, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "GET " + base + "/sessions/nope/export → HTTP 404 Not Found");
  auto traversal = pull(base, "..");
  ASSERT_FALSE(traversal);
  EXPECT_NE(traversal.error().message().find("not one plain name"), std::string::npos);
}

TEST(TranscriptPull, RefusesAnExportOfAnotherSessionAndReportsServerErrors) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  // The server answers with the manifest of another session. Taken as a directory name under
  // `.zelk/transcripts`, `../../elsewhere` would lead to `elsewhere` in the home, which is checked
  // below.
  const json wrong = {{"manifest", manifest_of("../../elsewhere", "claude")},
                      {"turns", json::array()}};
  // The handler holds `wrong` by reference, so that value must be declared before the server and
  // outlive it.
  test::HttpTestServer server([&](const test::HttpRequest& req) {
    test::HttpResponse res;
    res.version(11);
    if (req.target() == "/sessions/boom/export") {
      res.result(500);
    } else {
      res.result(200);
      res.set("content-type", "application/json");
      res.body() = wrong.dump();
    }
    res.prepare_payload();
    return res;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto refused = pull(base, "mine");
  ASSERT_FALSE(refused);
  EXPECT_NE(
      refused.error().message().find("the export is of session `../../elsewhere`, not `mine`"),
      std::string::npos)
      << refused.error().message();
  // The mismatch is found before anything is written, even the `.zelk` directory.
  EXPECT_FALSE(fs::exists(home / ".zelk"));
  EXPECT_FALSE(fs::exists(home / "elsewhere"));

  auto boom = pull(base, "boom");
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error().message(),
            "GET " + base + "/sessions/boom/export → HTTP 500 Internal Server Error");
}

TEST(TranscriptPull, AutoPullRunsOnlyInAutoMode) {
  Daemon a;
  fixture_session(a, "auto-1");
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  const fs::path manifest = home / ".zelk" / "transcripts" / "auto-1" / "manifest.json";
  boost::asio::io_context io;
  // restart() is needed because run_for() leaves the context stopped when it runs out of work. It
  // returns early in that case, so the limit is an upper bound, not a fixed delay.
  auto run_for = [&](std::chrono::milliseconds limit) {
    io.restart();
    io.run_for(limit);
  };

  ASSERT_TRUE(cli::transcripts_config::TranscriptsConfig::save(protocol::TranscriptMode::off));
  cli::transcripts_pull::spawn_auto_pull(io.get_executor(), a.url(""), "auto-1");
  // Absence can be observed only for a limited time: 1.5 s is the window in which a wrongly
  // started pull could show itself.
  run_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(manifest));

  fs::remove(cli::transcripts_config::config_path());  // no file: auto
  // An empty session id is passed as well; it must not keep the pull started after it from
  // working.
  cli::transcripts_pull::spawn_auto_pull(io.get_executor(), a.url(""), "");
  cli::transcripts_pull::spawn_auto_pull(io.get_executor(), a.url(""), "auto-1");
  run_for(std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(manifest));
  // The manifest alone would not prove a whole pull; the fifth turn file shows that the last turn
  // arrived too.
  EXPECT_TRUE(fs::exists(manifest.parent_path() / "turns" / "0004.json"));
}

}  // namespace
}  // namespace session_routes
}  // namespace zelk::daemon_test
