// The owner's approval of held inbound calls against a real daemon: the ids that GET
// /approvals lists are the ids the decision routes take, through curl and through the
// `approvals` command.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "cli/netns_support.h"
#include "support/files.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSecret = "decide-secret";

json get_json(const std::string& url) {
  return json::parse(curl({"-s", url}).out, nullptr, false);
}

// The one call that GET /approvals lists, once it is there.
std::optional<json> listed_call(const Daemon& d) {
  std::optional<json> found;
  wait_until(
      [&] {
        json list = get_json(d.url("/approvals"));
        if (!list.is_object() || list.value("count", 0) != 1) return false;
        found = list["pending"][0];
        return true;
      },
      20s);
  return found;
}

// POST {base}/approvals/{id}/decide with the owner's secret: status and body.
std::pair<std::string, json> decide(const Daemon& d, const std::string& id,
                                    const std::string& decision) {
  auto r =
      curl({"-s", "-w", "\n%{http_code}", "-X", "POST", d.url("/approvals/" + id + "/decide"), "-H",
            "Content-Type: application/json", "-H", std::string("X-Zelk-Auth: ") + kSecret,
            "--data-binary", json{{"decision", decision}}.dump()});
  const auto nl = r.out.rfind('\n');
  return {r.out.substr(nl + 1), json::parse(r.out.substr(0, nl), nullptr, false)};
}

// In a network of its own: the daemon holds every call for approval, and a daemon of another
// test that finds it by mDNS could call its echo cap and add a held call of its own.
TEST(ApprovalsDecide, ListedIdsAreDecidedByCurlAndByTheCommand) {
  if (rerun_in_own_network()) return;
  // A held call that no decision reaches ends after 30 s rather than the default 300.
  const std::vector<std::string> env{std::string("ZELK_AUTH_TOKEN=Bearer ") + kSecret,
                                     "ZELK_APPROVAL_TIMEOUT_SECS=30"};
  Daemon a({}, env);
  const auto gated =
      curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", a.url("/approvals/policy"),
            "-H", "Content-Type: application/json", "-H", "X-Zelk-Admin-Token: " + admin_token(a),
            "--data-binary", R"({"cap":"echo","required":true})"});
  ASSERT_EQ(gated.out, "200");
  CallerNode b(a.dial_addr());

  struct Case {
    std::string decision;
    bool by_command;
  };
  for (const Case& c :
       {Case{"allow", false}, Case{"deny", false}, Case{"allow", true}, Case{"deny", true}}) {
    SCOPED_TRACE(c.decision + (c.by_command ? " by the approvals command" : " by curl"));
    std::optional<Result<agent::capability::ExecOutput>> outcome;
    std::jthread caller([&] { outcome = b.echo(a.peer_id(), json{{"text", "held"}}); });
    const EndDaemonIfStillWaiting end_if_left(a, caller);
    std::optional<json> held = listed_call(a);
    ASSERT_TRUE(held) << get_json(a.url("/approvals"));
    const std::string id = held->value("id", "");
    EXPECT_TRUE(id.starts_with("apv-")) << *held;
    EXPECT_EQ(held->value("capability", ""), "echo");
    EXPECT_EQ(held->value("from", ""), b.peer_id());

    if (c.by_command) {
      auto r = run_zelk(
          a.home(),
          {"approvals", c.decision == "allow" ? "approve" : "deny", id, "--api", a.url("")}, env);
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find(c.decision == "allow" ? "✓ approved " + id : "✓ denied " + id),
                std::string::npos)
          << r.out << r.err;
    } else {
      auto [status, body] = decide(a, id, c.decision);
      EXPECT_EQ(status, "200") << body;
      EXPECT_EQ(body, (json{{"decision", c.decision}, {"id", id}})) << body;
    }
    caller.join();
    ASSERT_TRUE(outcome.has_value());
    if (c.decision == "allow") {
      ASSERT_TRUE(*outcome) << outcome->error().message();
      EXPECT_NE((*outcome)->result.dump().find("held"), std::string::npos);
    } else {
      ASSERT_FALSE(*outcome) << "a denied call does not run";
      EXPECT_NE(outcome->error().message().find("denied by operator"), std::string::npos)
          << outcome->error().message();
    }
    // The call is gone from both lists, and its id no longer names anything to decide.
    EXPECT_TRUE(
        wait_until([&] { return get_json(a.url("/approvals")).value("count", -1) == 0; }, 10s));
    EXPECT_EQ(
        curl({"-s", a.url("/approvals/pending"), "-H", std::string("X-Zelk-Auth: ") + kSecret}).out,
        "[]");
    EXPECT_EQ(decide(a, id, c.decision).first, "404");
  }
  // The older per-id route still only points to the decide route.
  auto legacy =
      curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
            a.url("/approvals/apv-1-1/approve"), "-H", "X-Zelk-Admin-Token: " + admin_token(a)});
  EXPECT_EQ(legacy.out, "410");
}

}  // namespace
}  // namespace zelk::daemon_test
