/*
 * Checks route matching, layers, merging and headers by calling the router directly, with no
 * socket or server in between. Handlers answer with a name and the captured parameters, and tag
 * layers leave their names in a response header, so a test can read from the answer which route
 * matched and which layers ran, in what order. The last tests cover registration errors that end
 * the process, the header container and the text form of server-sent events.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server.h"

namespace zelk::http {
namespace {

namespace asio = boost::asio;

// Runs one request to its end on a fresh io_context: run() returns once the coroutine has
// finished, and get() hands over its response or rethrows what it threw.
Response run(const Router& router, std::string method, std::string target, Headers headers = {}) {
  asio::io_context io;
  Request req;
  req.method = std::move(method);
  req.set_target(target);
  req.headers = std::move(headers);
  auto fut = asio::co_spawn(io, router.handle(std::move(req)), asio::use_future);
  io.run();
  return fut.get();
}

// The body shows the match: "deep" with x="i j" and y="k" answers "deep x=i j y=k".
Handler named(std::string name) {
  return [name](Request req) -> asio::awaitable<Response> {
    std::string body = name;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    co_return Response::text(200, body);
  };
}

// A middleware that appends its tag to a response header, to show which layers ran.
Middleware tag(std::string name) {
  return [name](Request req, Next next) -> asio::awaitable<Response> {
    auto inner = next(std::move(req));
    Response res = co_await std::move(inner);
    // Added after the inner answer is there, so the innermost layer's tag comes first in the
    // header.
    res.headers.add("X-Layers", name);
    co_return res;
  };
}

std::string layers(const Response& res) {
  std::string out;
  for (auto v : res.headers.get_all("X-Layers")) out += std::string(v) + ";";
  return out;
}

TEST(Router, MatchesLiteralsBeforeParametersAndPathsExactly) {
  Router r;
  // Registered before the literal "register", so the cases also show that the literal wins by kind
  // and not by order of registration.
  r.del("/capabilities/{id}", named("remove"));
  r.post("/capabilities/register", named("register"));
  r.get("/capabilities/{id}/tags", named("tags"));
  r.get("/ui", named("ui"));
  r.get("/ui/", named("ui"));
  r.get("/health", named("health"));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Segments are split before they are decoded, so %2F becomes a slash inside `id` and not a
  // separator. The byte %ff is not valid UTF-8 and gives a 400 that quotes the segment as sent.
  const std::vector<Case> cases{
      {"DELETE", "/capabilities/echo", 200, "remove id=echo"},
      {"DELETE", "/capabilities/register", 405, ""},  // the literal wins, whatever the method
      {"POST", "/capabilities/register", 200, "register"},
      {"GET", "/capabilities/register/tags", 200, "tags id=register"},  // falls back to {id}
      {"GET", "/capabilities/a%2Fb/tags", 200, "tags id=a/b"},
      {"GET", "/capabilities/%ff/tags", 400,
       "Invalid URL: Cannot parse `id` with value `%ff` to a `String`"},
      {"GET", "/capabilities//tags", 404, ""},  // a parameter never matches an empty segment
      {"GET", "/ui", 200, "ui"},
      {"GET", "/ui/", 200, "ui"},
      {"GET", "/health/", 404, ""},
      {"GET", "/Health", 404, ""},
      {"GET", "/health?x=/ui", 200, "health"},
      {"HEAD", "/health", 200, "health"},  // the GET handler; the server drops the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response res = run(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// Paths of more segments than the router keeps in place while matching.
TEST(Router, MatchesPathsOfManySegments) {
  Router r;
  r.get("/a/b/c/d/e/f/g/h/{x}/{y}", named("deep"));
  // Shares its first nine segments with paths the route above can match: ".../i/other" fits the
  // literal "i" but not "last", so matching must go back and take "i" as x.
  r.get("/a/b/c/d/e/f/g/h/i/last", named("literal"));
  r.get("/1/2/3/4/5/6/7/{n}", named("eight"));
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A trailing slash adds an empty segment: "/1/2/3/4/5/6/7/8/" has nine where the route has
  // eight, and ".../i/" reaches {y} with nothing to capture.
  const std::vector<Case> cases{
      {"/a/b/c/d/e/f/g/h/i%20j/k", 200, "deep x=i j y=k"},
      {"/a/b/c/d/e/f/g/h/i/last", 200, "literal"},
      {"/a/b/c/d/e/f/g/h/i/other", 200, "deep x=i y=other"},
      {"/a/b/c/d/e/f/g/h/i", 404, ""},
      {"/a/b/c/d/e/f/g/h/i/k/l", 404, ""},
      {"/a/b/c/d/e/f/g/h/i/", 404, ""},
      {"/a/b/c/d/e/f/g/h/%ff/k", 400,
       "Invalid URL: Cannot parse `x` with value `%ff` to a `String`"},
      {"/1/2/3/4/5/6/7/8", 200, "eight n=8"},
      {"/1/2/3/4/5/6/7/8/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response res = run(r, "GET", c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Router, MethodNotAllowedListsThePathsMethods) {
  Router r;
  r.post("/access", named("set"));
  r.get("/access", named("get"));
  r.post("/admin/reload-caps", named("reload"));
  // Methods come in order of registration, with HEAD added after GET because the GET handler
  // serves it.
  EXPECT_EQ(run(r, "DELETE", "/access").headers.get("Allow"), "POST,GET,HEAD");
  const Response res = run(r, "GET", "/admin/reload-caps");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("Allow"), "POST");
  EXPECT_EQ(res.body, "");
  // OPTIONS has no built-in answer; without a CORS layer it is a method like the others.
  EXPECT_EQ(run(r, "OPTIONS", "/access").status, 405);
}

TEST(Router, LayersCoverWhatTheRouterHoldsAtThatMoment) {
  Router r;
  r.route("POST", "/admin", named("admin"), {tag("guard")});
  r.get("/admin", named("open"));
  // Wraps the routes held so far, outside their own layers; "/late" is added afterwards and so
  // gets just "outer".
  r.layer(tag("inner"));
  r.get("/late", named("late"));
  r.layer(tag("outer"));

  EXPECT_EQ(layers(run(r, "POST", "/admin")), "guard;inner;outer;");
  EXPECT_EQ(layers(run(r, "GET", "/admin")), "inner;outer;");
  // 405 and 404 answers pass the router-wide layers, never the per-route guard.
  EXPECT_EQ(layers(run(r, "PUT", "/admin")), "inner;outer;");
  EXPECT_EQ(layers(run(r, "GET", "/nowhere")), "inner;outer;");
  EXPECT_EQ(layers(run(r, "GET", "/late")), "outer;");
}

TEST(Router, MergedRoutersKeepTheirOwnLayers) {
  Router gateway;
  gateway.get("/gateway/health", named("gw"));
  gateway.post("/gateway/inbound", named("in"));
  // Applied before the merge, so it covers the gateway's routes and not those of `main`.
  gateway.layer(permissive_cors());

  Router main;
  main.get("/health", named("health"));
  main.merge(std::move(gateway));
  main.layer(tag("outer"));
  Router approvals;
  approvals.get("/approvals/pending", named("pending"));
  // Merged after main's layer() call, so this route stays without "outer".
  main.merge(std::move(approvals));

  // No OPTIONS route exists here: the CORS layer answers the preflight itself, where the bare
  // router would give 405.
  const Response preflight = run(main, "OPTIONS", "/gateway/inbound");
  EXPECT_EQ(preflight.status, 200);
  for (auto name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                    "Access-Control-Allow-Headers"})
    EXPECT_EQ(preflight.headers.get(name), "*") << name;
  EXPECT_EQ(preflight.headers.get("Vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(layers(preflight), "outer;");

  const Response gw = run(main, "GET", "/gateway/health");
  EXPECT_EQ(gw.body, "gw");
  EXPECT_EQ(gw.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(run(main, "OPTIONS", "/health").status, 405);
  EXPECT_FALSE(run(main, "GET", "/health").headers.contains("Access-Control-Allow-Origin"));
  EXPECT_EQ(layers(run(main, "GET", "/approvals/pending")), "");
  // Two gateway routes, "/health" and "/approvals/pending"; the HEAD that comes with GET is not
  // counted.
  EXPECT_EQ(main.route_count(), 4u);
}

TEST(RouterDeathTest, ProgrammingErrorsStopTheProcess) {
  // Runs the test binary anew for each death check instead of continuing in a plain fork, which is
  // unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second argument is a pattern looked for in what the dying process writes to stderr.
  EXPECT_DEATH(Router().get("/a", named("x")).get("/a", named("y")), "GET registered twice");
  EXPECT_DEATH(Router().get("a", named("x")), "must begin");
  EXPECT_DEATH(Router().get("/a/{id", named("x")), "malformed parameter");
  EXPECT_DEATH(Router().get("/a//b", named("x")), "empty segment");
  // Parameter names do not tell routes apart: {id} and {name} match the same paths, so merging
  // them is a duplicate GET.
  Router a, b;
  a.get("/x/{id}", named("x"));
  b.get("/x/{name}", named("y"));
  EXPECT_DEATH(a.merge(b), "GET registered twice");
}

TEST(Headers, LookupIgnoresCaseAndKeepsOrder) {
  Headers h;
  h.add("Vary", "a");
  h.add("vary", "b");
  h.set("Content-Type", "x");
  // With several values get() gives the first, "a".
  EXPECT_EQ(h.get("VARY"), "a");
  EXPECT_EQ(h.get_all("Vary").size(), 2u);
  // Replaces the value despite the other spelling, so the size stays 3: two Vary fields and one
  // Content-Type.
  h.set("content-type", "y");
  EXPECT_EQ(h.get("Content-Type"), "y");
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.remove("VARY"), 2u);
}

TEST(Sse, EventWireForm) {
  // Each line of the payload gets its own data field, since a bare newline would end the field;
  // the blank line ends the event.
  EXPECT_EQ(sse_event("a\nb", "tick", "7"), "event: tick\nid: 7\ndata: a\ndata: b\n\n");
  // An empty payload still produces a data line.
  EXPECT_EQ(sse_event(""), "data: \n\n");
  EXPECT_EQ(sse_comment("keep-alive"), ": keep-alive\n\n");
}

}  // namespace
}  // namespace zelk::http
