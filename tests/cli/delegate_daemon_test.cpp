#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent/delegate.h"
#include "cli/daemon_support.h"
#include "cli/netns_support.h"
#include "support/process.h"

namespace zelk::daemon_test {
namespace {

using agent::delegate::DelegateError;
using agent::delegate::DelegateOutcome;
using agent::delegate::DelegateRequest;
using Reply = std::variant<DelegateOutcome, DelegateError>;

Reply delegate(const Daemon& d, DelegateRequest req) {
  auto del = agent::delegate::make_daemon_delegate(d.url(""), admin_token(d));
  boost::asio::io_context io;
  std::optional<Reply> out;
  auto body = [](std::shared_ptr<agent::delegate::Delegator> del, DelegateRequest req,
                 std::optional<Reply>& out) -> boost::asio::awaitable<void> {
    auto asking = del->delegate(std::move(req));
    out.emplace(co_await std::move(asking));
  };
  auto done = boost::asio::co_spawn(io, body(del, std::move(req), out), boost::asio::use_future);
  io.run();
  done.get();
  return std::move(*out);
}

// The delegate of workflow nodes and room drivers against a real daemon: the role finds the
// echo cap of a peer and calls it; excluding that cap leaves no match, whose text lists the
// local caps.
// Other daemons of this machine find these by mDNS and may offer caps whose names hold the
// role, so the test runs again in a network namespace of its own (loopback only) and reports
// that run's outcome.
TEST(DelegateAgainstDaemon, RoleFindsAndCallsTheCapAndExclusionsLeaveNoMatch) {
  if (rerun_in_own_network()) return;
  Daemon b;
  Daemon d({"--bootstrap", b.dial_addr()});
  DelegateRequest req;
  req.role = "echo";
  req.input = nlohmann::json{{"text", "hi"}};
  std::optional<Reply> found;
  // The peers meet first; until then the find has no candidates.
  wait_until(
      [&] {
        found = delegate(d, req);
        return std::holds_alternative<DelegateOutcome>(*found);
      },
      std::chrono::seconds(20));
  auto* o = std::get_if<DelegateOutcome>(&*found);
  ASSERT_NE(o, nullptr) << std::get<DelegateError>(*found).display();
  EXPECT_EQ(o->cap_id, "echo");
  // B: the namespace holds no other daemon.
  EXPECT_EQ(o->peer_id, b.peer_id());
  EXPECT_NE(o->result.dump().find("hi"), std::string::npos) << o->result.dump();

  req.different_from = {"echo"};
  req.min_similarity = 0.8f;
  auto none = delegate(d, req);
  auto* e = std::get_if<DelegateError>(&none);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->display().rfind("no cap matched role=echo (k=8, min_sim=Some(0.8))", 0), 0u)
      << e->display();
  EXPECT_NE(e->display().find("echo"), std::string::npos) << e->display();
}

}  // namespace
}  // namespace zelk::daemon_test
