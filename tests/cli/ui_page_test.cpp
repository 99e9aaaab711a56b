// The node management page in headless Chromium (Debian chromium and chromium-driver, driven
// by python3-selenium) against the real daemon: status against /info, the admin refusal
// without the token, the add with it, remote texts kept literal, the chat, and the red
// status once the daemon is gone. Screenshots land in artifacts/ beside the test binary.
#include <csignal>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_support.h"

namespace zelk::daemon_test {
namespace ui_page {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A stand-in embedding service: every POST answers one vector and a model version.
constexpr std::string_view kEmbedStub = R"PY(
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get('content-length', 0)))
        body = json.dumps({'vector': [0.1, 0.2, 0.3], 'modelVersion': 'ui-test-1'}).encode()
        self.send_response(200)
        self.send_header('content-type', 'application/json')
        self.send_header('content-length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Takes its arguments by position: five texts, three switches passed as "1" or "0", then the two
// markup texts, so the list built in InHeadlessChromium must keep this order. wait() tries again
// every 0.2 s and treats an exception as not yet, which covers elements replaced while the page
// redraws. Two marker files pace the ending: the script creates phase1 when the live checks are
// done, then waits for killed before it looks for the red status. A failed assertion ends it with
// a nonzero code, and the browser is closed either way.
constexpr std::string_view kDriver = R"PY(
import json, os, sys, time, urllib.request
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

base, token, work, artifacts, state_dir = sys.argv[1:6]
register_ok, call_ok, find_ok = (a == '1' for a in sys.argv[6:9])
xss_cap, xss_file = sys.argv[9], sys.argv[10]

def get(path):
    try:
        with urllib.request.urlopen(base + path, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()

def wait(what, cond, limit=45):
    end = time.time() + limit
    last = None
    while time.time() < end:
        try:
            last = cond()
            if last:
                return last
        except Exception as e:
            last = e
        time.sleep(0.2)
    raise AssertionError('timed out waiting for ' + what + ' (last: ' + repr(last) + ')')

def short(p):
    return '?' if not p else p if len(p) < 24 else p[:8] + '…' + p[-6:]

opts = webdriver.ChromeOptions()
opts.binary_location = '/usr/bin/chromium'
for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
          '--window-size=1280,900', '--user-data-dir=' + os.path.join(work, 'profile')):
    opts.add_argument(a)
driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=opts)
driver.set_page_load_timeout(20)
driver.set_script_timeout(20)
js = driver.execute_script
def text(id):
    return driver.find_element(By.ID, id).text
def toast():
    return js("return document.getElementById('toast').className ? document.getElementById('toast').textContent : ''")
def tab(name):
    driver.find_element(By.CSS_SELECTOR, '#nav button[data-tab="%s"]' % name).click()

try:
    status, page = get('/ui')
    assert status == 200 and token not in page, 'the page must not carry the admin token'
    driver.get(base + '/ui')
    assert driver.title == 'zelk — 节点管理', driver.title
    info = json.loads(get('/info')[1])
    wait('meta line', lambda: text('meta').startswith(short(info['peerId']) + ' · caps '))
    assert text('id-peer') == info['peerId'], text('id-peer')
    assert text('id-wire') == info['wireProtocolVersion']
    assert text('id-agent') == info['agentVersion']
    dot = lambda: js("return document.getElementById('dot').className")
    wait('dot matching /info', lambda: dot() == ('dot ok' if info['zelkServiceReady'] else 'dot bad'))
    if find_ok:
        get('/find?query=echo&k=5')  # the first answer of the embedding service
        wait('/info ready', lambda: json.loads(get('/info')[1])['zelkServiceReady'])
        wait('green dot', lambda: dot() == 'dot ok')
        print('green status: ok')
    else:
        print('SKIP green status: GET /find answers 501 on this build, so the embedding '
              'service is never asked and /info keeps zelkServiceReady false; the dot matched it (red)')
    os.makedirs(artifacts, exist_ok=True)
    driver.save_screenshot(os.path.join(artifacts, 'ui_page.png'))

    # Remote texts stay text: a cap id and a file name holding <img onerror=...>.
    tab('sessions')
    # The list is redrawn every 3 s: find and use its elements in one step, retried.
    wait('session row', lambda: driver.find_element(By.CSS_SELECTOR, '#sessions-list .pill').text == xss_cap)
    def open_row():
        driver.find_element(By.CSS_SELECTOR, '#sessions-list .row').click()
        return True
    wait('session opened', open_row)
    wait('workspace file', lambda: xss_file in text('ws-files'))
    assert js('return document.images.length') == 0
    assert js('return window.__pwned === undefined')

    # Adding a cap without the token is refused and says so.
    tab('caps')
    Select(driver.find_element(By.ID, 'cap-preset')).select_by_value('glm')
    driver.find_element(By.ID, 'cap-add').click()
    refused = wait('refusal toast', lambda: toast().startswith('失败: HTTP 403') and toast())
    assert 'admin token required' in refused, refused
    print('refusal without token:', refused[:60])

    # The token is typed in, kept for the tab only, and never written into the document.
    driver.find_element(By.ID, 'token').send_keys(token)
    driver.find_element(By.ID, 'token-save').click()
    assert js("return sessionStorage.getItem('zelk-admin-token')") == token
    assert token not in driver.page_source
    driver.find_element(By.ID, 'cap-add').click()
    if register_ok:
        wait('added toast', lambda: toast() == '✓ glm 已添加')
        caps = json.loads(get('/capabilities')[1])
        assert any(c['id'] == 'glm' for c in caps), caps
        stored = open(os.path.join(state_dir, 'caps.json'), encoding='utf-8').read()
        assert '"glm"' in stored, stored
        driver.find_element(By.ID, 'cap-cmd').send_keys('cat')
        driver.find_element(By.ID, 'cap-id').send_keys('<img src=z onerror=window.__pwned=3>')
        Select(driver.find_element(By.ID, 'cap-preset')).select_by_value('')
        driver.find_element(By.ID, 'cap-add').click()
        wait('literal description', lambda: 'custom: <img src=z onerror=window.__pwned=3>' in text('caps-list'))
        assert js('return document.images.length') == 0 and js('return window.__pwned === undefined')
        print('add with token: ok')
    else:
        wait('stub answer', lambda: toast().startswith('失败: HTTP 501'))
        print('SKIP add with token: POST /capabilities/register answers 501 on this build '
              '(the token passed the admin layer; registration is not built here)')

    if call_ok:
        tab('chat')
        wait('echo offered', lambda: any(o.get_attribute('value') == 'echo' for o in
                                         driver.find_elements(By.CSS_SELECTOR, '#chat-cap option')))
        Select(driver.find_element(By.ID, 'chat-cap')).select_by_value('echo')
        driver.find_element(By.ID, 'chat-prompt').send_keys('hello from the page\n')
        wait('chat answer', lambda: text('chat-status').startswith('✓ 完成'), 30)
        out = text('chat-out')
        assert '>>> hello from the page' in out and out.count('hello from the page') >= 2, out
        print('chat with echo: ok')
    else:
        print('SKIP chat: POST /call or GET /capabilities answers 501 on this build')

    tab('status')
    open(os.path.join(work, 'phase1'), 'w').close()
    wait('daemon killed', lambda: os.path.exists(os.path.join(work, 'killed')), 30)
    wait('red dot', lambda: dot() == 'dot bad', 15)
    wait('meta down', lambda: text('meta') == 'daemon 不响应', 15)
    driver.save_screenshot(os.path.join(artifacts, 'ui_page_down.png'))
    print('UI OK')
finally:
    driver.quit()
)PY";

// Binary mode writes the bytes unchanged. Empty text still creates the file, which is all a marker
// needs.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Drops newlines and spaces at the end only. The stub prints its port as a line, so "40123\n" has
// to become "40123" before it can go into a URL; the admin token is read the same way.
std::string trimmed_file(const fs::path& p) {
  std::string t = slurp(p);
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// The HTTP status of a request with a JSON body (curl -w).
int status_of(const std::string& method, const std::string& url, const std::string& token,
              const std::string& body) {
  // The body is thrown away and -w prints the code, so standard output holds nothing but the
  // number.
  std::vector<std::string> args{"-o", "/dev/null", "-w", "%{http_code}", "-X", method};
  // An empty token means no header at all, not an empty one, so the same helper can make a request
  // without admin rights.
  if (!token.empty()) args.insert(args.end(), {"-H", "X-Zelk-Admin-Token: " + token});
  if (!body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "-d", body});
  args.push_back(url);
  // When no answer arrives, curl prints 000, which becomes 0.
  return std::atoi(curl(args).out.c_str());
}

TEST(UiPage, ServesTheDocumentOnBothPaths) {
  Daemon d;
  // With -i the output includes the status line and headers, so the comparison of both paths
  // covers them as well as the document.
  auto a = curl({"-i", d.url("/ui")});
  auto b = curl({"-i", d.url("/ui/")});
  EXPECT_NE(a.out.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(a.out.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(a.out, b.out);
  const std::string token = trimmed_file(d.state_dir() / ".admin-token");
  // An empty token would be found at position 0 of any text, and the next check would then fail
  // for the wrong reason.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(a.out.find(token), std::string::npos);
  // The page shows texts that come from elsewhere. Both calls would parse such a text as markup,
  // so the page must do without them and insert plain text.
  EXPECT_EQ(a.out.find("innerHTML"), std::string::npos);
  EXPECT_EQ(a.out.find("insertAdjacentHTML"), std::string::npos);
}

TEST(UiPage, InHeadlessChromium) {
  // A machine without the browser skips the test instead of failing it.
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
    if (!fs::exists(tool))
      GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh installs it)";
  // Whether the module is there depends on this Python's own search path, so the interpreter is
  // asked to import it.
  if (test::run_process("/usr/bin/python3", {"-c", "import selenium"}).exit_code != 0)
    GTEST_SKIP() << "python3-selenium is missing (scripts/install-deps.sh installs it)";

  // Holds the scripts, the browser profile, the process output and the marker files. It is
  // declared before the child processes, so it is destroyed after them.
  test::TempDir work;
  write_text(work / "embed.py", kEmbedStub);
  write_text(work / "drive.py", kDriver);
  Child embed(work.path(), {(work / "embed.py").string()}, {}, "embed", "/usr/bin/python3");
  // The stub asks for port 0, so the system picks a free one and only the printed line tells
  // which. By then the socket is already listening, so a first request cannot come too early.
  ASSERT_TRUE(wait_until([&] { return !embed.out().empty(); }, 10s)) << embed.err();
  const std::string embed_port = trimmed_file(work / "embed.out");

  // The address of the stub goes in through the environment at the start, so the daemon can only
  // be started once the port is known.
  Daemon d({}, {"ZELK_EMBED_URL=http://127.0.0.1:" + embed_port});
  const std::string token = trimmed_file(d.state_dir() / ".admin-token");

  // A session whose cap id and a workspace file carry markup.
  const std::string xss_cap = "claude-<img src=x onerror=window.__pwned=1>";
  // Each markup text would set a different number (1 for the cap, 2 for the file, 3 for the cap
  // the script adds), so the value of window.__pwned would tell which one had run. The image
  // sources do not exist, which is what would set off onerror.
  const std::string xss_file = "<img src=y onerror=window.__pwned=2>.txt";
  // A manifest with no turns is enough to make the session show up in the page's list.
  json restore = {{"manifest",
                   {{"schemaVersion", 1},
                    {"sessionId", "ui-1"},
                    {"capabilityId", xss_cap},
                    {"portability", "lossless"},
                    {"initialProviderId", "p"},
                    {"createdAt", "2026-12-01T09:00:00Z"},
                    {"updatedAt", "2026-12-01T09:00:00Z"},
                    {"turnCount", 0}}}};
  ASSERT_EQ(status_of("POST", d.url("/sessions/restore"), token, restore.dump()), 200);
  // The cap id serves as a directory name here and the other text as a file name. That works
  // because neither contains a slash.
  write_text(
      d.state_dir() / "agents" / xss_cap / "callers" / "self" / "sessions" / "ui-1" / xss_file,
      "x");

  // Routes other parts of the program serve: a stub answers 501 whatever the body.
  const bool register_ok = status_of("POST", d.url("/capabilities/register"), token, "{}") != 501;
  // The chat needs both routes: one carries the message, the other fills the list from which the
  // script picks echo.
  const bool call_ok = status_of("POST", d.url("/call"), "", "{}") != 501 &&
                       status_of("GET", d.url("/capabilities"), "", "") != 501;
  const bool find_ok = status_of("GET", d.url("/find?query=x&k=1"), "", "") != 501;

  // Outside the temporary directory, so the screenshots are still there after the test.
  const fs::path artifacts = fs::current_path() / "artifacts";
  // timeout ends the script after 150 s. That is less than the 160 s waited below, so a script
  // that hangs is seen as ended before that wait runs out. HOME points into the work directory to
  // keep the browser's files there.
  Child driver(
      work.path(),
      {"150", "/usr/bin/python3", (work / "drive.py").string(), d.url(""), token,
       work.path().string(), artifacts.string(), d.state_dir().string(), register_ok ? "1" : "0",
       call_ok ? "1" : "0", find_ok ? "1" : "0", xss_cap, xss_file},
      {"HOME=" + work.path().string()}, "driver", "/usr/bin/timeout");
  // Watching for the exit as well means an early failure does not cost the full wait. It also
  // means that true does not prove the marker exists, which is why the file is tested again below.
  const bool phase1 =
      wait_until([&] { return fs::exists(work / "phase1") || driver.wait(0ms).has_value(); }, 160s);
  if (fs::exists(work / "phase1")) {
    // SIGKILL leaves the daemon no time for an orderly goodbye, so the page has to notice by
    // itself that answers have stopped.
    d.child().signal(SIGKILL);
    d.child().wait(10s);
    // Written only after the wait for the daemon's end, so the script does not start looking for
    // the red status while the daemon can still answer.
    write_text(work / "killed", "");
  }
  // This covers the script's remaining limits: 30 s for the marker, then 15 s each for the red dot
  // and the status line, 60 s in all.
  const auto status = driver.wait(60s);
  // Printed before the checks, so the SKIP lines and the screenshot folder appear in the log even
  // when everything passes.
  std::cout << driver.out() << "screenshots: " << artifacts.string() << "\n";
  ASSERT_TRUE(phase1) << driver.err();
  ASSERT_TRUE(status.has_value()) << "the browser script did not end";
  EXPECT_EQ(*status, 0) << driver.out() << driver.err();
  // The script prints this as its last step, so it confirms that the run reached the end and did
  // not merely exit with 0.
  EXPECT_NE(driver.out().find("UI OK"), std::string::npos) << driver.out() << driver.err();
  EXPECT_TRUE(fs::exists(artifacts / "ui_page.png"));
  // The second picture is taken after the daemon has been killed, so its presence shows that the
  // red status was reached.
  EXPECT_TRUE(fs::exists(artifacts / "ui_page_down.png"));
}

}  // namespace
}  // namespace ui_page
}  // namespace zelk::daemon_test
