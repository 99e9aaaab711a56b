/*
 * Sends real HTTP requests to the approval and consent routes and checks the answers together with
 * the queue, the grants and the audit files behind them. Both routers share one state object, so a
 * decision made at an approval route appears as a grant at a consent route, and a test can change
 * the state of the running server through `api`. The usual path is create, which files a row, then
 * decide, which settles it, may mint a grant and may release a held call through the waiters.
 */
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/approval_api.h"
#include "agent/bridge/permission.h"
#include "agent/consent.h"
#include "agent/consent_api.h"
#include "agent_fixtures.h"
#include "http/server_fixture.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::approval_api {
namespace {

using nlohmann::json;
using test::http_request;
using test::HttpResponse;
using test::make_request;
namespace http = boost::beast::http;

constexpr const char* kToken = "s3cret-token";

// The daemon's approval and consent routes on a real loopback server.
class ApprovalApi : public ::testing::Test {
 protected:
  // Order matters from here on: make_api() needs the directory, and routes() reads `api` and
  // `waiters` when the server is built. In reverse, the server goes first, while all that its
  // handlers use still exists.
  test::TempDir dir;
  std::shared_ptr<approval::ApprovalApiState> api = make_api(kToken);
  // Two tables lead to a waiting call: the links map a request id to a waiter id, and the held
  // table maps the waiter id to the call's reply.
  std::shared_ptr<approval::ApprovalWaiters> waiters =
      std::make_shared<approval::ApprovalWaiters>(approval::ApprovalWaiters{
          std::make_shared<approval::HeldTable>(), std::make_shared<approval::LinkMap>()});
  zelk::http::test::TestServer server{routes()};

  zelk::http::Router routes() {
    zelk::http::Router r = router({api, waiters});
    // Both routers hold the same pointer, so a token removed from the state later counts for
    // consent routes too.
    r.merge(consent_api::router(api->consent, api));
    return r;
  }

  std::shared_ptr<approval::ApprovalApiState> make_api(std::optional<std::string> token) {
    // One log serves both the consent store and the state, so grants and tool decisions end up in
    // the same directory.
    auto audit = std::make_shared<consent::AuditLog>(dir / "audit");
    return std::make_shared<approval::ApprovalApiState>(approval::ApprovalApiState{
        std::move(token), std::make_shared<approval_queue::GuardedApprovalQueue>(),
        std::make_shared<consent::ConsentStore>(audit),
        std::make_shared<bridge::BridgePermissionStore>(), audit});
  }

  // The right token is sent unless a test passes its own headers; an empty list sends none. In a
  // call ending in "{}, {}" the first pair of braces means no body and the second no headers.
  HttpResponse send(http::verb method, const std::string& target, std::optional<json> body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {
                        {"x-zelk-auth", kToken}}) {
    if (body) headers.emplace_back("content-type", "application/json");
    return http_request(server.port(),
                        make_request(method, target, headers, body ? body->dump() : ""));
  }
  // Returns the whole response, since the status differs by case: 201 for a filed row, 200 or 403
  // when a grant or denial already answers.
  HttpResponse create(const json& body) {
    return send(http::verb::post, "/approvals/pending", body);
  }
  HttpResponse decide(const std::string& id, const char* decision) {
    return send(http::verb::post, "/approvals/" + id + "/decide", json{{"decision", decision}});
  }
  // Lists only undecided rows, in contrast to the queue's rows(), which keeps decided ones.
  json pending() { return json::parse(send(http::verb::get, "/approvals/pending").body()); }
  // Reads the files anew at each call, so a test can take the count before and after a step.
  std::vector<json> audit_lines() { return fixtures::json_lines(dir / "audit"); }
};

TEST_F(ApprovalApi, EveryRouteRefusesWithoutTheRightToken) {
  const std::string denied = R"({"error":"denied"})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The last case repeats the correct token under two spellings of the header name: two matching
  // values are still refused.
  for (const Case& c : {Case{"missing", {}}, Case{"letter case", {{"x-zelk-auth", "S3CRET-TOKEN"}}},
                        Case{"scheme word", {{"x-zelk-auth", std::string("Bearer ") + kToken}}},
                        Case{"prefix", {{"x-zelk-auth", "s3cret"}}},
                        Case{"repeated", {{"x-zelk-auth", kToken}, {"X-Zelk-Auth", kToken}}}}) {
    SCOPED_TRACE(c.name);
    // The bodies are well formed on purpose. A bad body is refused before the token is checked,
    // and would hide the 401 wanted here.
    for (auto [method, target, body] :
         {std::tuple{http::verb::get, "/approvals/pending", std::optional<json>()},
          std::tuple{http::verb::post, "/v1/approvals/pending",
                     std::optional<json>(json{{"peer_id", "p"}, {"cap_id", "c"}, {"action", "a"}})},
          std::tuple{http::verb::post, "/approvals/x/decide",
                     std::optional<json>(json{{"decision", "allow"}})}}) {
      auto res = send(method, target, body, c.headers);
      EXPECT_EQ(res.result(), http::status::unauthorized) << target;
      EXPECT_EQ(res.body(), denied);
      EXPECT_EQ(res[http::field::content_type], "application/json");
    }
  }
  // The refused create requests must not have left a row behind.
  EXPECT_TRUE(api->queue->queue.rows().empty());
  // The header name is matched in any letter case.
  EXPECT_EQ(send(http::verb::get, "/approvals/pending", {}, {{"X-ZELK-AUTH", kToken}}).result(),
            http::status::ok);
}

// Blanks around a header value are not part of it in HTTP (parsers and Beast's fields drop
// them), so "token " cannot reach the check; a token that differs in its last byte or is
// longer can.
TEST_F(ApprovalApi, TheWholeTokenIsCompared) {
  zelk::http::Request req;
  req.headers.set("x-zelk-auth", kToken);
  EXPECT_TRUE(check_auth(*api, req));
  // Eleven of the twelve characters are kept and the last is changed, giving "s3cret-tokeX", so
  // the length matches and only the final byte differs. set() replaces the earlier header although
  // the name is spelt in another case.
  req.headers.set("X-Zelk-Auth", std::string(kToken).substr(0, 11) + "X");
  EXPECT_FALSE(check_auth(*api, req));
  req.headers.set("x-zelk-auth", std::string(kToken) + "x");
  EXPECT_FALSE(check_auth(*api, req));
  req.headers.set("x-zelk-auth", kToken);
  // add() keeps the first header where set() would replace it, so the request now carries two.
  req.headers.add("x-zelk-auth", kToken);
  EXPECT_FALSE(check_auth(*api, req));  // exactly one header
}

TEST_F(ApprovalApi, NoConfiguredTokenRefusesEverything) {
  // An unset variable and an empty one both mean that no token is configured.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    test::ScopedEnv env("ZELK_AUTH_TOKEN", value);
    EXPECT_EQ(approval::ApprovalApiState::auth_token_from_env(), std::nullopt);
  }
  // The daemon reads the value as the owner's commands do: the secret of the bearer or JSON
  // form; a bare value configures nothing.
  struct Case {
    const char* value;
    std::optional<std::string> secret;
  } cases[] = {{" Bearer x ", "x"},
               {"Bearer\tx", "x"},
               {R"({"token":" t "})", "t"},
               {R"({"bearer":"b"})", "b"},
               {R"({"token":1,"bearer":"b"})", std::nullopt},
               {"x", std::nullopt},
               {"bearer x", std::nullopt},
               {"Bearerx", std::nullopt},
               {"Bearer   ", std::nullopt}};
  // Blanks around the value and around the secret are dropped, and a tab may follow the scheme
  // word, but its letter case is exact and a separator is required. With {"token":1,"bearer":"b"}
  // the result is empty: a token field of the wrong type is not made up for by the other field.
  for (const auto& c : cases) {
    test::ScopedEnv configured("ZELK_AUTH_TOKEN", std::string(c.value));
    EXPECT_EQ(approval::ApprovalApiState::auth_token_from_env(), c.secret) << c.value;
  }

  // The running server shares this state, so the change counts from the next request on. The empty
  // header below matters most: a missing token must not compare equal to an empty one.
  api->auth_token.reset();
  for (auto headers : {std::vector<std::pair<std::string, std::string>>{},
                       std::vector<std::pair<std::string, std::string>>{{"x-zelk-auth", ""}},
                       std::vector<std::pair<std::string, std::string>>{{"x-zelk-auth", kToken}}})
    EXPECT_EQ(send(http::verb::get, "/approvals/pending", {}, headers).result(),
              http::status::unauthorized);
}

TEST_F(ApprovalApi, MalformedBodiesAreRefusedBeforeTheTokenIsLookedAt) {
  // Leaves out the token in every request, so any status other than 401 shows that the body or
  // path was judged first. The content type carries a charset, which must not stop it from
  // counting as JSON.
  auto no_token = [&](const std::string& target, std::string body, bool json_type = true) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (json_type) headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return http_request(server.port(),
                        make_request(http::verb::post, target, headers, std::move(body)));
  };
  // Text that is no JSON gives 400, while JSON of the wrong shape, such as an unknown decision or
  // a missing field, gives 422 below.
  EXPECT_EQ(no_token("/approvals/x/decide", "{not json").result(), http::status::bad_request);
  auto wrong = no_token("/approvals/x/decide", R"({"decision":"maybe"})");
  EXPECT_EQ(wrong.result(), http::status::unprocessable_entity);
  EXPECT_NE(wrong.body().find("unknown variant `maybe`"), std::string::npos) << wrong.body();
  EXPECT_EQ(no_token("/approvals/pending", R"({"peer_id":"p","cap_id":"c"})").result(),
            http::status::unprocessable_entity);
  // This body also lacks fields, yet the answer is 415, so the content type is checked before the
  // contents.
  EXPECT_EQ(no_token("/approvals/pending", R"({"peer_id":"p"})", false).result(),
            http::status::unsupported_media_type);
  // %ff decodes to a byte that is not valid UTF-8, so the id itself is refused although the body
  // is fine.
  EXPECT_EQ(no_token("/approvals/%ff/decide", R"({"decision":"allow"})").result(),
            http::status::bad_request);
  // Well-formed, but no token: now the token decides.
  EXPECT_EQ(no_token("/approvals/x/decide", R"({"decision":{"allow":null}})").result(),
            http::status::unauthorized);
}

TEST_F(ApprovalApi, OtherMethodsAreNotAllowedAndV1IsTheSame) {
  // The right token is sent here, so the refusal can only be about the method.
  EXPECT_EQ(send(http::verb::put, "/approvals/pending").result(), http::status::method_not_allowed);
  EXPECT_EQ(send(http::verb::delete_, "/v1/approvals/pending").result(),
            http::status::method_not_allowed);
  EXPECT_EQ(send(http::verb::get, "/approvals/x/decide").result(),
            http::status::method_not_allowed);
  // The id is a single path segment. With a slash in it no route matches, hence 404 and not 405.
  EXPECT_EQ(send(http::verb::get, "/approvals/x/y/decide").result(), http::status::not_found);

  // One row is filed so that the bodies compared below are more than an empty list.
  create({{"peer_id", "p"}, {"cap_id", "c"}, {"action", "a"}});
  auto plain = send(http::verb::get, "/approvals/pending");
  auto v1 = send(http::verb::get, "/v1/approvals/pending?x=1");
  EXPECT_EQ(plain.body(), v1.body());
  auto head = send(http::verb::head, "/approvals/pending");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_TRUE(head.body().empty());
  // HEAD states the length that GET would send, while the body itself stays empty.
  EXPECT_EQ(head[http::field::content_length], std::to_string(plain.body().size()));
}

TEST_F(ApprovalApi, PeerCallRowsAreListedDecidedAndGranted) {
  EXPECT_EQ(pending(), json::array());
  std::vector<std::string> ids;
  // An empty string stands for leaving the field out. Such rows are treated like those that name
  // l1_peer_cap, and a null tool is accepted as none.
  for (const char* kind : {"", "l1_peer_cap", ""}) {
    json body = {
        {"peer_id", "peerA"}, {"cap_id", "echo"}, {"action", "execute"}, {"tool", nullptr}};
    if (*kind) body["kind"] = kind;
    auto res = create(body);
    ASSERT_EQ(res.result(), http::status::created) << res.body();
    auto view = json::parse(res.body());
    EXPECT_EQ(view.size(), 6u) << res.body();
    // Checked on the raw text, because the parsed object sorts its keys and would hide the order
    // in which they were sent.
    EXPECT_TRUE(res.body().starts_with(R"({"id":")")) << res.body();
    ids.push_back(view["id"]);
  }
  auto listed = pending();
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i]["id"], ids[i]);  // oldest first

  // Of the three rows the second is allowed and the third denied, which leaves the first as the
  // one still pending.
  auto res = decide(ids[1], "allow");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), R"({"decision":"allow","id":")" + ids[1] + "\"}");
  EXPECT_EQ(decide(ids[2], "deny").body(), R"({"decision":"deny","id":")" + ids[2] + "\"}");
  ASSERT_EQ(pending().size(), 1u);

  // The allowed call earned a grant, listed at both consent paths; the denied one none.
  auto grants = send(http::verb::get, "/consent/list", {}, {});
  EXPECT_EQ(grants.result(), http::status::ok);
  EXPECT_EQ(grants[http::field::content_type], "application/json");
  auto rows = json::parse(grants.body());
  // One grant for one allowed row: the denied and the pending row add nothing. The list is read
  // without a token.
  ASSERT_EQ(rows.size(), 1u);
  // Grant numbers count from zero, so the second mint further down is grant-1.
  EXPECT_EQ(rows[0]["grant_id"], "grant-0");
  EXPECT_EQ(rows[0]["actor_id"], "peerA");
  EXPECT_EQ(rows[0]["actor_name"], "peerA");
  EXPECT_EQ(send(http::verb::get, "/v1/consent/list", {}, {}).body(), grants.body());
  EXPECT_EQ(send(http::verb::post, "/consent/list", json::object()).result(),
            http::status::method_not_allowed);

  // Deciding again decides again and mints again.
  EXPECT_EQ(decide(ids[1], "allow").result(), http::status::ok);
  EXPECT_EQ(json::parse(send(http::verb::get, "/consent/list", {}, {}).body())[0]["grant_id"],
            "grant-1");
  const auto audit = audit_lines();
  // Two lines for two allowed decisions. The denial of a peer call writes none, and neither does
  // the unknown id below.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["kind"]["type"], "consent_granted");

  EXPECT_EQ(decide("no-such-id", "allow").body(), R"({"error":"not_found"})");
  EXPECT_EQ(decide("no-such-id", "allow").result(), http::status::not_found);
  EXPECT_EQ(audit_lines().size(), 2u);
}

TEST_F(ApprovalApi, UnknownKindsAndToolLessToolRequestsAreRefused) {
  // Kinds are matched in exact letter case, and the error repeats the name as it was sent.
  auto upper = create({{"peer_id", "p"}, {"cap_id", "c"}, {"action", "a"}, {"kind", "L2_TOOL"}});
  EXPECT_EQ(upper.result(), http::status::bad_request);
  EXPECT_EQ(upper.body(), R"({"error":"unknown kind `L2_TOOL`"})");
  // The second round runs without a permission store. The answer stays the same, so the missing
  // tool is noticed before the store is needed.
  for (bool with_store : {true, false}) {
    if (!with_store) api->bridge_permissions.reset();
    auto res = create({{"peer_id", "p"}, {"cap_id", "c"}, {"action", "a"}, {"kind", "l2_tool"}});
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_EQ(res.body(), R"({"error":"kind=l2_tool requires `tool`"})");
  }
  EXPECT_TRUE(api->queue->queue.rows().empty());
}

TEST_F(ApprovalApi, ToolUsesAreAskedOnceThenAnsweredFromTheGrant) {
  const json bash = {{"peer_id", "agent"}, {"cap_id", "coder"}, {"action", "tool_use"},
                     {"kind", "l2_tool"},  {"tool", "Bash"},    {"session_id", "s1"}};
  // With no grant yet the request is filed as a row and audited as "ask".
  auto asked = create(bash);
  ASSERT_EQ(asked.result(), http::status::created);
  auto view = json::parse(asked.body());
  EXPECT_EQ(view["kind"], "l2_tool");
  EXPECT_EQ(view["tool"], "Bash");
  EXPECT_EQ(view["session_id"], "s1");
  ASSERT_EQ(audit_lines().size(), 1u);
  EXPECT_EQ(audit_lines()[0]["kind"]["decision"], "ask");

  ASSERT_EQ(decide(view["id"], "allow").result(), http::status::ok);
  // The identical request now gets 200 with the decision instead of 201 with a row: the caller
  // need not wait for the owner again.
  auto again = create(bash);
  EXPECT_EQ(again.result(), http::status::ok);
  EXPECT_EQ(again.body(), R"({"decision":"allow"})");
  EXPECT_EQ(audit_lines().back()["kind"]["decision"], "allow");
  EXPECT_TRUE(pending().empty());  // nothing new was filed

  json edit = bash;
  // Permission is held per tool, so the grant for Bash does not cover Edit, and this request is
  // filed as a new row.
  edit["tool"] = "Edit";
  auto edit_row = json::parse(create(edit).body());
  decide(edit_row["id"], "deny");
  // A denial is remembered like a grant: the same request is refused at once with 403, and this
  // refusal is audited.
  auto refused = create(edit);
  EXPECT_EQ(refused.result(), http::status::forbidden);
  EXPECT_EQ(refused.body(), R"({"error":"denied"})");
  EXPECT_EQ(audit_lines().back()["kind"]["decision"], "deny");

  // A blank tool is refused with 403 and not with the 400 of a missing one, and it leaves neither
  // an audit line nor a row.
  const auto lines_before = audit_lines().size();
  json blank = bash;
  blank["tool"] = "   ";
  EXPECT_EQ(create(blank).result(), http::status::forbidden);
  EXPECT_EQ(audit_lines().size(), lines_before);
  // The two rows are the first Bash and the first Edit request. Both are decided but stay in the
  // queue.
  EXPECT_EQ(api->queue->queue.rows().size(), 2u);
}

TEST_F(ApprovalApi, ADecisionReleasesTheHeldCallOnce) {
  auto filed =
      json::parse(create({{"peer_id", "p"}, {"cap_id", "c"}, {"action", "execute"}}).body());
  const std::string id = filed["id"];
  std::vector<approval::ApprovalDecision> received;
  auto held = std::make_shared<approval::HeldApproval>();
  // The reply runs while the decide request is being handled, so `received` is filled by the time
  // decide() returns.
  held->reply = [&](approval::ApprovalDecision d) { received.push_back(d); };
  // The release takes two lookups, from the request id to "waiter-1" and from there to this entry,
  // so both inserts are needed.
  waiters->held->insert("waiter-1", held);
  waiters->links->insert(id, "waiter-1");

  // Created before the decision, so that the trace written while it is handled is captured.
  test::LogCapture logs;
  EXPECT_EQ(decide(id, "deny").result(), http::status::ok);
  EXPECT_EQ(received, std::vector{approval::ApprovalDecision::deny});
  EXPECT_FALSE(waiters->links->contains(id));
  EXPECT_EQ(logs.traces("approval.api.deny"),
            std::vector<std::string>{R"({"request_id":")" + id + "\"}"});
  // The link went with its first use: a second decision releases nothing.
  EXPECT_EQ(decide(id, "allow").result(), http::status::ok);
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(ApprovalApi, ACallThatNoLongerWaitsAnswersGoneButTheDecisionStands) {
  auto first =
      json::parse(create({{"peer_id", "p"}, {"cap_id", "c"}, {"action", "execute"}}).body());
  auto second =
      json::parse(create({{"peer_id", "p"}, {"cap_id", "c"}, {"action", "execute"}}).body());
  waiters->links->insert(first["id"], "gone-waiter");         // its held entry is already gone
  auto emptied = std::make_shared<approval::HeldApproval>();  // its reply was taken already
  waiters->held->insert("taken", emptied);
  waiters->links->insert(second["id"], "taken");

  // In both cases the link is found but nobody is left to release. The 410 tells the caller so,
  // yet each row has been decided and has minted its grant.
  for (const std::string id : {first["id"], second["id"]}) {
    auto res = decide(id, "allow");
    EXPECT_EQ(res.result(), http::status::gone);
    EXPECT_EQ(res.body(), R"({"error":"approval already resolved upstream","status":"resolved"})");
  }
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(json::parse(send(http::verb::get, "/consent/list", {}, {}).body()).size(), 2u);
}

TEST_F(ApprovalApi, RevokeIsGuardedAndTheDenyListBlocksMinting) {
  // The deny list is looked up below HOME. Pointing it at the test's directory before the first
  // decision keeps a real user's list out of the result.
  test::ScopedEnv home("HOME", dir.path().string());
  auto id = json::parse(
                create({{"peer_id", "peerA"}, {"cap_id", "echo"}, {"action", "call"}}).body())["id"]
                .get<std::string>();
  ASSERT_EQ(decide(id, "allow").result(), http::status::ok);
  ASSERT_EQ(json::parse(send(http::verb::get, "/consent/list", {}, {}).body()).size(), 1u);

  // Reading the list needs no token, but revoking does; a missing and a wrong one are refused
  // alike, and the grant survives both attempts.
  EXPECT_EQ(send(http::verb::delete_, "/consent/grant/grant-0", {}, {}).result(),
            http::status::unauthorized);
  EXPECT_EQ(
      send(http::verb::delete_, "/consent/grant/grant-0", {}, {{"x-zelk-auth", "wrong"}}).result(),
      http::status::unauthorized);
  EXPECT_EQ(send(http::verb::delete_, "/consent/grant/grant-0").result(), http::status::no_content);
  // The second attempt goes through the other path and finds nothing, as both paths work on the
  // same store.
  EXPECT_EQ(send(http::verb::delete_, "/v1/consent/grant/grant-0").result(),
            http::status::not_found);
  EXPECT_EQ(json::parse(send(http::verb::get, "/consent/list", {}, {}).body()).size(), 0u);

  // An actor on the owner's deny list gets no grant, though the decision stands.
  {
    std::filesystem::create_directories(dir / ".zelk");
    // Written while the server is running, after peerA was already granted once. The next decision
    // must take it into account without a restart.
    std::ofstream(dir / ".zelk" / "consent-deny-list.json")
        << R"([{"actor_id":"peerA","actor_label":"a","denied_at":"2026-01-01T00:00:00+00:00"}])";
  }
  auto again =
      json::parse(
          create({{"peer_id", "peerA"}, {"cap_id", "echo"}, {"action", "call"}}).body())["id"]
          .get<std::string>();
  // The answer is a plain 200, so a caller cannot tell from it that no grant was minted; only the
  // list shows it.
  EXPECT_EQ(decide(again, "allow").result(), http::status::ok);
  EXPECT_EQ(json::parse(send(http::verb::get, "/consent/list", {}, {}).body()).size(), 0u);
  // Only the listed actor is denied, and a file that does not exist denies nobody.
  EXPECT_TRUE(consent::actor_denied(dir / ".zelk" / "consent-deny-list.json", "peerA"));
  EXPECT_FALSE(consent::actor_denied(dir / ".zelk" / "consent-deny-list.json", "peerB"));
  EXPECT_FALSE(consent::actor_denied(dir / "missing.json", "peerA"));
}

}  // namespace
}  // namespace zelk::agent::approval_api
