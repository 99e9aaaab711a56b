/*
 * Checks how the dispatcher keeps pending actions and leases under shared ids, with one routing
 * override beside them. Pending actions come back ordered by their stamp rather than by insertion,
 * and completing an id clears it from both tables. The JSON listing form of a single action is
 * compared as exact text, so member names, their order and left-out members are all fixed.
 */
#include "user_action/dispatcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/codec.h"

namespace zelk::user_action {
namespace {

// The kind is left at its default, which the listing form writes as open-url-only.
UserAction action(std::string id, std::int64_t secs, std::uint32_t nanos) {
  UserAction a;
  a.id = std::move(id);
  a.descriptor.title = "t";
  a.descriptor.instructions = "i";
  a.stamp = {secs, nanos};
  return a;
}

std::vector<std::string> ids(const UserActionDispatcher& d) {
  std::vector<std::string> out;
  for (const auto& a : d.list_pending()) out.push_back(a.id);
  return out;
}

TEST(UserActionDispatcher, ListsEarliestStampFirstAndNegativeSecondsBeforeAll) {
  UserActionDispatcher d;
  EXPECT_TRUE(d.list_pending().empty());
  d.add_pending(action("first", 100, 5));
  d.add_pending(action("second", 100, 2));
  d.add_pending(action("third", 99, 999'999'999));
  // Stamps compare by seconds first, then nanoseconds: 99 s with 999,999,999 ns comes before 100 s
  // with 2 ns. Seconds are signed, and an unsigned comparison would put -1 last.
  d.add_pending(action("old", -1, 0));
  EXPECT_EQ(ids(d), (std::vector<std::string>{"old", "third", "second", "first"}));
}

TEST(UserActionDispatcher, CompleteDropsLeaseThenActionAndIgnoresUnknownIds) {
  UserActionDispatcher d;
  d.add_pending(action("a", 1, 0));
  d.add_lease("a", {"device", {}});
  // A lease needs no pending action under its id, so the two tables can hold different sets of
  // ids.
  d.add_lease("lease-only", {"device", {}});

  d.complete("lease-only");  // a lease without an action: only the lease goes
  EXPECT_FALSE(d.has_lease("lease-only"));
  EXPECT_EQ(ids(d), (std::vector<std::string>{"a"}));

  d.complete("nothing");  // neither: no change
  EXPECT_EQ(ids(d), (std::vector<std::string>{"a"}));

  d.complete("a");
  EXPECT_FALSE(d.has_lease("a"));
  EXPECT_TRUE(d.list_pending().empty());
}

TEST(UserActionDispatcher, RoutingOverrideIsReplacedKeptVerbatimAndNotConsumedByReading) {
  UserActionDispatcher d;
  EXPECT_FALSE(d.routing_override());
  d.set_routing_override("a");
  d.set_routing_override("  b  ");
  EXPECT_EQ(d.routing_override(), "  b  ");
  EXPECT_EQ(d.routing_override(), "  b  ");
}

TEST(UserActionDispatcher, ListingFormSortsMembersAndLeavesAbsentOptionalsOut) {
  UserAction a = action("x1", 0, 0);
  a.descriptor.kind = UserActionKind::oauth_device_code;
  a.descriptor.url = "https://example.test/device";
  a.descriptor.user_code = "ABCD-1234";
  a.descriptor.expected_response = ExpectSecret{"40 hex chars"};
  // Neither the stamp nor the unset expiry appears in the text; an absent optional has no member
  // at all, not a null.
  EXPECT_EQ(to_listing_json(a).dump(),
            R"({"descriptor":{"expectedResponse":{"formatHint":"40 hex chars","kind":"secret"},)"
            R"("instructions":"i","kind":"o-auth-device-code","title":"t",)"
            R"("url":"https://example.test/device","userCode":"ABCD-1234"},"id":"x1"})");

  UserAction b = action("x2", 0, 0);
  b.descriptor.expected_response = ExpectSignedAssertion{};
  // 1,700,000,000,500 ms is 1,700,000,000 s plus 500 ms, and the milliseconds survive as .500 in
  // the written time.
  b.descriptor.expires_at = from_unix_millis(1'700'000'000'500);
  EXPECT_EQ(to_listing_json(b).dump(),
            R"({"descriptor":{"expectedResponse":{"kind":"signed-assertion"},)"
            R"("expiresAt":"2023-11-14T22:13:20.500Z","instructions":"i","kind":"open-url-only",)"
            R"("title":"t"},"id":"x2"})");
}

}  // namespace
}  // namespace zelk::user_action
