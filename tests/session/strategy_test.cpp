/*
 * Checks how session strategies turn a turn's context into child arguments, find a tool's session
 * id in its output and recognise a lost session. Most tests call a strategy directly with a small
 * hand-made context, or build one from JSON through config_of and build_strategy. The last test
 * runs a real Python tool through run_turn, carrying the captured id between turns in one
 * TurnContext and the tool's state in a temporary home. Its turns build on each other, so their
 * order matters.
 */
#include "session/strategy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "codec/codec.h"
#include "sandbox/child_run.h"
#include "session/fallback.h"
#include "session/proxy_mediated.h"
#include "session/run_sync.h"
#include "support/temp_dir.h"

#ifndef ZELK_SESSION_TESTS_DIR
#define ZELK_SESSION_TESTS_DIR "tests/session"
#endif

namespace zelk::session {
namespace {

using Args = std::vector<std::string>;

using test::run_sync;

protocol::SessionStrategy config_of(const std::string& json) {
  auto c = codec::from_json<protocol::SessionStrategy>(json);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

protocol::CaptureSpec init_capture() {
  return protocol::NdjsonField{"/type", "system", "/session_id"};
}

TurnContext ctx_of(std::optional<std::string> sid, std::optional<std::string> ext,
                   std::uint32_t turns) {
  return TurnContext{"peer-1", std::move(sid), std::move(ext), turns};
}

TEST(Strategy, StatelessPassesTheInputThrough) {
  Stateless s;
  const auto inv = s.build_invocation(ctx_of("s1", "x1", 4), {"--base"}, {{"prompt", "hi"}});
  EXPECT_TRUE(inv.args.empty());
  EXPECT_EQ(inv.input, (nlohmann::json{{"prompt", "hi"}}));
  EXPECT_TRUE(inv.env.empty());
  EXPECT_FALSE(inv.capture_session);
  Invocation i2;
  EXPECT_EQ(run_sync(s.post_prepare(ctx_of({}, {}, 0), i2)), std::nullopt);
  EXPECT_EQ(s.capture_session_id("{\"session_id\":\"x\"}"), std::nullopt);
  EXPECT_FALSE(s.is_session_lost("Session not found", 1));
  EXPECT_EQ(s.fallback(), nullptr);
}

// Without a capture spec the turn count picks the template: 0 gives fresh, 3 gives resume. With
// one, the external id decides, so five turns without it still start fresh and zero turns with it
// resume.
TEST(Strategy, NativeCliChoosesTemplatesAndFillsPlaceholders) {
  const Args fresh = {"--new", "{session_id}", "{external_session_id}"};
  // Placeholders are replaced at each occurrence, also inside a longer argument. With s1 and x9
  // this becomes --resume=x9/s1s1; without x9 the external placeholder falls back to s1, giving
  // --resume=s1/s1s1.
  const Args resume = {"--resume={external_session_id}/{session_id}{session_id}"};
  NativeCli plain(fresh, resume, std::nullopt);
  NativeCli capturing(fresh, resume, init_capture());
  struct Case {
    const NativeCli* s;
    TurnContext ctx;
    Args args;
    bool capture;
  };
  const Case cases[] = {
      {&plain, ctx_of({}, {}, 0), {"--new", "", ""}, false},
      {&plain, ctx_of("s1", {}, 0), {"--new", "s1", "s1"}, false},
      {&plain, ctx_of("s1", {}, 3), {"--resume=s1/s1s1"}, false},
      {&plain, ctx_of("s1", "x9", 3), {"--resume=x9/s1s1"}, false},
      {&capturing, ctx_of("s1", {}, 5), {"--new", "s1", "s1"}, true},
      {&capturing, ctx_of({}, "x9", 0), {"--resume=x9/"}, false},
      {&capturing, ctx_of("s1", "x9", 0), {"--resume=x9/s1s1"}, false},
  };
  for (const auto& tc : cases) {
    const auto inv = tc.s->build_invocation(tc.ctx, {"ignored"}, "in");
    EXPECT_EQ(inv.args, tc.args);
    EXPECT_EQ(inv.capture_session, tc.capture);
    EXPECT_EQ(inv.input, "in");
    EXPECT_TRUE(inv.env.empty());
  }
  NativeCli empty({}, {}, std::nullopt);
  EXPECT_TRUE(empty.build_invocation(ctx_of({}, {}, 0), {}, nullptr).args.empty());
}

TEST(Strategy, NativeCliCapture) {
  NativeCli s({}, {}, init_capture());
  // Lines are trimmed, and those that are not JSON or do not match are passed over. The match is
  // exact in type and case: 1 and System do not match, and an id of 7 is not a usable string. A
  // byte that is not valid UTF-8 spoils the result even after a good line.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\n  {\"type\":\"system\",\"session_id\":\"abc\"}  \r\n", "abc"},
      {"not json\n{\"type\":\"other\",\"session_id\":\"no\"}\n{\"type\":\"system\","
       "\"session_id\":\"yes\"}",
       "yes"},
      // The first matching line decides, even without a usable id.
      {"{\"type\":\"system\"}\n{\"type\":\"system\",\"session_id\":\"late\"}\n", std::nullopt},
      {"{\"type\":\"system\",\"session_id\":7}\n", std::nullopt},
      {"{\"type\":\"System\",\"session_id\":\"case\"}\n", std::nullopt},
      {"{\"type\":1,\"session_id\":\"num\"}\n", std::nullopt},
      {"{\"type\":\"system\",\"session_id\":\"ok\"}\n\xff\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(s.capture_session_id(out), want) << out;
  EXPECT_EQ(NativeCli({}, {}, std::nullopt).capture_session_id("{\"type\":\"system\"}"),
            std::nullopt);
}

TEST(Strategy, JsonPointer) {
  const auto doc = nlohmann::json::parse(R"({"a/b":{"m~n":[10,{"x":"y"}]},"":1})");
  EXPECT_EQ(*json_pointer_lookup(doc, ""), doc);
  // In a pointer ~1 stands for / and ~0 for ~, so this walks key a/b, key m~n, index 1 and key x
  // to reach y.
  EXPECT_EQ(*json_pointer_lookup(doc, "/a~1b/m~0n/1/x"), "y");
  EXPECT_EQ(*json_pointer_lookup(doc, "/"), 1);
  // Array indexes are strict: a leading zero, a negative number and 2, one past the end of this
  // two-element array, give a null pointer instead of an exception.
  EXPECT_EQ(json_pointer_lookup(doc, "/a~1b/m~0n/01"), nullptr);
  EXPECT_EQ(json_pointer_lookup(doc, "/a~1b/m~0n/2"), nullptr);
  EXPECT_EQ(json_pointer_lookup(doc, "/a~1b/m~0n/-1"), nullptr);
  EXPECT_EQ(json_pointer_lookup(doc, "a"), nullptr);
}

TEST(Strategy, LostSessionPhrases) {
  NativeCli s({}, {}, std::nullopt);
  for (const char* text :
       {"Error: SESSION NOT FOUND", "no such session", "Session does not exist", "INVALID session",
        "conversation not found", "Resume failed", "--resume: not found", "Unknown Session x"})
    EXPECT_TRUE(s.is_session_lost(text, std::nullopt)) << text;
  EXPECT_FALSE(s.is_session_lost("session expired", 1));
}

TEST(Strategy, BuiltFromConfiguration) {
  const auto fb = build_strategy(
      config_of(R"({"kind":"fallback","primary":{"kind":"fallback","primary":{"kind":"native_cli",)"
                R"("new_argv":["--new"],"resume_argv":["--resume","{session_id}"]},"fallback":)"
                R"({"kind":"stateless"}},"fallback":{"kind":"stateless"}})"));
  EXPECT_EQ(fb->name(), "fallback");
  ASSERT_NE(fb->fallback(), nullptr);
  EXPECT_EQ(fb->fallback()->name(), "stateless");
  // Delegates down to the innermost primary.
  EXPECT_EQ(fb->build_invocation(ctx_of("s", {}, 2), {}, 1).args, (Args{"--resume", "s"}));
  EXPECT_TRUE(fb->is_session_lost("no such session", 1));

  // A proxy-mediated strategy inside a fallback never gets the checkout.
  const auto nested = build_strategy(
      config_of(R"({"kind":"fallback","primary":{"kind":"proxy_mediated","upstream_format":)"
                R"("open_ai_responses","token_env":"T"},"fallback":{"kind":"stateless"}})"),
      ProxyCheckout{"http://127.0.0.1:1/sessions/checkout", "b"});
  Invocation inv;
  // A checkout was passed to build_strategy, so this error shows that the fallback did not hand it
  // on to its primary.
  const auto err = run_sync(nested->post_prepare(ctx_of("s", {}, 0), inv));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(),
            "post_prepare failed: ProxyMediated strategy has no checkout_endpoint configured; "
            "daemon glue missing");
}

// The driver of one turn: what a bridged run does around the child, with a real child.
struct TurnResult {
  test::ChildRun run;
  std::optional<std::string> captured;
  bool session_lost = false;
};

// Takes the configuration beside the strategy built from it, because the check for a native_cli
// primary reads the configuration. The two have to belong together.
TurnResult run_turn(const Strategy& s, const protocol::SessionStrategy& config,
                    const TurnContext& ctx, const std::filesystem::path& home) {
  const Args base = {std::string(ZELK_SESSION_TESTS_DIR) + "/session_tool.py"};
  Invocation inv = s.build_invocation(ctx, base, "hello");
  // Runs before the arguments are copied, so that a change it makes to them reaches the child.
  EXPECT_EQ(run_sync(s.post_prepare(ctx, inv)), std::nullopt);
  // The script path has to come first, or python3 would take the strategy's options as its own.
  Args args = base;
  args.insert(args.end(), inv.args.begin(), inv.args.end());
  TurnResult r;
  r.run =
      test::run_with_env("python3", args, {{"PATH", std::getenv("PATH")}, {"HOME", home.string()}},
                         inv.input.get<std::string>());
  if (r.run.exit_code == 0 && inv.capture_session) r.captured = s.capture_session_id(r.run.out);
  // A failure counts as a lost session only if there was something to lose: a native_cli primary,
  // a session id and at least one earlier turn. Only then is the error text looked at.
  if (r.run.exit_code != 0 && innermost_primary_is_native_cli(config) && ctx.session_id &&
      ctx.turn_count != 0)
    r.session_lost = s.is_session_lost(r.run.err, r.run.exit_code);
  return r;
}

TEST(Strategy, NativeSessionsWithARealToolAndTheFallbackRetry) {
  test::TempDir home;
  const auto config =
      config_of(R"({"kind":"fallback","primary":{"kind":"native_cli","new_argv":["--new"],)"
                R"("resume_argv":["--resume","{external_session_id}"],"capture_session_id":)"
                R"({"kind":"ndjson_field","match_path":"/type","match_value":"system",)"
                R"("extract_path":"/session_id"}},"fallback":{"kind":"stateless"}})");
  const auto strategy = build_strategy(config);

  // Turn 1 starts a conversation and captures the tool's id.
  TurnContext ctx = ctx_of("srv-session", {}, 0);
  const auto t1 = run_turn(*strategy, config, ctx, home.path());
  ASSERT_EQ(t1.run.exit_code, 0) << t1.run.err;
  ASSERT_TRUE(t1.captured);
  EXPECT_TRUE(std::filesystem::exists(home / "sessions" / *t1.captured));

  // Turn 2 resumes it.
  ctx.external_session_id = t1.captured;
  // The captured id is what selects the resume template here, since the primary has a capture
  // spec; the count lets run_turn consider a lost session.
  ctx.turn_count = 1;
  const auto t2 = run_turn(*strategy, config, ctx, home.path());
  ASSERT_EQ(t2.run.exit_code, 0) << t2.run.err;
  const auto reply = nlohmann::json::parse(t2.run.out);
  EXPECT_EQ(reply["session"], *t1.captured);
  EXPECT_EQ(reply["turn"], 2);

  // The tool forgot the conversation: the failure is a lost session, and the single retry
  // runs with the stateless secondary.
  std::filesystem::remove_all(home / "sessions");
  ctx.turn_count = 2;
  const auto t3 = run_turn(*strategy, config, ctx, home.path());
  EXPECT_NE(t3.run.exit_code, 0);
  ASSERT_TRUE(t3.session_lost) << t3.run.err;
  // Yields the secondary's configuration, from which a new strategy is built. The context is
  // reused with the captured id still in it, which the stateless strategy ignores.
  const auto retry_config = retry_strategy(config);
  ASSERT_TRUE(retry_config);
  const auto retry = build_strategy(*retry_config);
  EXPECT_EQ(retry->name(), "stateless");
  const auto t4 = run_turn(*retry, *retry_config, ctx, home.path());
  ASSERT_EQ(t4.run.exit_code, 0) << t4.run.err;
  EXPECT_EQ(nlohmann::json::parse(t4.run.out)["text"], "stateless: hello");
  // A stateless configuration has no secondary, so the retry cannot lead to another one.
  EXPECT_FALSE(retry_strategy(*retry_config));

  // A first turn (turn count 0) that fails is never a lost session.
  ctx.turn_count = 0;
  const auto t5 = run_turn(*strategy, config, ctx, home.path());
  EXPECT_FALSE(t5.session_lost);
}

}  // namespace
}  // namespace zelk::session
