// Capability registration, search and the chat round table against real daemons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/daemon_support.h"
#include "codec/codec.h"
#include "discovery/embedding.h"
#include "embed_server/server.h"
#include "http/server_fixture.h"
#include "p2p/js_peer.h"
#include "vector/embedding.h"

namespace zelk::daemon_test {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// POST with JSON; the status code is the last line of the output.
std::pair<int, std::string> post(const Daemon& d, const std::string& path, const json& body,
                                 bool admin = true) {
  // With -w, curl writes a newline and the status code after the body, so one output string
  // carries both.
  std::vector<std::string> args = {"-s",
                                   "-w",
                                   "\n%{http_code}",
                                   "-X",
                                   "POST",
                                   d.url(path),
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data-binary",
                                   body.dump()};
  // Passing false leaves the token out, which lets a test see how a route answers a caller without
  // admin rights.
  if (admin) {
    args.push_back("-H");
    args.push_back("X-Zelk-Admin-Token: " + admin_token(d));
  }
  const std::string out = curl(args).out;
  // The body may hold newlines of its own, so the split is at the last one, which -w added. For
  // "ok\n200" that is index 2: the status is 200 and the body "ok". If curl cannot connect it
  // writes 000, which comes back as status 0.
  const auto nl = out.rfind('\n');
  return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

// Same split as in post, but without a token. The path goes into the URL as given, so callers
// percent-encode their query values.
std::pair<int, std::string> get(const Daemon& d, const std::string& path) {
  const std::string out = curl({"-s", "-w", "\n%{http_code}", d.url(path)}).out;
  const auto nl = out.rfind('\n');
  return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

// The local embedding service of the test, on its own port.
struct EmbedService {
  // Members are initialised in the order they are declared, and the router below takes this state,
  // so it has to stay above the server.
  std::shared_ptr<embed_server::EmbedServerState> state = [] {
    auto s = std::make_shared<embed_server::EmbedServerState>();
    s->model_version = "trigram-test";
    return s;
  }();
  http::test::TestServer server{embed_server::router(state)};
  // Goes into a daemon's environment. Declare the service before the daemon that uses it: locals
  // are destroyed in reverse order, so the service then outlives the daemon.
  std::string env() const { return "ZELK_EMBED_URL=" + server.url(""); }
};

// One daemon goes through a registration, a series of refused ones, a search, a hash-table miss
// and the argument checks of the chat route. The search relies on the cap registered at the start.
TEST(DiscoveryRoutes, RegisterFindAndRefusals) {
  EmbedService embed;
  Daemon d({}, {embed.env(), "ZELK_INDEXER_CAP=none"});
  // The cap's AGENTS.md is indexed after the registration (here without a model).
  const auto agents_md = d.state_dir() / "agents" / "pdf-tool" / "AGENTS.md";
  // The file has to be complete before the registration, since indexing reads it afterwards. The
  // inner block ends the stream's life, which flushes and closes it.
  std::filesystem::create_directories(agents_md.parent_path());
  { std::ofstream(agents_md) << "# AGENTS.md\n\n## Summary\n\nConverts PDF files.\n"; }
  auto [status, body] = post(d, "/capabilities/register",
                             {{"id", "pdf-tool"},
                              {"cmd", "cat"},
                              {"mode", "stdin-json"},
                              {"trustCaller", true},
                              {"sandboxLevel", "L0"},
                              {"shortDescription", "convert pdf documents to plain text"},
                              {"envPassthrough", {"X"}},
                              {"requiresApproval", false}});
  ASSERT_EQ(status, 200) << body;
  // Compared as text, so member order and the absence of spaces count too.
  EXPECT_EQ(body, R"({"id":"pdf-tool","ok":true})");
  const json entries = json::parse(slurp(d.state_dir() / "caps.json"));
  // envPassthrough was part of the accepted request, yet it must not reach the saved entry.
  const std::string saved = entries.dump();
  EXPECT_NE(saved.find("\"pdf-tool\""), std::string::npos);
  EXPECT_EQ(saved.find("envPassthrough"), std::string::npos);

  // Bodies the route must refuse, with the exact answer. Mode names are case-sensitive, while a
  // sandbox level is echoed in capitals: "abc" comes back as "ABC". The two size cases go over
  // their limits: 33 entries against 32, and 300 characters against 256.
  struct Bad {
    json body;
    int status;
    std::string text;
  } bad[] = {
      {{{"id", "x"}, {"cmd", "cat"}, {"mode", "STDIN-JSON"}}, 400, "unknown mode STDIN-JSON"},
      {{{"id", "x"}, {"cmd", "cat"}, {"output", "json"}}, 400, "unknown output json"},
      {{{"id", "x"}, {"cmd", "cat"}, {"sandboxLevel", "abc"}},
       400,
       "unknown sandboxLevel ABC; expected L0/L1/L2/L3"},
      {{{"id", "x"}, {"cmd", "cat"}, {"requires", std::vector<std::string>(33, "r")}},
       400,
       "requires has 33 entries; max 32 allowed"},
      {{{"id", "x"}, {"cmd", "cat"}, {"requires", {std::string(300, 'r')}}},
       400,
       "requires[0] is 300 chars; max 256 allowed"},
      {{{"id", "x"}}, 400, "cmd 不能空"},
  };
  for (const auto& b : bad) {
    // These requests carry the admin token, so a refusal comes from the body and not from the
    // missing right that the 403 check below covers.
    auto [s, t] = post(d, "/capabilities/register", b.body);
    EXPECT_EQ(s, b.status) << b.body.dump();
    EXPECT_EQ(t, b.text);
  }
  EXPECT_EQ(post(d, "/capabilities/register", {{"id", "x"}, {"cmd", "cat"}}, false).first, 403);

  // sha256sum prints 64 hex digits and then the file name; the cut keeps the digest. It gives a
  // value computed outside the daemon to compare with.
  const std::string sum =
      test::run_process("/usr/bin/sha256sum", {agents_md.string()}).out.substr(0, 64);
  std::string found;
  int fs = 0;
  // Indexing ends some time after the registration is answered, so the search is repeated until
  // the tags show up. Fifty rounds with 100 ms pauses give about five seconds plus the requests.
  // If they run out, the last reply goes on to the checks below, and the one on the tags fails.
  for (int i = 0; i < 50; ++i) {
    std::tie(fs, found) = get(d, "/find?query=convert%20pdf%20documents&session=s1");
    if (found.find("sourceSha256") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(fs, 200) << found;
  const json f = json::parse(found);
  // The request named no k, so this is the default.
  EXPECT_EQ(f["k"], 5);
  EXPECT_EQ(f["source"], "decentralized");
  // Other tests' daemons on this host may answer too (mDNS): look at this daemon's own result.
  json own;
  for (const json& r : f["results"])
    if (r.value("peerId", "") == d.peer_id()) {
      // If no result belongs to this daemon, `own` stays null and the assertion after the loop
      // prints the reply.
      own = r;
      break;
    }
  ASSERT_TRUE(own.is_object()) << found;
  EXPECT_EQ(own["capability"]["id"], "pdf-tool");
  const json tags = own["capability"]["derivedTags"];
  EXPECT_EQ(tags["sourceSha256"], sum) << found;
  // With the indexer cap set to "none" the tags still record the hash of the file, under the
  // extractor name "noop".
  EXPECT_EQ(tags["extractor"], "noop");
  // A count of zero is valid and gives an empty list, unlike the missing or doubled query below,
  // which gives 400.
  EXPECT_EQ(get(d, "/find?query=a&k=0").second.find("\"results\":[]") != std::string::npos, true);
  auto [missing_status, missing] = get(d, "/find?k=3");
  EXPECT_EQ(missing_status, 400);
  EXPECT_TRUE(missing.starts_with("Failed to deserialize query string")) << missing;
  EXPECT_EQ(get(d, "/find?query=a&query=b").first, 400);

  // A key without a value is a normal answer: status 200 with found set to false, not a 404.
  auto [ds, dht] = get(d, "/dht/get?key=zelk:cap:none");
  EXPECT_EQ(ds, 200) << dht;
  EXPECT_EQ(json::parse(dht), json({{"found", false}, {"key", "zelk:cap:none"}}));

  // Sent without the admin token. The answer is 400 for the empty list rather than 403, so the
  // request got as far as the argument checks.
  auto [cs, chat] =
      post(d, "/chat/invoke", {{"participants", json::array()}, {"input", "hi"}}, false);
  EXPECT_EQ(cs, 400);
  EXPECT_EQ(chat, "participants[] empty");
  // The participant list is not empty here, which leaves the zero rounds as the reason for the
  // refusal.
  auto [zs, zero] =
      post(d, "/chat/invoke",
           {{"participants", json::array({json{{"capId", "c"}}})}, {"input", "hi"}, {"rounds", 0}},
           false);
  EXPECT_EQ(zs, 400);
  EXPECT_EQ(zero, "rounds must be >= 1");
  // The participant names neither an address nor a peer id. That does not fail the whole request:
  // the status is 200, and the error sits in that participant's own reply.
  auto [ss, self] =
      post(d, "/chat/invoke",
           {{"participants", json::array({json{{"capId", "c"}}})}, {"input", "hi"}}, false);
  ASSERT_EQ(ss, 200) << self;
  const json reply = json::parse(self)["replies"][0];
  EXPECT_EQ(reply["peerId"], "self");
  EXPECT_EQ(reply["error"], "缺 peer (multiaddr) 或 peerId");
  EXPECT_TRUE(reply.contains("latencyMs"));
}

// Daemon B hosts two caps and daemon A runs the round table over them. One cap answers at once and
// the other outlasts the timeout, so both kinds of reply appear in one conversation.
TEST(DiscoveryRoutes, ChatInvokeOverTwoDaemonsWithASlowCap) {
  Daemon b;
  // The first command puts "heard:" before the lines it reads, so its reply shows the input it was
  // given. The second sleeps 30 seconds, well beyond the 3-second timeout of the request.
  for (auto [id, cmd] :
       {std::pair<const char*, const char*>{"fast", "sed s/^/heard:/"}, {"slow", "sleep 30"}}) {
    auto [s, t] = post(b, "/capabilities/register",
                       {{"id", id},
                        {"cmd", cmd},
                        {"mode", "stdin-json"},
                        {"trustCaller", true},
                        {"sandboxLevel", "L0"},
                        {"shortDescription", id}});
    ASSERT_EQ(s, 200) << t;
  }
  // B has to be running first, because A takes B's address as its bootstrap node.
  Daemon a({"--bootstrap", b.dial_addr()});
  // Replies come back by round and then in this order: index 0 is fast and 1 is slow in round 1,
  // and index 2 is fast again in round 2.
  const json participants = {{{"peerId", b.peer_id()}, {"peer", b.dial_addr()}, {"capId", "fast"}},
                             {{"peerId", b.peer_id()}, {"peer", b.dial_addr()}, {"capId", "slow"}}};
  auto [s, t] = post(a, "/chat/invoke",
                     {{"participants", participants},
                      {"input", {{"prompt", "hello"}}},
                      {"rounds", 2},
                      {"timeoutSecs", 3}},
                     false);
  ASSERT_EQ(s, 200) << t;
  const json r = json::parse(t);
  // On a host without a user service bus the request still gives 200 and the failure is in the
  // reply text. This test has to come before the checks on the replies, which would fail there.
  if (t.find("Failed to connect to bus") != std::string::npos)
    GTEST_SKIP() << "bridged caps cannot run here: the sandbox engine needs a user service bus";
  EXPECT_EQ(r["rounds"], 2);
  // Two participants over two rounds make four replies; the timed-out ones count as well.
  ASSERT_EQ(r["replies"].size(), 4u) << t;
  EXPECT_EQ(r["replies"][0]["capId"], "fast");
  EXPECT_FALSE(r["replies"][0].contains("error")) << t;
  EXPECT_NE(r["replies"][0]["text"].get<std::string>().find("hello"), std::string::npos) << t;
  EXPECT_EQ(r["replies"][1]["error"], "timeout after 3s");
  EXPECT_EQ(r["replies"][1]["text"], "");
  // The timeout is 3 seconds, so a reply that ran into it cannot report less than 3000 ms.
  EXPECT_GE(r["replies"][1]["latencyMs"].get<std::uint64_t>(), 3000u);
  EXPECT_EQ(r["replies"][2]["round"], 2);
  // Round 2 saw the replies of round 1.
  EXPECT_NE(r["replies"][2]["text"].get<std::string>().find("prior_replies"), std::string::npos)
      << t;
  // The error of the slow cap is handed on to round 2 together with the successful replies.
  EXPECT_NE(r["replies"][2]["text"].get<std::string>().find("timeout after 3s"), std::string::npos);
}

// ---- announcements seen by the JavaScript gossip peer and by another daemon -----------------

constexpr const char* kTopic = "/zelk/capability/1.0.0";

// Carries the result of a coroutine out to plain code. `out` is written when the wait ends, so it
// must outlive the coroutine; next_event sees to that by running the io_context before it returns.
// The name is taken by value, so the coroutine holds its own copy.
asio::awaitable<void> await_event(p2p::test::JsPeer& peer, std::string name,
                                  std::chrono::milliseconds limit,
                                  std::optional<Result<json>>* out) {
  auto waiting = peer.next(std::move(name), limit);
  *out = co_await std::move(waiting);
}

// The JavaScript peer's next event named `name`.
Result<json> next_event(asio::io_context& io, p2p::test::JsPeer& peer, const std::string& name,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // Empty means the coroutine did not finish, which is different from finishing with an error
  // inside the Result.
  std::optional<Result<json>> out;
  asio::co_spawn(io, await_event(peer, name, limit, &out), asio::detached);
  // Once run() has returned for lack of work, the io_context counts as stopped and a further run()
  // would return at once. Restarting it lets this function be called again and again on one
  // context.
  io.restart();
  io.run();
  if (!out) return Error("js peer: no answer");
  return std::move(*out);
}

// The next message on the capability topic from the peer `from` whose text holds `part`;
// earlier ones, and those of other daemons on this host, are dropped.
Result<std::string> next_message(asio::io_context& io, p2p::test::JsPeer& peer,
                                 const std::string& from, const std::string& part) {
  // Matched as raw text, so it depends on the announcement being compact JSON with no space after
  // the colon.
  const std::string sender = "\"peerId\":\"" + from + "\"";
  // The limit keeps a steady flow of foreign announcements from holding the test here for good. A
  // wait that fails ends the search at once, and its error is passed on.
  for (int i = 0; i < 200; ++i) {
    auto m = next_event(io, peer, "message");
    if (!m) return std::move(m).error();
    if ((*m)["topic"] != kTopic) continue;
    const std::string data = (*m)["data"];
    if (data.find(sender) != std::string::npos && data.find(part) != std::string::npos) return data;
  }
  return Error("no message holding " + part);
}

// Member names of a JSON object in the order the text gives them.
std::vector<std::string> member_order(const nlohmann::ordered_json& object) {
  // This needs ordered_json: the plain json type sorts its members by name and would hide the
  // order of the text.
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// The entry of `host`'s cap in B's search for `query`, or null when B does not find it.
json found_on(const Daemon& b, const std::string& query, const std::string& host,
              const std::string& cap) {
  // The query is put into the URL unchanged and must already be percent-encoded. A result has to
  // match both the cap id and the host, because other daemons may offer a cap with the same id.
  auto [s, t] = get(b, "/find?query=" + query);
  if (s != 200) return json();
  const json found = json::parse(t);
  for (const auto& r : found["results"])
    if (r["capability"]["id"] == cap && r.value("peerId", "") == host) return r;
  return json();
}

// Follows one cap from its registration on A to the gossip message, the hash-table record and B's
// search, and then through two reloads. The steps build on each other: the record is compared with
// the message text, and the reloads edit the caps.json that the registration wrote.
TEST(CapAnnouncement, RegisterAndReloadReachTheJsPeerTheHashTableAndAnotherDaemon) {
  auto js_dir = p2p::test::js_peer_dir();
  ASSERT_TRUE(js_dir) << js_dir.error().message();  // no silent pass without the packages
  EmbedService embed;
  // Every address of a test host may be loopback or private: the daemons announce them anyway.
  const std::vector<std::string> env = {embed.env(), "ZELK_ANNOUNCE_LOCAL_ADDRS=1",
                                        "ZELK_INDEXER_CAP=none"};
  // A comes first because B bootstraps from its address. Both use the same embedding service, so
  // their vectors come from one model and can be compared.
  Daemon a({"--no-sandbox"}, env);
  Daemon b({"--no-sandbox", "--bootstrap", a.dial_addr()}, env);
  const std::string a_peer = a.peer_id();

  asio::io_context io;
  auto started = p2p::test::JsPeer::start(io, {"dht_pubsub_peer.mjs"});
  ASSERT_TRUE(started) << started.error().message();
  auto& js = **started;
  // Commands go to the JavaScript peer once it has reported ready. After each one the test waits
  // for the matching event, so the next step does not overtake it.
  ASSERT_TRUE(next_event(io, js, "ready", std::chrono::seconds(30)));
  js.send({{"cmd", "subscribe"}, {"topic", kTopic}});
  ASSERT_TRUE(next_event(io, js, "subscribed"));
  js.send({{"cmd", "dial"}, {"addr", a.dial_addr()}});
  auto dialed = next_event(io, js, "dialed");
  ASSERT_TRUE(dialed) << dialed.error().message();
  // Wait until A is in the JavaScript peer's mesh for the topic.
  bool meshed = false;
  // The mesh command returns a snapshot, so it is asked again until A appears in it. Sixty rounds
  // with 250 ms pauses allow about fifteen seconds plus the answers.
  for (int i = 0; i < 60 && !meshed; ++i) {
    js.send({{"cmd", "mesh"}, {"topic", kTopic}});
    auto mesh = next_event(io, js, "mesh");
    ASSERT_TRUE(mesh) << mesh.error().message();
    for (const auto& p : (*mesh)["peers"]) meshed = meshed || p == a_peer;
    if (!meshed) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(meshed) << "A never joined the JavaScript peer's mesh";
  // B's mesh with A forms over the same heartbeats.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // Used three times: as the registered text, as the value expected in the message, and as the
  // input for the expected vector.
  const std::string short_text = "convert pdf documents to plain text";
  auto [rs, rt] = post(a, "/capabilities/register",
                       {{"id", "pdf-tool"},
                        {"cmd", "cat"},
                        {"description", "Converts PDF files."},
                        {"shortDescription", short_text}});
  ASSERT_EQ(rs, 200) << rt;
  // The quotes belong to the search text, so it matches a whole JSON string and not part of a
  // longer name.
  auto message = next_message(io, js, a_peer, "\"pdf-tool\"");
  ASSERT_TRUE(message) << message.error().message() << a.child().err();

  // The message as the JavaScript peer received it: compact, members in name order.
  const auto text = *message;
  const auto m = nlohmann::ordered_json::parse(text);
  // Parsing keeps the member order and dump() adds no spaces, so an equal result proves that the
  // text was compact.
  EXPECT_EQ(m.dump(), text);
  EXPECT_EQ(member_order(m),
            (std::vector<std::string>{"capabilities", "multiaddrs", "peerId", "type"}));
  EXPECT_EQ(m["type"], "register");
  EXPECT_EQ(m["peerId"], a_peer);
  ASSERT_FALSE(m["multiaddrs"].empty());
  // An address that ends in A's own peer id tells a receiver which peer to expect when it dials.
  for (const auto& addr : m["multiaddrs"])
    EXPECT_TRUE(addr.get<std::string>().ends_with("/p2p/" + a_peer)) << addr;
  nlohmann::ordered_json cap;
  for (const auto& c : m["capabilities"])
    if (c["id"] == "pdf-tool") cap = c;
  ASSERT_TRUE(cap.is_object()) << text;
  const auto names = member_order(cap);
  // The order by name must hold inside the cap as well, not just at the top level.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << cap.dump();
  for (const char* name : {"description", "id", "inputSchema", "outputSchema", "reachabilityHint",
                           "shortDescription", "vectorF32"})
    EXPECT_TRUE(cap.contains(name)) << name << " in " << cap.dump();
  EXPECT_EQ(cap["shortDescription"], short_text);
  EXPECT_EQ(cap["description"], "Converts PDF files.");
  EXPECT_EQ(cap["reachabilityHint"], "direct");
  EXPECT_FALSE(cap.contains("latencyMs"));
  // The vector is the local embedding service's answer for the short description.
  const std::string embedded =
      curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
            json{{"text", short_text}, {"type", "passage"}}.dump(), embed.server.url("/embed")})
          .out;
  // Builds the expected field from the service's raw reply: parse it, encode the vector with its
  // model version, then turn that into JSON.
  auto vec = discovery::embedding::parse_embedding_reply(embedded);
  ASSERT_TRUE(vec) << embedded;
  auto serialized = vector::embedding_to_base64(vec->vector, vec->model_version);
  ASSERT_TRUE(serialized);
  // Dumping and parsing again turns the ordered object into a plain json value, so both sides have
  // the same type.
  EXPECT_EQ(json::parse(cap["vectorF32"].dump()), codec::to_value(*serialized));
  // The model version that EmbedService gives its server; it is also part of the hash-table key
  // below.
  EXPECT_EQ(cap["vectorF32"]["m"], "trigram-test");

  // The hash-table entry holds the same bytes, and B reads it.
  const std::string key = "zelk:cap:trigram-test:" + a_peer + ":pdf-tool";
  // Kept outside the lambda, so the last answer is there for the failure message and for the
  // comparison after the wait.
  json record;
  ASSERT_TRUE(wait_until(
      [&] {
        // B is asked, not A, so a hit shows that the record can be read from another node. It may
        // arrive later than the gossip message, hence the polling.
        auto [s, t] = get(b, "/dht/get?key=" + key);
        if (s != 200) return false;
        record = json::parse(t);
        return record["found"] == true;
      },
      std::chrono::seconds(20)))
      << record.dump();
  // Compares the record with the message text as a string, so a different member order or spacing
  // would fail too.
  EXPECT_EQ(record["value"], text);

  // B ranks the cap for a query near its description.
  json hit;
  ASSERT_TRUE(wait_until(
      [&] {
        // Assigned on each try, so the entry that ended the wait is the one examined afterwards.
        hit = found_on(b, "convert%20pdf%20documents", a_peer, "pdf-tool");
        return !hit.is_null();
      },
      std::chrono::seconds(20)))
      << get(b, "/find?query=convert%20pdf%20documents").second;
  EXPECT_EQ(hit["peerId"], a_peer);

  // A reload adds a cap of caps.json: only that cap is announced, by its own message.
  const json listed = json::parse(slurp(a.state_dir() / "caps.json"));
  // Starts from the list A saved itself, so the entry for pdf-tool stays as it was and the reload
  // finds one new cap. The new entry goes to the end, which leaves pdf-tool at index 0 for the
  // removal further down.
  json next = listed;
  next.push_back({{"id", "csv-tool"}, {"cmd", "cat"}, {"shortDescription", "sum csv columns"}});
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the reload reads it.
  std::ofstream(a.state_dir() / "caps.json", std::ios::trunc) << next.dump();
  ASSERT_EQ(post(a, "/admin/reload-caps", json::object()).first, 200);
  auto added = next_message(io, js, a_peer, "\"csv-tool\"");
  ASSERT_TRUE(added) << added.error().message();
  const auto am = json::parse(*added);
  // A size of 1 shows that pdf-tool, which did not change, is not announced a second time.
  ASSERT_EQ(am["capabilities"].size(), 1u) << *added;
  EXPECT_EQ(am["type"], "register");

  // Removing pdf-tool from caps.json and reloading publishes the unregister message, and B
  // no longer finds the cap.
  next.erase(0);
  // Index 0 held pdf-tool, so the file now lists csv-tool without it.
  std::ofstream(a.state_dir() / "caps.json", std::ios::trunc) << next.dump();
  auto [ls, lt] = post(a, "/admin/reload-caps", json::object());
  ASSERT_EQ(ls, 200) << lt;
  EXPECT_EQ(json::parse(lt)["removed"], 1) << lt;
  auto gone = next_message(io, js, a_peer, "\"unregister\"");
  ASSERT_TRUE(gone) << gone.error().message();
  // An unregister message names the cap by its id alone and carries no addresses or descriptions.
  // The text is compared in full, so an extra member would fail here.
  EXPECT_EQ(*gone, R"({"capabilities":[{"id":"pdf-tool"}],"peerId":")" + a_peer +
                       R"(","type":"unregister"})");
  // B learns of the removal over the network, so its search is repeated until the cap is gone.
  EXPECT_TRUE(wait_until(
      [&] { return found_on(b, "convert%20pdf%20documents", a_peer, "pdf-tool").is_null(); },
      std::chrono::seconds(20)));
  js.send({{"cmd", "exit"}});
}

// The indexer behind a model cap.
TEST(CapIndexing, AgentsMdIsIndexedThroughAModelCapReachedOverTheCallRoute) {
  EmbedService embed;
  // Declared before the daemons so that the script and the prompt file stay in place until both
  // have stopped.
  test::TempDir dir;
  // The model: a script cap that keeps the prompt it was given and answers with tags.
  const auto prompt_file = dir.path() / "prompt.txt";
  const auto model = dir.path() / "model.sh";
  // The script copies its input to the prompt file and then prints the tags after the word
  // "Sure:", so the indexer has to find the JSON object inside other text. The temporary stream
  // closes here, which matters because Linux refuses to run a file that is still open for writing.
  std::ofstream(model) << "#!/bin/sh\ncat > '" << prompt_file.string()
                       << "'\necho 'Sure: {\"canDo\": [\"convert pdf documents\"], "
                          "\"cannotDo\": [\"edit spreadsheets\"]}'\n";
  // A newly written file has no execute permission, and the daemon must be able to start this one
  // as a command.
  std::filesystem::permissions(model, std::filesystem::perms::owner_all);
  // The indexer reaches the model cap through the call route of another daemon, which calls
  // back over the network.
  Daemon m({"--no-sandbox"}, {embed.env(), "ZELK_INDEXER_CAP=none"});
  // M must be up before D, which needs its address for the bootstrap and its URL for the call
  // route. D's indexer is the one pointed at the model cap; M's is set to "none".
  Daemon d({"--no-sandbox", "--bootstrap", m.dial_addr()},
           {embed.env(), "ZELK_INDEXER_CAP=model-stub", "ZELK_DAEMON_URL=" + m.url("")});
  const std::string description = "convert pdf documents to plain text";
  // Registers a cap with the shared description. A failed assertion leaves the lambda, not the
  // test around it.
  auto reg = [&](const std::string& id, const std::string& cmd) {
    auto [s, t] = post(d, "/capabilities/register",
                       {{"id", id}, {"cmd", cmd}, {"shortDescription", description}});
    ASSERT_EQ(s, 200) << t;
  };
  // The model cap comes first, because indexing pdf-tool calls it.
  reg("model-stub", model.string());
  const auto agents_md = d.state_dir() / "agents" / "pdf-tool" / "AGENTS.md";
  std::filesystem::create_directories(agents_md.parent_path());
  {
    // Written and closed before pdf-tool is registered below, so the indexer finds the whole text.
    std::ofstream(agents_md) << "# AGENTS.md\n\n## Summary\n\nConverts PDF files, nothing else.\n";
  }
  reg("pdf-twin", "cat");  // the same descriptions, no AGENTS.md
  reg("pdf-tool", "cat");

  auto entry = [&](const std::string& query, const std::string& id) {
    auto [s, t] = get(d, "/find?query=" + query);
    if (s != 200) return json();
    const json found = json::parse(t);
    // Only d's own caps: other daemons on this host may announce caps of the same name.
    for (const auto& r : found["results"])
      if (r["capability"]["id"] == id && r.value("peerId", "") == d.peer_id()) return r;
    return json();
  };
  json tool;
  ASSERT_TRUE(wait_until(
      [&] {
        // Waits for tags made by the model cap, not just for tags of some kind. contains() is
        // tested first because operator[] on a mutable json object would insert a null member.
        tool = entry("convert%20pdf%20documents", "pdf-tool");
        return tool.is_object() && tool["capability"].contains("derivedTags") &&
               tool["capability"]["derivedTags"]["extractor"] == "model-stub";
      },
      std::chrono::seconds(30)))
      << tool.dump() << get(d, "/find?query=convert%20pdf%20documents").second << d.child().err()
      << m.child().err();
  const json tags = tool["capability"]["derivedTags"];
  const std::string sum =
      test::run_process("/usr/bin/sha256sum", {agents_md.string()}).out.substr(0, 64);
  EXPECT_EQ(tags["sourceSha256"], sum);
  // This list comes from the script's answer, so the JSON was picked out from behind "Sure:".
  EXPECT_EQ(tags["canDo"], json({"convert pdf documents"}));
  // The prompt the script saved holds the AGENTS.md text, which shows that the model was given the
  // file and not just the cap's description.
  EXPECT_NE(slurp(prompt_file).find("Converts PDF files, nothing else."), std::string::npos);

  // A query the cap claims raises it above its twin; one it refuses drops it.
  const json twin = entry("convert%20pdf%20documents", "pdf-twin");
  ASSERT_TRUE(twin.is_object());
  // Both caps have the same short description, so the higher score comes from the tags and not
  // from the text they share.
  EXPECT_GT(tool["similarity"].get<double>(), twin["similarity"].get<double>());
  auto [s, t] = get(d, "/find?query=convert%20pdf%20documents");
  const json all = json::parse(t);
  // Filtering keeps the order of the reply, so index 0 is the best of this daemon's own caps even
  // if another daemon's result ranks above it.
  json results = json::array();
  for (const auto& r : all["results"])
    if (r.value("peerId", "") == d.peer_id()) results.push_back(r);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0]["capability"]["id"], "pdf-tool") << t;
  // The added word "spreadsheets" meets the cannotDo entry "edit spreadsheets", and pdf-tool drops
  // out. The twin has no such tags and is still found, which shows that the longer query does
  // match the description.
  EXPECT_TRUE(entry("convert%20pdf%20documents%20spreadsheets", "pdf-tool").is_null());
  EXPECT_TRUE(entry("convert%20pdf%20documents%20spreadsheets", "pdf-twin").is_object());
}

}  // namespace
}  // namespace zelk::daemon_test
