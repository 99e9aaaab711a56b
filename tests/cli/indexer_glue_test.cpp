// The indexing glue against a stand-in daemon "/call" route: which indexer runs, the source
// digest, and the descriptor digest checked against an independent canonical hash.
#include "cli/indexer_glue.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent/capability.h"
#include "agent/node.h"
#include "caps_test_support.h"
#include "codec/codec.h"
#include "p2p/keys.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli::indexer_glue_test {
namespace {

namespace fs = std::filesystem;
using namespace indexer_glue;

// A registry entry with a fixed descriptor. In these tests the model's answer comes over HTTP from
// Daemon, so `execute` only has to satisfy the interface and finishes at once with empty output.
class FixedCap : public agent::capability::Capability {
 public:
  explicit FixedCap(protocol::CapabilityDescriptor d) : d_(std::move(d)) {}
  const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
  boost::asio::awaitable<agent::capability::ExecResult> execute(nlohmann::json) const override {
    co_return agent::capability::ExecOutput{};
  }

 private:
  protocol::CapabilityDescriptor d_;
};

// Two calls with one id give equal descriptors. The digest test relies on this: it registers one
// and hashes another.
protocol::CapabilityDescriptor descriptor(std::string id) {
  protocol::CapabilityDescriptor d;
  d.id = std::move(id);
  d.short_description = "Summarises text — kurz";
  d.description = "Long";
  d.input_schema = nlohmann::json{{"type", "object"}, {"required", {"prompt"}}};
  d.accepts = {"text/plain"};
  d.latency_ms = 12;
  return d;
}

// A stand-in daemon whose "/call" answers with model text holding the tags.
struct Daemon {
  std::mutex mutex;
  std::vector<nlohmann::json> bodies;
  std::vector<std::string> tokens;
  // The handler writes to the members above through `this`. They are declared first so that they
  // exist before the server starts and outlive it on destruction.
  test::HttpTestServer server{[this](const test::HttpRequest& req) {
    {
      // Both pushes happen under one lock, so a body and a token at the same index belong to the
      // same request.
      std::lock_guard lock(mutex);
      // With exceptions off, a malformed body is recorded as a discarded value instead of throwing
      // inside the handler.
      bodies.push_back(nlohmann::json::parse(req.body(), nullptr, false));
      tokens.emplace_back(req["X-Zelk-Admin-Token"]);
    }
    test::HttpResponse res{test::http::status::ok, 11};
    res.set(test::http::field::content_type, "application/json");
    // The JSON object sits behind a line of prose, so the indexer has to find it within the text
    // before it can read the tags.
    res.body() = nlohmann::json{{"result",
                                 {{"text",
                                   "Here you go:\n{\"canDo\": [\"summarise\"], \"cannotDo\": "
                                   "[\"fly\"], \"inputs\": [\"text\"]}"}}}}
                     .dump();
    res.prepare_payload();
    return res;
  }};
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

// Member order matters: HOME points into `dir` before the node state is created, and is restored
// before the directory is removed. Clearing ZELK_INDEXER_CAP keeps the caller's own setting from
// choosing the indexer.
struct Node {
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.path().string()};
  test::ScopedEnv indexer{"ZELK_INDEXER_CAP", std::nullopt};
  GlueState state{agent::node::NodeState::create(agent::node::NodeSettings{},
                                                 p2p::Keypair::generate().peer_id(), std::nullopt),
                  "admin-secret"};
  void add(const std::string& id) {
    state.node->caps.register_capability(std::make_shared<FixedCap>(descriptor(id)));
  }
};

using caps_test_support::run_co;

TEST(IndexerGlue, SelectionByEnvironmentAndRegisteredCaps) {
  Daemon daemon;
  Node n;
  test::ScopedEnv url("ZELK_DAEMON_URL", daemon.url());
  // Runs one selection under `env` and returns the capability named in the request that reached
  // the daemon, so the check covers what was sent and not just what was picked. The noop indexer
  // returns early because it has no request to look at.
  auto called = [&](std::optional<std::string> env) -> std::string {
    test::ScopedEnv cap("ZELK_INDEXER_CAP", env);
    auto indexer = select_indexer(n.state);
    if (indexer->name() == "noop") return "noop";
    const std::size_t before = daemon.bodies.size();
    auto tags = run_co(indexer->index("# doc"));
    EXPECT_TRUE(tags);
    EXPECT_EQ(daemon.bodies.size(), before + 1);
    return daemon.bodies.back()["capability"].get<std::string>();
  };
  n.add("Claude");
  n.add("claude-code");
  EXPECT_EQ(called(std::nullopt), "noop");  // ids match exactly
  n.add("codex");
  EXPECT_EQ(called(std::nullopt), "codex");
  // codex was registered first and still loses to claude, so the choice is a preference and not
  // the order of registration.
  n.add("claude");
  EXPECT_EQ(called(std::nullopt), "claude");
  // An empty variable counts as unset.
  EXPECT_EQ(called(""), "claude");
  EXPECT_EQ(called("someone-else"), "someone-else");  // not checked against the registry
  {
    test::LogCapture logs;
    EXPECT_EQ(called("none"), "noop");
    EXPECT_EQ(logs.with_message("[indexer] ZELK_INDEXER_CAP=none, using NoopIndexer").size(), 1u);
  }
  // The noop call sent nothing, so the last body is still the one for `someone-else`.
  const auto& body = daemon.bodies.back();
  EXPECT_EQ(body["peerId"], n.state.node->local_peer_text);
  EXPECT_NE(body["input"]["prompt"].get<std::string>().find("# doc"), std::string::npos);
  EXPECT_EQ(daemon.tokens.back(), "admin-secret");

  // With no caps and no variable the result is also noop, but the log line gives a different
  // reason from the explicit `none`.
  Node empty;
  test::LogCapture logs;
  EXPECT_EQ(select_indexer(empty.state)->name(), "noop");
  EXPECT_EQ(logs.with_message("[indexer] no claude/codex cap registered, using NoopIndexer").size(),
            1u);
}

TEST(IndexerGlue, SourceDigestIsTheDocumentsSha256) {
  Daemon daemon;
  Node n;
  test::ScopedEnv url("ZELK_DAEMON_URL", daemon.url());
  test::ScopedEnv cap("ZELK_INDEXER_CAP", "claude");
  const fs::path doc = n.dir / "AGENTS.md";
  const std::string text = "# Summariser\n\nCan summarise — kann zusammenfassen.\n";
  // The temporary stream closes at the end of this statement, so sha256sum reads the complete
  // file. Binary mode keeps its bytes equal to `text`.
  std::ofstream(doc, std::ios::binary) << text;
  auto sum = test::run_process("/usr/bin/sha256sum", {doc.string()});
  ASSERT_EQ(sum.exit_code, 0);
  // The output starts with the digest: 256 bits at 4 bits per hex digit make 64 characters. The
  // file name follows.
  const std::string expected = sum.out.substr(0, 64);

  // No cap is registered on this node; the variable alone selects claude.
  auto tags = run_co(derive_tags(n.state, text));
  EXPECT_EQ(tags.extractor, "claude");
  EXPECT_EQ(tags.can_do, std::vector<std::string>{"summarise"});
  EXPECT_EQ(tags.cannot_do, std::vector<std::string>{"fly"});
  EXPECT_EQ(tags.source_sha256, expected);

  // Whatever the indexer, the same digest; an unreachable daemon gives empty tags.
  test::ScopedEnv none("ZELK_INDEXER_CAP", "none");
  auto noop = run_co(derive_tags(n.state, text));
  EXPECT_EQ(noop.extractor, "noop");
  EXPECT_EQ(noop.source_sha256, expected);
  test::ScopedEnv gone("ZELK_DAEMON_URL", "http://127.0.0.1:1");
  // `none` is still in force here. Without this override the noop indexer would run and the
  // unreachable address would not be tried.
  test::ScopedEnv again("ZELK_INDEXER_CAP", "claude");
  auto empty = run_co(derive_tags(n.state, text));
  EXPECT_TRUE(empty.can_do.empty());
  EXPECT_EQ(empty.source_sha256, expected);
}

TEST(IndexerGlue, BackgroundExtractionStampsTheDescriptorDigest) {
  Daemon daemon;
  Node n;
  test::ScopedEnv url("ZELK_DAEMON_URL", daemon.url());
  n.add("claude");
  n.add("no-doc");
  // HOME is the node's temporary directory, so this is where the extraction looks for claude's
  // document.
  const fs::path doc = n.dir / ".zelk" / "agents" / "claude" / "AGENTS.md";
  fs::create_directories(doc.parent_path());
  std::ofstream(doc, std::ios::binary) << "# Claude\n";

  boost::asio::io_context io;
  spawn_extraction(io.get_executor(), n.state, "claude");
  // Lives until the end of the test, so the single read failure counted there also shows that the
  // missing document of `no-doc` did not log one.
  test::LogCapture logs;
  spawn_extraction(io.get_executor(), n.state, "no-doc");
  io.run();
  EXPECT_FALSE(n.state.node->caps.derived_tags()->contains("no-doc"));
  auto tags = n.state.node->caps.derived_tags()->get_cloned("claude");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->can_do, std::vector<std::string>{"summarise"});

  // An independent canonical hash: sorted members, no blanks, UTF-8 as is.
  const nlohmann::json value = codec::to_value(descriptor("claude"));
  // Drops the members left out of the digest, latencyMs among them, which the descriptor sets to
  // 12. `ensure_ascii=False` keeps the dash as UTF-8, and the trailing newline from print is cut
  // off by taking 64 characters.
  auto py = test::run_process(
      "/usr/bin/python3",
      {"-c",
       "import sys, json, hashlib\n"
       "d = json.loads(sys.argv[1])\n"
       "for k in ['derivedTags', 'vectorF32', 'ownerCert', 'latencyMs', 'lastSeen', "
       "'multiaddrs']:\n"
       "    d.pop(k, None)\n"
       "t = json.dumps(d, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
       "print(hashlib.sha256(t.encode('utf-8')).hexdigest())",
       value.dump()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(tags->descriptor_sha256, py.out.substr(0, 64));
  EXPECT_EQ(descriptor_sha256(value), py.out.substr(0, 64));

  // A directory named AGENTS.md passes the existence test and fails the read.
  const fs::path odd = n.dir / ".zelk" / "agents" / "odd" / "AGENTS.md";
  fs::create_directories(odd);
  // A context whose run() has returned for lack of work stays stopped until restarted, so the
  // second extraction gets a new one.
  boost::asio::io_context io2;
  spawn_extraction(io2.get_executor(), n.state, "odd");
  io2.run();
  EXPECT_EQ(logs.with_message("[indexer] read AGENTS.md failed").size(), 1u);
  EXPECT_FALSE(n.state.node->caps.derived_tags()->contains("odd"));
}

TEST(IndexerGlue, DescriptorDigestIgnoresOrderAndDerivedMembers) {
  const auto a = nlohmann::json::parse(
      R"({"id":"x","shortDescription":"s","inputSchema":{"type":"object","properties":{"b":1,"a":2}}})");
  const auto b = nlohmann::json::parse(
      R"({"inputSchema":{"properties":{"a":2,"b":1},"type":"object"},"latencyMs":5,
          "lastSeen":"t","multiaddrs":["/ip4/1"],"ownerCert":{},"vectorF32":"AAAA",
          "derivedTags":{"canDo":[]},"shortDescription":"s","id":"x"})");
  // `b` holds the same three members as `a` in another order, plus six that the digest leaves out.
  EXPECT_EQ(descriptor_sha256(a), descriptor_sha256(b));
  EXPECT_EQ(descriptor_sha256(a).size(), 64u);
  // Guards against a digest that ignores its input.
  EXPECT_NE(descriptor_sha256(a), descriptor_sha256(nlohmann::json::parse(R"({"id":"y"})")));
}

}  // namespace
}  // namespace zelk::cli::indexer_glue_test
