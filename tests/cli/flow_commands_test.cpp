// The pieces of the workflow, transcript, roundtable and room commands that need no daemon:
// argument checks, report rendering (checked by cmark-gfm and tidy), transcript resolution,
// room documents and the terminal guard for peer text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/cmds/room.h"
#include "cli/cmds/room/export.h"
#include "cli/cmds/roundtable.h"
#include "cli/cmds/transcript.h"
#include "cli/cmds/workflow.h"
#include "cli/transcripts.h"
#include "core/paths.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli::cmds {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls the parsing, lookup and rendering functions behind the commands directly and compares
// their results or error messages with literal text, mostly through tables of cases. Two builders
// supply shared input: hostile_snapshot for both workflow report formats and sample_room for the
// room export and the room listing. The report tests first check strings in memory, then write the
// page to a temporary directory and hand it to an outside tool, skipping that second half when
// have() does not find the tool. Tests that need stored transcripts create them in temporary
// directories as well.
bool have(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Binary mode keeps line breaks as they are. The stream is a temporary that closes at the end of
// the statement, so the file is complete before a tool or parser opens it.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// --- workflow -------------------------------------------------------------------------------

TEST(WorkflowCommand, CompilerChoice) {
  // An empty error marks a row that must succeed; for such a row a cap without a value means the
  // local model was chosen, not that something is missing.
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> cap;  // chosen cap (when ok)
    std::string error;               // prefix of the error (empty: ok)
  };
  // White space is trimmed around the whole value but not after the colon: "  cap:abc \t" gives
  // "abc", while "cap: abc" keeps " abc". Trimming also covers the non-breaking and the
  // ideographic space, given here as UTF-8 bytes. The words are matched exactly, so another case
  // or a trailing character is unknown.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "no compiler specified. workflow do requires"},
      {"llm:local", std::nullopt, ""},
      {"  cap:abc \t", "abc", ""},
      {"cap: abc", " abc", ""},
      {"\xc2\xa0"
       "cap:x"
       "\xe3\x80\x80",
       "x", ""},
      {"cap:", std::nullopt, "--compiler cap:<id> requires a non-empty cap-id"},
      {"llm", std::nullopt, "unknown --compiler `llm`. Use `llm:local` or `cap:<id>`."},
      {"LLM:local", std::nullopt, "unknown --compiler `LLM:local`."},
      {"llm:local2", std::nullopt, "unknown --compiler `llm:local2`."},
  };
  for (const auto& c : cases) {
    auto r = workflow::parse_compiler(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.cap) << c.value.value_or("<none>");
    } else {
      ASSERT_FALSE(r) << c.value.value_or("<none>");
      // The table holds only the start of each message, so just the beginning is compared.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

TEST(WorkflowCommand, InputsSplitAtTheFirstEqualsAndReadJsonWhenTheyCan) {
  // Each value is tried as JSON and kept as text when that fails: 5 becomes a number, alice and
  // the empty value stay strings. "q=a=b" splits once, into q and "a=b". The blanks in "s= 7 " are
  // legal around JSON, so it gives the number 7. A repeated key takes its last value, and an empty
  // key is accepted.
  auto r = workflow::parse_inputs(
      {"n=5", "ok=true", "list=[1,2]", "who=alice", "x=", "q=a=b", "a=1", "a=2", "s= 7 ", "=e"});
  ASSERT_TRUE(r) << r.error().message();
  const std::map<std::string, json> want = {
      {"n", 5},         {"ok", true}, {"list", json::array({1, 2})},
      {"who", "alice"}, {"x", ""},    {"q", "a=b"},
      {"a", 2},         {"s", 7},     {"", "e"}};
  EXPECT_EQ(*r, want);
  // One argument without an equals sign fails the whole call, even after a good one.
  auto bad = workflow::parse_inputs({"a=1", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "--input must be key=value, got: x");
}

TEST(WorkflowCommand, SnapshotSummaryPadsAndReplaces) {
  // Covers gaps in the node data: a missing role, a latency that is not a whole number, and a 7
  // where an object belongs. The 7 still counts towards the three nodes and prints as a row of
  // placeholders.
  const json snap = json::parse(R"({"status":"failed","error":"node b failed","nodes":[
      {"id":"a","state":"completed","role":"r","latency_ms":12},
      {"id":"b","state":"failed","latency_ms":1.5},7]})");
  // States are padded to nine characters, the length of "completed", so the closing brackets line
  // up. The latency of 1.5 falls back to 0, as a missing one does.
  EXPECT_EQ(workflow::snapshot_summary(snap),
            "status: failed\nerror : node b failed\nnodes (3):\n"
            "  [completed] a              role=r                    (12 ms)\n"
            "  [failed   ] b              role=?                    (0 ms)\n"
            "  [?        ] ?              role=?                    (0 ms)\n");
  // Input that is not an object still gives a status line, with neither an error line nor a node
  // list.
  EXPECT_EQ(workflow::snapshot_summary(json::array()), "status: ?\n");
}

TEST(WorkflowReport, FlowchartFromSpecOrNodes) {
  const auto dag = [](const char* text) { return workflow::mermaid_dag(json::parse(text)); };
  // Nodes are named by position, n0, n1, n2, and an arrow runs from the dependency to the node
  // that needs it. The dependencies 3 and "missing" match no node and are dropped without an
  // error. A role is added to the label after the id, and a quote in it is escaped because quotes
  // delimit the label.
  EXPECT_EQ(dag(R"({"spec":{"nodes":[{"id":"a"},{"id":"b","deps":["a",3,"missing"]},
                 {"id":"fetch","role":"re\"search","deps":["b"]}]},"nodes":[{"id":"ignored"}]})"),
            "graph TD\n  n0[\"a\"]\n  n1[\"b\"]\n  n2[\"fetch\\\\nre\\\"search\"]\n"
            "  n0 --> n1\n  n1 --> n2\n");
  // An empty spec list wins over the snapshot's nodes; a spec without nodes falls back.
  EXPECT_EQ(dag(R"({"spec":{"nodes":[]},"nodes":[{"id":"x"}]})"), "graph TD\n");
  EXPECT_EQ(dag(R"({"spec":{},"nodes":[{"id":"x"}]})"), "graph TD\n  n0[\"x\"]\n");
  // A repeated id: edges use the later name.
  EXPECT_EQ(dag(R"({"nodes":[{"id":"a"},{"id":"a"},{"id":"c","deps":["a"]}]})"),
            "graph TD\n  n0[\"a\"]\n  n1[\"a\"]\n  n2[\"c\"]\n  n1 --> n2\n");
  // A label cannot leave its line or carry a fence.
  EXPECT_EQ(dag(R"({"nodes":[{"id":"x\n```\n# y"}]})"), "graph TD\n  n0[\"x `\\`` # y\"]\n");
  // A value that is not an object still yields a graph, with one placeholder node.
  const std::string empty = workflow::mermaid_dag(json(7));
  EXPECT_TRUE(empty.starts_with("graph TD\n  empty[\"")) << empty;
}

TEST(WorkflowReport, CandidateSelectionAndEscapes) {
  // With no selection stored, the function builds a substitute from what the node has: the
  // capability id is carried over, and the unknown peer and similarity are null.
  const json with_cap = json::parse(R"({"cap_id":"echo"})");
  EXPECT_EQ(workflow::candidate_selection_json(with_cap),
            "{\n  \"candidateSelection\": \"not kept in this snapshot\",\n  \"capId\": \"echo\",\n"
            "  \"peerId\": null,\n  \"similarity\": null\n}");
  // A selection key that is present wins even when its value is null, so no substitute is built.
  EXPECT_EQ(workflow::candidate_selection_json(json::parse(R"({"selection":null})")), "null");
  // The single quote is left alone, which is enough for element text and double-quoted attributes.
  EXPECT_EQ(workflow::html_escape("& < > \" '"), "&amp; &lt; &gt; &quot; '");
  std::string page;
  // Appends to the page it is given, and escapes the label as well as the text.
  workflow::html_section(page, "L<", "a&b");
  EXPECT_EQ(page, "<h4>L&lt;</h4><pre>a&amp;b</pre>");
}

// A snapshot whose peer-given values try to end the report's blocks and spans.
json hostile_snapshot() {
  // Most values carry a fence line followed by a heading, and the word after PWNED tells which
  // field got out. Node a has a result key with null and node b has an error but no text or
  // result, so the optional blocks differ between them.
  return json::parse(R"({"run_id":"run-1","workflow":"wf`x\n```\n# PWNED-WF","status":"completed",
    "started_at":"2026-12-14T08:00:00Z",
    "spec":{"nodes":[{"id":"a","role":"r","input":"in ``` put\n```\n# PWNED-TPL"},
                     {"id":"b\n```\n# PWNED-ID","role":"x","deps":["a"]}]},
    "nodes":[{"id":"a","state":"completed","role":"r","latency_ms":12,
              "text":"out\n```\n# PWNED-TEXT\n````","result":null},
             {"id":"b\n```\n# PWNED-ID","state":"failed","role":"x","error":"<e&>"}]})");
}

TEST(WorkflowReport, MarkdownKeepsEveryValueInsideItsBlockForCmarkGfm) {
  const std::string md =
      workflow::render_report(hostile_snapshot(), workflow::ReportFormat::markdown);
  // The name contains backticks, so a single backtick could not delimit its code span; the span
  // has to open with a longer run.
  EXPECT_TRUE(md.starts_with("# Workflow Trace: run-1\n\n- Workflow: ``")) << md;
  EXPECT_NE(md.find("- Latency: `12 ms`\n- Dependencies: `none`\n\n"), std::string::npos) << md;
  // The result key is present with null, so its block is written with the word null instead of
  // being left out.
  EXPECT_NE(md.find("#### Result JSON\n\n```json\nnull\n```\n\n"), std::string::npos) << md;
  // A backslash goes after the first backtick of a run of three. A closing fence must consist of
  // backticks alone, so neither the changed line of three nor the one of four can end the block.
  EXPECT_NE(md.find("out\n`\\``\n# PWNED-TEXT\n`\\```"), std::string::npos) << md;
  if (!have("cmark-gfm")) GTEST_SKIP() << "cmark-gfm is not installed (scripts/install-deps.sh)";
  test::TempDir dir;
  write_file(dir / "r.md", md);
  // Going through env finds the program on PATH, the same place have() looked.
  auto html = test::run_process("/usr/bin/env", {"cmark-gfm", (dir / "r.md").string()});
  ASSERT_EQ(html.exit_code, 0) << html.err;
  // No injected heading escaped its block or span, and every fence opened was closed: the
  // DAG, then per node three blocks plus its optional ones (a: text, result; b: error).
  EXPECT_EQ(html.out.find("<h1>PWNED"), std::string::npos) << html.out;
  EXPECT_EQ(html.out.find("<h1>#"), std::string::npos) << html.out;
  // Counts the code blocks of the rendered page. A fence left open would swallow the blocks after
  // it and lower the count, which the search for headings alone would not notice.
  std::size_t pre = 0;
  for (auto p = html.out.find("<pre>"); p != std::string::npos; p = html.out.find("<pre>", p + 1))
    ++pre;
  EXPECT_EQ(pre, 1u + 5u + 4u) << html.out;
  EXPECT_NE(html.out.find("<h2>Nodes</h2>"), std::string::npos) << html.out;
  EXPECT_EQ(html.out.find("<h3>"), html.out.rfind("<h3>", html.out.find("<h3>")));
}

TEST(WorkflowReport, HtmlPageIsValidForTidyAndEscapesEverything) {
  const std::string page =
      workflow::render_report(hostile_snapshot(), workflow::ReportFormat::html);
  EXPECT_TRUE(
      page.starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><title>"
                       "Workflow Trace: run-1</title><style>body{font:14px"));
  EXPECT_TRUE(page.ends_with("</section></body></html>\n"));
  // The label is escaped twice, first for the graph and then for HTML: the backslashes of the
  // first step stay, and the quotes around the label become entities.
  EXPECT_NE(page.find("n0[&quot;a\\\\nr&quot;]"), std::string::npos) << page;
  EXPECT_NE(page.find("n0 --&gt; n1"), std::string::npos) << page;
  EXPECT_NE(page.find("<h4>Error</h4><pre>&lt;e&amp;&gt;</pre>"), std::string::npos);
  // Backticks, line breaks and # have no special meaning inside an HTML element, so the name
  // appears here unchanged.
  EXPECT_NE(page.find("Workflow <code>wf`x\n```\n# PWNED-WF</code> · Status"), std::string::npos);
  // Without nodes the graph piece is followed directly by the end.
  const json no_nodes = json::parse(R"({"nodes":[]})");
  EXPECT_TRUE(workflow::render_report(no_nodes, workflow::ReportFormat::html)
                  .ends_with("</pre><h2>Nodes</h2></body></html>\n"));
  if (!have("tidy")) GTEST_SKIP() << "tidy is not installed (scripts/install-deps.sh)";
  test::TempDir dir;
  write_file(dir / "r.html", page);
  // The -e option has tidy report problems without printing the page, and -q drops its general
  // remarks, so the captured output holds what is needed to explain a failure.
  auto checked = test::run_process("/usr/bin/env", {"tidy", "-q", "-e", (dir / "r.html").string()});
  // 0: clean, 1: warnings only, 2: errors.
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

// --- transcripts ---------------------------------------------------------------------------

TEST(TranscriptCommand, TurnTextPicksTheFirstUsableMember) {
  EXPECT_EQ(transcript::turn_text("plain"), "plain");
  const auto text = [](const char* content) { return transcript::turn_text(json::parse(content)); };
  // In a content list only the strings count, joined by line breaks; the 1 is dropped.
  EXPECT_EQ(text(R"({"content":["a",1,"b"]})"), "a\nb");
  // With no known member the whole object is returned as compact JSON, so a turn is still shown in
  // some form.
  EXPECT_EQ(text(R"({"x":1})"), "{\"x\":1}");
  // A text member that is not a string is passed over and the search goes on to body.
  EXPECT_EQ(text(R"({"text":3,"body":"b"})"), "b");
  // A list without any string gives no text either, so this too falls back to the whole object.
  EXPECT_EQ(text(R"({"message":[1]})"), "{\"message\":[1]}");
  // A list at the top level is printed as JSON and not joined, unlike a list under content.
  EXPECT_EQ(transcript::turn_text(json::array({"a"})), "[\"a\"]");
  EXPECT_EQ(transcript::short_id(std::string("0123456789abcdef")), "0123456789ab");
  EXPECT_EQ(transcript::short_id(std::nullopt), std::nullopt);
}

TEST(TranscriptCommand, SessionIdsResolveExactlyOrByUniquePrefix) {
  test::TempDir root;
  // The ASSERT inside leaves only this lambda, which is why it returns nothing; a failed create is
  // still recorded for the test.
  auto make = [&](const std::string& sid, const std::string& updated) {
    protocol::TranscriptManifest m;
    m.schema_version = 1;
    m.session_id = sid;
    m.capability_id = "claude";
    m.created_at = *parse_rfc3339("2026-12-01T00:00:00Z");
    m.updated_at = *parse_rfc3339(updated);
    ASSERT_TRUE(transcripts::create(root.path(), m));
  };
  // This id is also a prefix of the next two, so looking up "abc" must prefer the exact match to
  // an ambiguous prefix.
  make("abc", "2026-12-01T00:00:00Z");
  make("abcdef-1", "2026-12-03T00:00:00Z");
  make("abcdef-2", "2026-12-02T00:00:00Z");
  make("zz", "2026-12-01T00:00:00Z");
  const std::string r = root.path().string();
  EXPECT_EQ(*transcript::resolve_session(r, "abc"), "abc");
  EXPECT_EQ(*transcript::resolve_session(r, "z"), "zz");
  // An ambiguous prefix is refused with all its candidates named, and none is picked for the user.
  EXPECT_EQ(transcript::resolve_session(r, "abcdef").error().message(),
            "prefix `abcdef` matches 2 transcripts: abcdef-1, abcdef-2");
  EXPECT_EQ(transcript::resolve_session(r, "q").error().message(), "no transcript matches `q`");
  // A relative path gets the same answer as any unknown id, so the argument does not lead to a
  // directory outside the root.
  EXPECT_EQ(transcript::resolve_session(r, "../abc").error().message(),
            "no transcript matches `../abc`");
}

TEST(TranscriptCommand, AStoredManifestNamingAnotherSessionIsRefused) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  protocol::TranscriptManifest m;
  m.schema_version = 1;
  m.session_id = "s1";
  m.capability_id = "claude";
  ASSERT_TRUE(transcripts::create(core::transcripts_dir(), m));
  // The manifest stays in the directory of s1 but now names ../s2, so the stored id and the place
  // it was found disagree.
  m.session_id = "../s2";
  ASSERT_TRUE(transcripts::save_manifest(core::transcripts_dir() / "s1" / "manifest.json", m));
  // All three commands must stop at this check before doing their own work. For restore the error
  // is about the manifest and not about a connection, and for export the target file must not
  // exist afterwards.
  for (::zelk::cmds::Transcript args :
       {::zelk::cmds::Transcript{::zelk::cmds::TranscriptShow{"s1", 5, true}},
        ::zelk::cmds::Transcript{::zelk::cmds::TranscriptExport{"s1", (home / "x.json").string()}},
        ::zelk::cmds::Transcript{
            ::zelk::cmds::TranscriptRestore{"s1", "http://127.0.0.1:9", "t"}}}) {
    auto r = transcript::run(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "transcript s1: manifest names another session (../s2)");
  }
  EXPECT_FALSE(fs::exists(home / "x.json"));
}

// --- roundtable ----------------------------------------------------------------------------

TEST(RoundtableCommand, InvitationsAndReplies) {
  struct Case {
    std::string text;
    std::optional<std::string> peer_id, peer;
    std::string cap, error;
  };
  // The split is at the last slash, so "a/b/c" is peer "a/b" with capability "c". A peer part that
  // starts with a slash is taken as an address and fills peer; other values fill peer_id, with
  // self replaced by its marker. "/echo" has an empty peer part and therefore an empty peer_id,
  // not an absent one. Blanks around the capability are trimmed before the check for emptiness.
  const std::vector<Case> cases = {
      {"self/codex", "__SELF__", std::nullopt, "codex", ""},
      {"a/b/c", "a/b", std::nullopt, "c", ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/P/claude", std::nullopt, "/ip4/1.2.3.4/tcp/1/p2p/P", "claude", ""},
      {"/echo", "", std::nullopt, "echo", ""},
      {"__SELF__/x", "__SELF__", std::nullopt, "x", ""},
      {"P/ cap ", "P", std::nullopt, "cap", ""},
      {"claude", {}, {}, "", "invite `claude` missing `/capId` suffix (e.g. `self/codex`)"},
      {"P/  ", {}, {}, "", "invite `P/  ` has empty capId after `/`"},
  };
  for (const auto& c : cases) {
    auto r = roundtable::parse_invite(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    // Exactly one of the two peer fields is set in each good row, so comparing both also catches a
    // value put in the wrong one.
    EXPECT_EQ(r->peer_id, c.peer_id) << c.text;
    EXPECT_EQ(r->peer, c.peer) << c.text;
    EXPECT_EQ(r->cap_id, c.cap) << c.text;
  }
  roundtable::Resp resp;
  resp.rounds = 2;
  // The first reply has a long peer id and an escape sequence that would clear a terminal, the
  // second an error, and the third starts a new round.
  resp.replies = {{"12D3KooWabcdefghijklmnop", "echo", 1, "hi\x1b[2J", 5, std::nullopt},
                  {"short", "c", 1, "", 7, "boom"},
                  {"short", "c", 2, "again", 1, std::nullopt}};
  // With the guard on, the escape byte is removed and the printable "[2J" remains, which a
  // terminal shows as plain text. Peer ids longer than 16 characters are cut there and marked with
  // an ellipsis. A reply with an error shows the message in its heading and has no text line.
  EXPECT_EQ(roundtable::render_replies(resp, true),
            "\n── round 1/2 ──\n[echo@12D3KooWabcdefgh…]  (5ms)\nhi[2J\n"
            "[c@short]  ✗ boom  (7ms)\n\n── round 2/2 ──\n[c@short]  (1ms)\nagain\n");
  // With the guard off, the bytes of the peer pass through unchanged.
  EXPECT_NE(roundtable::render_replies(resp, false).find("hi\x1b[2J"), std::string::npos);
  const auto j = json::parse(roundtable::render_json(resp));
  EXPECT_TRUE(j["replies"][0]["error"].is_null());
  EXPECT_EQ(j["replies"][1]["error"], "boom");
  // Pipes and backticks get a backslash and the line feed becomes a space, because a table row
  // must stay on one line; the carriage return is kept.
  EXPECT_EQ(roundtable::escape_md_cell("a|b `c`\r\nd\\|"), "a\\|b \\`c\\`\r d\\\\|");
}

// --- rooms ---------------------------------------------------------------------------------

namespace wr = ::zelk::workflow::room;

TEST(RoomCommand, SpecsFromOptions) {
  ::zelk::cmds::RoomCreate a;
  a.agent = {"a", "b"};
  // Splits at the first colon only, giving peer "P" and capability "C:x". Pins go to agents by
  // position, so the first agent gets this one and the second stays without.
  a.peer = {"P:C:x"};
  auto spec = room::spec_from_options(a);
  ASSERT_TRUE(spec) << spec.error().message();
  ASSERT_EQ(spec->agents.size(), 2u);
  EXPECT_EQ(spec->agents[0].pin, (wr::PeerCapPin{"P", "C:x"}));
  EXPECT_FALSE(spec->agents[1].pin);
  EXPECT_EQ(spec->max_rounds, 8u);

  struct Case {
    std::vector<std::string> agents, peers;
    std::uint32_t rounds;
    std::string error;
  };
  // The first four rows fail while the options are read, the last two when the finished spec is
  // validated, which puts "room spec invalid" in front of the message.
  const std::vector<Case> bad = {
      {{"a"},
       {"P:C", "Q:D"},
       8,
       "got 2 --peer entries but only 1 --agent entries; pins are positional"},
      {{"a"},
       {"PC"},
       8,
       "invalid --peer `PC`. Expected <peer-id>:<cap-id> (e.g. 12D3KooW...:claude)"},
      {{"a"}, {":C"}, 8, "invalid --peer `:C`. Both <peer-id> and <cap-id> must be non-empty."},
      {{"a"}, {"P:"}, 8, "invalid --peer `P:`. Both <peer-id> and <cap-id> must be non-empty."},
      {{"a", "a"}, {}, 8, "room spec invalid: duplicate agent role: a"},
      {{"a"}, {}, 0, "room spec invalid: max_rounds must be >= 1"},
  };
  for (const auto& c : bad) {
    ::zelk::cmds::RoomCreate b;
    b.agent = c.agents;
    b.peer = c.peers;
    b.max_rounds = c.rounds;
    auto r = room::spec_from_options(b);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  ::zelk::cmds::RoomCreate case_differs;
  // Roles that differ only in case are distinct, so this pair is not a duplicate.
  case_differs.agent = {"a", "A"};
  EXPECT_TRUE(room::spec_from_options(case_differs));
}

TEST(RoomCommand, RosterFilesFollowTheirExtension) {
  test::TempDir dir;
  // The same text serves both files, since this JSON is also valid YAML. The upper-case extension
  // must be recognised like the lower-case one.
  const std::string text =
      R"({"agents":[{"role":"pm"},{"role":"dev"}],"topic":"t","max_rounds":3})";
  write_file(dir / "roster.JSON", text);
  write_file(dir / "roster.yml", text);
  write_file(dir / "broken.json", R"({"topic":"t"})");
  for (const char* name : {"roster.JSON", "roster.yml"}) {
    ::zelk::cmds::RoomCreate a;
    a.from_file = (dir / name).string();
    // The two options are treated differently: the topic replaces the "t" of the file, while the 5
    // rounds give way to the 3 in it.
    a.topic = "u";
    a.max_rounds = 5;
    auto r = room::spec_from_options(a);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->agents.size(), 2u);
    EXPECT_EQ(r->topic, "u");
    EXPECT_EQ(r->max_rounds, 3u);
  }
  ::zelk::cmds::RoomCreate b;
  b.from_file = (dir / "broken.json").string();
  auto r = room::spec_from_options(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse roster file " + *b.from_file +
                                              ": encode: json: missing field `agents`"))
      << r.error().message();
}

wr::RoomSnapshot sample_room() {
  wr::RoomSpec spec;
  // One participant for each resolution: the first has a pin as well as resolved ids, the second a
  // resolved peer without a capability, the third both resolved ids and no pin.
  spec.agents = {{"pm|lead\nx", wr::PeerCapPin{"P", "C"}, "RP", "RC"},
                 {"dev", std::nullopt, "RP", std::nullopt},
                 {"qa", std::nullopt, "RP2", "RC2"}};
  spec.topic = "ship `it`";
  auto s = room::new_room(spec);
  // The id and times set by new_room are replaced with fixed ones, so that the documents can be
  // compared as exact text.
  s.id = "room-1";
  s.created_at = *parse_rfc3339("2026-12-14T12:00:00Z");
  s.updated_at = std::nullopt;
  // new_room has already added the opening system post, which is the one changed here; the half
  // second tests the fraction in the output.
  s.transcript.posts[0].ts = *parse_rfc3339("2026-12-14T12:00:00.5Z");
  // The text is itself a fenced block with a heading, to show that the export keeps it inside its
  // own fence.
  s.transcript.posts.push_back({2, 1, wr::AgentAuthor{"dev"}, "```\n# hi\n```", s.created_at});
  s.status = wr::RoomStatus::failed("said \"no\"");
  return s;
}

TEST(RoomExport, MarkdownAndJsonDocuments) {
  const auto s = sample_room();
  const std::string md = room::export_::markdown(s);
  // The reason is quoted and escaped within the status, and the backticks of the topic get
  // backslashes.
  EXPECT_TRUE(
      md.starts_with("# Room Transcript: room-1\n\n- Status: `Failed(\"said \\\"no\\\"\")`\n"
                     "- Round: `0/8`\n- Topic: `ship \\`it\\``\n"
                     "- Created: `2026-12-14 12:00:00 UTC`\n\n## Participants\n\n"))
      << md;
  EXPECT_NE(
      md.find(
          "| pm\\|lead x | P | C | pinned | role=pm\\|lead x cap=C peer=P resolution=pinned |\n"),
      std::string::npos)
      << md;
  // This participant has a resolved peer but no capability, and a half resolution counts as none:
  // both columns say so and the peer is not shown.
  EXPECT_NE(md.find("| dev | not resolved | not resolved | pending |"), std::string::npos);
  EXPECT_NE(md.find("| qa | RP2 | RC2 | resolved |"), std::string::npos);
  // Half a second is written with three digits, while the whole seconds elsewhere have no
  // fraction.
  EXPECT_NE(md.find("_2026-12-14 12:00:00.500 UTC_\n\n"), std::string::npos) << md;
  EXPECT_NE(md.find("### Round 1 · Seq 2 · dev\n\n_2026-12-14 12:00:00 UTC_\n\n```text\n"
                    "`\\``\n# hi\n`\\``\n```\n\n"),
            std::string::npos)
      << md;
  const std::string doc = room::export_::json(s);
  EXPECT_TRUE(doc.starts_with("{\n  \"createdAt\": \"2026-12-14T12:00:00Z\",")) << doc;
  const auto j = json::parse(doc);
  EXPECT_TRUE(j["updatedAt"].is_null());
  // Missing ids are null for programs, while the summary spells out "not resolved" for readers.
  EXPECT_EQ(j["participants"][1], json::parse(R"({"capId":null,
      "descriptorSummary":"role=dev cap=not resolved peer=not resolved resolution=pending",
      "peerId":null,"resolution":"pending","role":"dev"})"));
  EXPECT_EQ(j["transcript"][0]["ts"], "2026-12-14T12:00:00.500Z");
  EXPECT_EQ(j["transcript"][1]["authorKind"], "agent");
  EXPECT_EQ(j["status"], "Failed(\"said \\\"no\\\"\")");
}

TEST(RoomCommand, ShowText) {
  auto s = sample_room();
  // Clears the failure, as a default status is Idle.
  s.status = wr::RoomStatus{};
  // The listing prints roles and post text as they are, including the line break in the first
  // role, and pads the sequence number to three characters. The first post comes from new_room, in
  // round 0.
  EXPECT_EQ(room::show_text(s),
            "# room room-1 — ship `it`\nstatus: Idle  round: 0/8  agents: pm|lead\nx, dev, qa\n\n"
            "[r 0 seq#  1] system: room created — topic: ship `it`\n"
            "[r 1 seq#  2] dev: ```\n# hi\n```\n");
}

}  // namespace
}  // namespace zelk::cli::cmds
