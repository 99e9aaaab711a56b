/*
 * Exercises the AGENTS.md templates, the matching of queries against derived tags, and the indexer
 * and author that ask a model through a daemon. The model tests start a local HTTP server, set its
 * status and body, drive the coroutine to its end with run, and then look at both the returned
 * value and the request that the server recorded. The indexer reports trouble inside its tags,
 * through the extractor text, while the author returns a separate error alternative.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "router/agents_md.h"
#include "router/author.h"
#include "router/derived_tags.h"
#include "router/indexer.h"
#include "support/http_test_server.h"

namespace zelk::router {
namespace {

// Runs one coroutine to completion on its own io_context and hands back its value. The body and
// the locals it captures by reference stay alive because io.run() returns once no work is left.
// The optional lets T lack a default constructor.
template <class F>
auto run(F&& make) {
  using T = typename decltype(make())::value_type;
  boost::asio::io_context io;
  std::optional<T> out;
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto work = make();
    out.emplace(co_await std::move(work));
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Steps one character past each hit, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& s, std::string_view part) {
  std::size_t n = 0;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

TEST(AgentsMd, TemplatesByDriverKind) {
  const std::string generic = agents_md::template_for("mcp");
  EXPECT_EQ(generic.size(), 541u);
  EXPECT_EQ(count_of(generic, "\n"), 41u);
  // Kinds are matched exactly: other capitals, a leading space or a longer name fall back to the
  // generic template.
  for (const char* k : {"Claude", "", "claude-code", " claude"})
    EXPECT_EQ(agents_md::template_for(k), generic) << k;
  const std::string http = agents_md::template_for("deepseek");
  EXPECT_TRUE(http.starts_with("# AGENTS.md — deepseek\n"));
  EXPECT_EQ(count_of(http, "deepseek"), 3u);
  EXPECT_EQ(count_of(http, "\n"), 52u);
  EXPECT_NE(http.find("- input: `{ \"prompt\": \"...\", \"model\"?: \"...\" }` (JSON)\n"),
            std::string::npos);
  const std::string cli = agents_md::template_for("claude");
  EXPECT_TRUE(cli.starts_with("# AGENTS.md — claude\n"));
  EXPECT_EQ(count_of(cli, "claude"), 3u);
  EXPECT_EQ(count_of(cli, "\n"), 54u);
  EXPECT_TRUE(cli.ends_with("## Version\n\nv1\n"));
}

TEST(AgentsMd, AcceptsSection) {
  // An empty list gives no section at all, not a heading with nothing under it.
  EXPECT_FALSE(agents_md::render_accepts_section({}));
  auto s = agents_md::render_accepts_section({"image/png", "text/"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 117u);
  EXPECT_TRUE(s->ends_with("\n\n- image/png\n- text/\n"));
}

TEST(DerivedTags, MatchQuery) {
  protocol::DerivedTags tags;
  tags.can_do = {"convert pdf to text"};
  tags.cannot_do = {"edit files"};
  // "convert" and "pdf" hit the one can_do entry and "files" hits the cannot_do entry, giving 1
  // and 1. The expected triples fit a last number of positive minus negative, floored at zero: 1-1
  // gives 0, 3-0 gives 3, and 1-2 gives 0.
  EXPECT_EQ(derived_tags::match_query("Convert PDF files", tags),
            (derived_tags::TagMatch{1, 1, 0}));
  // Very short words are ignored: "to" does occur in the can_do entry, yet nothing matches. The
  // single letters split from "a.b.c" fare the same.
  EXPECT_EQ(derived_tags::match_query("to do it", tags), (derived_tags::TagMatch{}));
  EXPECT_EQ(derived_tags::match_query("a.b.c", tags), (derived_tags::TagMatch{}));

  protocol::DerivedTags t2;
  t2.can_do = {"concatenate files", "cat pictures"};
  t2.examples_yes = {"cat, dog and bird", "nothing"};
  t2.examples_no = {"other"};
  // "cat" matches inside longer words; an entry counts once however many tokens it holds.
  EXPECT_EQ(derived_tags::match_query("cat dog bird", t2), (derived_tags::TagMatch{3, 0, 3}));
  // Punctuation separates words, so this holds "pdf" and "text"; both hit the same entry, which
  // counts once.
  EXPECT_EQ(derived_tags::match_query("pdf->text", tags).positive, 1u);
  protocol::DerivedTags cjk;
  cjk.can_do = {"翻译日本语文本"};
  // The query is found inside an entry that has no spaces, so matching cannot depend on word
  // boundaries in the entry.
  EXPECT_EQ(derived_tags::match_query("日本语文", cjk).positive, 1u);
  protocol::DerivedTags refusing;
  refusing.cannot_do = {"pdf", "pdfs"};
  refusing.can_do = {"pdf"};
  EXPECT_EQ(derived_tags::match_query("pdf", refusing), (derived_tags::TagMatch{1, 2, 0}));
}

TEST(Indexer, ExtractJsonObject) {
  // The object runs from its opening brace to the one that balances it, with surrounding prose or
  // a code fence dropped. Braces inside strings count too, so {"a":"}"} ends at the quoted brace,
  // and a closing brace ahead of the first opening one yields an empty string.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"here: {\"a\":{\"b\":2}} done", "{\"a\":{\"b\":2}}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```json\n```", ""},
      {"} {\"a\":1}", ""},
      {"x {\"a\":\"}\"} y", "{\"a\":\"}"},
      {"", ""},
      {"no braces", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(indexer::extract_json_object(c.in), c.want) << c.in;
  EXPECT_EQ(indexer::kPromptPreamble.size(), 901u);
}

// A stand-in for the daemon's "/call" route.
struct FakeDaemon {
  int status = 200;
  std::string body;
  std::string seen_body, seen_target, seen_token;
  // Declared last so that the fields its handler uses are built before the server starts and
  // outlive it on destruction.
  test::HttpTestServer server{[this](const test::HttpRequest& req) {
    seen_body = req.body();
    seen_target = std::string(req.target());
    seen_token = std::string(req["X-Zelk-Admin-Token"]);
    test::HttpResponse r{static_cast<test::http::status>(status), 11};
    r.set(test::http::field::content_type, "application/json");
    r.body() = body;
    r.prepare_payload();
    return r;
  }};
  // The extra slashes test that the client trims them: the request must still arrive at "/call".
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "///"; }
};

indexer::LocalLlmIndexer make(const std::string& base) {
  return indexer::LocalLlmIndexer(base, "llm", "12D3KooSelf", std::string("tok"), http::Client());
}

TEST(Indexer, ReadsTheModelsAnswer) {
  FakeDaemon d;
  auto idx = make(d.base());
  // A result object with tags is used directly; otherwise JSON is looked for in result.text, or in
  // the summary when the result is a plain string. Unusable answers give empty tags, not a
  // failure. The extractor is overwritten, so "x" from the model becomes "llm", and a 404 ignores
  // its body and records the status.
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> can_do;
    std::string extractor;
  } cases[] = {
      {200,
       R"({"result":{"canDo":["convert pdf"],"version":"v1","extractor":"x"}})",
       {"convert pdf"},
       "llm"},
      {200, R"({"result":{"text":"Sure: {\"canDo\":[\"a\"]} ok"}})", {"a"}, "llm"},
      {200, R"({"result":{"text":"```json\n{\"canDo\":[\"b\"]}\n```"}})", {"b"}, "llm"},
      {200, R"({"result":{"text":"nothing"}})", {}, "llm"},
      {200, R"({"result":"plain","summary":"{\"canDo\":[\"c\"]}"})", {"c"}, "llm"},
      {200, R"({"result":null})", {}, "llm"},
      {200, R"([1])", {}, "llm"},
      {200, R"({})", {}, "llm"},
      {200, "not json", {}, "llm"},
      {404, R"({"result":{"canDo":["x"]}})", {}, "llm:status-404"},
  };
  for (const auto& c : cases) {
    d.status = c.status;
    d.body = c.body;
    auto tags = run([&] { return idx.index("# AGENTS.md\n"); });
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->can_do, c.can_do) << c.body;
    EXPECT_EQ(tags->extractor, c.extractor) << c.body;
    EXPECT_TRUE(tags->extracted_at);
  }
  EXPECT_EQ(d.seen_target, "/call");
  EXPECT_EQ(d.seen_token, "tok");
  auto sent = nlohmann::json::parse(d.seen_body);
  // Checked on the raw text because nlohmann::json sorts its keys when parsing, which would hide
  // the order in which they were sent.
  EXPECT_EQ(d.seen_body.find("{\"capability\":\"llm\",\"peerId\":\"12D3KooSelf\",\"input\":"), 0u);
  EXPECT_EQ(sent["newSession"], true);
  EXPECT_EQ(sent["input"]["prompt"],
            std::string(indexer::kPromptPreamble) + "# AGENTS.md\n" + "\n---");

  // Relies on nothing listening on this port; the refused connection becomes an extractor of
  // "llm:error" on an otherwise successful result.
  auto gone = make("http://127.0.0.1:9");
  auto tags = run([&] { return gone.index(""); });
  EXPECT_EQ(tags->extractor, "llm:error");
  auto noop = run([] { return indexer::NoopIndexer().index("x"); });
  EXPECT_EQ(noop->extractor, "noop");
  EXPECT_TRUE(noop->can_do.empty());
}

TEST(Author, TemplateAndModelDrafts) {
  auto t = run([] { return author::TemplateAuthor().draft({"id", "ollama", "desc"}); });
  auto& draft = std::get<author::Draft>(t);
  EXPECT_EQ(draft.author, "noop");
  EXPECT_EQ(draft.markdown, agents_md::template_for("ollama"));

  FakeDaemon d;
  auto llm = make(d.base());
  // Text before the heading and code fences are removed, and the draft ends in one newline. A
  // result object without text is written out as JSON, but an empty object gives way to the
  // summary. An empty string does not: it is an error even with a summary present.
  struct Case {
    int status;
    std::string body;
    std::string markdown;  // empty: an error
    std::string error;
  } cases[] = {
      {200, R"({"result":"# AGENTS.md\nok"})", "# AGENTS.md\nok\n", ""},
      {200, R"({"result":"Here it is:\n# AGENTS.md\nx\n"})", "# AGENTS.md\nx\n", ""},
      {200, R"({"result":"```markdown\n# AGENTS.md\ny\n```"})", "# AGENTS.md\ny\n", ""},
      {200, R"({"result":{"text":"T"}})", "T\n", ""},
      {200, R"({"result":{"reply":"x"}})", "{\"reply\":\"x\"}\n", ""},
      {200, R"({"result":{},"summary":"S"})", "S\n", ""},
      {200, R"({"result":"","summary":"S"})", "", "LLM produced no markdown"},
      {200, R"({"result":"  \n "})", "", "LLM produced no markdown"},
      {200, R"([1])", "", "LLM produced no markdown"},
      {500, "boom", "", "daemon HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    d.status = c.status;
    d.body = c.body;
    auto r = run([&] { return llm.draft({"cap", "claude", "does things"}); });
    if (c.markdown.empty()) {
      ASSERT_TRUE(std::holds_alternative<author::AuthorError>(r)) << c.body;
      EXPECT_EQ(std::get<author::AuthorError>(r).message(), c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<author::Draft>(r)) << c.body;
      EXPECT_EQ(std::get<author::Draft>(r).markdown, c.markdown);
      EXPECT_EQ(std::get<author::Draft>(r).author, "llm");
    }
  }
  // The server keeps the last request it saw, here the one answered with 500, since recording
  // happens whatever the reply is.
  const auto prompt = nlohmann::json::parse(d.seen_body)["input"]["prompt"].get<std::string>();
  EXPECT_NE(prompt.find("CAP ID: cap\nDRIVER KIND: claude\n\nUSER DESCRIPTION:\ndoes things\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("v1\n\n---\n"));
  d.body = "not json";
  // The last case left the status at 500, which would produce the HTTP error instead of the
  // decoding error wanted here.
  d.status = 200;
  auto bad = run([&] { return llm.draft({"cap", "claude", "d"}); });
  EXPECT_TRUE(std::get<author::AuthorError>(bad).message().starts_with("decode: /call body: "));
  auto gone = make("http://127.0.0.1:9");
  auto none = run([&] { return gone.draft({"cap", "claude", "d"}); });
  EXPECT_TRUE(std::get<author::AuthorError>(none).message().starts_with("transport: /call: "));
}

}  // namespace
}  // namespace zelk::router
