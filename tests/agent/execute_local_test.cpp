// Running the node's own caps for itself: the checks before the run, and what each final
// item books (statistics, session turns, the audit report).
#include "agent/runtime/execute.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "agent/breaker.h"
#include "agent/node.h"
#include "agent/session/session_store.h"
#include "agent/stats.h"
#include "agent_fixtures.h"
#include "p2p/keys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::runtime {
namespace {

using capability::Chunk;
using capability::Done;
using capability::ExecOutput;
using capability::ExecResult;
using capability::ExecStream;
using capability::ExecStreamItem;
using capability::ExecuteError;
using capability::Failed;
using fixtures::run_co;
using nlohmann::json;

// A cap whose streamed run yields the items it was given, and which keeps the context and
// input of its last run.
class ScriptedCap : public capability::Capability {
 public:
  // The empty default schema accepts the inputs used here; the seen record is shared so that const
  // runs can write to it.
  ScriptedCap(std::string id, std::deque<ExecStreamItem> items, json schema = json::object())
      : seen_(std::make_shared<Seen>()), items_(std::move(items)) {
    d_.id = std::move(id);
    d_.short_description = "scripted";
    d_.input_schema = std::move(schema);
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
  // Fails on purpose: a test that succeeds must have gone through the streamed run.
  boost::asio::awaitable<ExecResult> execute(json) const override {
    co_return ExecuteError::failed("plain execute is not used here");
  }
  boost::asio::awaitable<std::unique_ptr<ExecStream>> execute_stream_with_context(
      dispatch::ExecContext ctx, json input) const override {
    seen_->runs++;
    seen_->ctx = std::move(ctx);
    seen_->input = std::move(input);
    // The script is copied, not moved, so a second run would yield the same items again.
    co_return std::make_unique<capability::ListStream>(items_);
  }

  struct Seen {
    int runs = 0;
    dispatch::ExecContext ctx;
    json input;
  };
  std::shared_ptr<Seen> seen_;

 private:
  protocol::CapabilityDescriptor d_;
  std::deque<ExecStreamItem> items_;
};

ExecOutput output(json result, std::optional<std::string> external = std::nullopt) {
  ExecOutput o;
  o.summary = "done";
  o.external_session_id = std::move(external);
  o.result = std::move(result);
  return o;
}

// The order of the members matters: HOME points into the temporary directory before the node is
// created, and destruction runs the other way round. The node's audit hook holds this object's
// address, so a test must not keep the node in use after it.
struct LocalNode {
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.path().string()};
  boost::asio::io_context io;
  std::shared_ptr<node::NodeState> node =
      node::NodeState::create({}, p2p::Keypair::generate().peer_id(), std::nullopt);
  std::vector<CallReport> reports;
  std::mutex reports_mutex;

  LocalNode() {
    node->inbound_audit_hook->callback = [this](const CallReport& r) {
      std::lock_guard lock(reports_mutex);
      reports.push_back(r);
    };
  }

  // Goes as far as a stream or a refusal. The items are not pulled here, so a test checks the
  // booked figures after drain.
  Result<std::unique_ptr<ExecStream>> start(const std::string& cap, json input,
                                            std::optional<std::string> session = std::nullopt) {
    return run_co(io, execute_local(node, cap, std::move(input), std::move(session)));
  }
  std::vector<ExecStreamItem> drain(ExecStream& s) {
    // The stream comes in as a parameter rather than a capture, because parameters are copied into
    // the coroutine's frame while captures stay in the lambda object.
    auto body = [](ExecStream* st) -> boost::asio::awaitable<std::vector<ExecStreamItem>> {
      std::vector<ExecStreamItem> out;
      for (;;) {
        std::optional<ExecStreamItem> item = co_await st->next();
        if (!item) break;
        out.push_back(std::move(*item));
      }
      // After the end, the end again.
      std::optional<ExecStreamItem> again = co_await st->next();
      EXPECT_FALSE(again.has_value());
      co_return out;
    };
    return run_co(io, body(&s));
  }
  stats::CapStatsSnapshot figures(const std::string& cap) {
    // Looking up a cap with nothing noted gives zero figures, which the chunks-only case counts
    // on.
    return node->cap_stats->snapshot()[cap];
  }
};

// The built-in echo cap answers with its input as the result; the summary is the input's
// string member "text", else the whole input as compact JSON.
TEST(EchoCapability, SummaryIsTheTextMemberElseTheWholeInput) {
  // An empty text is still a string and wins, while the number 5 falls back to the dump. The array
  // holds the word text as an element, not as a member, so it is dumped as well.
  const struct {
    json input;
    std::string summary;
  } cases[] = {
      {{{"text", "hello"}, {"n", 1}}, "hello"},
      {{{"text", ""}}, ""},
      {{{"text", 5}}, R"({"text":5})"},
      {{{"other", "x"}}, R"({"other":"x"})"},
      {json::object(), "{}"},
      {json::array({"text", "hello"}), R"(["text","hello"])"},
      {"text", R"("text")"},
      {nullptr, "null"},
  };
  const capability::EchoCapability echo;
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    ExecResult r = run_co(io, echo.execute(c.input));
    ASSERT_TRUE(std::holds_alternative<ExecOutput>(r));
    const auto& out = std::get<ExecOutput>(r);
    EXPECT_EQ(out.summary, c.summary);
    EXPECT_EQ(out.result, c.input);
  }
}

TEST(ExecuteLocal, ChecksBeforeTheRunFailWithTheirTexts) {
  LocalNode n;
  // The script would succeed, so a failure under this id comes from the checks and not from the
  // run.
  auto strict = std::make_shared<ScriptedCap>(
      "strict", std::deque<ExecStreamItem>{Done{output(json::object())}},
      json{{"type", "object"}, {"required", {"text"}}});
  n.node->caps.register_capability(strict);

  auto missing = n.start("nope", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "capability not found: nope");
  // An unknown id is booked too, under the name that was asked for.
  EXPECT_EQ(n.figures("nope").failure, 1u);
  EXPECT_EQ(n.figures("nope").last_error, "capability not found: nope");

  auto invalid = n.start("strict", json{{"x", 1}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message().rfind("input schema invalid: schema invalid at `$`", 0), 0u)
      << invalid.error().message();
  // Zero runs shows that the schema is checked before the cap is entered.
  EXPECT_EQ(strict->seen_->runs, 0);
  EXPECT_EQ(n.figures("strict").failure, 1u);

  // An evicted cap is refused with the breaker's text, and nothing more is noted.
  auto& breaker = *n.node->cap_breaker;
  // These failures go straight to the breaker and bypass the statistics, so the failure count must
  // still be 1 after the refusal.
  for (int i = 0; i < 7; ++i)
    breaker.note("strict", false, breaker::FailureClass::transport, now_utc());
  // This input satisfies the schema, which leaves the breaker as the one reason to refuse.
  auto evicted = n.start("strict", json{{"text", "x"}});
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().message().rfind("cap temporarily unavailable (evicted)", 0), 0u)
      << evicted.error().message();
  EXPECT_EQ(n.figures("strict").failure, 1u);
  // None of the three refusals reaches the audit hook.
  EXPECT_TRUE(n.reports.empty());
}

TEST(ExecuteLocal, DoneBooksTheTurnUsageAndTheSelfCall) {
  LocalNode n;
  json result = {{"answer", 42}, {"usage", {{"input_tokens", 3}}}};
  auto cap = std::make_shared<ScriptedCap>(
      "talk", std::deque<ExecStreamItem>{Chunk{"a"}, Chunk{"b"}, Done{output(result, "ext-1")}});
  n.node->caps.register_capability(cap);

  auto stream = n.start("talk", json{{"text", "hi"}});
  ASSERT_TRUE(stream) << stream.error().message();
  // The run gets the self-call context of a fresh session for this node.
  const auto& ctx = cap->seen_->ctx;
  EXPECT_EQ(ctx.bridge.caller_peer_id(), n.node->local_peer_text);
  EXPECT_TRUE(ctx.bridge.is_self_call);
  ASSERT_TRUE(ctx.bridge.session_id());
  // Kept as a copy, since the report, the store and the second call are compared with it.
  const std::string sid = *ctx.bridge.session_id();
  EXPECT_EQ(cap->seen_->input, (json{{"text", "hi"}}));

  auto items = n.drain(**stream);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<Chunk>(items[0]).text, "a");
  EXPECT_EQ(std::get<Done>(items[2]).output.result, result);
  EXPECT_EQ(n.figures("talk").success, 1u);
  ASSERT_EQ(n.reports.size(), 1u);
  const CallReport& r = n.reports[0];
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.usage, result["usage"]);
  EXPECT_EQ(r.task_id.rfind("self-", 0), 0u);
  // The prefix self- has 5 characters and a UUID text has 36.
  EXPECT_EQ(r.task_id.size(), 5u + 36u);
  EXPECT_EQ(r.caller_peer_id, n.node->local_peer_text);
  EXPECT_EQ(r.session_id, sid);
  {
    // The block ends the hold on the session before the next call works on it.
    auto s = n.node->sessions->get_mut(sid);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->turn_count, 1u);  // the assistant's turn only
    EXPECT_EQ(s->external_session_id, "ext-1");
  }

  // The next call without a session id continues the same session; a result that is not an
  // object reports no usage.
  auto plain = std::make_shared<ScriptedCap>(
      "talk", std::deque<ExecStreamItem>{Done{output(json("just text"))}});
  // Registering the same id again replaces the first cap: the second run shows up in the new cap's
  // record, while the session carries over.
  n.node->caps.register_capability(plain);
  auto second = n.start("talk", json::object());
  ASSERT_TRUE(second);
  EXPECT_EQ(plain->seen_->ctx.bridge.session_id(), sid);
  // The context carries the count from before this run, 1; draining the stream then books the
  // second turn.
  EXPECT_EQ(plain->seen_->ctx.bridge.turn_count, 1u);
  n.drain(**second);
  ASSERT_EQ(n.reports.size(), 2u);
  EXPECT_FALSE(n.reports[1].usage);
  EXPECT_EQ(n.node->sessions->get_mut(sid)->turn_count, 2u);
}

TEST(ExecuteLocal, ErrorsAreBookedAndALostToolSessionEndsOurs) {
  LocalNode n;
  auto lost = std::make_shared<ScriptedCap>(
      "cli", std::deque<ExecStreamItem>{Chunk{"x"}, Failed{ExecuteError::session_invalid("s9")}});
  n.node->caps.register_capability(lost);
  auto stream = n.start("cli", json::object());
  ASSERT_TRUE(stream);
  // Read from the context the cap received, as the session itself is gone once the stream is
  // drained.
  const std::string sid = *lost->seen_->ctx.bridge.session_id();
  auto items = n.drain(**stream);
  // The chunk sent before the failure still reaches the reader.
  ASSERT_EQ(items.size(), 2u);
  const ExecuteError& e = std::get<Failed>(items[1]).error;
  // The display text leaves out the tool's session id s9, and the same text must appear in the
  // statistics and in the report.
  EXPECT_EQ(e.display(),
            "execute failed: CLI session not found; session invalidated, retry will start fresh");
  EXPECT_FALSE(n.node->sessions->get_mut(sid));
  EXPECT_EQ(n.figures("cli").failure, 1u);
  EXPECT_EQ(n.figures("cli").last_error, e.display());
  ASSERT_EQ(n.reports.size(), 1u);
  EXPECT_FALSE(n.reports[0].ok);
  EXPECT_EQ(n.reports[0].error, e.display());

  // A stream of chunks only notes and reports nothing.
  auto chatty = std::make_shared<ScriptedCap>("chatty", std::deque<ExecStreamItem>{Chunk{"x"}});
  n.node->caps.register_capability(chatty);
  auto quiet = n.start("chatty", json::object());
  ASSERT_TRUE(quiet);
  EXPECT_EQ(n.drain(**quiet).size(), 1u);
  EXPECT_EQ(n.figures("chatty").total, 0u);
  // Still the one report of the lost session.
  EXPECT_EQ(n.reports.size(), 1u);
}

}  // namespace
}  // namespace zelk::agent::runtime
