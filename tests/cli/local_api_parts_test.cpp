// Handlers of the local API that need a waiting party or a returned file, which no outside
// client can create: the inbox reply and the pending attachments, run on a real API state
// under a temporary HOME.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli/api/attachments.h"
#include "cli/api/state.h"
#include "cli/api/tasks.h"
#include "core/encoding.h"
#include "core/files.h"
#include "p2p/keys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

using api::state::AppState;
using nlohmann::json;

// The io_context has no thread of its own: work queued on it runs only while a test pumps it
// through call or TearDown, so handlers and their callbacks run on the test's thread.
class LocalApiParts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = agent::node::NodeState::create(agent::node::NodeSettings{},
                                               p2p::Keypair::generate().peer_id(), std::nullopt);
    auto made = AppState::create(io_.get_executor(), node, nullptr, 1800);
    ASSERT_TRUE(made) << made.error().message();
    state_.emplace(std::move(*made));
  }
  // Background work is told to stop before run(), which returns only once nothing is left to do.
  // The check on state_ matters because TearDown also runs when an assertion in SetUp failed
  // before state_ was filled.
  void TearDown() override {
    if (state_) state_->stop_background();
    io_.run();
  }

  // Runs the route's handler on a request and returns its answer.
  http::Response call(std::string_view method, std::string_view pattern, http::Request req) {
    // An empty handler means that the task routes don't know this method and pattern, and then the
    // attachment routes are asked.
    http::Handler h = api::tasks::handler_for(method, pattern, *state_);
    if (!h) h = api::attachments::handler_for(method, pattern, *state_);
    EXPECT_TRUE(h) << pattern;
    std::promise<http::Response> done;
    auto answer = done.get_future();
    // The lambda captures h, req and done by reference, so call has to stay in its loop until the
    // answer is set.
    auto run = [&]() -> boost::asio::awaitable<void> {
      done.set_value(co_await h(std::move(req)));
    };
    boost::asio::co_spawn(io_, run(), boost::asio::detached);
    // A context that ran out of work in an earlier call stays stopped, and run_one() would then
    // return 0 at once without running the new coroutine.
    io_.restart();
    // Handlers run one at a time with a look at the future between them, so the loop ends as soon
    // as the answer exists. A plain run() would also wait for any background work still queued.
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready && io_.run_one()) {
    }
    return answer.get();
  }
  http::Response post_json(std::string_view pattern, const json& body) {
    http::Request req;
    req.method = "POST";
    req.headers.set("Content-Type", "application/json");
    req.body = body.dump();
    return call("POST", pattern, std::move(req));
  }
  // The query is given raw, without the leading question mark.
  http::Response get(std::string_view pattern, std::string query = {}) {
    http::Request req;
    req.method = "GET";
    req.query = std::move(query);
    return call("GET", pattern, std::move(req));
  }

  // Declaration order matters: the directory exists before HOME names it, and both are in place
  // before SetUp creates the state. Destruction runs backwards, so state_ goes before the
  // io_context whose executor it was given.
  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().string()};
  test::ScopedEnv cleanup_{"ZELK_APPROVAL_QUEUE_CLEANUP_SECS", "0"};
  boost::asio::io_context io_;
  std::optional<AppState> state_;
};

TEST_F(LocalApiParts, InboxReplyReachesTheWaitingPartyOnce) {
  EXPECT_EQ(json::parse(get("/inbox/list").body), (json{{"requests", json::array()}}));
  EXPECT_EQ(post_json("/inbox/reply", {{"id", "none"}, {"response", "x"}}).body, R"({"ok":false})");

  std::optional<agent::capability::ExecOutput> delivered;
  api::state::InboxItem item{"q1", "what now?", "helper", "peerA", 1234};
  // Stands in for the waiting party and is set before the item enters the inbox; delivered stays
  // empty until a reply gets through.
  item.reply->sender = [&](agent::capability::ExecOutput out) { delivered = std::move(out); };
  state_->inbox->items.insert("q1", item);
  EXPECT_EQ(json::parse(get("/inbox/list").body)["requests"][0], (json{{"capability", "helper"},
                                                                       {"from", "peerA"},
                                                                       {"id", "q1"},
                                                                       {"message", "what now?"},
                                                                       {"receivedAt", 1234}}));
  // Ids are compared with case, and a miss leaves the item waiting, as the accepted reply below
  // shows.
  EXPECT_EQ(post_json("/inbox/reply", {{"id", "Q1"}, {"response", "x"}}).body, R"({"ok":false})");

  std::string long_text;
  // 600 characters make 1200 bytes. The summary is cut at 1000 bytes, here 500 whole characters,
  // while a limit of 1000 characters would have left the text uncut.
  for (int i = 0; i < 600; ++i) long_text += "é";  // one character, two bytes
  EXPECT_EQ(post_json("/inbox/reply", {{"id", "q1"}, {"response", long_text}}).body,
            R"({"ok":true})");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->result, (json{{"text", long_text}}));
  EXPECT_EQ(delivered->summary, long_text.substr(0, 1000));
  // The first reply took the item out, so the same id now counts as unknown.
  EXPECT_EQ(post_json("/inbox/reply", {{"id", "q1"}, {"response", "again"}}).body,
            R"({"ok":false})");

  // The missing response member is reported although q1 has already gone, so this is not the
  // answer for an unknown id.
  auto refused = post_json("/inbox/reply", {{"id", "q1"}});
  EXPECT_EQ(refused.status, 422);
}

TEST_F(LocalApiParts, PendingAttachmentsAreListedSavedAndDropped) {
  auto& pending = *state_->pending_attachments;
  const std::string data = "hello file";
  protocol::InlineAttachment in{"report.txt", "text/plain", base64_encode(as_bytes(data))};
  pending.store("tok1", {in, "req1", std::chrono::steady_clock::now()});
  pending.store("tok2", {protocol::StreamAttachment{"live.bin", "s1", "application/octet-stream"},
                         "req2", std::chrono::steady_clock::now()});
  // Joined below .zelk/attachments, this request id would lead to .zelk/escape, the path checked
  // further down.
  pending.store("tok3", {in, "../escape", std::chrono::steady_clock::now()});

  auto listed = json::parse(get("/attachments/pending", "taskId=req1").body);
  // The innermost braces make an array with one object. Its size is that of the decoded file, 10
  // bytes, not of the 16 base64 characters.
  EXPECT_EQ(listed, (json{{"pending",
                           {{{"kind", "inline"},
                             {"mimeType", "text/plain"},
                             {"name", "report.txt"},
                             {"requestId", "req1"},
                             {"size", data.size()},
                             {"token", "tok1"}}}}}));
  EXPECT_EQ(json::parse(get("/attachments/pending", "taskId=nothing").body)["pending"],
            json::array());
  EXPECT_EQ(get("/attachments/pending", "taskId=a&taskId=b").status, 400);

  // Saved files go below the saving process's working directory: here a fresh one.
  test::TempDir cwd;
  // Declared after cwd, so the old working directory comes back before the temporary one is
  // removed.
  test::ScopedCwd in_cwd(cwd.path());
  auto saved = post_json("/attachments/save", {{"token", "tok1"}, {"saveAs", "renamed.txt"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto answer = json::parse(saved.body);
  // current_path() rather than cwd.path(), because the answer's path is compared as text and the
  // two can differ where the temporary directory is reached through a symlink.
  const auto file =
      std::filesystem::current_path() / ".zelk" / "attachments" / "req1" / "renamed.txt";
  EXPECT_EQ(answer,
            (json{{"mimeType", "text/plain"}, {"name", "renamed.txt"}, {"path", file.string()}}));
  EXPECT_EQ(*read_file(file), data);
  // A successful save uses up its token.
  EXPECT_EQ(post_json("/attachments/save", {{"token", "tok1"}}).body,
            "no pending attachment for token 'tok1'");

  auto stream = post_json("/attachments/save", {{"token", "tok2"}});
  EXPECT_EQ(stream.status, 500);
  EXPECT_EQ(stream.body,
            "save attachment failed: Stream attachment 'live.bin' has no static bytes to save");
  // A request id that is not one plain name never becomes a directory.
  EXPECT_EQ(post_json("/attachments/save", {{"token", "tok3"}}).status, 500);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / ".zelk" / "escape"));
  // Without a filter all entries are listed: tok1 went with its save, while tok2 and tok3 outlived
  // their failed ones.
  EXPECT_EQ(json::parse(get("/attachments/pending").body)["pending"].size(), 2u);

  http::Request del;
  del.method = "DELETE";
  // The handler is looked up by pattern, so nothing fills in {token} from a path and the parameter
  // is set by hand.
  del.params = {{"token", "tok2"}};
  EXPECT_EQ(call("DELETE", "/attachments/{token}", del).status, 204);
  EXPECT_EQ(call("DELETE", "/attachments/{token}", del).status, 404);
}

}  // namespace
}  // namespace zelk::cli
