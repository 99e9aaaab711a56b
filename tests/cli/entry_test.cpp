// The interactive front's pure parts: the line editor's buffer, history and drawing, the
// slash-command hints, and the helpers of the REPL, publishing and SOUL files.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli/cmds/chat/dispatch_helpers.h"
#include "cli/cmds/chat_helper.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/host_skill.h"
#include "cli/cmds/ship_error.h"
#include "cli/cmds/soul.h"
#include "cli/line_editor/line_editor.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace entry = zelk::cli::cmds::entry;
namespace le = zelk::cli::line_editor;
namespace fs = std::filesystem;
using zelk::cli::cmds::chat_helper::ChatHelper;
namespace slash_commands = zelk::cli::cmds::slash_commands;

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LineEditorBuffer, EditsByCharacterNotByte) {
  le::Buffer b;
  b.insert("aé中");
  b.left();
  EXPECT_EQ(b.cursor(), 3u);  // before the three-byte character
  b.backspace();              // removes the two-byte é
  EXPECT_EQ(b.text(), "a中");
  b.home();
  b.del();
  EXPECT_EQ(b.text(), "中");
  b.set("one two three");
  b.kill_word_back();
  EXPECT_EQ(b.text(), "one two ");
  b.word_left();
  EXPECT_EQ(b.cursor(), 4u);
  b.kill_to_end();
  EXPECT_EQ(b.text(), "one ");
  b.end();
  b.kill_to_start();
  EXPECT_EQ(b.text(), "");
  b.set("ab");
  b.transpose();
  EXPECT_EQ(b.text(), "ba");
}

TEST(LineEditorHistory, KeepsTheLastEntriesWithoutRepeatsInAPrivateFile) {
  zelk::test::TempDir dir;
  le::LineEditor ed(le::Options{.history_limit = 3});
  for (const char* l : {"a", "b", "b", "  ", "c", "d"}) ed.add_history(l);
  EXPECT_EQ(ed.history(), (std::vector<std::string>{"b", "c", "d"}));
  const fs::path file = dir / "hist";
  ASSERT_TRUE(ed.save_history(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  le::LineEditor again(le::Options{.history_limit = 2});
  again.load_history(file);
  EXPECT_EQ(again.history(), (std::vector<std::string>{"c", "d"}));
  again.load_history(dir / "missing");  // ignored
  EXPECT_EQ(again.history().size(), 2u);
}

TEST(LineEditorRender, UsesTheWidthFunctionAndDrawsTheHint) {
  le::Options o;
  o.helper.hint = [](std::string_view line, std::size_t) -> std::optional<std::string> {
    if (line == "/he") return "lp";
    return std::nullopt;
  };
  o.helper.highlight_hint = [](std::string_view h) { return "<" + std::string(h) + ">"; };
  le::LineEditor ed(o);
  le::Buffer b;
  b.set("/he");
  EXPECT_EQ(ed.render("> ", b, 80), "\r> /he<lp>\x1b[K\r\x1b[5C");
  // Wide characters take two cells each: the cursor lands after 2 + 4 cells.
  b.set("中文");
  EXPECT_EQ(ed.render("> ", b, 80), "\r> 中文\x1b[K\r\x1b[6C");
  // A width function of the caller's is used as given.
  le::Options narrow;
  narrow.width = [](char32_t) { return 1; };
  le::LineEditor ed2(narrow);
  EXPECT_EQ(ed2.render("> ", b, 80), "\r> 中文\x1b[K\r\x1b[4C");
  // A line longer than the terminal scrolls so that the cursor stays visible.
  b.set(std::string(30, 'x'));
  std::string drawn = ed2.render("> ", b, 12);
  EXPECT_EQ(drawn, "\r> " + std::string(9, 'x') + "\x1b[K\r\x1b[11C");
}

TEST(ChatHelper, HintsAndCompletionsFollowTheTableInLineMode) {
  ChatHelper h;
  struct Case {
    const char* line;
    std::optional<std::string> hint;
  };
  for (const Case& c : std::vector<Case>{{"/pe", "er"},
                                         {"/peer", " [<action>]"},
                                         {"/ex", "pose"},
                                         {"/help", std::nullopt},
                                         {"/chat", " [query]"},
                                         {"/use", std::nullopt},
                                         {"/s", "oul"},
                                         {"/q", "uit"},
                                         {"hello", std::nullopt}}) {
    EXPECT_EQ(h.hint(c.line, std::strlen(c.line)), c.hint) << c.line;
  }
  EXPECT_EQ(h.hint("/pe", 1), std::nullopt);  // cursor not at the end
  auto names = [&](const char* line) {
    std::vector<std::string> out;
    for (const auto& c : h.complete(line, std::strlen(line)).candidates)
      out.push_back(c.replacement);
    return out;
  };
  EXPECT_EQ(names("/ex"), (std::vector<std::string>{"/exit", "/expose"}));
  EXPECT_EQ(names("/s"), (std::vector<std::string>{"/soul", "/status", "/stop"}));
  EXPECT_TRUE(names("/use").empty());
  EXPECT_TRUE(names("hello").empty());
  EXPECT_EQ(ChatHelper::highlight_hint("x"), "\x1b[90mx\x1b[0m");
}

// Tab after a blank completes the command's argument words in place of the typed part.
TEST(ChatHelper, ArgumentWordsAfterABlank) {
  ChatHelper h;
  struct Case {
    std::string line;
    std::size_t start;
    std::vector<std::string> words;
  };
  const std::vector<std::string> presets = {"claude",
                                            "codex",
                                            "gemini",
                                            "qwen",
                                            "ollama",
                                            "deepseek",
                                            "glm",
                                            "kimi",
                                            "doubao",
                                            "openrouter",
                                            "apple-intelligence"};
  std::vector<std::string> llm = {"--batch", "--llm"};
  llm.insert(llm.end(), presets.begin(), presets.end());
  for (const Case& c : std::vector<Case>{
           {"/task ", 6, {"list", "get", "logs", "watch", "wait", "cancel"}},
           {"/task l", 6, {"list", "logs"}},
           {"/task list ", 0, {}},
           {"/task\t", 0, {}},  // a tab is not a blank
           {"/find ", 6, {"--pid"}},
           {"/find --pid abc ", 16, {"--cap"}},
           {"/find --pid x --cap y ", 0, {}},
           {"/publish ", 9, {"tool", "agent"}},
           {"/expose tool --", 13, {"--mcp", "--http", "--id"}},
           {"/publish agent --llm ", 21, presets},
           {"/publish llm ", 13, llm},
           {"/publish llm --llm ", 0, {}},
           {"/backup all ", 12, {"export", "import"}},
           {"/log foo ", 9, {"--task-id", "--session-id"}},
           {"/caps  d", 7, {"doctor"}},
           {"/nosuch ", 0, {}},
           {"task ", 0, {}},
       }) {
    auto got = h.complete(c.line, c.line.size());
    std::vector<std::string> words;
    for (const auto& cand : got.candidates) {
      EXPECT_EQ(cand.display, cand.replacement);
      words.push_back(cand.replacement);
    }
    EXPECT_EQ(words, c.words) << c.line;
    if (!c.words.empty()) {
      EXPECT_EQ(got.start, c.start) << c.line;
    }
  }
  // The cursor inside the line: only the text before it counts.
  EXPECT_EQ(h.complete("/room s and more", 7).start, 6u);
  EXPECT_EQ(h.complete("/room s and more", 7).candidates.size(), 2u);  // start, show
  EXPECT_EQ(slash_commands::argument_description("/task", 0, "logs"), "任务日志");
  EXPECT_EQ(slash_commands::argument_description("/task", 1, "logs"), "");
  EXPECT_EQ(slash_commands::argument_description("/publish", 0, "tool"), "工具型 cap");
  EXPECT_EQ(slash_commands::argument_description("/find", 3, "--cap"), "限定 cap 名称");
}

TEST(EntryHelpers, ShortenId) {
  EXPECT_EQ(entry::shorten_id(std::string(24, 'a')), std::string(24, 'a'));
  std::string id = "12345678" + std::string(38, 'x') + "abcdef";
  EXPECT_EQ(entry::shorten_id(id), "12345678…abcdef");
}

TEST(EntryHelpers, SseBlocksSplitOnlyAtTwoLineFeeds) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto collect = [&](const std::string& n, const std::string& d) {
    seen.emplace_back(n, d);
    return true;
  };
  std::string buf =
      "event: chunk\ndata: a\ndata: b\n\nevent: x\r\n\r\nevent: y\ndata: 1\n\n: c\n\nevent: "
      "z\ndata";
  entry::drain_sse_blocks(buf, collect);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"chunk", "a\nb"}));
  // The \r\n\r\n block is not a block boundary: it runs into the next one.
  EXPECT_EQ(seen[1].first, "y");
  EXPECT_EQ(seen[1].second, "1");
  EXPECT_EQ(buf, "event: z\ndata");  // an unfinished block stays buffered
}

TEST(EntryPublish, ParsesOptionsLeftToRight) {
  auto a = entry::parse_publish_args({"--batch", "--llm", "ollama"});
  EXPECT_EQ(a.options.at("batch"), "");
  EXPECT_EQ(a.options.at("llm"), "ollama");
  auto b = entry::parse_publish_args({"--mcp", "npx", "srv", "--id", "x"});
  EXPECT_EQ(b.options.at("mcp"), "npx srv --id x");
  EXPECT_FALSE(b.id);
  auto c = entry::parse_publish_args({"python3", "bot.py", "--id", "bot", "--raw", "--id"});
  EXPECT_EQ(c.positional, (std::vector<std::string>{"python3", "bot.py"}));
  EXPECT_EQ(c.id, "bot");
  EXPECT_TRUE(c.options.count("raw"));
  auto d = entry::parse_publish_args({"--batch", "./dir", "--bogus"});
  EXPECT_EQ(d.options.at("batch"), "./dir");
  EXPECT_EQ(d.positional, (std::vector<std::string>{"--bogus"}));
}

TEST(EntryPublish, InfersTheProvider) {
  EXPECT_EQ(entry::infer_provider("x", "/usr/local/bin/claude -p"), "anthropic");
  EXPECT_EQ(entry::infer_provider("x", "codex exec"), "codex");
  EXPECT_EQ(entry::infer_provider("my-gpt", "python3 bot.py"), "openai");
  EXPECT_EQ(entry::infer_provider("x", "ollama run llama3"), std::nullopt);
}

TEST(EntrySoul, BuildsDriverCommandLines) {
  using O = std::optional<std::string>;
  struct Case {
    O llm, model, sandbox, reasoning;
    std::string cmd;  // empty: an error
    std::string kind;
  };
  zelk::test::TempDir dir;
  const fs::path soul = dir / "a.md";
  std::ofstream(soul) << "x";
  const std::string cd = fs::canonical(dir.path()).string();
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            "claude -p --output-format=text", "claude"},
           {"claude", "opus", "L3", "high", "claude -p --output-format=text --model opus",
            "claude"},
           {"codex", "m", "ro", "high",
            "codex exec --skip-git-repo-check --color=never --cd " + cd +
                " --model m --sandbox ro -c reasoning_effort=high",
            "codex"},
           {"gemini", std::nullopt, "x", std::nullopt, "gemini -p", "gemini"},
           {"ollama", "llama3", std::nullopt, std::nullopt, "ollama run llama3", "ollama"},
           {"ollama:qwen", std::nullopt, std::nullopt, std::nullopt, "ollama run qwen", "ollama"},
           {"default:cat -n", std::nullopt, std::nullopt, std::nullopt, "cat -n", "default"},
           {"ollama", std::nullopt, std::nullopt, std::nullopt, "", ""},
           {"default:", std::nullopt, std::nullopt, std::nullopt, "", ""},
           {"mystery", std::nullopt, std::nullopt, std::nullopt, "", ""}}) {
    auto r = entry::build_llm_command(c.llm, c.model, c.sandbox, c.reasoning, soul);
    if (c.cmd.empty()) {
      EXPECT_FALSE(r) << c.llm.value_or("-");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->first, c.cmd);
      EXPECT_EQ(r->second, c.kind);
    }
  }
}

TEST(EntrySoul, ParsesFrontMatterOfTheTemplates) {
  auto s = zelk::cli::cmds::soul::parse_soul(entry::soul_template("id: bob"));
  EXPECT_EQ(s.id, "bob");
  EXPECT_EQ(s.llm, "claude");
  EXPECT_EQ(s.visibility, "public");
  EXPECT_EQ(s.sandbox, "L3");
  EXPECT_TRUE(s.allowed_owners.empty());
  EXPECT_TRUE(s.body.starts_with("You are a ..."));
  EXPECT_EQ(entry::soul_template("id: my-agent").size(), 700u);
  auto a = zelk::cli::cmds::soul::parse_soul(entry::agent_soul_template("bot", "default:cat"));
  EXPECT_EQ(a.id, "bot");
  EXPECT_EQ(a.llm, "default:cat");
  EXPECT_EQ(a.visibility, "friends");
  auto lists = zelk::cli::cmds::soul::parse_soul(
      "---\nallowedOwners:\n  - zelk1a\n  - \"zelk1b\"\nallowedPeerIds: [p1, p2]\nshort: 'hi # "
      "x'\n---\nbody");
  EXPECT_EQ(lists.allowed_owners, (std::vector<std::string>{"zelk1a", "zelk1b"}));
  EXPECT_EQ(lists.allowed_peer_ids, (std::vector<std::string>{"[p1, p2]"}));
  EXPECT_EQ(lists.short_description, "hi # x");
  EXPECT_EQ(lists.body, "body");
  EXPECT_EQ(zelk::cli::cmds::soul::parse_soul("no front matter").body, "no front matter");
}

TEST(EntrySoul, MarkdownFilesOfAFolder) {
  zelk::test::TempDir dir;
  for (const char* n : {"a.md", "b.MD", ".md", "notes.txt"}) std::ofstream(dir / n) << "x";
  fs::create_directory(dir / "folder.md");
  auto it = entry::next_soul_file(dir.path());
  std::vector<std::string> names;
  while (auto p = it.next()) names.push_back(p->filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "folder.md"}));
  auto none = entry::next_soul_file(dir / "missing");
  EXPECT_FALSE(none.next());
}

TEST(EntryWizard, ProviderKeyFileIsPrivateFromTheStart) {
  zelk::test::TempDir home;
  zelk::test::ScopedEnv env("HOME", home.path().string());
  auto path = entry::write_provider_key("anthropic", "sk-ant-xyz");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, home / ".zelk/auth-proxy/anthropic-key.json");
  EXPECT_EQ(slurp_file(*path), "{\n  \"accessToken\": \"sk-ant-xyz\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EntryWizard, DetectsLoginsOnlyWithTheToolOnPath) {
  zelk::test::TempDir home;
  fs::create_directories(home / "bin");
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex/auth.json") << "{}";
  zelk::test::ScopedEnv h("HOME", home.path().string());
  zelk::test::ScopedEnv k("OPENAI_API_KEY", "x");
  zelk::test::ScopedEnv p("PATH", (home / "bin").string());
  EXPECT_TRUE(entry::detect_cli_logins().empty());
  std::ofstream(home / "bin/codex") << "#!/bin/sh\n";
  fs::permissions(home / "bin/codex", fs::perms::owner_all);
  // The codex login file wins over the key: one (codex, codex) pair, no (codex, openai).
  EXPECT_EQ(entry::detect_cli_logins(),
            (std::vector<std::pair<std::string, std::string>>{{"codex", "codex"}}));
  fs::remove(home / ".codex/auth.json");
  EXPECT_EQ(entry::detect_cli_logins(),
            (std::vector<std::pair<std::string, std::string>>{{"codex", "openai"}}));
}

TEST(HostSkill, VersionsCompareAsBytes) {
  namespace hs = zelk::cli::cmds::host_skill;
  EXPECT_EQ(hs::skill_version(hs::SKILL_CONTENT), "0.1.0-alpha.46");
  EXPECT_EQ(hs::skill_version("x <!-- zelk-skill-version:  1.2 --> y"), "1.2");
  EXPECT_EQ(hs::skill_version("<!-- zelk-skill-version: 1.2"), std::nullopt);
  EXPECT_GT(std::string("0.1.0-alpha.5"), std::string("0.1.0-alpha.46"));
}

TEST(HostSkill, InstallsUpgradesAndLeavesUserCopies) {
  namespace hs = zelk::cli::cmds::host_skill;
  zelk::test::TempDir home;
  zelk::test::ScopedEnv h("HOME", home.path().string());
  // Neither folder: nothing written.
  ASSERT_TRUE(hs::install_skill("all", false));
  EXPECT_FALSE(fs::exists(home / ".claude"));
  fs::create_directories(home / ".claude");
  const fs::path file = home / ".claude/skills/zelk/SKILL.md";
  ASSERT_TRUE(hs::install_skill("claude", false));
  EXPECT_EQ(slurp_file(file), hs::SKILL_CONTENT);
  // A user-edited copy (no marker) stays unless forced.
  std::ofstream(file) << "mine";
  ASSERT_TRUE(hs::install_skill("claude", false));
  EXPECT_EQ(slurp_file(file), "mine");
  ASSERT_TRUE(hs::install_skill("claude", true));
  EXPECT_EQ(slurp_file(file), hs::SKILL_CONTENT);
  // An older marked copy is upgraded; a copy that sorts after it is left.
  std::ofstream(file) << "<!-- zelk-skill-version: 0.1.0-alpha.45 -->";
  ASSERT_TRUE(hs::install_skill("claude", false));
  EXPECT_EQ(slurp_file(file), hs::SKILL_CONTENT);
  std::ofstream(file) << "<!-- zelk-skill-version: 0.1.0-alpha.5 -->";
  ASSERT_TRUE(hs::install_skill("claude", false));
  EXPECT_EQ(slurp_file(file), "<!-- zelk-skill-version: 0.1.0-alpha.5 -->");
  ASSERT_TRUE(hs::install_skill("Claude", false));  // unknown provider: no error
}

}  // namespace

namespace {

namespace dispatch = zelk::cli::cmds::chat::dispatch;

TEST(ChatDispatchHelpers, NumbersAndTaskRequests) {
  using O = std::optional<std::string>;
  EXPECT_EQ(dispatch::parse_timeout_secs(O("+30")), 30u);
  EXPECT_EQ(dispatch::parse_timeout_secs(O("18446744073709551615")), UINT64_MAX);
  for (const char* bad : {"30s", "-1", "", "+", "18446744073709551616"})
    EXPECT_EQ(dispatch::parse_timeout_secs(O(bad)), std::nullopt) << bad;
  EXPECT_EQ(dispatch::parse_timeout_secs(std::nullopt), std::nullopt);
  EXPECT_EQ(dispatch::parse_turn_seq(O("4294967295")), 4294967295u);
  EXPECT_EQ(dispatch::parse_turn_seq(O("4294967296")), std::nullopt);
  EXPECT_FALSE(dispatch::task_logs_arg(std::nullopt));
  auto logs = dispatch::task_logs_arg(O("../anything"));
  ASSERT_TRUE(logs);
  EXPECT_EQ(std::get<zelk::cmds::TaskLogs>(*logs).id, "../anything");
  auto wait = dispatch::task_wait_arg(O("t1"));
  EXPECT_EQ(std::get<zelk::cmds::TaskWait>(*wait).timeout, std::nullopt);
}

TEST(ChatDispatchHelpers, ListEditsKeepOrder) {
  using zelk::cli::cmds::chat::Candidate;
  auto c = [](std::string addr, std::string cap) {
    return Candidate{std::move(addr), std::move(cap), "", std::nullopt, true};
  };
  std::vector<Candidate> t = {c("alice-p1", "x"), c("bob-p2", "y"), c("alibaba-p12", "x2"),
                              c("ali-p3", "z")};
  dispatch::remove_target_named(t, "x");  // exact cap only
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].addr, "alibaba-p12");
  dispatch::kick_targets_named(t, "ali");  // the address holds the text
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].addr, "bob-p2");
  std::vector<Candidate> list = {c("a", "1"), c("b", "2"), c("c", "3")};
  EXPECT_EQ(dispatch::remove_pending_at(list, 1).addr, "b");
  EXPECT_EQ(list[1].addr, "c");
  dispatch::kick_targets_named(list, "");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(dispatch::make_jelly_pet("jelly")->name(), "jelly");
}

}  // namespace

namespace {

namespace ship = zelk::cli::cmds::ship_error;

TEST(ShipError, DebugTextFlatAndPretty) {
  EXPECT_EQ(
      ship::debug_text(ship::OrderViolation{ship::ShipStep::HumanGate, ship::ShipStep::RunTests}),
      "OrderViolation { tried: HumanGate, prereq_missing: RunTests }");
  ship::ShipError irrev = ship::StepFailedIrreversible{
      ship::ShipStep::NpmPublishNext,
      "tag \"next\" taken",
      {ship::ShipMitigation::RemoveNextTag, ship::ShipMitigation::BumpToNewVersion}};
  EXPECT_EQ(ship::debug_text(irrev),
            "StepFailedIrreversible { step: NpmPublishNext, err: \"tag \\\"next\\\" taken\", "
            "mitigation: [RemoveNextTag, BumpToNewVersion] }");
  ship::ShipError fan = ship::PartialFanout{
      ship::ShipStep::RestartBootstraps, {}, {{ship::ShipTarget::Bootstrap2, "down"}}};
  EXPECT_EQ(
      ship::debug_text(fan),
      "PartialFanout { step: RestartBootstraps, succeeded: [], failed: [(Bootstrap2, \"down\")] }");
  EXPECT_EQ(ship::debug_text(fan, true),
            "PartialFanout {\n    step: RestartBootstraps,\n    succeeded: [],\n    failed: [\n"
            "        (\n            Bootstrap2,\n            \"down\",\n        ),\n    ],\n}");
}

}  // namespace
