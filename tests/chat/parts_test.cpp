// The chat's pure parts and local plumbing: stream notices, lists and labels, the network
// view's readers and merges, contacts from a real zelk.db, the Markdown transcript, the
// output capture and the peer-text neutraliser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "cli/cmds/chat/call.h"
#include "cli/cmds/chat/dispatch.h"
#include "cli/cmds/chat/network.h"
#include "cli/cmds/chat/peer_text.h"
#include "cli/cmds/chat/render.h"
#include "cli/cmds/chat/stdout_capture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zelk;
using namespace zelk::cli::cmds::chat;
using nlohmann::json;

namespace {

template <class T>
T block_on(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

// Flattens the decoded variant into one string, so each table row checks both the kind and the
// text in a single comparison. get_if gives null for an alternative that is not held, and whatever
// is neither answer nor notice becomes "-".
std::string notice(std::string_view text) {
  auto n = call::decode_stream_text(text);
  if (auto* a = std::get_if<call::AnswerText>(&n)) return "A:" + a->text;
  if (auto* l = std::get_if<call::NoticeLine>(&n)) return "N:" + l->line;
  return "-";
}

}  // namespace

// JSON that is not a recognised frame must pass through unchanged as answer text, since a peer may
// simply answer with JSON. A recognised frame with a field of the wrong type loses that field: a
// string percent is left out of the line, and a chunk with numeric text gives "-".
TEST(ChatStreamNotices, FramesDecodeIntoAnswerTextOrNoticeLines) {
  // Longer than the 120 characters the notice keeps of a command, so the shell.exec row proves the
  // cut.
  const std::string long_cmd(200, 'x');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain words", "A:plain words"},
      {"42", "A:42"},
      {"[1,2]", "A:[1,2]"},
      {R"({"type":"other","x":1})", R"(A:{"type":"other","x":1})"},
      {R"({"type":"chunk","text":"hi"})", "A:hi"},
      {R"({"type":"chunk","text":5})", "-"},
      {R"({"type":"task-progress","percent":40})", "N:[progress] 40% progress"},
      {R"({"type":"task-progress","percent":12.5,"message":"m"})", "N:[progress] 12.5% m"},
      {R"({"type":"task-progress","percent":"40","message":"build"})", "N:[progress] build"},
      {R"({"type":"reverse-tool-call","id":"r1","tool":"fs.read","input":{}})",
       "N:[reverse-tool] request id=r1 tool=fs.read "},
      {R"({"type":"reverse-tool-call","id":"r2","tool":"shell.exec","input":{"command":")" +
           long_cmd + "\"}}",
       "N:[reverse-tool] request id=r2 tool=shell.exec command=" + std::string(120, 'x')},
      {R"({"type":"reverse-tool-result","id":"r3","tool":"t","error":"boom"})",
       "N:[reverse-tool] result id=r3 tool=t errorCode=unknown error=boom"},
      {R"({"type":"reverse-tool-result","tool":"t","errorCode":"E"})",
       "N:[reverse-tool] result id=? tool=t ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(notice(c.text), c.want) << c.text;
}

TEST(ChatCallHelpers, SizesTimesFlagsAndLimits) {
  EXPECT_EQ(call::size_text(1023), "1023 B");
  EXPECT_EQ(call::size_text(1536), "1.5 KB");
  EXPECT_EQ(call::size_text(3 * 1048576), "3.0 MB");
  EXPECT_EQ(call::elapsed_text(0.46f), "0.5s");
  // 2.5 has to become 3; rounding halves to even would give 2.
  EXPECT_EQ(call::elapsed_text(2.5f), "3s");
  EXPECT_EQ(call::flag_value({"--alias", "bob"}, "--alias"), std::optional<std::string>("bob"));
  EXPECT_EQ(call::flag_value({"--alias"}, "--alias"), std::nullopt);
  // With the flag given twice, the first value wins.
  EXPECT_EQ(call::flag_value({"x", "--alias", "y", "--alias", "z"}, "--alias"),
            std::optional<std::string>("y"));
  // Each of these falls back to 8388608, which is 8 * 1048576. The negative one matters because
  // wrapping it to unsigned would give a huge limit.
  for (const char* bad : {"0", "word", "-5", ""}) {
    test::ScopedEnv e("ZELK_CHAT_CALL_MAX_BODY_BYTES", bad);
    EXPECT_EQ(call::max_body_bytes(), 8388608u) << bad;
  }
  test::ScopedEnv e("ZELK_CHAT_CALL_MAX_BODY_BYTES", "+100");
  EXPECT_EQ(call::max_body_bytes(), 100u);
  // The index passed in must not be drawn again. Fifty draws are made because a single random one
  // could miss 7 by luck.
  for (int i = 0; i < 50; ++i) EXPECT_NE(call::random_verb_index(true, 7), 7u);
  EXPECT_EQ(call::new_session_id().size(), 36u);
  EXPECT_EQ(std::string(call::SPINNER_VERBS[12].past), "Brewed");
}

TEST(ChatRender, LabelsMatchingAndResultText) {
  const std::string pid = "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz123456789abcdefXyz";
  EXPECT_EQ(render::short_peer_id(pid), "12D3…Xyz");
  // A full address shortens to the same label as the bare id it ends with: four characters, an
  // ellipsis, then the last three.
  EXPECT_EQ(render::short_peer_id("/ip4/1.2.3.4/tcp/1/p2p/" + pid), "12D3…Xyz");
  EXPECT_EQ(render::short_peer_id("12D3KooWabc"), "12D3…abc");
  // Ten characters is the longest id shown whole; the eleven on the next line are shortened.
  EXPECT_EQ(render::short_peer_id("0123456789"), "0123456789");
  EXPECT_EQ(render::short_peer_id("0123456789A"), "0123…89A");
  // The declared kind is not the last word: an id or a description can turn a "tool" into an
  // agent, while gptools stays a tool.
  EXPECT_EQ(render::cap_kind_label({"my-codex-bot", "", "tool"}), "agent");
  EXPECT_EQ(render::cap_kind_label({"gptools", "", "tool"}), "tool");
  EXPECT_EQ(render::cap_kind_label({"x", "", "LLM"}), "agent");
  EXPECT_EQ(render::cap_kind_label({"x", "a chat helper", "tool"}), "agent");
  std::vector<CapRow> rows = {{"claude", "", "tool"}, {"echo", "", "tool"}, {"codex", "", "tool"},
                              {"grep", "", "tool"},   {"sed", "", "tool"},  {"4x", "", "tool"}};
  EXPECT_EQ(render::match_cap(rows, "ECHO")->id, "echo");
  // Numbers are not plain positions in rows: 2 gives index 2 and 3 gives index 4, which fits index
  // 2 * (n - 1). By that rule 4 would land on index 6, past the six rows, and the id starting with
  // "4" matches instead.
  EXPECT_EQ(render::match_cap(rows, "2")->id, "codex");
  EXPECT_EQ(render::match_cap(rows, "3")->id, "sed");
  EXPECT_EQ(render::match_cap(rows, "4")->id, "4x");
  EXPECT_EQ(render::match_cap(rows, "gr")->id, "grep");
  EXPECT_FALSE(render::match_cap(rows, "0"));
  // The text may sit one level down, under the cap's name. A field of the wrong type is passed
  // over for the next one, as the numeric "text" below shows.
  EXPECT_EQ(render::result_text(json{{"echo", {{"text", "e"}}}}), std::optional<std::string>("e"));
  EXPECT_EQ(render::result_text(json{{"text", 1}, {"output", "o"}}),
            std::optional<std::string>("o"));
  EXPECT_EQ(render::result_text(json(3)), std::nullopt);
  EXPECT_EQ(render::current_label({}), "no-cap");
  Candidate w{"a", "c1", "", std::string("writer"), false};
  EXPECT_EQ(render::current_label({w}), "writer");
  EXPECT_EQ(render::current_label({w, w, w}), "writer +2");
  // Six columns hold three characters and three dots. The reset sequence takes no width and stops
  // a style cut off with the text from running on.
  EXPECT_EQ(render::fit_to_width("abcdefghij", 6), "abc...\x1b[0m");
  EXPECT_EQ(render::fit_to_width("abc", 2), "..");
}

TEST(ChatNetwork, SnapshotFindRowsAndMerges) {
  // USER has to be unset here, or the fallback to USERNAME would not be reached.
  test::ScopedEnv user("USER", std::nullopt);
  test::ScopedEnv username("USERNAME", "uu");
  auto snap = network::snapshot_from(json{{"peerId", 5}}, json::array(), std::nullopt);
  EXPECT_TRUE(snap.reachable);
  EXPECT_FALSE(snap.peer_id);
  EXPECT_EQ(snap.user, "uu");
  // The detailed list wins over the plain names. Its null short description gives way to the long
  // one, a missing kind becomes "tool", and entries without an id are dropped. The floating-point
  // 2.0 does not count as a number of connections, so connected stays 0.
  snap = network::snapshot_from(
      json{{"peerId", "P"}, {"capabilities", {"a", "b", 3}}},
      json{
          {"capabilities",
           {{{"id", "x"}, {"shortDescription", nullptr}, {"description", "d"}}, {{"noid", 1}}, 4}}},
      json{{"connected", 2.0}});
  ASSERT_EQ(snap.caps.size(), 1u);
  EXPECT_EQ(snap.caps[0], (CapRow{"x", "d", "tool"}));
  EXPECT_EQ(snap.connected, 0u);
  // Without the detailed list the names from the first document serve as caps, less the entry that
  // is not a string.
  snap = network::snapshot_from(json{{"capabilities", {"a", "b", 3}}}, std::nullopt,
                                json{{"connected", 3}});
  EXPECT_EQ(snap.caps.size(), 2u);
  EXPECT_EQ(snap.connected, 3u);
  // The peer id is appended to the address, and a hit with no addresses gets a bare /p2p/ one. A
  // capability that is not an object drops only its own hit.
  auto rows = network::hit_rows(R"({"results":[
      {"peerId":"P","multiaddrs":["/ip4/10.0.0.2/tcp/4001"],"capability":{"id":"c","type":"agent"}},
      {"peerId":"Q","multiaddrs":[],"capability":{"id":"d","shortDescription":"s"}},
      {"peerId":"R","multiaddrs":[],"capability":"not an object"}]})");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].addr, "/ip4/10.0.0.2/tcp/4001/p2p/P");
  EXPECT_EQ((*rows)[0].kind, "agent");
  EXPECT_EQ((*rows)[1].addr, "/p2p/Q");
  EXPECT_EQ((*rows)[1].description, "s");
  // A repeated key rejects the whole reply, and so does a capability object without an id on the
  // next line.
  EXPECT_FALSE(network::hit_rows(R"({"results":[],"results":[]})"));
  EXPECT_FALSE(network::hit_rows(R"({"results":[{"peerId":"P","capability":{}}]})"));
  EXPECT_EQ(network::find_path("a b/ü", 3), "/find?query=a%20b%2F%C3%BC&k=3");
  // A relayed address names two peers, the relay A and then the destination B. The last one is the
  // target, so a hit on B is refused when B is the chat's own id.
  Candidate c{"/ip4/1.2.3.4/tcp/1/p2p/A/p2p-circuit/p2p/B", "cap", "d", std::nullopt, false};
  EXPECT_EQ(network::target_peer_id(c), "B");
  EXPECT_FALSE(network::target_from_hit(c, "B"));
  std::vector<ChatTarget> targets;
  ChatTarget t{"a", "", "tool", "P", "/p2p/P", std::nullopt};
  network::merge_targets(targets, {t, t});
  EXPECT_EQ(targets.size(), 1u);
  ChatTarget contact{"a", "", "tool", "Q", "/p2p/Q", std::string("bob")};
  // The contact has another peer and address but the same id, and still adds no second entry: the
  // id alone decides what is a duplicate.
  network::merge_targets(targets, {contact});
  EXPECT_EQ(targets.size(), 1u);
  auto merged = network::merge_cap_rows({{"a", "", "tool"}},
                                        {t, ChatTarget{"b", "", "tool", "P", "", std::nullopt},
                                         ChatTarget{"b", "", "tool", "Q", "", std::nullopt}});
  EXPECT_EQ(merged.size(), 2u);
  NetSnapshot mine;
  mine.peer_id = "ME";
  mine.caps = {{"echo", "Echo", "tool"}};
  auto local = network::local_target(mine, "echo");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (Candidate{"ME", "echo", "Echo", std::nullopt, true}));
  EXPECT_EQ(network::trim_base("http://x:1///"), "http://x:1");
}

TEST(ChatContacts, TargetsFromARealDatabaseOldSchemaIncluded) {
  test::TempDir home;
  // load_contacts takes no path, so HOME is what leads it to the database created below.
  test::ScopedEnv h("HOME", home.path().string());
  fs::create_directories(home / ".zelk");
  const std::string db = (home / ".zelk" / "zelk.db").string();
  // A table written before cap_meta existed.
  auto made = test::run_process(
      "/usr/bin/sqlite3",
      {db,
       "CREATE TABLE contacts (peer_id TEXT PRIMARY KEY, alias TEXT UNIQUE, caps TEXT NOT NULL "
       "DEFAULT '[]', added_at TEXT NOT NULL);"
       "INSERT INTO contacts VALUES ('P','bob','[\"echo\",\"summarize\"]','t');"
       "INSERT INTO contacts VALUES ('Q',NULL,'[\"x\"]','t');"
       "INSERT INTO contacts VALUES ('R','bad','[1]','t');"
       "INSERT INTO contacts VALUES ('ME','me','[\"mine\"]','t');"});
  if (made.exit_code != 0) GTEST_SKIP() << "sqlite3 is not installed: " << made.err;
  auto targets = network::load_contacts("ME");
  // bob gives two targets and Q one. The row ME is the chat's own peer and is left out, and R's
  // only cap is not a string.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], (ChatTarget{"bob_echo", "bob", "tool", "P", "/p2p/P", std::string("bob")}));
  EXPECT_EQ(targets[1].id, "bob_summarize");
  EXPECT_EQ(targets[2], (ChatTarget{"Q_x", "Q", "tool", "Q", "/p2p/Q", std::string("Q")}));
  // Loading also upgraded the old table: the column now exists and the existing row holds an empty
  // object.
  auto cols = test::run_process("/usr/bin/sqlite3",
                                {db, "SELECT cap_meta FROM contacts WHERE peer_id='P'"});
  EXPECT_EQ(cols.out, "{}\n");
  test::run_process("/usr/bin/sqlite3",
                    {db,
                     "UPDATE contacts SET cap_meta='{\"echo\":\"  \",\"summarize\":\" S \"}' "
                     "WHERE peer_id='P'"});
  targets = network::load_contacts("ME");
  // A blank description falls back to the alias, while one with content keeps its surrounding
  // spaces.
  EXPECT_EQ(targets[0].description, "bob");
  EXPECT_EQ(targets[1].description, " S ");
  std::vector<ChatTarget> list = {{"s1", "", "tool", "A", "", std::nullopt},
                                  {"old", "", "tool", "Z", "", std::string("zed")},
                                  {"s2", "", "tool", "B", "", std::nullopt}};
  // Entries with a contact name are replaced by a fresh load, and the others keep their order in
  // front: s1 and s2 plus three contacts make five.
  network::reload_contact_targets(list, "ME");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].id, "s1");
  EXPECT_EQ(list[1].id, "s2");
  EXPECT_EQ(list[2].id, "bob_echo");
}

TEST(ChatTranscriptDocument, MarkdownOfTargetsSessionsAndTurns) {
  NetSnapshot net;
  net.user = "a`b";
  net.cwd = "/w";
  EXPECT_EQ(dispatch::transcript_markdown(net, {}, {}, {}),
            "# Chat Transcript\n\n- User: `a\\`b`\n- CWD: `/w`\n\n## Participants\n\n"
            "| Peer/Address | Cap | Session | Descriptor Summary |\n| --- | --- | --- | --- |\n"
            "| not selected | not selected | not started | no active participant |\n\n"
            "## Transcript\n\n_No transcript turns recorded._\n");
  net.peer_id = "ME";
  // A raw pipe or line break would split the table row, so the pipe must come out escaped and the
  // break as a space.
  Candidate c{"P", "a|b", "line1\nline2", std::nullopt, true};
  const std::string doc =
      dispatch::transcript_markdown(net, {c}, {}, {{"user", "see ```code``` here", 0}});
  EXPECT_NE(doc.find("- Local Peer: `ME`\n"), std::string::npos);
  EXPECT_NE(doc.find("| P | a\\|b | not started | label=a\\|b cap=a\\|b route=peer-id "
                     "summary=line1 line2 |\n"),
            std::string::npos);
  // The turn's own triple backticks are broken up with a backslash, since they would otherwise
  // close the fence around it early.
  EXPECT_NE(doc.find("### user\n\n```text\nsee `\\``code`\\`` here\n```\n\n"), std::string::npos);
  EXPECT_EQ(std::string(dispatch::kZelkIgnoreTemplate).size(), 506u);
  EXPECT_EQ(dispatch::size_label(1024), "1.00 KB");
  EXPECT_EQ(dispatch::size_label(1023), "1023 B");
  EXPECT_EQ(dispatch::size_label(1048576), "1.00 MB");
}

TEST(ChatOutputCapture, CollectsBothStreamsOfAnySize) {
  auto c = stdout_capture::start();
  ASSERT_TRUE(c);
  // 71,680 bytes exceed the 65,536 a Linux pipe holds by default, so the writes below would block
  // for good unless the capture drains the pipe meanwhile.
  const std::string big(70 * 1024, 'x');
  std::fputs(big.c_str(), stdout);
  std::fputs("ERR\n", stderr);
  std::fputs("end\n", stdout);
  const std::string got = stdout_capture::finish(std::move(*c));
  // Both streams arrive whole, in the order the pipe received them.
  EXPECT_EQ(got.size(), big.size() + 8);
  EXPECT_NE(got.find("ERR\n"), std::string::npos);
  // stderr is unbuffered and stdout is not, so either short line may arrive last.
  EXPECT_TRUE(got.ends_with("end\n") || got.ends_with("ERR\n"));
  // A second capture must start after the first has ended and hold nothing left over from it.
  auto empty = stdout_capture::start();
  EXPECT_EQ(stdout_capture::finish(std::move(*empty)), "");
}

TEST(ChatPeerText, ControlCharactersAreRemoved) {
  // Only the control bytes go: without its escape a sequence is harmless text such as "[2J". Tab
  // and newline stay, carriage return does not.
  EXPECT_EQ(strip_controls("a\x1b[2Jb\x1b]52;c;aGk=\x07z\tq\nr\rs"), "a[2Jb]52;c;aGk=z\tq\nrs");
  // U+009B opens a control sequence by itself and is removed as a whole character. The byte 0x81
  // inside U+0101 must survive, as it belongs to a letter, while a stray 0x9b becomes U+FFFD. The
  // literal is split because "31" would otherwise be read as more hex digits.
  EXPECT_EQ(strip_controls("x\xc2\x9b"
                           "31my\xc2\xa0\xc4\x81\x9b!"),
            "x31my\xc2\xa0\xc4\x81\xEF\xBF\xBD!");
}
