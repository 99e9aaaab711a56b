// The commands that talk to a terminal, driven through tmux: the hidden key prompt, the
// counting-down approval prompt, the init quiz and restore, and /peers in the REPL.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_support.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One tmux server on a private socket running one command in a 160x50 pane; the command's
// exit status is written on the pane when it ends. The server is killed at the end.
class Tmux {
 public:
  Tmux(const fs::path& home, const std::vector<std::string>& args,
       const std::vector<std::string>& env = {}) {
    socket_ = "zelk-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    std::string line = "env";
    std::vector<std::string> all = base_env(home);
    all.insert(all.end(), env.begin(), env.end());
    for (const auto& e : all) line += " " + quote(e);
    line += " " + quote(test::zelk_binary());
    for (const auto& a : args) line += " " + quote(a);
    // The exit status is written on the pane when the command ends.
    line += "; echo \"[exit $?]\"; exec sleep 120";
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "160", "-y", "50", line});
  }
  ~Tmux() { tmux({"kill-server"}); }

  static bool available() { return fs::exists("/usr/bin/tmux"); }

  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  void keys(const std::string& text, bool enter = true) const {
    tmux({"send-keys", "-t", "t", "-l", text});
    if (enter) tmux({"send-keys", "-t", "t", "Enter"});
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return wait_until([&] { return screen().find(text) != std::string::npos; }, limit);
  }
  // The command's exit status once it ended.
  std::optional<int> exit_status(std::chrono::milliseconds limit = 20s) const {
    std::optional<int> status;
    wait_until(
        [&] {
          const std::string s = screen();
          const auto at = s.rfind("[exit ");
          if (at == std::string::npos) return false;
          status = std::atoi(s.c_str() + at + 6);
          return true;
        },
        limit);
    return status;
  }

 private:
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  test::ProcessOutput tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-L", socket_});
    return test::run_process("/usr/bin/tmux", args);
  }
  static inline int counter_ = 0;
  std::string socket_;
};

#define REQUIRE_TMUX() \
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed"

TEST(AuthTty, TheKeyNeverShowsOnScreen) {
  REQUIRE_TMUX();
  test::TempDir home;
  Tmux t(home.path(), {"auth", "set"});
  ASSERT_TRUE(t.wait_for("Paste API key (input hidden, 回车提交):")) << t.screen();
  t.keys("sk-ant-very-secret-42");
  ASSERT_TRUE(t.wait_for("✓ anthropic key 存到")) << t.screen();
  EXPECT_EQ(t.exit_status(), 0);
  EXPECT_EQ(t.screen().find("very-secret"), std::string::npos) << t.screen();
  EXPECT_EQ(slurp(home / ".zelk" / "auth-proxy" / "anthropic-key.json"),
            "{\n  \"accessToken\": \"sk-ant-very-secret-42\"\n}");
}

std::string pending_id(const Daemon& a, const std::string& secret) {
  auto out = curl({a.url("/approvals/pending"), "-H", "X-Zelk-Auth: " + secret}).out;
  auto rows = json::parse(out, nullptr, false);
  if (!rows.is_array() || rows.empty()) return {};
  return rows[0]["id"].get<std::string>();
}

TEST(AuthTty, ApproveCountsDownAndReleasesTheHeldCall) {
  REQUIRE_TMUX();
  Daemon a({}, {"ZELK_AUTH_TOKEN={\"token\":\"tty-secret\"}"});
  curl({"-X", "POST", a.url("/approvals/policy"), "-H", "Content-Type: application/json", "-H",
        "X-Zelk-Admin-Token: " + admin_token(a), "--data-binary",
        R"({"cap":"echo","required":true})"});
  CallerNode b(a.dial_addr());
  std::optional<Result<agent::capability::ExecOutput>> outcome;
  std::jthread caller([&] { outcome = b.echo(a.peer_id(), json{{"text", "held"}}); });
  const EndDaemonIfStillWaiting end_if_left(a, caller);
  std::string id;
  ASSERT_TRUE(wait_until([&] { return !(id = pending_id(a, "tty-secret")).empty(); }, 20s));

  Tmux t(a.home(), {"auth", "approve"},
         {"ZELK_AUTH_TOKEN=Bearer tty-secret", "ZELK_DAEMON_URL=" + a.url("")});
  ASSERT_TRUE(t.wait_for("approval #1: ")) << t.screen();
  ASSERT_TRUE(t.wait_for("审批 #1 (a)llow / (d)eny / (s)kip / Enter=skip: [")) << t.screen();
  // The count goes down while nothing is typed.
  auto count = [&] {
    std::smatch m;
    const std::string s = t.screen();
    static const std::regex re(R"(\[ *(\d+)s\])");
    return std::regex_search(s, m, re) ? std::atoi(m.str(1).c_str()) : -1;
  };
  const int first = count();
  ASSERT_TRUE(wait_until([&] { return count() >= 0 && count() < first; }, 5s)) << t.screen();
  t.keys("yes");
  ASSERT_TRUE(t.wait_for("unknown response 'yes' (expected: a / d / s / Enter)")) << t.screen();
  t.keys("A");
  ASSERT_TRUE(t.wait_for("✓ allowed: " + b.peer_id() + "/echo request " + id)) << t.screen();
  EXPECT_EQ(t.exit_status(), 0);
  caller.join();
  ASSERT_TRUE(outcome && *outcome);
}

TEST(InitTty, QuizRestoreAndAFailedQuiz) {
  REQUIRE_TMUX();
  test::TempDir home;
  std::vector<std::string> words;
  std::string fingerprint;
  {
    Tmux t(home.path(), {"init"});
    ASSERT_TRUE(t.wait_for("Choose:")) << t.screen();
    t.keys("1");
    ASSERT_TRUE(t.wait_for("Word #")) << t.screen();
    const std::string screen = t.screen();
    const auto at = screen.find("shown only once");
    std::istringstream rest(screen.substr(screen.find('\n', screen.find('\n', at) + 1) + 1));
    std::string line;
    std::getline(rest, line);
    std::istringstream w(line);
    for (std::string word; w >> word;) words.push_back(word);
    ASSERT_EQ(words.size(), 12u) << screen;
    int previous = 0;
    for (int asked = 0; asked < 3; ++asked) {
      std::string s;
      int pos = 0;
      static const std::regex re(R"(Word #(\d+): *$)");
      ASSERT_TRUE(wait_until(
          [&] {
            s = t.screen();
            std::string last;
            std::istringstream in(s);
            for (std::string l; std::getline(in, l);)
              if (!l.empty()) last = l;
            std::smatch m;
            if (!std::regex_search(last, m, re)) return false;
            pos = std::atoi(m.str(1).c_str());
            return pos > previous;
          },
          10s))
          << s;
      EXPECT_GT(pos, previous) << "asked in ascending order";
      previous = pos;
      t.keys("  " + words[pos - 1] + " ");
      wait_until([&] { return t.screen() != s; }, 5s);
    }
    ASSERT_TRUE(t.wait_for("   fingerprint: zelk1")) << t.screen();
    EXPECT_EQ(t.exit_status(), 0);
    std::smatch m;
    const std::string s = t.screen();
    ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(fingerprint: (zelk1\w+))")));
    fingerprint = m[1];
  }
  std::string mnemonic;
  for (const auto& w : words) mnemonic += (mnemonic.empty() ? "" : " ") + w;
  {
    Tmux t(home.path(), {"init", "--force"});
    ASSERT_TRUE(t.wait_for("Choose:")) << t.screen();
    t.keys("2");
    ASSERT_TRUE(t.wait_for("Paste your mnemonic (12–24 words):")) << t.screen();
    t.keys(mnemonic);
    ASSERT_TRUE(t.wait_for("✅ Owner key restored from mnemonic to")) << t.screen();
    EXPECT_NE(t.screen().find("   fingerprint: " + fingerprint), std::string::npos) << t.screen();
    EXPECT_EQ(t.exit_status(), 0);
  }
  const std::string before = slurp(home / ".zelk" / "owner.json");
  {
    // An existing key: Enter keeps it.
    Tmux t(home.path(), {"init"});
    ASSERT_TRUE(t.wait_for("Overwrite it?")) << t.screen();
    t.keys("", true);
    ASSERT_TRUE(t.wait_for("Cancelled.")) << t.screen();
    EXPECT_EQ(t.exit_status(), 0);
  }
  EXPECT_EQ(slurp(home / ".zelk" / "owner.json"), before);
  {
    Tmux t(home.path(), {"init", "--force"});
    ASSERT_TRUE(t.wait_for("Choose:")) << t.screen();
    t.keys("1");
    ASSERT_TRUE(t.wait_for("Word #")) << t.screen();
    t.keys("notaword");
    EXPECT_EQ(t.exit_status(), 3) << t.screen();
    EXPECT_NE(t.screen().find("Verification failed: word #"), std::string::npos);
    EXPECT_NE(t.screen().find("; got \"notaword\""), std::string::npos);
  }
}

}  // namespace
}  // namespace zelk::daemon_test
