// The consent-check lines of a node serving on the runtime's loops: the loop writes the lines
// of one turn together, yet every line is in the day's file before its call runs and before
// its answer leaves, and many concurrent calls leave every line, whole, once.
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/capability.h"
#include "agent/node.h"
#include "agent/remote_call.h"
#include "agent_fixtures.h"
#include "core/paths.h"
#include "net/runtime.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// One runtime of one loop, run by a thread of its own.
class Loop {
 public:
  Loop() : thread_([this] { rt_.run(); }) {}
  ~Loop() {
    rt_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() const { return rt_.executor(0); }
  // Runs the coroutine `make()` returns on the loop and waits for its value.
  template <class Make>
  auto run(Make make) {
    using T = typename decltype(make())::value_type;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(executor(), make(), asio::use_future).get();
    } else {
      std::optional<T> out;
      auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await make()); };
      asio::co_spawn(executor(), body(), asio::use_future).get();
      return std::move(*out);
    }
  }

 private:
  net::Runtime rt_{1};
  std::thread thread_;
};

// The text of every audit file of the node's home, read as it is now.
std::string audit_text() {
  std::string all;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(core::zelk_home() / "audit", ec))
    for (const auto& line : fixtures::lines_of(f.path())) all += line + '\n';
  return all;
}

// Answers with its task id and whether the audit file held the call's line when it ran.
class AuditedCap : public capability::Capability {
 public:
  AuditedCap() {
    d_.id = "audited";
    d_.short_description = "audited";
    d_.input_schema = json::object();
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
  asio::awaitable<capability::ExecResult> execute(json) const override {
    co_return capability::ExecOutput{"no context"};
  }
  asio::awaitable<capability::ExecResult> execute_with_context(capability::ExecContext ctx,
                                                               json) const override {
    const std::string id = ctx.bridge.task_id();
    const bool audited = audit_text().find(id) != std::string::npos;
    co_return capability::ExecOutput{
        id, {}, std::nullopt, std::nullopt, json{{"task_id", id}, {"audited", audited}}};
  }

 private:
  protocol::CapabilityDescriptor d_;
};

// Refused at the boundary: it demands a workspace no remote call brings.
class WorkspaceCap : public AuditedCap {
 public:
  WorkspaceCap() {
    w_ = AuditedCap::descriptor();
    w_.id = "workspace";
    w_.workspace_mode = "workspace";
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return w_; }

 private:
  protocol::CapabilityDescriptor w_;
};

class LoopAudit : public ::testing::Test {
 public:
  void SetUp() override {
    server_.emplace(start(server_loop_, {}));
    auto& s = *server_->state();
    s.caps.register_capability(std::make_shared<AuditedCap>());
    s.caps.register_capability(std::make_shared<WorkspaceCap>());
    auto addrs = server_loop_.run([&] { return s.transport->get_listen_addrs(); });
    ASSERT_TRUE(addrs && !addrs->empty());
    auto addr = p2p::Multiaddr::parse(addrs->at(0).to_string() + "/p2p/" + s.local_peer_text);
    ASSERT_TRUE(addr);
    client_.emplace(start(client_loop_, {*addr}));
  }
  void TearDown() override {
    if (client_) client_loop_.run([&] { return node::AgentNode::shutdown(std::move(*client_)); });
    if (server_) server_loop_.run([&] { return node::AgentNode::shutdown(std::move(*server_)); });
  }
  static node::AgentNode start(Loop& loop, std::vector<p2p::Multiaddr> bootstrap) {
    transport::node::NodeConfig cfg;
    cfg.listen_addrs = {p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    cfg.bootstrap_peers = std::move(bootstrap);
    cfg.enable_relay_client = false;
    auto started =
        loop.run([&] { return node::AgentNode::start(loop.executor(), cfg, std::nullopt, false); });
    if (!started) throw std::runtime_error(started.error().message());
    return std::move(*started);
  }

  test::TempDir home_dir;
  test::ScopedEnv home{"HOME", home_dir.path().string()};
  test::ScopedEnv no_server{"ZELK_SERVER_URL", std::nullopt};
  test::ScopedEnv no_embed{"ZELK_EMBED_URL", "http://127.0.0.1:9"};
  test::ScopedEnv no_rate_limit{"ZELK_RATE_LIMIT_PER_SEC", "0"};
  test::ScopedEnv no_task_limit{"ZELK_MAX_CONCURRENT_TASKS", "0"};
  test::ScopedEnv no_client_limit{"ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT", "0"};
  Loop server_loop_, client_loop_;
  std::optional<node::AgentNode> server_, client_;
};

// What one caller saw: the answer's task id (allowed calls), whether the server's audit held
// the call's line when the answer arrived, and whether the call ran with its line written.
struct Seen {
  std::string task_id;
  bool audited_at_answer = false;
  bool audited_at_run = false;
  bool denied = false;
};

// kCallers callers each make kRounds calls one after another; then every line is checked.
void check_every_line(LoopAudit& t, int kCallers, int kRounds) {
  auto& client_ = t.client_;
  auto& server_ = t.server_;
  auto& client_loop_ = t.client_loop_;
  std::vector<Seen> seen(static_cast<std::size_t>(kCallers * kRounds));
  std::atomic<int> denied_answers{0};
  auto caller = [&](int who) -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      Seen& s = seen[static_cast<std::size_t>(round * kCallers + who)];
      // One call in eight is refused at the boundary; its line must be there all the same.
      s.denied = (who + round) % 8 == 7;
      auto calling = remote_call::call_remote(client_->state(), server_->state()->local_peer_id,
                                              s.denied ? "workspace" : "audited", json::object(),
                                              std::nullopt);
      auto out = co_await std::move(calling);
      const std::string text = audit_text();
      if (s.denied) {
        EXPECT_FALSE(out);
        // The lines of the refusals answered so far are all in the file.
        const int answered = ++denied_answers;
        int lines = 0;
        for (std::size_t at = text.find("missing_workspace"); at != std::string::npos;
             at = text.find("missing_workspace", at + 1))
          ++lines;
        EXPECT_GE(lines, answered);
        continue;
      }
      if (!out) {
        ADD_FAILURE() << out.error().message();
        continue;
      }
      s.task_id = out->result.at("task_id").get<std::string>();
      s.audited_at_run = out->result.at("audited").get<bool>();
      s.audited_at_answer = text.find(s.task_id) != std::string::npos;
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < kCallers; ++i)
    done.push_back(asio::co_spawn(client_loop_.executor(), caller(i), asio::use_future));
  for (auto& f : done) f.get();

  std::set<std::string> allowed_ids;
  std::size_t denied = 0;
  for (const Seen& s : seen) {
    if (s.denied) {
      ++denied;
      continue;
    }
    EXPECT_TRUE(s.audited_at_run) << s.task_id;
    EXPECT_TRUE(s.audited_at_answer) << s.task_id;
    allowed_ids.insert(s.task_id);
  }
  EXPECT_EQ(allowed_ids.size(), seen.size() - denied);

  // Every line parses (none torn or run together) and each call has exactly one.
  const auto lines = fixtures::json_lines(core::zelk_home() / "audit");
  ASSERT_EQ(lines.size(), seen.size());
  std::set<std::string> allowed_lines;
  std::size_t denied_lines = 0;
  for (const json& line : lines) {
    EXPECT_EQ(line["kind"]["type"], "consent_check");
    const json note = json::parse(line["note"].get<std::string>());
    if (line["kind"]["decision"] == "deny") {
      EXPECT_EQ(note["violation"], "missing_workspace");
      ++denied_lines;
    } else {
      EXPECT_EQ(line["kind"]["decision"], "allow");
      allowed_lines.insert(note["request_id"].get<std::string>());
    }
  }
  EXPECT_EQ(denied_lines, denied);
  EXPECT_EQ(allowed_lines, allowed_ids);
}

TEST_F(LoopAudit, EveryLineIsWrittenBeforeItsCallRunsAndAnswersAndNoneIsLostOrTorn) {
  check_every_line(*this, 64, 4);
}

// One call at a time: the serving loop takes each request as it arrives, inside the read that
// brought it, and answers it there; its line still comes first.
TEST_F(LoopAudit, OneCallAtATimeWritesItsLineBeforeItRunsAndAnswers) {
  check_every_line(*this, 1, 40);
}

}  // namespace
}  // namespace zelk::agent
