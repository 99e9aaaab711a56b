// The full-screen chat in a real terminal: tmux on a private socket runs `zelk chat` against
// a daemon on free ports with stand-in caps (a slow streamer and one that answers 2,000
// lines), and the tests type keys, send mouse reports and read the screen back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/stdio_mcp_server.h"
#include "cli/cmds/live_input.h"
#include "cli/daemon_support.h"
#include "core/process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using namespace zelk::daemon_test;
using nlohmann::json;

namespace {

using zelk::core::process::single_quoted;
using zelk::test::write_file;

std::vector<std::string> screen_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One tmux server on a socket of its own, with one window running a shell.
class Tmux {
 public:
  Tmux(std::size_t cols, std::size_t rows, const std::vector<std::string>& env) {
    static std::atomic<int> counter{0};
    socket_ = "zelk-chat-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::string cmd = "env";
    for (const auto& e : env) cmd += " " + single_quoted(e);
    cmd += " PS1='$ ' /bin/sh";
    run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y",
         std::to_string(rows), cmd});
  }
  ~Tmux() { run({"kill-server"}); }

  test::ProcessOutput run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-L", socket_});
    return test::run_process("/usr/bin/tmux", args);
  }
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args{"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    run(args);
  }
  void type(const std::string& text) const { run({"send-keys", "-t", "0", "-l", text}); }
  // Raw bytes as the terminal would send them (mouse reports).
  void raw(const std::string& bytes) const {
    std::vector<std::string> args{"send-keys", "-t", "0", "-H"};
    for (unsigned char c : bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", c);
      args.push_back(hex);
    }
    run(args);
  }
  // SGR mouse report of a button (0 left, 32 left drag, 64 wheel up, 65 wheel down) at a
  // 1-based cell.
  static std::string report(int code, int col, int row, bool press = true) {
    return "\x1b[<" + std::to_string(code) + ";" + std::to_string(col) + ";" + std::to_string(row) +
           (press ? "M" : "m");
  }
  void mouse(int code, int col, int row, bool press = true) const {
    raw(report(code, col, row, press));
  }
  // Left clicks on one cell, sent in one piece so that they come well within 400 ms.
  void clicks(int n, int col, int row) const {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += report(0, col, row) + report(0, col, row, false);
    raw(bytes);
  }
  std::string screen(bool escapes = false) const {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "0"};
    if (escapes) args.push_back("-e");
    return run(args).out;
  }
  std::string format(const std::string& f) const {
    std::string out = run({"display-message", "-p", "-t", "0", f}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool wait_for(const std::function<bool(const std::string&)>& ok,
                std::chrono::milliseconds limit = 20s, bool escapes = false) const {
    return wait_until([&] { return ok(screen(escapes)); }, limit);
  }
  bool wait_text(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  void resize(std::size_t cols, std::size_t rows) const {
    run({"resize-window", "-t", "0", "-x", std::to_string(cols), "-y", std::to_string(rows)});
  }
  // The chat process: the one child of the pane's shell.
  pid_t chat_pid() const {
    const std::string shell = format("#{pane_pid}");
    auto r = test::run_process("/usr/bin/pgrep", {"-P", shell});
    return r.out.empty() ? 0 : static_cast<pid_t>(std::stol(r.out));
  }

 private:
  std::string socket_;
};

// A daemon with the stand-in caps, and the environment of a chat against it.
class ChatScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    const fs::path bin = tmp.path() / "bin";
    write_file(bin / "slow.sh",
               "#!/bin/sh\ncat >/dev/null\nsleep 2\necho 'part one'\nsleep 1\necho 'part two'\n"
               "sleep 1\necho 'last part'\n",
               true);
    write_file(bin / "many.sh", "#!/bin/sh\ncat >/dev/null\nseq -f 'row %g of many' 1 2000\n",
               true);
    // Stand-in clipboard program: what it is given lands in a file.
    write_file(bin / "xclip", "#!/bin/sh\ncat > " + (tmp.path() / "clipboard").string() + "\n",
               true);
    home = tmp.path() / "home";
    json caps = json::array();
    caps.push_back({{"id", "slowpoke"},
                    {"cmd", (bin / "slow.sh").string()},
                    {"shortDescription", "slow streaming helper"},
                    {"mode", "stdin-json"}});
    caps.push_back({{"id", "many"},
                    {"cmd", (bin / "many.sh").string()},
                    {"shortDescription", "answers with many rows"},
                    {"mode", "stdin-json"}});
    write_file(home / ".zelk" / "caps.json", caps.dump());
    write_file(home / ".zelk" / "owner.json", "{}");
    daemon.emplace(std::vector<std::string>{}, std::vector<std::string>{}, home);
    ASSERT_TRUE(wait_until(
        [&] { return curl({daemon->url("/capabilities")}).out.find("many") != std::string::npos; },
        20s));
    env = base_env(home);
    env.push_back("PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin");
    env.push_back("TERM=xterm-256color");
  }

  std::string chat_command(const std::string& cap = "slowpoke") const {
    return test::zelk_binary() + " chat --api " + daemon->url("") + " --cap " + cap;
  }

  // Starts the chat in tmux and answers the trust prompt with its default.
  void open_chat(Tmux& t, const std::string& cap = "slowpoke") const {
    t.type(chat_command(cap));
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_text("[y/N]"));
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_text("Say something..."));
  }

  // After the chat ended: a full-height scroll region, no mouse reporting, a sane terminal.
  void expect_terminal_restored(const Tmux& t, std::size_t rows) const {
    ASSERT_TRUE(wait_until([&] { return t.chat_pid() == 0; }, 15s));
    EXPECT_EQ(t.format("#{scroll_region_upper} #{scroll_region_lower}"),
              "0 " + std::to_string(rows - 1));
    EXPECT_EQ(t.format("#{mouse_any_flag}#{mouse_button_flag}#{mouse_sgr_flag}"), "000");
    t.type(
        "stty -a | tr ' ' '\\n' | grep -E '^-?(icanon|echo|isig|icrnl)$' | tr '\\n' ' '; echo "
        ":done");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_text("icrnl isig icanon echo :done"));
  }

  test::TempDir tmp;
  fs::path home;
  std::optional<Daemon> daemon;
  std::vector<std::string> env;
};

std::size_t row_of(const std::string& screen, const std::string& text) {
  const auto lines = screen_lines(screen);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i + 1;
  return 0;
}

TEST_F(ChatScreen, HeaderAtTwoWidthsWithTheMascotAnimating) {
  Tmux t(80, 32, env);
  open_chat(t);
  auto box_widths = [](const std::string& screen) {
    std::vector<std::size_t> widths;
    for (const auto& l : screen_lines(screen)) {
      if (l.starts_with("╭") || l.starts_with("│") || l.starts_with("╰"))
        widths.push_back(zelk::cli::cmds::live_input::display_width(l));
    }
    return widths;
  };
  std::string s = t.screen();
  EXPECT_NE(s.find("files off · /files dry-run"), std::string::npos) << s;  // trust: no
  EXPECT_NE(s.find("Zelk Chat v"), std::string::npos);
  EXPECT_EQ(box_widths(s), std::vector<std::size_t>(16, 80)) << s;
  EXPECT_EQ(s.find("36;38;34"), std::string::npos);  // no mascot at 80 columns

  t.resize(120, 32);
  ASSERT_TRUE(t.wait_for(
      [](const std::string& e) { return e.find("36;38;34m") != std::string::npos; }, 10s, true));
  s = t.screen();
  EXPECT_EQ(box_widths(s), std::vector<std::size_t>(16, 120)) << s;
  // The picture changes with the clock (frames of 700 ms) on the idle redraws.
  const std::string first = t.screen(true).substr(0, 3000);
  EXPECT_TRUE(
      t.wait_for([&](const std::string& e) { return e.substr(0, 3000) != first; }, 5s, true));
  t.keys({"C-d"});
  expect_terminal_restored(t, 32);
}

TEST_F(ChatScreen, StreamedAnswerSpinnerAndSteering) {
  Tmux t(100, 36, env);
  open_chat(t);
  t.type("hello there");
  t.keys({"Enter"});
  // The spinner: a verb and whole seconds.
  ASSERT_TRUE(t.wait_for([](const std::string& s) {
    return std::regex_search(s, std::regex("✻ [A-Z][A-Za-z'-]+\\.\\.\\. \\([0-9]+s\\)"));
  }));
  t.type("fix the tests");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("✓ fix the tests"));
  ASSERT_TRUE(t.wait_text("last part"));
  ASSERT_TRUE(t.wait_for([](const std::string& s) {
    return std::regex_search(s, std::regex("✻ [A-Z][A-Za-z'-]+ for [0-9.]+s"));
  }));
  std::string s = t.screen();
  EXPECT_NE(s.find("⏺ part one"), std::string::npos) << s;
  // The steering line is sent next, as a message of its own.
  ASSERT_TRUE(t.wait_for(
      [](const std::string& s) {
        return s.find("❯ fix the tests") != std::string::npos &&
               s.find("part one", s.find("❯ fix the tests")) != std::string::npos;
      },
      30s));
  ASSERT_TRUE(t.wait_text("Say something...", 30s));
  // A screenshot of the chat for the test's output.
  fs::create_directories("test-artifacts");
  std::ofstream("test-artifacts/chat-screen.ansi", std::ios::binary) << t.screen(true);
  t.type("/quit");
  t.keys({"Enter"});
  expect_terminal_restored(t, 36);
  // The history is kept, private to the user.
  struct stat st {};
  ASSERT_EQ(::stat((home / ".zelk" / "chat-history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// "/publish tool --mcp" on the full screen: the publisher serves beside the chat, which takes
// the next lines at once (its tool answers one of them) and ends the server when it quits.
TEST_F(ChatScreen, APublishedMcpServerServesWhileTheChatTakesInput) {
  const fs::path pid_file = tmp.path() / "mcp.pid";
  write_file(tmp.path() / "tools.py", zelk::chat_test::kStdioMcpServer);
  Tmux t(100, 40, env);
  open_chat(t);
  t.type("/publish tool --mcp python3 " + (tmp.path() / "tools.py").string() + " " +
         pid_file.string());
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("serving in the background until the chat ends", 30s)) << t.screen();
  ASSERT_TRUE(t.wait_text("Say something...")) << t.screen();
  std::string s = t.screen();
  EXPECT_NE(s.find("[mcp-proxy] 1 tool(s) found:"), std::string::npos) << s;
  EXPECT_EQ(s.find("mcp server up"), std::string::npos) << "the server keeps off the screen: " << s;
  t.type("/use shout");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("shout ❯")) << t.screen();
  t.type("quiet words");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("QUIET WORDS", 30s)) << t.screen();
  ASSERT_TRUE(t.wait_text("Say something...")) << t.screen();
  t.type("/quit");
  t.keys({"Enter"});
  expect_terminal_restored(t, 40);
  const pid_t server = static_cast<pid_t>(std::stol(slurp(pid_file)));
  EXPECT_TRUE(wait_until([&] { return ::kill(server, 0) != 0; }, 10s)) << "server " << server;
}

TEST_F(ChatScreen, HelpCompletionAndTheHelpScreen) {
  Tmux t(100, 40, env);
  open_chat(t);
  t.type("/he");
  ASSERT_TRUE(t.wait_text("/help - 全部命令"));  // the popup under the input line
  t.keys({"Tab"});
  ASSERT_TRUE(t.wait_for([](const std::string& s) {
    return s.find("❯ /help\n") != std::string::npos && s.find("Tab 补全参数") != std::string::npos;
  })) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("常用例子"));
  std::string s = t.screen();
  EXPECT_NE(s.find("/log audit --task-id <id>"), std::string::npos) << s;
  t.keys({"C-d"});
  expect_terminal_restored(t, 40);
}

TEST_F(ChatScreen, ScrollingSelectionAndCopy) {
  Tmux t(100, 40, env);
  open_chat(t, "many");
  t.type("rows please");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for(
      [](const std::string& s) {
        return s.find("row 2000 of many") != std::string::npos &&
               s.find("Say something...") != std::string::npos;
      },
      30s));
  auto bottom_row = [&] {  // the last "row N" on screen
    int last = -1;
    std::smatch m;
    for (const auto& l : screen_lines(t.screen()))
      if (std::regex_search(l, m, std::regex("row ([0-9]+) of many"))) last = std::stoi(m[1]);
    return last;
  };
  EXPECT_EQ(bottom_row(), 2000);
  t.keys({"PPage"});
  ASSERT_TRUE(wait_until([&] { return bottom_row() < 2000 && bottom_row() > 1900; }, 5s));
  const int after_page = bottom_row();
  t.keys({"S-Up"});
  ASSERT_TRUE(wait_until([&] { return bottom_row() == after_page - 1; }, 5s));
  t.mouse(64, 10, 20);  // wheel up: three lines
  ASSERT_TRUE(wait_until([&] { return bottom_row() == after_page - 4; }, 5s));
  t.keys({"C-Home"});
  ASSERT_TRUE(
      wait_until([&] { return t.screen().find("❯ rows please") != std::string::npos; }, 5s));
  t.keys({"C-End"});
  ASSERT_TRUE(wait_until([&] { return bottom_row() == 2000; }, 5s));

  // Double click selects a word, release copies it (to the stand-in clipboard program).
  const std::string s = t.screen();
  const std::size_t row = row_of(s, "row 1990 of many");
  ASSERT_GT(row, 0u) << s;
  const fs::path clip = tmp.path() / "clipboard";
  t.clicks(2, 6, static_cast<int>(row));
  ASSERT_TRUE(wait_until([&] { return slurp(clip) == "1990"; }, 5s)) << slurp(clip);
  EXPECT_TRUE(t.wait_for(
      [](const std::string& e) { return e.find("48;5;238m") != std::string::npos; }, 5s, true));
  // Three clicks on one cell take the whole line.
  std::this_thread::sleep_for(500ms);
  t.clicks(3, 8, static_cast<int>(row));
  ASSERT_TRUE(wait_until([&] { return slurp(clip) == "row 1990 of many"; }, 5s)) << slurp(clip);
  // Click and drag over two lines.
  std::this_thread::sleep_for(500ms);
  t.mouse(0, 5, static_cast<int>(row));
  t.mouse(32, 3, static_cast<int>(row) + 1);
  t.mouse(0, 3, static_cast<int>(row) + 1, false);
  ASSERT_TRUE(wait_until([&] { return slurp(clip) == "1990 of many\nro"; }, 5s)) << slurp(clip);

  // A narrower window re-wraps the screen to its new width.
  t.resize(90, 40);
  ASSERT_TRUE(t.wait_for(
      [](const std::string& s) {
        for (const auto& l : screen_lines(s))
          if (l.starts_with("─") && zelk::cli::cmds::live_input::display_width(l) == 90)
            return true;
        return false;
      },
      10s));
  for (const auto& l : screen_lines(t.screen()))
    EXPECT_LE(zelk::cli::cmds::live_input::display_width(l), 90u) << l;
  t.keys({"C-d"});
  expect_terminal_restored(t, 40);
}

TEST_F(ChatScreen, SigtermDuringAnAnswerRestoresTheTerminal) {
  Tmux t(100, 36, env);
  open_chat(t);
  t.type("hello");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("...", 10s));
  ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("✻ ") != std::string::npos; }));
  const pid_t pid = t.chat_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  expect_terminal_restored(t, 36);
}

// With no daemon answering on the default address the chat starts one in the background
// (only when that port is free here; other daemons of the host may hold it).
TEST_F(ChatScreen, StartsTheDefaultDaemonWhenNoneAnswers) {
  if (curl({"-s", "-o", "/dev/null", "http://127.0.0.1:7878/health"}).exit_code == 0)
    GTEST_SKIP() << "a daemon already answers on 127.0.0.1:7878";
  const fs::path own = tmp.path() / "own-home";
  fs::create_directories(own / ".zelk");
  write_file(own / ".zelk" / "owner.json", "{}");
  std::vector<std::string> own_env = base_env(own);
  own_env.push_back("TERM=xterm-256color");
  struct StopDaemon {
    fs::path pid_file;
    ~StopDaemon() {
      const std::string pid = slurp(pid_file);
      if (pid.empty()) return;
      const pid_t p = static_cast<pid_t>(std::stol(pid));
      ::kill(p, SIGTERM);
      if (!wait_until([&] { return ::kill(p, 0) != 0; }, 20s)) ::kill(p, SIGKILL);
    }
  } stop{own / ".zelk" / "daemon.pid"};
  Tmux t(80, 30, own_env);
  t.type(test::zelk_binary() + " chat");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("[chat] daemon 不响应，正在后台启动..."));
  ASSERT_TRUE(t.wait_text("[y/N]", 30s));
  t.type("n");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("Say something..."));
  // The header shows the started daemon's own peer.
  EXPECT_TRUE(t.wait_for(
      [](const std::string& s) { return s.find("daemon offline") == std::string::npos; }));
  EXPECT_TRUE(wait_until([&] { return !slurp(own / ".zelk" / "daemon.pid").empty(); }, 10s));
  EXPECT_EQ(t.screen().find("daemon is not responding"), std::string::npos) << t.screen();
  t.keys({"C-d"});
  expect_terminal_restored(t, 30);
}

// Answers of the fan-out modes go into the output history, so a full redraw keeps them.
TEST_F(ChatScreen, BroadcastAnswersSurviveARedraw) {
  Tmux t(100, 36, env);
  open_chat(t);
  t.type("/mode broadcast");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("multi:"));
  t.type("everyone");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("last part", 30s));
  ASSERT_TRUE(t.wait_text("Say something...", 10s));
  t.resize(90, 36);  // a resize clears the screen and draws everything again
  ASSERT_TRUE(t.wait_for(
      [](const std::string& s) {
        for (const auto& l : screen_lines(s))
          if (l.starts_with("─") && zelk::cli::cmds::live_input::display_width(l) == 90)
            return true;
        return false;
      },
      10s));
  const std::string s = t.screen();
  EXPECT_NE(s.find("[slowpoke@"), std::string::npos) << s;
  EXPECT_NE(s.find("part one"), std::string::npos) << s;
  EXPECT_NE(s.find("last part"), std::string::npos) << s;
  t.keys({"C-d"});
  expect_terminal_restored(t, 36);
}

TEST_F(ChatScreen, AnEditorGetsTheWholeTerminalAndTheChatComesBack) {
  const std::string id = "pal" + std::to_string(::getpid());
  const fs::path editor = tmp.path() / "bin" / "editor.sh";
  const fs::path go = tmp.path() / "editor-may-finish";
  // The editor shows itself, waits for the test's go-ahead, then writes the cap's soul.
  write_file(editor,
             "#!/bin/sh\nprintf 'EDITING %s\\n' \"$1\"\n"
             "while [ ! -e " +
                 go.string() +
                 " ]; do sleep 0.1; done\n"
                 "printf -- '---\\nid: " +
                 id +
                 "\\nshort: \"edited pal\"\\nllm: default:cat\\n---\\nYou repeat.\\n' > "
                 "\"$1\"\n",
             true);
  env.push_back("EDITOR=" + editor.string());
  Tmux t(100, 36, env);
  open_chat(t);
  t.type("/soul new " + id);
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_text("EDITING")) << t.screen();
  // While the editor runs: a full-height scroll region, no mouse reporting.
  EXPECT_EQ(t.format("#{scroll_region_upper} #{scroll_region_lower}"), "0 35");
  EXPECT_EQ(t.format("#{mouse_any_flag}#{mouse_button_flag}#{mouse_sgr_flag}"), "000");
  std::ofstream(go) << "go\n";
  // The chat draws itself again: header, prompt, and the cap is registered.
  ASSERT_TRUE(t.wait_for([](const std::string& s) {
    return s.find("Zelk Chat v") != std::string::npos &&
           s.find("Say something...") != std::string::npos &&
           s.find("EDITING") == std::string::npos;
  })) << t.screen();
  EXPECT_TRUE(wait_until(
      [&] {
        return curl({daemon->url("/capabilities")}).out.find("edited pal") != std::string::npos;
      },
      10s));
  t.keys({"C-d"});
  expect_terminal_restored(t, 36);
}

}  // namespace
