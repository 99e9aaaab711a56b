// Small shared pieces: the default delegate of workflow caps (against a loopback stand-in of
// the local API), the consent-listing errors and the printed room status.
#include <gtest/gtest.h>

#include "agent/delegate.h"
#include "caps_test_support.h"
#include "cli/cmds/auth/consent_list_error.h"
#include "cli/default_delegate.h"
#include "support/http_test_server.h"
#include "workflow/room.h"

namespace zelk::cli::command_front_test {
namespace {

using caps_test_support::run_co;

TEST(DefaultDelegate, EachCallIsANewDelegateWithoutTheAdminToken) {
  auto fixed =
      std::dynamic_pointer_cast<agent::delegate::DaemonDelegate>(default_daemon_delegate());
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->base_url(), "http://127.0.0.1:7878");

  // Records the target of each request and whether the admin header came with it; the checks after
  // the loop read this list.
  std::vector<std::string> seen;
  test::HttpTestServer api([&](const test::HttpRequest& req) {
    seen.push_back(std::string(req.target()) +
                   " token=" + (req.find("X-Zelk-Admin-Token") == req.end() ? "none" : "sent"));
    // The error status ends each delegate call at its first request, so two delegates leave
    // exactly two entries in seen. The 11 stands for HTTP/1.1.
    test::HttpResponse res{test::http::status::internal_server_error, 11};
    res.body() = "down";
    res.prepare_payload();
    return res;
  });
  auto factory = default_daemon_delegate_factory(api.port());
  auto first = factory();
  auto second = factory();
  ASSERT_TRUE(first && second);
  // Both pointers are still held here, so different addresses prove two separate objects and not
  // one that was freed and reallocated.
  EXPECT_NE(first.get(), second.get());
  for (const auto& d : {first, second}) {
    agent::delegate::DelegateRequest req;
    req.role = "summarise";
    auto reply = run_co(d->delegate(req));
    // A failing daemon comes back as the error alternative of the reply, not as an exception out
    // of run_co.
    EXPECT_TRUE(std::holds_alternative<agent::delegate::DelegateError>(reply));
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(s.rfind("/find?", 0), 0u) << s;
    EXPECT_NE(s.find("token=none"), std::string::npos) << s;
  }
  // Port 0 selects the default port instead of being used literally.
  auto on_default = std::dynamic_pointer_cast<agent::delegate::DaemonDelegate>(
      default_daemon_delegate_factory(0)());
  EXPECT_EQ(on_default->base_url(), "http://127.0.0.1:7878");
}

// The display form inserts the message raw, so quotes and line breaks survive unchanged, while
// both debug forms quote and escape it. Daemon has named fields and prints them in braces; the
// other kinds wrap one string in parentheses. The pretty form indents by four spaces and ends each
// field with a comma.
TEST(ConsentListError, DisplayAndDebugForms) {
  using E = cmds::auth::ConsentListError;
  struct Case {
    E error;
    const char* display;
    const char* debug;
    const char* pretty;
  };
  const std::vector<Case> cases = {
      {E{E::Daemon{500, "boom \"x\""}}, "daemon returned 500: boom \"x\"",
       "Daemon { status: 500, body: \"boom \\\"x\\\"\" }",
       "Daemon {\n    status: 500,\n    body: \"boom \\\"x\\\"\",\n}"},
      {E{E::Http{"connection refused"}}, "daemon /consent/list: connection refused",
       "Http(\"connection refused\")", "Http(\n    \"connection refused\",\n)"},
      {E{E::Io{"broken pipe"}}, "write stdout: broken pipe", "Io(\"broken pipe\")",
       "Io(\n    \"broken pipe\",\n)"},
      {E{E::Serialize{"bad\nvalue"}}, "serialize json: bad\nvalue", "Serialize(\"bad\\nvalue\")",
       "Serialize(\n    \"bad\\nvalue\",\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.debug(true), c.pretty);
  }
}

// Only a failed status carries text, printed as a quoted and escaped argument: a"b becomes
// Failed("a\"b"). The other kinds print just their name.
TEST(RoomStatusNames, PrintedForms) {
  using workflow::room::RoomStatus;
  using K = RoomStatus::Kind;
  EXPECT_EQ(workflow::room::debug(RoomStatus{K::idle, {}}), "Idle");
  EXPECT_EQ(workflow::room::debug(RoomStatus{K::running, {}}), "Running");
  EXPECT_EQ(workflow::room::debug(RoomStatus{K::killed, {}}), "Killed");
  EXPECT_EQ(workflow::room::debug(RoomStatus{K::completed, {}}), "Completed");
  EXPECT_EQ(workflow::room::debug(RoomStatus::failed("disk full")), "Failed(\"disk full\")");
  EXPECT_EQ(workflow::room::debug(RoomStatus::failed("a\"b")), "Failed(\"a\\\"b\")");
}

}  // namespace
}  // namespace zelk::cli::command_front_test
