// The slash-command table, the intent catalogue and the semantic command router against a
// stand-in embedding service on loopback; the fallback of unknown command words as a real
// process.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cmds/cmd_router.h"
#include "cli/cmds/slash_commands.h"
#include "support/http_test_server.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli::cmds {
namespace {

using namespace slash_commands;
using namespace cmd_router;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The mode counts add up to 1 + 33 + 18 = 52 commands, and the router tests rest on the same
// figures: 52 index entries, 1 + 18 = 19 commands at the line and 33 + 18 = 51 in chat. Adding or
// removing a command means updating them together.
TEST(SlashCommands, TableShape) {
  size_t names = 0, repl = 0, chat = 0, both = 0;
  for (const SlashCommand& c : SLASH_COMMANDS) {
    names += c.names.size();
    (c.mode == SlashMode::Repl ? repl : c.mode == SlashMode::Chat ? chat : both)++;
    // A usage text brings its own leading space, so it can directly follow a command name.
    EXPECT_TRUE(c.usage.empty() || c.usage.front() == ' ') << c.names.front();
    EXPECT_NE(std::find(HELP_CATEGORIES.begin(), HELP_CATEGORIES.end(), c.category),
              HELP_CATEGORIES.end());
  }
  EXPECT_EQ(names, 65u);
  EXPECT_EQ(repl, 1u);
  EXPECT_EQ(chat, 33u);
  EXPECT_EQ(both, 18u);
  // Categories stand together, in help order.
  size_t cat = 0;
  // The cursor only moves forward through HELP_CATEGORIES. A command whose category has already
  // been passed would drive it to the end of the list and trip the assertion, so this checks
  // grouping and order at once.
  for (const SlashCommand& c : SLASH_COMMANDS) {
    while (HELP_CATEGORIES[cat] != c.category) ASSERT_LT(++cat, HELP_CATEGORIES.size());
  }
}

TEST(SlashCommands, CandidatesAndCategories) {
  // Candidates share the typed prefix and come back in alphabetical order, not in table order.
  auto c = command_candidates("/s", SlashMode::Chat);
  std::vector<std::string_view> names;
  for (auto& x : c) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"/sandbox", "/session", "/set", "/soul",
                                                  "/status", "/stop", "/switch"}));
  EXPECT_TRUE(command_candidates("/ref", SlashMode::Chat).empty());
  // The mode filters candidates: the same word yields nothing in chat and one entry at the line.
  EXPECT_TRUE(command_candidates("/chat", SlashMode::Chat).empty());
  EXPECT_EQ(command_candidates("/chat", SlashMode::Repl).size(), 1u);
  EXPECT_EQ(command_candidates("/who", SlashMode::Both).front().name, "/whoami");
  EXPECT_TRUE(command_candidates("/publishx", SlashMode::Both).empty());

  auto it = next_command_in_category("Session", SlashMode::Chat);
  std::vector<std::string> session;
  while (auto x = it.next()) session.push_back(std::get<0>(*x));
  EXPECT_EQ(session, (std::vector<std::string>{"/session", "/reset", "/transcript", "/timeout",
                                               "/clear", "/trace"}));
  // An exhausted iterator stays exhausted when it is asked again.
  EXPECT_FALSE(it.next());
}

TEST(IntentCatalogue, ItemsInTableOrder) {
  std::vector<CatalogueItem> items;
  auto cat = intent_catalogue();
  while (auto x = cat.next()) items.push_back(std::move(*x));
  // One item per phrasing, not per command; an index build sends one embedding request for each,
  // so this number returns in the request counts below.
  ASSERT_EQ(items.size(), 118u);
  // The index numbers the phrasings within one command: /publish owns items 0 to 4, and /cap
  // starts at item 5. The first phrasing joins all names with slashes and appends the description
  // after a dash.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i].canonical, "/publish");
    EXPECT_EQ(items[i].index, i);
  }
  EXPECT_EQ(items[0].text,
            "/publish / /expose — 🚀 统一发布 cap（preset / .md / 自定义 cmd / mcp / http）");
  EXPECT_EQ(items[5].canonical, "/cap");
  EXPECT_EQ(items[5].text,
            "/cap / /caps / /agent / /agents — Manage local caps (list / add / remove)");
  // Phrasing counts differ between commands: /rm has a single item, /me has four.
  size_t rm = 0, me = 0;
  for (auto& x : items) {
    rm += x.canonical == "/rm";
    me += x.canonical == "/me";
  }
  EXPECT_EQ(rm, 1u);
  EXPECT_EQ(me, 4u);
}

// An empty or all-zero vector has norm 0 and scores 0 instead of dividing by it. With unequal
// lengths, {1, 0} against {1, 0, 1} has dot product 1 and norms 1 and sqrt(2), hence 1/sqrt(2).
TEST(Router, CosineEdges) {
  EXPECT_FLOAT_EQ(cosine({1, 0}, {1, 0}), 1.0f);
  EXPECT_FLOAT_EQ(cosine({0, 0}, {1, 0}), 0.0f);
  EXPECT_FLOAT_EQ(cosine({}, {1}), 0.0f);
  // Dot product over the common length, norms over full lengths.
  EXPECT_FLOAT_EQ(cosine({1, 0}, {1, 0, 1}), 1.0f / std::sqrt(2.0f));
}

// A stand-in embedding service: the first phrasing of /status and queries with the words
// "frobnicate" or "statuz" point one way, other phrasings another, "neutral" queries a third; it
// counts requests and reports the model version it is set to.
class StandIn {
 public:
  StandIn()
      : server_([this](const test::HttpRequest& req) {
          // The lock spans the whole handler, so the counter, the model version and the failure
          // switch stay consistent with the setters and take_requests called from the test body.
          std::lock_guard lock(mu_);
          // Counted before the failure check, so refused attempts are included;
          // FailingServiceWritesNothing relies on that.
          ++requests_;
          test::HttpResponse res;
          if (req.target() != "/embed" || fail_) {
            res.result(test::http::status::service_unavailable);
            res.prepare_payload();
            return res;
          }
          auto body = nlohmann::json::parse(req.body());
          std::string text = body.at("text");
          // The dash after the name ties this to the catalogue text in which /status is the last
          // name before the description, so its other phrasings land on the second axis.
          bool status_like = contains(text, "/status — ") || contains(text, "frobnicate") ||
                             contains(text, "statuz");
          nlohmann::json reply = {
              {"vector", status_like ? std::vector<float>{1, 0, 0} : std::vector<float>{0, 1, 0}}};
          // Only queries can reach the third axis. It is orthogonal to the two that phrasings use,
          // so a "neutral" query scores 0 against every command.
          if (body.value("type", "") == "query" && contains(text, "neutral"))
            reply["vector"] = std::vector<float>{0, 0, 1};
          // With no model set the key is left out of the reply altogether, not sent as null.
          if (model_) reply["modelVersion"] = *model_;
          res.result(test::http::status::ok);
          res.body() = reply.dump();
          res.prepare_payload();
          return res;
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  // Reads and resets in one step, so each call reports the requests since the previous one.
  int take_requests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, 0);
  }
  void set_model(std::optional<std::string> m) {
    std::lock_guard lock(mu_);
    model_ = std::move(m);
  }
  void set_failing(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  int requests_ = 0;
  std::optional<std::string> model_ = "m1";
  bool fail_ = false;
  // Declared last so that it is constructed after, and destroyed before, the mutex and the fields
  // its handler uses.
  test::HttpTestServer server_;
};

class RouterTest : public ::testing::Test {
 protected:
  // Member order matters: home and service must exist before the environment entries that take the
  // path and the URL from them. HOME points into a new directory, so each test starts without an
  // index, and ZELK_SERVER_URL is cleared because it would take precedence over ZELK_EMBED_URL.
  test::TempDir home;
  StandIn service;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv server_env{"ZELK_SERVER_URL", std::nullopt};
  test::ScopedEnv embed_env{"ZELK_EMBED_URL", service.url()};
};

TEST_F(RouterTest, IndexBuiltOnceReusedWarmRebuiltOnModelChange) {
  auto m = semantic_match("statuz please", 3, std::nullopt, kModeLine);
  ASSERT_TRUE(m) << m.error().message();
  // One probe, one request per phrasing, then the query itself.
  EXPECT_EQ(service.take_requests(), 1 + 118 + 1);
  ASSERT_FALSE(m->empty());
  EXPECT_EQ(m->front().canonical, "/status");
  EXPECT_FLOAT_EQ(m->front().score, 1.0f);
  EXPECT_EQ(m->size(), 1u);  // everything else scores 0

  auto file = nlohmann::json::parse(std::ifstream(index_path()));
  EXPECT_EQ(file.at("model_version"), "m1");
  // One entry per command, each holding the vectors of all its phrasings; /publish has five.
  EXPECT_EQ(file.at("entries").size(), 52u);
  EXPECT_EQ(file.at("entries")[0].at("canonical"), "/publish");
  EXPECT_EQ(file.at("entries")[0].at("vectors").size(), 5u);

  // Warm: one request, the query.
  ASSERT_TRUE(semantic_match("statuz please", 3, std::nullopt, kModeLine));
  EXPECT_EQ(service.take_requests(), 1);

  // The model changed: the results still come from the old index, which is deleted...
  service.set_model("m2");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(semantic_match("statuz please", 3, std::nullopt, kModeLine));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[router] model drift detected (cache=Some(\"m1\") → server=Some(\"m2\")); cache "
            "will rebuild on next call\n");
  // The drift is noticed from the model version in the query's own reply, so detecting it costs no
  // extra request.
  EXPECT_EQ(service.take_requests(), 1);
  EXPECT_FALSE(std::filesystem::exists(index_path()));
  // ...and the next call rebuilds it.
  ASSERT_TRUE(semantic_match("statuz please", 3, std::nullopt, kModeLine));
  // The full price again, 1 + 118 + 1, because the index file was gone.
  EXPECT_EQ(service.take_requests(), 120);
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(index_path())).at("model_version"), "m2");
}

TEST_F(RouterTest, VersionAbsentOnBothSidesIsNoDrift) {
  service.set_model(std::nullopt);
  ASSERT_TRUE(semantic_match("x", 3, std::nullopt, kModeLine));
  // The missing version is stored as an explicit null, which the second call compares with another
  // missing version and finds equal.
  EXPECT_TRUE(nlohmann::json::parse(std::ifstream(index_path())).at("model_version").is_null());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(semantic_match("x", 3, std::nullopt, kModeLine));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::exists(index_path()));
}

TEST_F(RouterTest, IncompleteIndexIsRebuiltWithoutDriftLine) {
  ASSERT_TRUE(load_or_build_index());
  auto file = nlohmann::json::parse(std::ifstream(index_path()));
  // Drops one of the 52 entries and leaves the model version alone, so only the completeness check
  // can cause the rebuild.
  file["entries"].erase(3);
  std::ofstream(index_path()) << file.dump();
  // Discards the count of the first build so that the next figure covers the rebuild alone.
  service.take_requests();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(load_or_build_index());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The probe plus 118 phrasings; there is no query because the index is loaded directly.
  EXPECT_EQ(service.take_requests(), 119);
}

TEST_F(RouterTest, ThresholdKAndMode) {
  ASSERT_TRUE(load_or_build_index());
  // Threshold 0 keeps every command of a permitted mode: 19 line-or-both commands.
  auto all = semantic_match("neutral", 100, 0.0f, kModeLine);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 19u);
  for (auto& m : *all) EXPECT_NE(m.mode, 1);
  // Equal scores keep table order.
  EXPECT_EQ(all->front().canonical, "/publish");
  auto chat = semantic_match("neutral", 100, 0.0f, kModeChat);
  EXPECT_EQ(chat->size(), 51u);
  EXPECT_TRUE(semantic_match("statuz please", 0, 0.0f, kModeLine)->empty());
  // With the default threshold the zero scores are dropped, so a query that resembles nothing
  // yields an empty list, not an error.
  EXPECT_TRUE(semantic_match("neutral", 3, std::nullopt, kModeLine)->empty());
  // k cuts the list after filtering: 3 of the 19 permitted commands remain.
  EXPECT_EQ(semantic_match("neutral", 3, 0.0f, kModeLine)->size(), 3u);
}

// The build gives up at the probe, before any phrasing is sent, and leaves no partial index for a
// later call to pick up.
TEST_F(RouterTest, FailingServiceWritesNothing) {
  service.set_failing(true);
  auto m = semantic_match("x", 3, std::nullopt, kModeLine);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "/embed HTTP 503 Service Unavailable");
  EXPECT_EQ(service.take_requests(), 3);  // the probe, three attempts
  EXPECT_FALSE(std::filesystem::exists(index_path()));
}

TEST(Router, EmbedUrl) {
  test::ScopedEnv a{"ZELK_SERVER_URL", "http://h:1///"};
  test::ScopedEnv b{"ZELK_EMBED_URL", "http://other:2"};
  // ZELK_SERVER_URL wins when both are set, and all its trailing slashes are removed before /embed
  // is appended.
  EXPECT_EQ(embed_url(), "http://h:1/embed");
  test::ScopedEnv c{"ZELK_SERVER_URL", std::nullopt};
  EXPECT_EQ(embed_url(), "http://other:2/embed");
}

// The fallback as a real process: the parser's report, then the semantic lines, status 2.
TEST(Fallback, UnknownCommandWordAgainstStandIn) {
  StandIn service;
  test::TempDir home;
  // The child inherits these (added entries would come after inherited ones).
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv server_env{"ZELK_SERVER_URL", std::nullopt};
  test::ScopedEnv embed_env{"ZELK_EMBED_URL", service.url()};
  std::vector<std::string> env;
  auto p = test::run_process(test::zelk_binary(), {"frobnicate"}, env);
  EXPECT_EQ(p.exit_code, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(contains(p.err, "error: unrecognized subcommand 'frobnicate'\n")) << p.err;
  EXPECT_TRUE(contains(p.err,
                       "\n\nSemantic match (via `zelk cmd`):\n"
                       "  zelk status         daemon 状态一行摘要   [score 1.00]\n"))
      << p.err;
  // The child starts with an empty home, so it pays for a whole index build as well as its query.
  EXPECT_EQ(service.take_requests(), 120);

  // An unknown option: the report, then the lines; option values are not sent.
  auto q = test::run_process(test::zelk_binary(), {"call", "--input", "sk-secret", "--statuz", "x"},
                             env);
  EXPECT_EQ(q.exit_code, 2);
  EXPECT_TRUE(contains(q.err, "error: unexpected argument '--statuz' found"));
  EXPECT_TRUE(contains(q.err, "  zelk status ")) << q.err;
  // The second process shares the home directory and reuses the index the first one wrote, leaving
  // just the query.
  EXPECT_EQ(service.take_requests(), 1);
}

TEST(Fallback, NoServiceAnswering) {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv server_env{"ZELK_SERVER_URL", std::nullopt};
  // Nothing is expected to listen on this port. The failed lookup is reported as having no match,
  // and the exit status stays 2 for an unknown command and for an unknown option alike.
  test::ScopedEnv embed_env{"ZELK_EMBED_URL", "http://127.0.0.1:1"};
  std::vector<std::string> env;
  for (const std::vector<std::string>& w :
       {std::vector<std::string>{"frobnicate"}, std::vector<std::string>{"call", "--bogus", "x"}}) {
    auto p = test::run_process(test::zelk_binary(), w, env);
    EXPECT_EQ(p.exit_code, 2);
    EXPECT_TRUE(contains(p.err,
                         "Semantic match (via `zelk cmd`):\n"
                         "  (no semantic match either; run `zelk help` for the full "
                         "list)\n"))
        << p.err;
  }
}

}  // namespace
}  // namespace zelk::cli::cmds
