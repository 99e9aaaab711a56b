/*
 * Checks the consent path of the agent: requests wait in a queue, a decision is written onto the
 * row, and for rows that carry an L2 tool request that decision can be minted into a permission
 * store with a limited lifetime. Expiry is tested by handing explicit times to the listing and
 * cleanup functions, or by a clock variable the store reads, so hour-long limits need no waiting.
 * Only the cleanup task test runs against real time. Log capture is set up before the calls under
 * test, because several tests count the traces those calls leave.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/approval_queue.h"
#include "agent/approval_queue_cleanup.h"
#include "agent/bridge/permission.h"
#include "agent/consent.h"
#include "agent_fixtures.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent {
namespace {

using approval_queue::ApprovalDecision;
using approval_queue::ApprovalQueue;
using approval_queue::ApprovalRow;
using approval_queue::ApprovalStatus;
using approval_queue::DecideResult;
using approval_queue::PendingApprovalView;
using std::chrono::seconds;

using fixtures::kT0;

TEST(ApprovalQueue, RowsAreFiledTracedAndDecided) {
  test::LogCapture logs;
  ApprovalQueue q;
  const std::string id = q.enqueue("peer", "cap", "execute");
  // The third group must start with 7 and the fourth with 8, 9, a or b, which is the shape of a
  // version 7 UUID in lowercase hex.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto row = q.get(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, ApprovalStatus::pending);
  EXPECT_EQ(row->timeout_at - row->created_at, seconds(3600));
  EXPECT_FALSE(row->l2);
  // Comparing with a one-element vector pins the count as well as the text, so a second trace for
  // the same call would fail too.
  EXPECT_EQ(
      logs.traces("approval_queue.enqueue"),
      std::vector<std::string>{R"({"cap_id":"cap","peer_id":"peer","request_id":")" + id + "\"}"});

  EXPECT_EQ(q.decide(id, ApprovalDecision::allow), DecideResult::decided);
  // A later decision replaces an earlier one, and the result is the same in both cases, so a
  // caller can't tell from it that a row had already been decided.
  EXPECT_EQ(q.decide(id, ApprovalDecision::deny), DecideResult::decided);
  EXPECT_EQ(q.get(id)->status, ApprovalStatus::denied);
  EXPECT_EQ(q.decide("nope", ApprovalDecision::allow), DecideResult::not_found);
  EXPECT_EQ(logs.traces("approval_queue.decide").size(), 3u);  // unknown ids are traced too

  // The second member of the request is the session id, which may be absent. L2 rows trace under a
  // name of their own, so the count here is 1 despite the earlier enqueue.
  const std::string l2 = q.enqueue_l2("p", "c", "use", {"Bash", std::nullopt});
  EXPECT_EQ(q.get(l2)->l2, (approval_queue::L2ToolRequest{"Bash", std::nullopt}));
  EXPECT_EQ(logs.traces("approval_queue.enqueue_l2").size(), 1u);
}

TEST(ApprovalQueue, ExpiredPendingRowsLeaveListingThenTable) {
  test::LogCapture logs;
  approval_queue::GuardedApprovalQueue g;
  const std::string waiting = g.queue.enqueue("p", "c", "execute");
  const std::string decided = g.queue.enqueue("p", "c", "execute");
  g.queue.decide(decided, ApprovalDecision::allow);
  const DateTime created = g.queue.get(waiting)->created_at;

  // Two rows exist, but only the undecided one is listed. The limit is exclusive: at 3599 seconds
  // the row still shows, and at exactly 3600, its timeout_at, it is gone.
  EXPECT_EQ(approval_queue::pending_views(g.queue, created + seconds(3599)).size(), 1u);
  EXPECT_TRUE(approval_queue::pending_views(g.queue, created + seconds(3600)).empty());
  EXPECT_EQ(approval_queue::cleanup_pass(g, created + seconds(3599)), 0u);
  // The row is still decidable because the previous pass ran one second before its timeout. Once
  // decided it is no longer subject to expiry, which the pass at 3600 seconds confirms.
  EXPECT_EQ(g.queue.decide(waiting, ApprovalDecision::deny), DecideResult::decided);
  g.queue.decide(waiting, ApprovalDecision::allow);
  EXPECT_EQ(approval_queue::cleanup_pass(g, created + seconds(3600)), 0u);  // decided rows stay

  const std::string late = g.queue.enqueue("p", "c", "execute");
  // This row is still pending, so the pass at its own timeout_at removes it. The two decided rows
  // were filed earlier and have reached their timeouts too, yet both remain in the table.
  EXPECT_EQ(approval_queue::cleanup_pass(g, g.queue.get(late)->timeout_at), 1u);
  EXPECT_EQ(g.queue.decide(late, ApprovalDecision::allow), DecideResult::not_found);
  EXPECT_EQ(g.queue.rows().size(), 2u);

  // A pass that removes nothing still leaves a trace, with the count written as a string. The log
  // level tells the two outcomes apart: debug for an empty pass, info for a removal.
  EXPECT_EQ(logs.traces("approval_queue.cleanup"),
            (std::vector<std::string>{R"({"count":"0"})", R"({"count":"0"})", R"({"count":"1"})"}));
  auto quiet = logs.with_message("approval_queue_cleanup tick: 0 removed");
  ASSERT_EQ(quiet.size(), 2u);
  EXPECT_EQ(quiet[0].level, log::Level::debug);
  auto removed = logs.with_message("approval_queue_cleanup removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].level, log::Level::info);
  EXPECT_EQ(removed[0].fields["removed"], "1");
  EXPECT_EQ(removed[0].target, "zelk_agent::approval_api");
}

TEST(ApprovalQueue, ViewsShowL2MembersOnlyOnL2Rows) {
  ApprovalRow row{
      "id-1", "p", "c", "execute", std::nullopt, kT0, kT0 + seconds(3600), ApprovalStatus::pending};
  std::string out;
  PendingApprovalView::write_json(PendingApprovalView::of(row), out);
  // The optional members are left out altogether, not written as null, and a time on a whole
  // second is printed without a fraction.
  EXPECT_EQ(
      out,
      R"({"id":"id-1","peer_id":"p","cap_id":"c","action":"execute","requested_at":"2023-11-14T22:13:20+00:00","timeout_at":"2023-11-14T23:13:20+00:00"})");
  row.l2 = approval_queue::L2ToolRequest{"Bash", std::nullopt};
  // 1500 microseconds prints as .001500, so a fraction takes six digits. The timeout keeps its
  // short form because only created_at moved.
  row.created_at += std::chrono::microseconds(1500);
  // Clearing keeps the second comparison independent of whether write_json appends or overwrites.
  out.clear();
  PendingApprovalView::write_json(PendingApprovalView::of(row), out);
  EXPECT_EQ(
      out,
      R"({"id":"id-1","peer_id":"p","cap_id":"c","action":"execute","requested_at":"2023-11-14T22:13:20.001500+00:00","timeout_at":"2023-11-14T23:13:20+00:00","kind":"l2_tool","tool":"Bash"})");
  row.l2->session_id = "s";
  EXPECT_EQ(PendingApprovalView::optional_fields(row).session_id, "s");
}

TEST(ApprovalQueue, CleanupPeriodSetting) {
  struct Case {
    std::optional<std::string> text;
    std::optional<seconds> want;
  };
  // Zero is a setting in its own right and yields no period, while unset, negative, empty or
  // non-numeric text falls back to 30 seconds. An explicit plus sign is accepted.
  for (const Case& c :
       {Case{std::nullopt, seconds(30)}, Case{"0", std::nullopt}, Case{"+45", seconds(45)},
        Case{"-5", seconds(30)}, Case{"abc", seconds(30)}, Case{"", seconds(30)}}) {
    // The guard lives for one iteration, so a case does not inherit the value set by the one
    // before it.
    test::ScopedEnv env("ZELK_APPROVAL_QUEUE_CLEANUP_SECS", c.text);
    EXPECT_EQ(approval_queue::cleanup_period_from_env(), c.want) << c.text.value_or("<unset>");
  }
}

TEST(ApprovalQueue, CleanupTaskPassesOncePerPeriodAfterTheFirst) {
  test::LogCapture logs;
  auto queue = std::make_shared<approval_queue::GuardedApprovalQueue>();
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, approval_queue::approval_queue_cleanup(queue, std::chrono::milliseconds(100)),
      boost::asio::detached);
  // Spawning only schedules the coroutine; it makes progress inside run_for. At 50 ms the first
  // 100 ms period has not elapsed.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(logs.traces("approval_queue.cleanup").empty());  // nothing at the start
  // The waiting task keeps the context from running out of work, so it can be run again without a
  // restart. About 250 ms have then passed, which allows passes near 100 and 200 ms; the range of
  // 1 to 3 absorbs scheduling delays.
  io.run_for(std::chrono::milliseconds(200));
  const auto passes = logs.traces("approval_queue.cleanup").size();
  EXPECT_GE(passes, 1u);
  EXPECT_LE(passes, 3u);
}

// ---------------------------------------------------------------------------------------------
// Bridge tool permissions

using bridge::BridgePermissionDecision;
using bridge::BridgePermissionKey;
using bridge::BridgePermissionKeyError;

// For valid input only: std::get throws std::bad_variant_access if make returned an error.
BridgePermissionKey key(std::string_view cap, std::string_view tool,
                        std::optional<std::string_view> session = std::nullopt) {
  return std::get<BridgePermissionKey>(BridgePermissionKey::make(cap, tool, session));
}

TEST(BridgePermission, KeysAreTrimmedAndChecked) {
  // Trimming covers Unicode white space, here the ideographic space U+3000, as well as ASCII
  // blanks and tabs. A session that is blank after trimming counts as no session.
  EXPECT_EQ(key(" cap ", "\tBash\u3000"), key("cap", "Bash"));
  EXPECT_EQ(key("cap", "Bash", "  ").session_id, std::nullopt);
  struct Case {
    std::string cap, tool;
    std::optional<std::string> session;
    BridgePermissionKeyError want;
  };
  // A tab is trimmed at the ends but illegal inside, and a trailing U+FEFF is rejected because it
  // isn't trimmed as white space. The last case breaks two rules at once and shows that the empty
  // capability is reported before the overlong tool.
  for (const Case& c :
       {Case{"  ", "t", std::nullopt, BridgePermissionKeyError::EmptyCapId},
        Case{"c", "", std::nullopt, BridgePermissionKeyError::EmptyTool},
        Case{"c", std::string(513, 'x'), std::nullopt, BridgePermissionKeyError::TooLong},
        Case{"c", "a\u200bb", std::nullopt, BridgePermissionKeyError::IllegalChar},
        Case{"c", "a\ufeff", std::nullopt, BridgePermissionKeyError::IllegalChar},
        Case{"c", "a\tb", std::nullopt, BridgePermissionKeyError::IllegalChar},
        Case{"c\x7f", "t", std::nullopt, BridgePermissionKeyError::IllegalChar},
        Case{"c", "t", std::string("s\u202e"), BridgePermissionKeyError::IllegalChar},
        Case{"  ", std::string(600, 'x'), std::nullopt, BridgePermissionKeyError::EmptyCapId}}) {
    auto r = BridgePermissionKey::make(c.cap, c.tool, c.session);
    ASSERT_TRUE(std::holds_alternative<BridgePermissionKeyError>(r)) << c.tool;
    EXPECT_EQ(std::get<BridgePermissionKeyError>(r), c.want) << c.tool;
  }
  // 512 is the longest accepted length, next to the refused 513 above.
  EXPECT_TRUE(std::holds_alternative<BridgePermissionKey>(
      BridgePermissionKey::make("c", std::string(512, 'x'), std::nullopt)));
}

TEST(BridgePermission, GrantsAnswerUntilTheyExpireAndNeverMatchAcrossSessions) {
  DateTime clock = kT0;
  // The lambda captures clock by reference, so assigning to the variable moves the time the store
  // reads.
  bridge::BridgePermissionStore store([&] { return clock; });
  const auto k = key("cap", "Bash", "s1");
  EXPECT_EQ(store.check(k), BridgePermissionDecision::ask);
  // store returns an optional error, so false means the grant was accepted.
  EXPECT_FALSE(store.store(k, ApprovalDecision::deny, 3600));
  EXPECT_EQ(store.check(key("cap", "Bash")), BridgePermissionDecision::ask);
  EXPECT_EQ(store.check(key("cap", "Bash", "s2")), BridgePermissionDecision::ask);
  // A grant holds until just before its expiry: one nanosecond short of 3600 seconds it still
  // answers, and at exactly 3600 the answer is ask again.
  clock = kT0 + seconds(3600) - std::chrono::nanoseconds(1);
  EXPECT_EQ(store.check(k), BridgePermissionDecision::deny);
  clock = kT0 - seconds(100);  // the system clock set back: the store's time does not follow
  EXPECT_EQ(store.check(k), BridgePermissionDecision::deny);
  clock = kT0 + seconds(3600);
  EXPECT_EQ(store.check(k), BridgePermissionDecision::ask);
  clock = kT0;
  // The store's time stays at kT0 + 3600 although the clock reads kT0, so this grant runs to kT0 +
  // 7200. Counted from the clock it would already have expired, and the next check would give ask.
  EXPECT_FALSE(store.store(k, ApprovalDecision::allow, 3600));
  EXPECT_EQ(store.check(k), BridgePermissionDecision::allow);  // minted at its own T0 + 3600
  clock = kT0 + seconds(7200);
  EXPECT_EQ(store.check(k), BridgePermissionDecision::ask);
  // A lifetime of about 4.6e18 seconds comes back as an error value and does not become a grant.
  EXPECT_EQ(store.store(k, ApprovalDecision::allow, INT64_MAX / 2),
            bridge::BridgePermissionMintError::PastExpiry);
}

TEST(BridgePermission, AuditsWriteTheKeysSessionAsPeer) {
  test::TempDir dir;
  consent::AuditLog log(dir.path());
  bridge::BridgePermissionStore::audit_ask(log, key("cap", "Bash"));
  // The final true stands for a denial, as the expected line below shows.
  bridge::BridgePermissionStore::audit_decision(log, key("cap", "Edit", "s1"), true);
  std::ifstream in(log.file_for(now_utc()));
  std::string ask, deny;
  std::getline(in, ask);
  std::getline(in, deny);
  // The custom raw string delimiter is needed because the text itself contains a closing
  // parenthesis followed by a quote. Without a session, scope, session_id and peer_id are all
  // null; with one, the session fills all three.
  EXPECT_NE(
      ask.find(
          R"x("kind":{"type":"bridge_permission_decided","tool":"Bash","scope":null,"decision":"ask","session_id":null},"peer_id":null,"cap_id":"cap","note":"cap_id=cap tool=Bash (ask/no-grant)"})x"),
      std::string::npos)
      << ask;
  EXPECT_NE(
      deny.find(
          R"("kind":{"type":"bridge_permission_decided","tool":"Edit","scope":"s1","decision":"deny","session_id":"s1"},"peer_id":"s1","cap_id":"cap","note":"cap_id=cap tool=Edit"})"),
      std::string::npos)
      << deny;
}

TEST(BridgePermission, MintFromAnApprovedRow) {
  test::LogCapture logs;
  bridge::BridgePermissionStore store;
  ApprovalRow l1{"i", "p", "cap", "execute", std::nullopt, kT0, kT0, ApprovalStatus::allowed};
  // This row has no tool request, so there is nothing to build a key from. It is passed over
  // without the malformed key message, as the count of one at the end shows.
  bridge::mint_l2_from_approval(&store, l1, ApprovalDecision::allow);
  ApprovalRow l2 = l1;
  l2.l2 = approval_queue::L2ToolRequest{" Bash ", std::string("s1")};
  bridge::mint_l2_from_approval(nullptr, l2, ApprovalDecision::allow);
  // The row's status says allowed, yet deny is what gets stored: the decision argument counts, not
  // the status. The padded tool name is trimmed on the way in, so the check for Bash finds the
  // grant.
  bridge::mint_l2_from_approval(&store, l2, ApprovalDecision::deny);
  EXPECT_EQ(store.check(key("cap", "Bash", "s1")), BridgePermissionDecision::deny);
  bridge::mint_l2_from_approval(&store, l2, ApprovalDecision::allow);
  EXPECT_EQ(store.check(key("cap", "Bash", "s1")), BridgePermissionDecision::allow);

  // A blank tool fails key building with EmptyTool; the mint is then logged and skipped instead of
  // raising an error to the caller.
  l2.l2->tool = "   ";
  bridge::mint_l2_from_approval(&store, l2, ApprovalDecision::allow);
  auto skipped = logs.with_message("bridge permission L2 mint: malformed key, skip");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["error"], "EmptyTool");
}

}  // namespace
}  // namespace zelk::agent
