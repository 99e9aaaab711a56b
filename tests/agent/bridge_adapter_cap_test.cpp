/*
 * Builds bridge capabilities from a BridgeBuild and checks what comes out, once with a real Node
 * child and once on configuration alone. The first test prepares a cached npm installation, sets
 * the daemon's secret and a fake upstream, then builds and executes the capability and compares
 * what the child, the upstream and the proxy's port show afterwards. The second test reads the
 * descriptor and the adapter's stored configuration, then shows which bad settings fail the build
 * and which fail only a call. The secret must be in the environment and the upstream running
 * before the first capability is built.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "adapter_bridge/fake_upstream.h"
#include "agent/bridge_adapter_cap.h"
#include "agent/cap_registration.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::cap_registration {
namespace {

namespace fs = std::filesystem;
using adapter_bridge::testing::run_sync;
using nlohmann::json;

const fs::path kChildSource =
    fs::path(__FILE__).parent_path().parent_path() / "adapter_bridge" / "openai_child";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The child's directory with the npm `openai` client installed (npm ci from the lock file,
// once per lock file, under the user's own cache).
std::optional<fs::path> child_dir() {
  const passwd* pw = ::getpwuid(::getuid());
  fs::path root =
      fs::path(pw && pw->pw_dir ? pw->pw_dir : "/tmp") / ".cache" / "zelk-bridge-openai-child";
  // The directory is named by a hash of the lock file's text, so a changed lock file gets a fresh
  // installation instead of reusing an outdated one.
  fs::path dir =
      root / std::to_string(std::hash<std::string>{}(slurp(kChildSource / "package-lock.json")));
  fs::create_directories(dir);
  // The lock sits in the shared root, so test processes running at once install one after another;
  // a process that waited finds the marker and skips the install.
  int lock = ::open((root / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  // The marker is written only after npm exits with 0, so an interrupted install that left a
  // partial node_modules is run again.
  if (!fs::exists(dir / "node_modules" / ".installed")) {
    for (const char* f : {"package.json", "package-lock.json"})
      fs::copy_file(kChildSource / f, dir / f, fs::copy_options::overwrite_existing);
    // The directory travels as $0 rather than inside the script text, so a path with spaces or
    // quotes stays one word.
    auto out = test::run_process(
        "/bin/sh", {"-c", "cd \"$0\" && timeout 300 npm ci --no-audit --no-fund --loglevel=error",
                    dir.string()});
    if (out.exit_code == 0) std::ofstream(dir / "node_modules" / ".installed") << "ok\n";
  }
  ::close(lock);
  if (!fs::exists(dir / "node_modules" / ".installed")) return std::nullopt;
  // Copied on each call, outside the marker check, so an edited child.mjs takes effect without a
  // new install.
  fs::copy_file(kChildSource / "child.mjs", dir / "child.mjs",
                fs::copy_options::overwrite_existing);
  return dir;
}

// The proxy value is stored as given, which lets a test pass something that is no object at all,
// such as "x".
BridgeBuild adapter_spec(std::string cmd, json proxy) {
  BridgeBuild b;
  b.settings.id = "llm-child";
  b.settings.cmd = std::move(cmd);
  b.settings.mode = bridge::bridge_exec::BridgeMode::stdin_text;
  b.settings.sandbox_level = sandbox::SandboxLevel::l1;
  b.bridge_proxy = std::move(proxy);
  return b;
}

TEST(AdapterBridgeCap, CredentialInjectionEndToEndWithTheOpenaiClient) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  auto dir = child_dir();
  ASSERT_TRUE(dir) << "npm ci of the openai client failed";
  test::ScopedEnv secret("OPENAI_API_KEY", std::string("sk-daemon-secret"));
  adapter_bridge::testing::FakeUpstream up;
  test::TempDir tmp;

  const std::string cmd =
      "/usr/bin/node " + (*dir / "child.mjs").string() + " " + (tmp / "url.txt").string();
  // The base URL gets an extra trailing slash; the path the upstream records below must still come
  // out without a doubled one.
  auto built = run_sync(build_capability(adapter_spec(cmd, {{"upstream_base_url", up.base() + "/"},
                                                            {"inject_env", "OPENAI_BASE_URL"},
                                                            {"secret_env", "OPENAI_API_KEY"},
                                                            {"auth_style", "bearer"}}),
                                         {}));
  ASSERT_TRUE(built) << built.error().message();
  const auto cap = *built;
  EXPECT_EQ(cap->descriptor().short_description, "bridge adapter: node");

  auto result = run_sync(cap->execute({{"prompt", "hello there"}}));
  auto* out = std::get_if<capability::ExecOutput>(&result);
  ASSERT_TRUE(out) << std::get<capability::ExecuteError>(result).display();
  // The child's answer, with no provider key in its environment.
  EXPECT_EQ(out->result, json({{"text", "fake says hi"}}));
  EXPECT_EQ(out->summary, "");
  // The upstream saw only the daemon's secret, never the child's placeholder key.
  const json seen = up.last();
  EXPECT_EQ(seen["path"], "/v1/chat/completions");
  // The recorded value is a list, so this also proves that exactly one authorization header
  // arrived.
  EXPECT_EQ(seen["authorization"], json({"Bearer sk-daemon-secret"}));
  // The proxy's port is closed once the call returned.
  const std::string url = slurp(tmp / "url.txt");
  // The prefix is 17 characters long, so substr(17) starts at the port, and stoi stops at the
  // first character that is no digit.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const int port = std::stoi(url.substr(17));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(CapabilityFactory, AdapterBridgeDescriptorAndConfiguration) {
  // HOME matches the start of the command, which is why the description below shows `~/bin/agent`.
  test::ScopedEnv home("HOME", std::string("/home/u"));
  BridgeBuild spec = adapter_spec("/home/u/bin/agent --fast", "x");
  // With no level set, the configuration must report L3.
  spec.settings.sandbox_level.reset();
  // The repeated names are reported back unchanged, but the allowlist below holds FOO once, after
  // the defaults, and no second PATH.
  spec.env_passthrough = {"FOO", "PATH", "FOO"};
  auto built = run_sync(build_bridge_adapter_capability(spec));
  ASSERT_TRUE(built) << built.error().message();
  const auto& cap = dynamic_cast<const bridge_adapter_cap::BridgeAdapterCapability&>(**built);
  EXPECT_EQ(cap.descriptor().short_description, "bridge adapter: agent");
  EXPECT_EQ(cap.descriptor().description,
            "BridgeAdapter cap `~/bin/agent --fast` (sandboxed + proxy)");
  EXPECT_EQ(cap.descriptor().type, protocol::CapabilityKind::tool);
  const json& extra = cap.adapter().config().extra;
  EXPECT_EQ(extra["sandbox_level"], "L3");
  EXPECT_EQ(extra["transport"], "subprocess");
  EXPECT_EQ(extra["stdin_mode"], "stdin-text");
  EXPECT_EQ(extra["env_passthrough"], json({"FOO", "PATH", "FOO"}));
  auto allow = sandbox::default_env_passthrough();
  allow.push_back("FOO");
  EXPECT_EQ(extra["env_allowlist"], json(allow));
  EXPECT_EQ(extra["proxy"], "x");
  // A malformed proxy fails each call, not the build.
  auto result = run_sync(cap.execute({{"prompt", "p"}}));
  ASSERT_TRUE(std::holds_alternative<capability::ExecuteError>(result));
  EXPECT_EQ(std::get<capability::ExecuteError>(result).display(),
            "execute failed: proxy.upstream_base_url missing");

  // A command of blanks only is refused while building, unlike the malformed proxy above.
  auto empty = run_sync(build_capability(adapter_spec(" \t", "x"), {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cmd 不能空");
}

}  // namespace
}  // namespace zelk::agent::cap_registration
