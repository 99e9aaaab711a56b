// The shared API state: its files under a temporary HOME, its settings and its hooks.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agent/approval.h"
#include "agent/runtime/hooks.h"
#include "agent/stats.h"
#include "cli/api/state.h"
#include "cli/cmds/quota.h"
#include "core/files.h"
#include "p2p/keys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

using api::state::AppState;

// The mask 0777 keeps the permission bits and drops the file type bits that stat also puts in
// st_mode, so a private file compares equal to 0600. If stat fails, that is recorded and the
// zeroed struct gives mode 0.
unsigned token_file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Each call generates a new keypair, so the nodes made within one test have different peer ids.
std::shared_ptr<agent::node::NodeState> state_test_node() {
  return agent::node::NodeState::create(agent::node::NodeSettings{},
                                        p2p::Keypair::generate().peer_id(), std::nullopt);
}

// The stream is a temporary, so the text is flushed and the file closed before the function
// returns. Opening it truncates a file already there but leaves its mode as it was.
void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(AdminToken, CreatedPrivateThenReused) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  const auto path = home / ".zelk" / ".admin-token";

  auto token = api::state::init_admin_token();
  ASSERT_TRUE(token) << token.error().message();
  // 64 lowercase hex digits are the text form of 32 bytes.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
  EXPECT_EQ(*read_file(path), *token);  // no line end
  EXPECT_EQ(token_file_mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // The second call has to take the token from the file; a newly generated one would not compare
  // equal.
  auto again = api::state::init_admin_token();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);

  // A token of any form is kept, trimmed, and the file is left untouched.
  write_text(path, "  my-token\n");
  // The two spaces and the line end are dropped only from the returned value; the next check
  // compares the whole file, white space included.
  EXPECT_EQ(*api::state::init_admin_token(), "my-token");
  EXPECT_EQ(*read_file(path), "  my-token\n");

  // Only white space: replaced by a fresh token.
  write_text(path, " \n\t");
  // Trimming leaves nothing of this content. Taking it as a token would give an empty one, so the
  // call has to generate and store a new token, again with mode 0600.
  auto fresh = api::state::init_admin_token();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_EQ(*read_file(path), *fresh);
  EXPECT_EQ(token_file_mode(path), 0600u);
}

TEST(AdminToken, UnreadableFileLeavesTheStateWithoutToken) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  // A directory at the token's path fails to read for every user, while removed permission bits
  // would not stop a test that runs as root.
  std::filesystem::create_directories(home / ".zelk" / ".admin-token");  // cannot be read
  auto token = api::state::init_admin_token();
  ASSERT_FALSE(token);
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's own
  // reason, which follows the path, is left open.
  EXPECT_EQ(token.error().message().rfind("read " + (home / ".zelk" / ".admin-token").string(), 0),
            0u)
      << token.error().message();

  boost::asio::io_context io;
  // A token that cannot be read does not fail create: the state is built with an empty
  // admin_token. UnusableDatabaseFailsTheStart shows the opposite rule for the database.
  auto state = AppState::create(io.get_executor(), state_test_node(), nullptr, 1800);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->admin_token, "");
  // io.run() returns only when no work is left, so the background work is stopped first.
  // BuildsItsFilesAndStores needs no such call because its cleanup setting of 0 starts no task.
  state->stop_background();
  io.run();
}

TEST(AppState, BuildsItsFilesAndStores) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  // The three zeros are read in three ways, checked below: no cleanup task, a fetch limit raised
  // to 1, and a decision timeout that stays at 0 seconds.
  test::ScopedEnv cleanup("ZELK_APPROVAL_QUEUE_CLEANUP_SECS", "0");
  test::ScopedEnv fetch("ZELK_REVERSE_FETCH_CONCURRENCY", "0");
  test::ScopedEnv chain("ZELK_CHAIN_APPROVAL_TIMEOUT_SECS", "0");
  boost::asio::io_context io;
  auto node = state_test_node();
  // The process-wide slot is set once: by this state, or by one an earlier test in this process
  // built.
  const auto earlier_queue = agent::approval::global_approval_queue();
  auto state = AppState::create(io.get_executor(), node, nullptr, 77);
  ASSERT_TRUE(state) << state.error().message();
  // If the slot was empty before create, this state's queue must now fill it; otherwise the
  // earlier queue must still be there. The test therefore passes alone and after others.
  const auto first_queue = earlier_queue ? earlier_queue : state->approval_queue;

  EXPECT_TRUE(std::filesystem::exists(home / ".zelk" / "zelk.db"));
  EXPECT_EQ(token_file_mode(home / ".zelk" / ".admin-token"), 0600u);
  EXPECT_EQ(*read_file(home / ".zelk" / ".admin-token"), state->admin_token);
  EXPECT_TRUE(std::filesystem::is_directory(home / ".zelk" / "audit"));
  EXPECT_TRUE(std::filesystem::is_directory(home / ".zelk" / "approvals" / "pending"));
  EXPECT_FALSE(state->owner_key_fingerprint);
  EXPECT_FALSE(*state->approval_cleanup);  // 0: no cleanup task
  EXPECT_EQ(state->reverse_fetch_limit->available(), 1u);
  EXPECT_EQ(state->chain_approvals->decision_timeout(), std::chrono::seconds(0));
  EXPECT_EQ(state->task_timeout_secs, 77u);
  EXPECT_TRUE(state->sandbox);
  EXPECT_FALSE(state->draining->load());
  // cap_stats is a pointer, so equality means that the state and its node count into one object
  // rather than into two with equal contents.
  EXPECT_EQ(state->cap_stats, node->cap_stats);
  EXPECT_EQ(state->approval_api->consent, node->consent);

  // Copies share the stores.
  AppState copy = *state;
  // The flag is reached through a pointer that the copy shares, so setting it through the copy
  // shows in the original.
  copy.draining->store(true);
  EXPECT_TRUE(state->draining->load());

  // The process-wide slots keep the first state's queue.
  EXPECT_EQ(agent::approval::global_approval_queue(), first_queue);
  auto second = AppState::create(io.get_executor(), state_test_node(), nullptr, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(agent::approval::global_approval_queue(), first_queue);
  // The second state still has a queue of its own, although the process-wide slot does not lead to
  // it.
  EXPECT_NE(second->approval_queue, state->approval_queue);
  io.run();
}

TEST(AppState, UnusableDatabaseFailsTheStart) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  std::filesystem::create_directories(home / ".zelk" / "zelk.db");
  boost::asio::io_context io;
  auto state = AppState::create(io.get_executor(), state_test_node(), nullptr, 1800);
  ASSERT_FALSE(state);
  // The "~" here is literal text of the message and does not depend on HOME; the prefix ends
  // before the real path, which does.
  EXPECT_EQ(state.error().message().rfind("open ~/.zelk/zelk.db (audit): open sqlite ", 0), 0u)
      << state.error().message();
}

TEST(AppState, GrantTtlSetting) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t ttl;
    const char* warning;  // nullptr: none
  };
  // The cases sit on both sides of the bounds 60 and 2592000 (30 days of 86400 s). A number
  // outside them is clamped, text that is no number gives the default 3600. The 20-digit value
  // does not fit in 64 bits, so it counts as invalid and gives 3600, not the maximum. A variable
  // set to the empty string warns, unlike one that is unset.
  const Case cases[] = {
      {std::nullopt, 3600, nullptr},
      {"59", 60, "[zelk] warning: ZELK_APPROVAL_GRANT_TTL_SECS=59 below min 60s; clamped to 60s"},
      {"60", 60, nullptr},
      {"2592000", 2592000, nullptr},
      {"2592001", 2592000,
       "[zelk] warning: ZELK_APPROVAL_GRANT_TTL_SECS=2592001 above max 2592000s; clamped to "
       "2592000s"},
      {"+120", 120, nullptr},
      {"abc", 3600,
       "[zelk] warning: ZELK_APPROVAL_GRANT_TTL_SECS=abc invalid; using default 3600s"},
      {"-5", 3600, "[zelk] warning: ZELK_APPROVAL_GRANT_TTL_SECS=-5 invalid; using default 3600s"},
      {"", 3600, "[zelk] warning: ZELK_APPROVAL_GRANT_TTL_SECS= invalid; using default 3600s"},
      {"99999999999999999999", 3600,
       "[zelk] warning: ZELK_APPROVAL_GRANT_TTL_SECS=99999999999999999999 invalid; using default "
       "3600s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Declared inside the loop, so that each case has its own setting; nullopt is the unset case.
    test::ScopedEnv env("ZELK_APPROVAL_GRANT_TTL_SECS", c.value);
    std::vector<std::string> warnings;
    EXPECT_EQ(api::state::grant_ttl_from_env(&warnings), c.ttl);
    if (c.warning) {
      // The whole list is compared, so a second warning for the same value would fail too.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(AppState, LocalApiPort) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  // Nothing is clamped here: 65536 is one above the 16-bit range and gives the default 7878, as
  // text and the empty string do. 0 is a valid value and is kept, not replaced by the default.
  for (const Case& c :
       {Case{std::nullopt, 7878}, Case{"", 7878}, Case{"65536", 7878}, Case{"80a", 7878},
        Case{"+8080", 8080}, Case{"0", 0}, Case{"65535", 65535}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    test::ScopedEnv env("ZELK_API_PORT", c.value);
    EXPECT_EQ(api::state::local_api_port(), c.port);
  }
}

TEST(AppState, FindSessionDir) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  EXPECT_FALSE(api::state::find_session_dir("s1"));  // no agents directory
  const auto agents = home / ".zelk" / "agents";
  std::filesystem::create_directories(agents / "a1" / "callers" / "c1" / "sessions" / "s1");
  // The second agent has a sessions directory without the wanted session, and the third has no
  // callers at all; the search must step over both without failing.
  std::filesystem::create_directories(agents / "a2" / "callers" / "c9" / "sessions");
  write_text(agents / "a2" / "callers" / "c9" / "sessions" / "file-not-dir", "x");
  std::filesystem::create_directories(agents / "a3");  // no callers

  EXPECT_EQ(api::state::find_session_dir("s1"),
            agents / "a1" / "callers" / "c1" / "sessions" / "s1");
  EXPECT_FALSE(api::state::find_session_dir("file-not-dir"));
  EXPECT_FALSE(api::state::find_session_dir("missing"));
  // These ids are not plain directory names. Joined to a sessions directory, "", "." and ".."
  // would name directories that do exist, so a check for existence alone would accept them.
  for (const char* bad : {"", ".", "..", "../s1", "c1/sessions/s1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(api::state::find_session_dir(bad));
  }
}

TEST(AppState, HooksWriteInboundRowsAndEnforceQuotas) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  boost::asio::io_context io;
  auto node = state_test_node();
  auto state = AppState::create(io.get_executor(), node, nullptr, 1800);
  ASSERT_TRUE(state);
  // Both hooks get the same database: the row that the audit hook writes below is the usage that
  // the quota hook then sums.
  api::state::install_inbound_audit_hook(*node, state->db);
  api::state::install_quota_hook(*node, state->db);

  const std::string caller = "12D3KooWCallerPeerIdentityABCDEFGHIJKLMN";
  // Calls the hook under its mutex. The result is the text of the refusal, or nothing when the
  // call may run.
  auto check = [&]() -> std::optional<std::string> {
    std::lock_guard lock(node->quota_hook->mutex);
    return node->quota_hook->callback(caller, "echo");
  };
  EXPECT_FALSE(check());  // no quotas.json: no limit

  // The call is reported as failed, with 120 tokens used. Those tokens still count towards the
  // quota checked below.
  agent::runtime::notify_inbound_audit_hook(
      node->inbound_audit_hook.get(), {"echo", "task-1", caller, std::string("sess")},
      std::chrono::steady_clock::now(), false, std::string("boom"),
      nlohmann::json{{"total_tokens", 120}});
  auto rows = store::list_audit(*state->db, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.direction, store::AuditDirection::inbound);
  EXPECT_EQ(row.capability, "echo");
  EXPECT_EQ(row.caller_peer_id, caller);
  EXPECT_EQ(row.session_id, "sess");
  EXPECT_EQ(row.error, "boom");
  EXPECT_FALSE(row.ok);
  EXPECT_EQ(row.usage, (nlohmann::json{{"total_tokens", 120}}));

  cmds::quota::QuotaConfig config;
  config.default_daily_tokens = 1000;
  config.callers[caller] = {100};
  ASSERT_TRUE(config.save());
  // The caller's own limit of 100 goes before the default of 1000, and 120 used tokens exceed it.
  // The peer id is shortened to its first 16 and last 6 characters in the sentence but stands in
  // full in the suggested command.
  EXPECT_EQ(check(),
            "quota exhausted for peer 12D3KooWCallerPe…IJKLMN (120/100 tokens today). operator can "
            "raise via `zelk quota set --peer " +
                caller + " --daily-tokens 200`");
  // 120 used tokens are below 121, so the call may run again; the new file counts without
  // installing the hook a second time.
  config.callers[caller] = {121};
  ASSERT_TRUE(config.save());
  EXPECT_FALSE(check());

  // A quotas.json that does not parse refuses, never "no quota".
  write_text(cmds::quota::quotas_path(), "{\"defaultDailyTokens\": ");
  auto refusal = check();
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("parse " + cmds::quota::quotas_path().string()), std::string::npos)
      << *refusal;

  // One call has two effects, both checked below: a row in the database and a count in cap_stats.
  api::state::audit_outbound_call(*state->cap_stats, *state->db, "remote-cap", true, 9, "t9",
                                  "parent");
  auto outbound = store::audit_of_task(*state->db, "t9");
  // The outer value says that the query worked, the inner one that a row was found.
  ASSERT_TRUE(outbound && *outbound);
  EXPECT_EQ((*outbound)->direction, store::AuditDirection::outbound);
  EXPECT_EQ((*outbound)->parent_task_id, "parent");
  EXPECT_EQ(state->cap_stats->snapshot().at("remote-cap").total, 1u);
  state->stop_background();
  io.run();
}

// The check before each inbound call reuses what it read of quotas.json only while the file
// is untouched: an edit in place of the same size, a replacement and a removal all show on the
// next call, also after a reading that has been reused.
TEST(AppState, QuotaCheckSeesEveryChangeOfQuotasJson) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  boost::asio::io_context io;
  auto node = state_test_node();
  auto state = AppState::create(io.get_executor(), node, nullptr, 1800);
  ASSERT_TRUE(state);
  api::state::install_quota_hook(*node, state->db);
  const std::string caller = "12D3KooWCallerPeerIdentityABCDEFGHIJKLMN";
  auto check = [&]() -> bool {
    std::lock_guard lock(node->quota_hook->mutex);
    return !node->quota_hook->callback(caller, "echo");  // true: the call may run
  };
  // Limits of one digit give texts of equal length, so going from 0 to 5 leaves the file's size as
  // it was.
  auto quotas = [&](int daily) {
    return "{\"defaultDailyTokens\":1000,\"callers\":{\"" + caller +
           "\":{\"dailyTokens\":" + std::to_string(daily) + "}}}";
  };
  const auto path = cmds::quota::quotas_path();

  write_text(path, quotas(0));  // an override of 0 blocks
  EXPECT_FALSE(check());
  // Old enough to be reused as read: the same answer, then an edit in place of equal size.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // Asked twice, so that the second answer can come from a reading that was kept.
  EXPECT_FALSE(check());
  EXPECT_FALSE(check());
  {
    // Opening for both input and output does not truncate: the bytes are overwritten in the same
    // file, whose size never changes. The block closes the stream, so the text is written out
    // before the next check.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string text = quotas(5);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  EXPECT_TRUE(check());
  // This wait lets the reading with limit 5 become old enough for reuse before the file is
  // replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(check());
  cmds::quota::QuotaConfig blocked;
  blocked.default_daily_tokens = 1000;
  blocked.callers[caller] = {0};
  ASSERT_TRUE(blocked.save());  // replaced through a sibling file
  EXPECT_FALSE(check());
  std::filesystem::remove(path);
  EXPECT_TRUE(check());
  state->stop_background();
  io.run();
}

}  // namespace
}  // namespace zelk::cli
