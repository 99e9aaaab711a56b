// `zelk llm-http` against stand-in providers that answer under the providers' real host
// names: each test runs again inside private network and mount namespaces (loopback up, a
// hosts file mapping the provider hosts to 127.0.0.1 bound over /etc/hosts, a TLS server on
// port 443 whose certificate comes from a CA the test makes, trusted through SSL_CERT_FILE),
// so nothing leaves the machine.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "core/encoding.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::llm_http_test {
namespace {

using namespace daemon_test;
using namespace std::chrono_literals;

namespace fs = std::filesystem;
using nlohmann::json;

// Taken from the path the compiler saw, so the source tree must still be in place when the test
// runs.
const fs::path kHere = fs::path(__FILE__).parent_path();
const char* const kProviderHosts[] = {
    "api.deepseek.com", "open.bigmodel.cn", "api.moonshot.cn",  "ark.cn-beijing.volces.com",
    "openrouter.ai",    "api.openai.com",   "api.anthropic.com"};

// The variable that tells the test it runs inside the namespaces, naming its work directory.
constexpr const char* kInsideVar = "ZELK_TEST_LLM_NETNS_DIR";

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc | std::ios::binary) << text;
}

// readlink does not terminate the text, so the string is built from the returned length. On
// failure the result is empty.
std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The official npm clients (openai, @anthropic-ai/sdk) installed once from the lock file of
// tests/cli/admin_js; the directory also gets this suite's client script.
fs::path sdk_client_dir() {
  // The home directory comes from the user database and not from HOME; /tmp is the fallback when
  // there is no entry.
  const passwd* pw = ::getpwuid(::getuid());
  const fs::path root =
      fs::path(pw && pw->pw_dir ? pw->pw_dir : "/tmp") / ".cache" / "zelk-admin-clients";
  const fs::path lock_file = kHere / "admin_js" / "package-lock.json";
  // The directory is named after a hash of the lock file, so a changed lock file gets a fresh
  // install instead of an old one.
  const fs::path dir = root / std::to_string(std::hash<std::string>{}(slurp(lock_file)));
  fs::create_directories(dir);
  // Holds off other test processes while the clients are being installed. The lock file sits in
  // the shared root, and closing the descriptor releases the lock.
  int lock = ::open((root / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  // The marker is written after npm has succeeded, so an install that failed or was cut short is
  // tried again on the next call.
  if (!fs::exists(dir / "node_modules" / ".installed")) {
    for (const char* f : {"package.json", "package-lock.json"})
      fs::copy_file(kHere / "admin_js" / f, dir / f, fs::copy_options::overwrite_existing);
    // The directory is passed as $0 instead of being pasted into the script, so its characters
    // need no quoting.
    auto out = test::run_process(
        "/bin/sh", {"-c", "cd \"$0\" && timeout 300 npm ci --no-audit --no-fund --loglevel=error",
                    dir.string()});
    if (out.exit_code == 0) std::ofstream(dir / "node_modules" / ".installed") << "ok\n";
  }
  ::close(lock);
  // Copied on every call, since the script is not part of the hash: an edited script takes effect
  // without a new install.
  fs::copy_file(kHere / "llm_http" / "sdk_client.mjs", dir / "llm_sdk_client.mjs",
                fs::copy_options::overwrite_existing);
  return dir;
}

// One run of zelk with exactly these variables (plus PATH) and standard input from a file.
struct LlmRun {
  // Stays -1 until a run has filled it in.
  int code = -1;
  std::string out;
  std::string err;
};

// A test body runs in two processes. The outer one owns tmp_, starts the inner one and judges its
// exit code; the inner one gets that same directory as dir_ through kInsideVar and does the real
// work. Each test must therefore begin with `if (outside()) return;`, as the code after it relies
// on the servers and files made by set_up_inside.
class LlmHttpNetns : public ::testing::Test {
 protected:
  // Outside: runs this test again under `unshare --net --mount` and reports its outcome;
  // returns true there (the caller returns). Inside: sets the namespace up, returns false.
  bool outside() {
    // The presence of the variable decides which side this process is on.
    const char* inside = std::getenv(kInsideVar);
    if (inside) {
      dir_ = inside;
      set_up_inside();
      return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The exact suite and test name keep the inner process to this one test.
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> env{std::string(kInsideVar) + "=" + tmp_.path().string()};
    // The clients have to be fetched out here, because the inner network has nothing but loopback
    // and npm could not download there.
    if (needs_sdk_) env.push_back("ZELK_TEST_SDK_DIR=" + sdk_client_dir().string());
    // Tries the namespaces with /bin/true first, so that a machine which forbids them gives a note
    // and not a failed test.
    auto probe = test::run_process("/usr/bin/unshare", {"--net", "--mount", "/bin/true"});
    if (probe.exit_code != 0) {
      skipped_ = "unshare --net --mount is not permitted here: " + probe.err;
      return true;
    }
    auto r = test::run_process("/usr/bin/unshare", {"--net", "--mount", self_exe(), filter}, env);
    // A skipped test exits with 0, so its output is searched to pass the reason on.
    if (r.out.find("[  SKIPPED ]") != std::string::npos)
      skipped_ = "skipped inside the namespace:\n" + r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return true;
  }

  // Prints the reason kept by outside(), on the outer side where it is seen.
  void TearDown() override {
    if (!skipped_.empty()) std::cout << skipped_ << "\n";
  }

  void set_up_inside() {
    ASSERT_EQ(test::run_process("/bin/sh", {"-c", "ip link set lo up"}).exit_code, 0);
    std::string hosts = "127.0.0.1 localhost\n";
    for (const char* h : kProviderHosts) hosts += std::string("127.0.0.1 ") + h + "\n";
    write(dir_ / "hosts", hosts);
    // The bind mount lives in the private mount namespace, so the machine's own /etc/hosts is
    // untouched.
    auto bound = test::run_process(
        "/bin/sh", {"-c", "mount --bind \"$0\" /etc/hosts", (dir_ / "hosts").string()});
    ASSERT_EQ(bound.exit_code, 0) << bound.err;
    std::string san = "subjectAltName=IP:127.0.0.1";
    for (const char* h : kProviderHosts) san += std::string(",DNS:") + h;
    write(dir_ / "ext.cnf", san + "\n");
    // Three steps that build on each other: a self-signed CA, a key and signing request for the
    // server, and the server certificate signed by that CA with the names from ext.cnf. `set -e`
    // turns a failure in one of them into the exit code checked below.
    const std::string script =
        "set -e; cd \"$0\";"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
        " -out ca.pem -days 2 -subj /CN=zelk-test-ca 2>/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key"
        " -out srv.csr -subj /CN=stand-in 2>/dev/null;"
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem"
        " -days 2 -extfile ext.cnf 2>/dev/null";
    auto made = test::run_process("/bin/sh", {"-c", script, dir_.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string py = (kHere / "llm_http" / "stand_in.py").string();
    tls_.emplace(
        dir_,
        std::vector<std::string>{"python3", py, "--port", "443", "--dir", dir_.string(), "--cert",
                                 (dir_ / "srv.pem").string(), "--key", (dir_ / "srv.key").string()},
        std::vector<std::string>{}, "stand-in-443", "/usr/bin/env");
    plain_.emplace(
        dir_, std::vector<std::string>{"python3", py, "--port", "8645", "--dir", dir_.string()},
        std::vector<std::string>{}, "stand-in-8645", "/usr/bin/env");
    // A request sent before a server listens would be refused, so the tests wait for the ready
    // files of both.
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(dir_ / "ready-443") && fs::exists(dir_ / "ready-8645"); }, 90s))
        << tls_->err() << plain_->err();
  }

  // The reply the stand-ins give to the next requests.
  void scenario(const json& s) { write(dir_ / "scenario.json", s.dump()); }
  // A 200 reply given in pieces. Where one piece ends and the next begins matters to the tests of
  // split characters and stalls.
  static json stream_of(std::vector<std::string> pieces) {
    return {{"status", 200}, {"pieces", std::move(pieces)}};
  }

  // The requests seen since the last call.
  std::vector<json> take_requests() {
    // Removing the log after reading it is what limits the next call to newer requests. With no
    // log file the result is empty.
    std::vector<json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    fs::remove(dir_ / "requests.jsonl");
    return out;
  }
  // The log holds bodies as base64, so they can be compared byte by byte. A body that does not
  // decode gives a marker text, which then shows up in the failed comparison.
  static std::string body_of(const json& request) {
    auto bytes = base64_decode(request["body"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad base64>");
  }

  // zelk llm-http with exactly `env` (and PATH, HOME, SSL_CERT_FILE), `stdin` as its input.
  // With `endless_stdin` the input is a pipe that stays open (and empty) for 30 s.
  LlmRun call_llm(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& stdin_text = "", bool endless_stdin = false) {
    // The input goes through a file whose path becomes $0 of the shell script; the words after it
    // become "$@" and are run by `env -i`, which starts from an empty environment. For the endless
    // form a background sleep holds the write end of a FIFO open, so a reader gets neither data
    // nor an end of file.
    write(dir_ / "stdin", stdin_text);
    std::vector<std::string> full{
        "-c",
        (endless_stdin ? std::string("rm -f \"$0.fifo\"; mkfifo \"$0.fifo\";"
                                     "(sleep 30 > \"$0.fifo\" 2>/dev/null &);"
                                     "exec env -i \"$@\" < \"$0.fifo\"")
                       : std::string("exec env -i \"$@\" < \"$0\"")),
        (dir_ / "stdin").string(),
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_.string(),
        "SSL_CERT_FILE=" + (dir_ / "ca.pem").string()};
    // The variables must come before the command, because env takes the first word that is not
    // NAME=value as the program to run.
    full.insert(full.end(), env.begin(), env.end());
    // The limit of 20 s is shorter than the 30 s for which the endless input stays open, so a
    // command waiting for input is stopped by timeout and does not see the input end.
    for (const std::string& w :
         std::vector<std::string>{"timeout", "20", test::zelk_binary(), "llm-http"})
      full.push_back(w);
    full.insert(full.end(), args.begin(), args.end());
    auto r = test::run_process("/bin/sh", full);
    return {r.exit_code, r.out, r.err};
  }

  // Splits the output into one JSON value per line and requires a newline after the last one as
  // well.
  std::vector<json> events(const std::string& out) {
    std::vector<json> v;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t nl = out.find('\n', at);
      EXPECT_NE(nl, std::string::npos) << "unterminated event line: " << out.substr(at);
      // Has to stop here: npos + 1 wraps to 0, and the loop would start over at the beginning.
      if (nl == std::string::npos) break;
      v.push_back(json::parse(out.substr(at, nl - at)));
      at = nl + 1;
    }
    return v;
  }

  test::TempDir tmp_;
  fs::path dir_;
  // Must be set before outside() is called, which reads it while preparing the inner process.
  bool needs_sdk_ = false;
  std::string skipped_;
  // Started by set_up_inside, so both servers stay empty in the outer process.
  std::optional<Child> tls_;
  std::optional<Child> plain_;
};

// For pieces that are not valid UTF-8. The scenario is written with json::dump, which throws on
// such strings, so they travel as base64 behind a "b64:" prefix.
std::string b64(const std::string& s) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The blank line at the end is what closes an event block.
std::string sse(const json& data) {
  return "data: " + data.dump() + "\n\n";
}
// A chunk in the OpenAI streaming form, with one choice that carries the text.
std::string delta(const std::string& text) {
  return sse({{"choices", {{{"delta", {{"content", text}}}, {"index", 0}}}}});
}

// Per preset: the endpoint reached, the exact body, the key header and the NDJSON out.
TEST_F(LlmHttpNetns, PresetsSendTheExactRequestAndStreamNdjson) {
  if (outside()) return;
  // The keys are in alphabetical order because the JSON library writes objects that way. The same
  // text can then stand in both the reply and the expected output.
  const std::string usage = R"({"completion_tokens":2,"prompt_tokens":3})";
  struct Case {
    std::string provider;
    std::vector<std::string> env;
    std::string path;   // on the stand-in
    std::string host;   // the Host header: the provider's own name
    std::string model;  // sent by default
    std::optional<std::string> authorization;
  };
  // The kimi row sets two keys and expects the MOONSHOT_API_KEY one to be sent. The hermes-proxy
  // row needs no key, and its Host header carries the port because 8645 is not the default for
  // http.
  const Case cases[] = {
      {"deepseek",
       {"DEEPSEEK_API_KEY=k-ds"},
       "/chat/completions",
       "api.deepseek.com",
       "deepseek-chat",
       "Bearer k-ds"},
      {"glm",
       {"GLM_API_KEY=k-glm"},
       "/api/paas/v4/chat/completions",
       "open.bigmodel.cn",
       "glm-4-flash",
       "Bearer k-glm"},
      {"kimi",
       {"MOONSHOT_API_KEY=k-m", "KIMI_API_KEY=other"},
       "/v1/chat/completions",
       "api.moonshot.cn",
       "moonshot-v1-8k",
       "Bearer k-m"},
      {"doubao",
       {"DOUBAO_API_KEY=k-db"},
       "/api/v3/chat/completions",
       "ark.cn-beijing.volces.com",
       "doubao-pro-32k",
       "Bearer k-db"},
      {"openrouter",
       {"OPENROUTER_API_KEY=k-or"},
       "/api/v1/chat/completions",
       "openrouter.ai",
       "meta-llama/llama-3.3-70b-instruct",
       "Bearer k-or"},
      {"hermes-proxy",
       {},
       "/v1/chat/completions",
       "127.0.0.1:8645",
       "hermes-3-llama-3.1-8b",
       std::nullopt},
      {"openai",
       {"OPENAI_API_KEY=k-oa"},
       "/v1/chat/completions",
       "api.openai.com",
       "gpt-4o-mini",
       "Bearer k-oa"},
      // Set but empty: accepted by the manifest's rule, and no header goes out.
      {"openai",
       {"OPENAI_API_KEY="},
       "/v1/chat/completions",
       "api.openai.com",
       "gpt-4o-mini",
       std::nullopt},
  };
  scenario(stream_of({delta("Hel"), delta("lo"),
                      "data: {\"choices\":[],\"usage\":" + usage + "}\n\n", "data: [DONE]\n\n"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // With no --prompt the text comes from standard input and loses its outer white space: "  say
    // hi \n" is sent as "say hi".
    auto r = call_llm({"--provider", c.provider, "--stream"}, c.env, "  say hi \n");
    ASSERT_EQ(r.code, 0) << r.err;
    // Each delta gives one chunk line, and the final line joins their texts, "Hel" and "lo" to
    // "Hello", and adds the usage.
    EXPECT_EQ(r.out,
              "{\"text\":\"Hel\",\"type\":\"chunk\"}\n{\"text\":\"lo\",\"type\":\"chunk\"}\n"
              "{\"model\":\"" +
                  c.model + "\",\"provider\":\"" + c.provider +
                  "\",\"text\":\"Hello\",\"type\":\"final\",\"usage\":" + usage + "}\n");
    auto seen = take_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], c.path);
    EXPECT_EQ(seen[0]["headers"]["host"], c.host);
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
    if (c.authorization)
      EXPECT_EQ(seen[0]["headers"]["authorization"], *c.authorization);
    else
      EXPECT_FALSE(seen[0]["headers"].contains("authorization")) << seen[0].dump();
    // The comparison is exact, so it also shows that no temperature or system message is sent when
    // none was given.
    EXPECT_EQ(body_of(seen[0]),
              "{\"messages\":[{\"content\":\"say hi\",\"role\":\"user\"}],\"model\":\"" + c.model +
                  "\",\"stream\":true,\"stream_options\":{\"include_usage\":true}}");
  }

  // The plain form: options in the body, the reply text alone on standard output.
  scenario({{"status", 200},
            {"content_type", "application/json"},
            {"pieces", {R"({"choices":[{"message":{"content":"ok"}}]})"}}});
  // Text given as an option is sent as it is: " spaced " keeps its spaces, unlike standard input,
  // and an empty --system still makes a system message.
  auto r = call_llm({"--provider", "glm", "--prompt", " spaced ", "--system", "", "--model", "m1",
                     "--temperature", "0.7"},
                    {"GLM_API_KEY=k"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The reply is written without a newline of its own.
  EXPECT_EQ(r.out, "ok");
  auto seen = take_requests();
  ASSERT_EQ(seen.size(), 1u);
  // 0.7 is held as a float and widened for the JSON, which gives 0.699999988079071. Without
  // --stream there are no stream_options.
  EXPECT_EQ(body_of(seen[0]),
            "{\"messages\":[{\"content\":\"\",\"role\":\"system\"},{\"content\":\" spaced \","
            "\"role\":\"user\"}],\"model\":\"m1\",\"stream\":false,\"temperature\":"
            "0.699999988079071}");
}

// The byte-level edges of the event-block reader.
TEST_F(LlmHttpNetns, StreamEdgesAreReadByteExactly) {
  if (outside()) return;
  const std::vector<std::string> env{"DEEPSEEK_API_KEY=k"};
  // The replacement character U+FFFD. Pieces are decoded one by one, so E4 at the end of the first
  // gives one, and B8 and AD at the start of the second give one each: three in place of a single
  // character.
  const std::string fffd = "\xEF\xBF\xBD";
  // "中" is E4 B8 AD: its first byte ends one piece, the other two start the next.
  const std::string before = "data: {\"choices\":[{\"delta\":{\"content\":\"a\xE4";
  const std::string after =
      "\xB8\xAD"
      "b\"}}]}\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string out;
  };
  // A block ends at two newlines in a row. "\r\n\r\n" has none, so the second case yields no chunk
  // at all. In the third case reading goes on after [DONE], the data that is not JSON is passed
  // over, "data:" works without a space, and the last piece ends in a single newline and is lost.
  // That leaves "123".
  const Case cases[] = {
      {"utf-8 split across pieces",
       {"b64:" + b64(before), "b64:" + b64(after)},
       "{\"text\":\"a" + fffd + fffd + fffd +
           "b\",\"type\":\"chunk\"}\n"
           "{\"model\":\"deepseek-chat\",\"provider\":\"deepseek\",\"text\":\"a" +
           fffd + fffd + fffd + "b\",\"type\":\"final\"}\n"},
      {"crlf-only separators make no block",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n", "data: [DONE]\r\n\r\n"},
       "{\"model\":\"deepseek-chat\",\"provider\":\"deepseek\",\"text\":\"\",\"type\":\"final\"}"
       "\n"},
      {"blocks after [DONE], two lines in a block, usage null until the last, an unterminated "
       "rest",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"1\"}}],\"usage\":null}\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"2\"}}]}\n\n",
        "data: [DONE]\n\n", "event: x\n: comment\ndata: not json\n\n",
        "data:{\"choices\":[{\"delta\":{\"content\":\"3\"}}],\"usage\":{\"t\":1}}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}\n"},
       "{\"text\":\"1\",\"type\":\"chunk\"}\n{\"text\":\"2\",\"type\":\"chunk\"}\n"
       "{\"text\":\"3\",\"type\":\"chunk\"}\n"
       "{\"model\":\"deepseek-chat\",\"provider\":\"deepseek\",\"text\":\"123\",\"type\":\"final\","
       "\"usage\":{\"t\":1}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(stream_of(c.pieces));
    auto r = call_llm({"--provider", "deepseek", "--stream", "--prompt", "p"}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Empties the request log, which this test does not compare.
    take_requests();
  }
}

// Failures: their messages, and what standard output holds when they happen.
TEST_F(LlmHttpNetns, FailuresNameTheirCause) {
  if (outside()) return;
  // A long error body is cut to its first 500 characters (here two-byte ones).
  std::string long_body;
  // Each é takes two bytes, so 500 characters are 1000 bytes, and a cut counted in bytes would
  // give a different message.
  for (int i = 0; i < 2000; ++i) long_body += "é";
  std::string first500;
  for (int i = 0; i < 500; ++i) first500 += "é";
  scenario({{"status", 500}, {"content_type", "text/plain"}, {"pieces", {long_body}}});
  // The first run streams and the second uses the plain form, so both paths are shown to report an
  // error status alike. The second also sends a temperature that JSON cannot express.
  for (const char* mode : {"--stream", "--temperature=nan"}) {
    auto r = call_llm({"--provider", "deepseek", "--prompt", "p", mode}, {"DEEPSEEK_API_KEY=k"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The newline directly after the 500 characters shows that the text was cut there.
    EXPECT_NE(r.err.find("DeepSeek returned 500 Internal Server Error: " + first500 + "\n"),
              std::string::npos)
        << r.err.substr(0, 300);
  }
  auto seen = take_requests();
  ASSERT_EQ(seen.size(), 2u);
  // JSON has no NaN, so the value goes out as null.
  EXPECT_NE(body_of(seen[1]).find("\"temperature\":null"), std::string::npos) << body_of(seen[1]);

  // Plain replies without a content string.
  scenario({{"status", 200},
            {"content_type", "application/json"},
            {"pieces", {R"({"choices":[{"message":{"content":null}}]})"}}});
  auto r = call_llm({"--provider", "kimi", "--prompt", "p"}, {"KIMI_API_KEY=k"});
  EXPECT_EQ(r.code, 1);
  // The message uses the provider's display name and quotes the raw reply. KIMI_API_KEY alone was
  // enough for the request to go out.
  EXPECT_NE(r.err.find("月之暗面 Kimi (Moonshot): response missing choices[0].message.content "
                       "(raw: {\"choices\":[{\"message\":{\"content\":null}}]})"),
            std::string::npos)
      << r.err;

  // A stall past the time limit: the chunk already written stays, no final event.
  scenario({{"status", 200}, {"stall_ms", 4000}, {"pieces", {delta("early"), delta("late")}}});
  r = call_llm({"--provider", "deepseek", "--stream", "--prompt", "p"},
               {"DEEPSEEK_API_KEY=k", "ZELK_LLM_HTTP_TIMEOUT_MS=1500"});
  EXPECT_EQ(r.code, 1);
  // The stall of 4000 ms outlasts the limit of 1500 ms, so "late" does not arrive. The chunk
  // before it was written at once and cannot be taken back.
  EXPECT_EQ(r.out, "{\"text\":\"early\",\"type\":\"chunk\"}\n");
  EXPECT_NE(r.err.find("read SSE chunk: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
  // The log has to be empty from here on, because the last check of this test expects no request.
  take_requests();

  // Key problems are reported before standard input is read: the input here never ends,
  // so a command that read it would be ended by timeout(1) instead.
  struct KeyCase {
    std::string provider;
    std::vector<std::string> env;
    std::string message;
  };
  // In the glm row the first variable is set but empty, and the key in the second does not make up
  // for it. The last row shows that provider names are matched by case.
  const KeyCase keys[] = {
      {"deepseek", {}, "Error: DeepSeek API key not set (env DEEPSEEK_API_KEY)"},
      {"glm",
       {"ZHIPUAI_API_KEY=", "GLM_API_KEY=k"},
       "Error: 智谱 GLM API key not set (env ZHIPUAI_API_KEY or GLM_API_KEY)"},
      {"openai", {}, "Error: env `OPENAI_API_KEY` not set"},
      {"anthropic",
       {},
       "Error: Anthropic auth: env `ANTHROPIC_API_KEY` not set (in auth template)"},
      {"DeepSeek",
       {"DEEPSEEK_API_KEY=k"},
       "Error: unknown provider `DeepSeek`. known: deepseek, glm, kimi, doubao, openrouter, "
       "hermes-proxy, openai, anthropic"},
  };
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.provider);
    // The last argument asks for the endless input, and no --prompt is given, so a command that
    // did not stop at the key would wait for it.
    auto kr = call_llm({"--provider", k.provider}, k.env, "", true);
    EXPECT_EQ(kr.code, 1);
    // The whole of stderr is compared, so nothing else may be printed beside the message.
    EXPECT_EQ(kr.err, k.message + "\n");
  }
  // Standard input of white space only is an empty prompt.
  r = call_llm({"--provider", "deepseek"}, {"DEEPSEEK_API_KEY=k"}, " \n\t ");
  EXPECT_EQ(r.err, "Error: empty prompt (pass --prompt or pipe via stdin)\n");
  // Neither the key failures nor the empty prompt got as far as sending a request.
  EXPECT_TRUE(take_requests().empty());
}

// The Anthropic Messages call: its headers and body, events typed by name, status texts.
TEST_F(LlmHttpNetns, AnthropicMessages) {
  if (outside()) return;
  // Builds a block with an event line before its data; the name is what the command goes by in
  // this protocol.
  auto ev = [](const std::string& name, const json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
  };
  // Two blocks are there to be ignored: the one without an event name, although it holds a text,
  // and the ping, although it holds a usage. The usage of message_start does not reach the output
  // either; the one from message_delta does.
  scenario(stream_of(
      {ev("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"x", 1}}}}}}),
       ev("content_block_delta", {{"type", "content_block_delta"}, {"delta", {{"text", "Hi"}}}}),
       "data: {\"delta\":{\"text\":\"no event name\"}}\n\n",
       ev("content_block_delta", {{"type", "content_block_delta"}, {"delta", {{"text", "!"}}}}),
       ev("message_delta", {{"type", "message_delta"}, {"usage", {{"output_tokens", 5}}}}),
       ev("ping", {{"type", "ping"}, {"usage", {{"ignored", true}}}})}));
  auto r = call_llm(
      {"--provider", "anthropic", "--stream", "--system", "be brief", "--temperature", "0.5"},
      {"ANTHROPIC_API_KEY=ak"}, "hello\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // "Hi" and "!" are joined in the final event, and its usage is the one from message_delta.
  EXPECT_EQ(r.out,
            "{\"text\":\"Hi\",\"type\":\"chunk\"}\n{\"text\":\"!\",\"type\":\"chunk\"}\n"
            "{\"model\":\"claude-3-5-sonnet-20241022\",\"provider\":\"anthropic\",\"text\":\"Hi!\","
            "\"type\":\"final\",\"usage\":{\"output_tokens\":5}}\n");
  auto seen = take_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/messages");
  EXPECT_EQ(seen[0]["headers"]["host"], "api.anthropic.com");
  // The key travels in a header of its own, so the bearer header must be absent.
  EXPECT_EQ(seen[0]["headers"]["x-api-key"], "ak");
  EXPECT_EQ(seen[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
  // The system text is a field beside the messages, not a message with a role. A max_tokens value
  // is sent although no option asked for it, and the temperature from the command line is not part
  // of this body.
  EXPECT_EQ(body_of(seen[0]),
            "{\"max_tokens\":4096,\"messages\":[{\"content\":\"hello\",\"role\":\"user\"}],"
            "\"model\":\"claude-3-5-sonnet-20241022\",\"stream\":true,\"system\":\"be brief\"}");

  // Plain: the first element of type "text".
  scenario(
      {{"status", 200},
       {"content_type", "application/json"},
       {"pieces",
        {R"({"content":[{"type":"tool_use","text":"no"},{"type":"text","text":"second"}]})"}}});
  r = call_llm({"--provider", "anthropic", "--prompt", "p", "--model", "c-1"},
               {"ANTHROPIC_API_KEY=ak"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The tool_use element comes first and has a text too, so the choice is made by type and not by
  // position.
  EXPECT_EQ(r.out, "second");
  seen = take_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(body_of(seen[0]),
            "{\"max_tokens\":4096,\"messages\":[{\"content\":\"p\",\"role\":\"user\"}],"
            "\"model\":\"c-1\",\"stream\":false}");

  struct StatusCase {
    int status;
    std::string key;
    std::string message;
  };
  // The hint in parentheses depends on the status, and 500 has none. 529 has no registered reason
  // phrase, hence the <unknown status code> text. The 401 row uses an empty key.
  const StatusCase statuses[] = {
      {401, "", "Error: Anthropic 401 Unauthorized (check ANTHROPIC_API_KEY): nope\n"},
      {403, "k", "Error: Anthropic 403 Forbidden (check ANTHROPIC_API_KEY): nope\n"},
      {429, "k", "Error: Anthropic 429 Too Many Requests (rate limit): nope\n"},
      {529, "k", "Error: Anthropic 529 <unknown status code> (Anthropic overloaded): nope\n"},
      {500, "k", "Error: Anthropic 500 Internal Server Error: nope\n"},
  };
  for (const StatusCase& s : statuses) {
    SCOPED_TRACE(s.status);
    scenario({{"status", s.status}, {"content_type", "text/plain"}, {"pieces", {"nope"}}});
    r = call_llm({"--provider", "anthropic", "--prompt", "p", "--stream"},
                 {"ANTHROPIC_API_KEY=" + s.key});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, s.message);
    seen = take_requests();
    ASSERT_EQ(seen.size(), 1u);
    // An empty key still goes out as an empty x-api-key header, whereas the openai preset sends no
    // key header in that case.
    EXPECT_EQ(seen[0]["headers"]["x-api-key"], s.key);
  }
}

// The official npm clients read the same stand-in streams as the command does.
TEST_F(LlmHttpNetns, OfficialClientsReadTheStandInStreams) {
  // Has to come before outside(), which installs the clients when this is set and passes their
  // directory on.
  needs_sdk_ = true;
  if (outside()) return;
  // Set by the outer process, so it can be read from this point on and not earlier.
  const fs::path clients = std::getenv("ZELK_TEST_SDK_DIR");
  // The install may have failed, for example without a network. The outer process finds the skip
  // in the output and prints the reason.
  if (!fs::exists(clients / "node_modules" / "openai") ||
      !fs::exists(clients / "node_modules" / "@anthropic-ai"))
    GTEST_SKIP() << "npm could not install the official clients (openai, @anthropic-ai/sdk)";
  // Runs the client script for one SDK against a base address. Node is told of the test CA through
  // its own variable. The output is parsed without exceptions, so bad output fails the comparisons
  // that follow instead of throwing.
  auto node = [&](const std::string& sdk, const std::string& base) {
    auto r = test::run_process(
        "/bin/sh",
        {"-c", "cd \"$0\" && exec timeout 30 node llm_sdk_client.mjs \"$1\" \"$2\" key",
         clients.string(), sdk, base},
        {"NODE_EXTRA_CA_CERTS=" + (dir_ / "ca.pem").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  };

  const std::string usage = R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})";
  // These chunks carry the id, object, created and model fields of a real stream, as the official
  // client reads them and not just our command.
  scenario(stream_of(
      {sse({{"id", "c1"},
            {"object", "chat.completion.chunk"},
            {"created", 1},
            {"model", "m"},
            {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "Hel"}}}}}}}),
       sse({{"id", "c1"},
            {"object", "chat.completion.chunk"},
            {"created", 1},
            {"model", "m"},
            {"choices", {{{"index", 0}, {"delta", {{"content", "lo"}}}}}}}),
       "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
       "\"choices\":[],\"usage\":" +
           usage + "}\n\n",
       "data: [DONE]\n\n"}));
  auto sdk = node("openai", "https://api.deepseek.com");
  EXPECT_EQ(sdk["ok"], true) << sdk.dump();
  EXPECT_EQ(sdk["text"], "Hello");
  EXPECT_EQ(sdk["usage"], json::parse(usage));
  // The scenario is unchanged, so the command reads the same stream as the client did.
  auto ours =
      call_llm({"--provider", "deepseek", "--stream", "--prompt", "hi"}, {"DEEPSEEK_API_KEY=k"});
  ASSERT_EQ(ours.code, 0) << ours.err;
  auto evs = events(ours.out);
  ASSERT_FALSE(evs.empty());
  // The last event is the final one, which holds the joined text and the usage.
  EXPECT_EQ(evs.back()["text"], sdk["text"]);
  EXPECT_EQ(evs.back()["usage"], sdk["usage"]);
  auto seen = take_requests();
  // The log is in order of arrival: the client's request first, the command's second. Equal paths
  // and stream options show that both ask in the same way.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], seen[1]["path"]);
  EXPECT_EQ(json::parse(body_of(seen[0]))["stream_options"],
            json::parse(body_of(seen[1]))["stream_options"]);

  auto ev = [](const std::string& name, const json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
  };
  // A full Messages stream in protocol order. The text comes in two deltas, "Bon" and "jour", and
  // usage appears twice, first in message_start and then in message_delta.
  scenario(stream_of(
      {ev("message_start", {{"type", "message_start"},
                            {"message",
                             {{"id", "msg_1"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"content", json::array()},
                              {"model", "claude-3-5-sonnet-20241022"},
                              {"stop_reason", nullptr},
                              {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}}),
       ev("content_block_start", {{"type", "content_block_start"},
                                  {"index", 0},
                                  {"content_block", {{"type", "text"}, {"text", ""}}}}),
       ev("ping", {{"type", "ping"}}),
       ev("content_block_delta", {{"type", "content_block_delta"},
                                  {"index", 0},
                                  {"delta", {{"type", "text_delta"}, {"text", "Bon"}}}}),
       ev("content_block_delta", {{"type", "content_block_delta"},
                                  {"index", 0},
                                  {"delta", {{"type", "text_delta"}, {"text", "jour"}}}}),
       ev("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
       ev("message_delta", {{"type", "message_delta"},
                            {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 7}}}}),
       ev("message_stop", {{"type", "message_stop"}})}));
  sdk = node("anthropic", "https://api.anthropic.com");
  EXPECT_EQ(sdk["ok"], true) << sdk.dump();
  EXPECT_EQ(sdk["text"], "Bonjour");
  ours =
      call_llm({"--provider", "anthropic", "--stream", "--prompt", "hi"}, {"ANTHROPIC_API_KEY=k"});
  ASSERT_EQ(ours.code, 0) << ours.err;
  evs = events(ours.out);
  // Two chunks and the final event. The empty text in content_block_start, the ping and the stop
  // events add none.
  ASSERT_EQ(evs.size(), 3u) << ours.out;
  EXPECT_EQ(evs.back()["text"], sdk["text"]);
  EXPECT_EQ(evs.back()["usage"], sdk["usage"]);
  seen = take_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], seen[1]["path"]);
  EXPECT_EQ(seen[1]["headers"]["anthropic-version"], "2023-06-01");
}

// A model cap end to end: daemon A runs `zelk llm-http` as the cap's child; daemon B calls
// the cap over the network and receives the chunks as they come.
TEST_F(LlmHttpNetns, ModelCapCalledFromAnotherDaemon) {
  if (outside()) return;
  scenario(
      stream_of({delta("first "), delta("second"),
                 "data: {\"choices\":[],\"usage\":{\"total_tokens\":9}}\n\n", "data: [DONE]\n\n"}));
  const std::vector<std::string> env{"DEEPSEEK_API_KEY=k-cap",
                                     "SSL_CERT_FILE=" + (dir_ / "ca.pem").string()};
  Daemon a({"--no-sandbox"}, env);
  // With stdin-text the prompt of the call reaches the child as its standard input, which is why
  // the command line has no --prompt. With ndjson-events the lines the child prints are taken as
  // events. envPassthrough names the variables the child is to receive.
  const json reg = {{"id", "deepseek"},
                    {"cmd", test::zelk_binary() + " llm-http --provider deepseek --stream"},
                    {"mode", "stdin-text"},
                    {"output", "ndjson-events"},
                    {"trustCaller", true},
                    {"sandboxLevel", "L0"},
                    {"envPassthrough", {"DEEPSEEK_API_KEY", "SSL_CERT_FILE"}},
                    {"shortDescription", "DeepSeek chat"}};
  // Registering needs A's admin token, and the call below depends on its success.
  auto done = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                    "X-Zelk-Admin-Token: " + admin_token(a), "-d", reg.dump(),
                    a.url("/capabilities/register")});
  ASSERT_NE(done.out.find("\"ok\":true"), std::string::npos) << done.out << done.err;
  Daemon b;
  // The request goes to B, but the peer is A's address, so B has to pass the call on over the
  // network.
  const json body = {
      {"peer", a.dial_addr()}, {"capability", "deepseek"}, {"input", {{"prompt", "tell me"}}}};
  // -N turns off curl's output buffering for the event stream.
  auto r = curl({"-s", "-N", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                 body.dump(), b.url("/call?stream=1")});
  std::string chunks;
  std::size_t at = 0;
  while ((at = r.out.find("event: chunk\ndata: ", at)) != std::string::npos) {
    // The length of the marker: 12 for "event: chunk", 1 for the newline and 6 for "data: ". This
    // moves to the start of the JSON and lets the next search go on behind this event.
    at += 19;
    // A line that does not parse gives a discarded value without a text member and is passed over,
    // so the loss shows in the comparison below.
    auto v = json::parse(r.out.substr(at, r.out.find('\n', at) - at), nullptr, false);
    if (v.contains("text")) chunks += v["text"].get<std::string>();
  }
  EXPECT_EQ(chunks, "first second") << r.out << a.child().err();
  EXPECT_NE(r.out.find("event: result"), std::string::npos) << r.out;
  auto seen = take_requests();
  // One call may lead to one request to the provider, with no repeat.
  ASSERT_EQ(seen.size(), 1u) << a.child().err();
  // Shows that the key set for daemon A got through to the child, and the next check that the
  // prompt given to B did too.
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer k-cap");
  EXPECT_EQ(json::parse(body_of(seen[0]))["messages"][0]["content"], "tell me");
}

}  // namespace
}  // namespace zelk::llm_http_test
