// The daemon's admin routes, its capability reload and the gateway listener, against the real
// binary: metrics checked by promtool and the Python client's parser, caps.json reloaded (and
// refused when broken), and the gateway's event stream.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "cli/gateway.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// Trailing whitespace is stripped because admin() pastes the token straight into a header value,
// where a final newline from the file would break the match. The file is read again on each call,
// so the token is that of the daemon passed in.
std::string token_of(const Daemon& d) {
  std::string t = slurp(d.state_dir() / ".admin-token");
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  return t;
}

// curl of an admin route: the body, then the status on the last line.
std::pair<std::string, int> admin(const Daemon& d, const std::string& method,
                                  const std::string& path, const std::string& body = "") {
  // -w makes curl append a newline and the status to the body, so one output carries both; a reply
  // of `[]` with status 200 arrives as `[]`, newline, `200`.
  std::vector<std::string> args = {
      "-X", method, "-w", "\n%{http_code}", "-H", "X-Zelk-Admin-Token: " + token_of(d)};
  // An empty body sends neither the content type nor -d, which is how reload-caps is posted below.
  if (!body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "-d", body});
  args.push_back(d.url(path));
  auto out = curl(args).out;
  // The last newline is the one -w added; a body such as the metrics text has newlines of its own,
  // so searching from the front would cut it short.
  auto nl = out.rfind('\n');
  return {out.substr(0, nl), std::atoi(out.substr(nl + 1).c_str())};
}

// Replaces the whole file, creating its directories first because ofstream does not. The stream is
// a temporary that closes at the end of the statement, so the text is on file before the next
// request makes the daemon read it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

TEST(AdminRoutes, MetricsPassPromtoolAndThePythonParser) {
  Daemon d;
  // Sent without the token header; the body is thrown away, so the output is the bare status.
  auto refused = curl({"-o", "/dev/null", "-w", "%{http_code}", d.url("/admin/metrics")});
  EXPECT_EQ(refused.out, "403");
  // One echo call goes through before the scrape, because the checks below look for samples
  // labelled with that capability.
  CallerNode caller(d.dial_addr());
  ASSERT_TRUE(caller.echo(d.peer_id(), json{{"x", 1}}));
  auto [text, status] = admin(d, "GET", "/admin/metrics");
  ASSERT_EQ(status, 200);
  // The opening brace asks for a labelled sample; the name alone would also match a HELP or TYPE
  // line.
  EXPECT_NE(text.find("zelk_caps_dispatched_total{"), std::string::npos) << text;
  // The dispatch time is a summary: seven quantile lines, then _sum and _count.
  EXPECT_NE(text.find("# TYPE zelk_dispatch_duration_seconds summary\n"), std::string::npos)
      << text;
  // Quantile labels are compared as text, so the ends must be written `0` and `1`, not `0.0` and
  // `1.0`.
  for (const char* q : {"0", "0.5", "0.9", "0.95", "0.99", "0.999", "1"})
    EXPECT_NE(text.find("zelk_dispatch_duration_seconds{cap_id=\"echo\",quantile=\"" +
                        std::string(q) + "\"}"),
              std::string::npos)
        << q << "\n"
        << text;
  // `_bucket` series belong to a histogram, so none may appear beside the summary.
  EXPECT_EQ(text.find("_bucket"), std::string::npos) << text;
  // -D - writes the headers to standard output while -o drops the body, leaving only headers to
  // search.
  auto headers = curl({"-o", "/dev/null", "-D", "-", "-H", "X-Zelk-Admin-Token: " + token_of(d),
                       d.url("/admin/metrics")});
  EXPECT_NE(headers.out.find("text/plain; version=0.0.4"), std::string::npos) << headers.out;

  test::TempDir dir;
  write(dir / "metrics.txt", text);
  if (fs::exists("/usr/bin/promtool")) {
    // The path is passed as the shell's $0 and not spliced into the script, so it needs no
    // escaping there.
    auto checked = test::run_process(
        "/bin/sh", {"-c", "promtool check metrics < \"$0\"", (dir / "metrics.txt").string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err << text;
  } else {
    // A missing promtool fails the test without ending it, so the Python check still runs.
    ADD_FAILURE() << "promtool missing: run scripts/install-deps.sh";
  }
  // The parser drops `_total` from a counter's family name, hence the shorter name in the assert.
  // The _sum and _count samples carry no quantile label and are filtered out. A failed assert
  // makes python3 exit non-zero.
  auto parsed = test::run_process(
      "/usr/bin/python3",
      {"-c",
       "import sys\nfrom prometheus_client.parser import text_string_to_metric_families as f\n"
       "fams = {m.name: m for m in f(open(sys.argv[1]).read())}\n"
       "assert 'zelk_caps_dispatched' in fams, list(fams)\n"
       "d = fams['zelk_dispatch_duration_seconds']\n"
       "assert d.type == 'summary', d.type\n"
       "qs = sorted(float(s.labels['quantile']) for s in d.samples if 'quantile' in s.labels)\n"
       "assert qs == [0, 0.5, 0.9, 0.95, 0.99, 0.999, 1], qs\n"
       "print(' '.join(fams))",
       (dir / "metrics.txt").string()});
  EXPECT_EQ(parsed.exit_code, 0) << parsed.out << parsed.err;
}

TEST(AdminRoutes, StatusViewsAndHotSettings) {
  // The three values test how the environment is read: a leading plus sign gives 45, a number too
  // large for 64 bits gives 7200, and the 5000 comes back later as the `old` value of a set-env
  // reply.
  Daemon d({}, {"ZELK_TASK_IDLE_SECS=+45", "ZELK_BRIDGE_MAX_SECS=99999999999999999999999",
                "ZELK_DAEMON_READY_TIMEOUT_MS=5000"});
  auto [life, s1] = admin(d, "GET", "/admin/lifecycle-config");
  ASSERT_EQ(s1, 200);
  auto v = json::parse(life);
  EXPECT_EQ(v["taskIdleSec"], 45);
  EXPECT_EQ(v["bridgeMaxSec"], 7200);
  EXPECT_EQ(v["taskTimeoutSec"], 1800);
  EXPECT_EQ(v["timeoutMode"], "idle");
  // envOverrides shows the raw text of the variable, where taskIdleSec shows the number read from
  // it; a variable that is not set shows as null.
  EXPECT_EQ(v["envOverrides"]["ZELK_TASK_IDLE_SECS"], "+45");
  EXPECT_TRUE(v["envOverrides"]["ZELK_TIMEOUT_MODE"].is_null());
  // The outer parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(admin(d, "GET", "/admin/relay-status"), (std::pair<std::string, int>{"[]", 200}));
  auto [pipes, s2] = admin(d, "GET", "/admin/pipes");
  EXPECT_EQ(s2, 200);
  EXPECT_TRUE(json::parse(pipes).is_array());

  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The order matters, since all cases go to one daemon and `old` is what the case before left:
  // null, then 900, then 1200. Leaving `value` out and sending null both clear the setting. A
  // blank before the digit is refused, not trimmed, and keys are case-sensitive.
  const Case cases[] = {
      {R"({"key":"ZELK_TASK_TIMEOUT_SECS","value":"900"})", 200,
       R"({"key":"ZELK_TASK_TIMEOUT_SECS","new":"900","ok":true,"old":null})"},
      {R"({"key":"ZELK_TASK_TIMEOUT_SECS","value":"1200"})", 200,
       R"({"key":"ZELK_TASK_TIMEOUT_SECS","new":"1200","ok":true,"old":"900"})"},
      {R"({"key":"ZELK_TASK_TIMEOUT_SECS"})", 200,
       R"({"key":"ZELK_TASK_TIMEOUT_SECS","new":null,"ok":true,"old":"1200"})"},
      {R"({"key":"ZELK_DAEMON_READY_TIMEOUT_MS","value":null})", 200,
       R"({"key":"ZELK_DAEMON_READY_TIMEOUT_MS","new":null,"ok":true,"old":"5000"})"},
      {R"({"key":"ZELK_BRIDGE_TIMEOUT_SECS","value":"abc"})", 400,
       "value of `ZELK_BRIDGE_TIMEOUT_SECS` must be decimal digits"},
      {R"({"key":"ZELK_BRIDGE_TIMEOUT_SECS","value":" 5"})", 400,
       "value of `ZELK_BRIDGE_TIMEOUT_SECS` must be decimal digits"},
      {R"({"key":"zelk_task_timeout_secs","value":"1"})", 400,
       "key `zelk_task_timeout_secs` not hot-settable; allow-list: ZELK_BRIDGE_TIMEOUT_SECS, "
       "ZELK_TASK_TIMEOUT_SECS, ZELK_DAEMON_READY_TIMEOUT_MS (see ALPHA60-HOT-RELOAD-DESIGN.md "
       "sec 3)"},
  };
  for (const auto& c : cases) {
    auto [reply, status] = admin(d, "POST", "/admin/set-env", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    // Compared as raw text, so the order of the keys in the reply counts too.
    EXPECT_EQ(reply, c.reply) << c.body;
  }
  // Without a key the body itself is unacceptable and gives 422; a well-formed body with a bad key
  // or value gives 400 above.
  auto [missing, s3] = admin(d, "POST", "/admin/set-env", R"({"value":"1"})");
  EXPECT_EQ(s3, 422) << missing;
}

TEST(AdminRoutes, ReloadCapsFromCapsJson) {
  Daemon d({"--no-sandbox"}, {"ZELK_CGROUP_DISABLE=1"});
  const auto caps = d.state_dir() / "caps.json";
  // Only the first of the four entries can be added; each other one fails for its own reason. The
  // lower-case `l1` gets past level parsing and is refused for not being L3, and a command of
  // blanks counts as empty.
  write(caps,
        R"([{"id":"rl-cat","cmd":"cat","mode":"stdin-text","trustCaller":true,"sandboxLevel":"L0",
                    "description":"concatenates reloaded text"},
                  {"id":"rl-bad","cmd":"cat","sandboxLevel":"L5"},
                  {"id":"rl-gun","cmd":"cat","useAuthProxy":true,"sandboxLevel":"l1"},
                  {"id":"rl-blank","cmd":"   "}])");
  auto [reply, status] = admin(d, "POST", "/admin/reload-caps");
  ASSERT_EQ(status, 200) << reply;
  auto v = json::parse(reply);
  EXPECT_EQ(v["added"], 1);
  EXPECT_EQ(v["removed"], 0);
  EXPECT_EQ(v["ok"], true);
  ASSERT_EQ(v["skipped"].size(), 3u) << reply;
  EXPECT_EQ(v["skipped"][0]["id"], "rl-bad");
  // rfind with position 0 can match only at the start, so a result of 0 means the reason begins
  // with this text; what follows it is left open.
  EXPECT_EQ(v["skipped"][0]["reason"].get<std::string>().rfind("sandboxLevel parse failed: ", 0),
            0u);
  EXPECT_EQ(v["skipped"][1]["reason"].get<std::string>().rfind(
                "auth-proxy / sandbox foot-gun rejected: useAuthProxy=true requires L3", 0),
            0u);
  EXPECT_EQ(v["skipped"][2]["reason"], "empty cmd and no workflowDef");
  // Offset 1 is just after the opening brace, so `added` must come first in the raw reply. The
  // parsed object could not show this, as it sorts its keys.
  EXPECT_EQ(reply.find("\"added\""), 1u);

  // Another daemon finds the reloaded cap among D's and calls it through its own API.
  Daemon other({"--bootstrap", d.dial_addr()});
  // The request goes to the second daemon but names the first as the peer, so the call has to
  // cross between them.
  auto call_from_other = [&](const std::string& cap, const std::string& prompt) {
    const json body = {
        {"peerId", d.peer_id()}, {"capability", cap}, {"input", {{"prompt", prompt}}}};
    auto out = curl({"-w", "\n%{http_code}", "-H", "content-type: application/json", "-d",
                     body.dump(), other.url("/call")})
                   .out;
    const auto nl = out.rfind('\n');
    return std::pair<std::string, int>{out.substr(0, nl), std::atoi(out.c_str() + nl + 1)};
  };
  // Kept outside the lambda so that a timeout can print the last reply.
  std::string found;
  // The second daemon learns of the capability only after some delay, so the search is repeated
  // for up to 30 seconds.
  EXPECT_TRUE(wait_until(
      [&] {
        found = curl({other.url("/find?query=rl-cat%20concatenates%20reloaded%20text&k=8")}).out;
        // With exceptions off, text that is not JSON gives a discarded value, which is no object,
        // so the poll tries again instead of throwing.
        auto v = json::parse(found, nullptr, false);
        if (!v.is_object() || !v["results"].is_array()) return false;
        for (const auto& r : v["results"])
          if (r["peerId"] == d.peer_id() && r["capability"]["id"] == "rl-cat") return true;
        return false;
      },
      30s))
      << found;
  // The capability runs cat, so the prompt has to come back in the answer.
  auto [called, c1] = call_from_other("rl-cat", "hi");
  EXPECT_EQ(c1, 200) << called;
  EXPECT_NE(called.find("hi"), std::string::npos) << called;

  // A broken caps.json refuses the reload and leaves every cap in place.
  write(caps, "[{\"id\": \"rl-cat\", oops");
  // A file that cannot be parsed fails the whole reload, unlike a bad entry, which is skipped
  // while the rest loads.
  auto [broken, s2] = admin(d, "POST", "/admin/reload-caps");
  EXPECT_EQ(s2, 422) << broken;
  EXPECT_NE(broken.find("not a JSON array"), std::string::npos) << broken;
  auto [again, c2] = call_from_other("rl-cat", "again");
  EXPECT_EQ(c2, 200) << again;

  // An empty caps.json removes what came from it and nothing else: the built-in echo stays.
  write(caps, "[]");
  auto [emptied, s3] = admin(d, "POST", "/admin/reload-caps");
  ASSERT_EQ(s3, 200);
  // One and not four, because the three skipped entries were never added.
  EXPECT_EQ(json::parse(emptied)["removed"], 1) << emptied;
  auto [gone, c3] = call_from_other("rl-cat", "gone");
  EXPECT_NE(c3, 200) << gone;
  auto [echoed, c4] = call_from_other("echo", "still here");
  EXPECT_EQ(c4, 200) << echoed;
}

TEST(AdminRoutes, ReloadSkipsAProxiedCapWhoseProxyCannotStart) {
  Daemon d({"--no-sandbox"});
  // The first provider's upstream is no URL, so its proxy cannot start; the second is well formed.
  // No entry is called `nosuch`, which px-unknown asks for.
  write(d.state_dir() / "providers.json",
        R"([{"id":"broken","display":"B","upstream":"not a url","wire_format":"openai",
             "key_filename":"b.json"},
            {"id":"okp","display":"O","upstream":"http://127.0.0.1:9","wire_format":"openai",
             "key_filename":"okp-key.json"}])");
  // The key has to be in place before the reload starts the proxy, whose health is later expected
  // to report a valid token read from a file.
  write(d.state_dir() / "auth-proxy" / "okp-key.json", R"({"accessToken":"owner"})");
  write(d.state_dir() / "caps.json",
        R"([{"id":"px","cmd":"cat","useAuthProxy":true,"provider":"broken"},
            {"id":"px-unknown","cmd":"cat","useAuthProxy":true,"provider":"nosuch"},
            {"id":"px-ok","cmd":"cat","useAuthProxy":true,"provider":"okp"}])");
  auto [reply, status] = admin(d, "POST", "/admin/reload-caps");
  ASSERT_EQ(status, 200);
  auto v = json::parse(reply);
  EXPECT_EQ(v["added"], 1) << reply;
  // The daemon started the provider's proxy on loopback; its health needs no secret.
  const auto err = d.child().err();
  const std::string mark = "✓ auth-proxy[okp] listening on ";
  auto at = err.find(mark);
  ASSERT_NE(at, std::string::npos) << err;
  // The address runs from the end of the mark to the next space; subtracting the start turns that
  // end position into the length substr wants.
  const std::string base =
      err.substr(at + mark.size(), err.find(' ', at + mark.size()) - at - mark.size());
  auto health = json::parse(curl({base + "/_health"}).out);
  EXPECT_EQ(health["token"]["valid"], true) << health.dump();
  EXPECT_EQ(health["tokenSource"], "file");
  ASSERT_EQ(v["skipped"].size(), 2u) << reply;
  EXPECT_NE(v["skipped"][0]["reason"].get<std::string>().find("start broken auth-proxy"),
            std::string::npos)
      << reply;
  EXPECT_NE(v["skipped"][1]["reason"].get<std::string>().find("unknown provider `nosuch`"),
            std::string::npos);
}

// The event stream of one gateway message: the "type" of each event in order, and the last.
std::pair<std::vector<std::string>, json> events_of(const std::string& stream) {
  // Only `data: ` lines are parsed, so event names, blank lines and the status curl appends are
  // passed over. A stream without such lines gives an empty list and a null `last`.
  std::vector<std::string> types;
  json last;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("data: ", 0) == 0) {
      // Skips the six characters of `data: `.
      last = json::parse(line.substr(6));
      types.push_back(last["type"]);
    }
  return {types, last};
}

TEST(GatewayListener, StreamsTypingThenTheFinalAnswerBehindItsToken) {
  Daemon d({}, {"ZELK_GATEWAY_TOKEN=gw-secret"});
  const std::string body = json{
      {"gateway", "tg"},
      {"userId", "42"},
      {"text", "hi"},
      {"capability", "echo"},
      {"peerId", d.peer_id()}}.dump();
  auto post = [&](std::vector<std::string> extra, const std::string& b) {
    std::vector<std::string> args = {
        "-N", "-w", "\n%{http_code}", "-H", "content-type: application/json", "-d", b};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(d.url("/gateway/inbound"));
    return curl(args).out;
  };
  // (curl drops a trailing blank of a header value, so that case is not sent from here.)
  for (const std::string auth : {"", "Bearergw-secret", "bearer gw-secret", "Bearer gw-secre"}) {
    // An empty string sends no header at all. The others lack the space, use a lower-case scheme,
    // or stop one character short of the token, so only an exact match may pass.
    auto out = post(auth.empty() ? std::vector<std::string>{}
                                 : std::vector<std::string>{"-H", "authorization: " + auth},
                    body);
    EXPECT_EQ(out, "invalid or missing Bearer token (set ZELK_GATEWAY_TOKEN env on daemon)\n401")
        << auth;
  }
  // The body is read first.
  auto no_user = post({"-H", "authorization: Bearer nope"}, R"({"gateway":"tg","text":"x"})");
  // This body has no userId and the token is wrong as well: a 401 here would mean the token had
  // been checked first.
  EXPECT_EQ(no_user.substr(no_user.size() - 3), "422") << no_user;

  auto out = post({"-H", "authorization: Bearer gw-secret"}, body);
  auto [types, last] = events_of(out);
  EXPECT_EQ(types.front(), "typing") << out;
  EXPECT_EQ(types.back(), "final") << out;
  // The message names both its capability and its peer, and no picking event may be reported for
  // it.
  EXPECT_EQ(std::count(types.begin(), types.end(), "agent_picked"), 0);
  // Built from the gateway `tg` and the userId `42` of the message.
  EXPECT_EQ(last["session_id"], "gw:tg:42");
  // Checks the exact framing: an event line, a data line and the blank line that ends an event.
  EXPECT_NE(out.find("event: event\ndata: {\"type\":\"typing\"}\n\n"), std::string::npos) << out;
  auto health = curl({d.url("/gateway/health")});
  EXPECT_EQ(health.out, R"({"protocol":"zelk-gateway/1","status":"ok"})");
}

TEST(GatewayListener, WithoutAConfiguredTokenEveryRequestIsRefused) {
  Daemon d;
  auto out = curl({"-w", "\n%{http_code}", "-H", "content-type: application/json", "-d",
                   R"({"gateway":"tg","userId":"1","text":"x"})", d.url("/gateway/inbound")});
  // The last three characters are the status. The body has the userId whose absence gave 422
  // above, so the refusal is about the token.
  EXPECT_EQ(out.out.substr(out.out.size() - 3), "401") << out.out;
}

TEST(GatewayListener, ChildrenAreHandedTheTokenTheRouteDemands) {
  {
    test::ScopedEnv unset("ZELK_GATEWAY_TOKEN", std::nullopt);
    // These functions run inside the test process, with no daemon involved, so they see the
    // environment set by ScopedEnv.
    const auto [name, token] = gateway::child_token_env();
    EXPECT_EQ(name, "ZELK_GATEWAY_TOKEN");
    EXPECT_EQ(token, gateway::inbound_token());
    // 64 lower-case hex digits, that is 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(gateway::child_token_env().second, token);  // one token for the process
  }
  test::ScopedEnv set("ZELK_GATEWAY_TOKEN", "configured");
  // A token was already generated in this process, yet the configured value must win once the
  // variable is set.
  EXPECT_EQ(gateway::child_token_env().second, "configured");
}

}  // namespace
}  // namespace zelk::daemon_test
