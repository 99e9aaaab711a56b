// The YAML that the program writes for a definition, read back by independent readers
// (python3's PyYAML and the npm `yaml` package): both see the same values as the JSON form.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "core/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "workflow_types/workflow_def.h"

namespace zelk::workflow_types::spec {
namespace {

namespace fs = std::filesystem;

// Writes one definition full of hard-to-quote values to a YAML file and has it read by this
// program's reader, by Python and by Node, comparing the outside results with the JSON form. The
// Node reader needs an npm package, which is installed into a cache directory under the user's
// home and reused by later runs.
const fs::path kReaderSource = fs::path(__FILE__).parent_path() / "yaml_js";

// The npm reader's directory with node_modules installed (npm ci from the lock file, once).
std::optional<fs::path> npm_reader() {
  const passwd* pw = ::getpwuid(::getuid());
  fs::path root = fs::path(pw && pw->pw_dir ? pw->pw_dir : "/tmp") / ".cache" / "zelk-yaml-reader";
  // Without the lock file there is nothing to install from, and the caller skips the Node part.
  const auto lock_text = read_file(kReaderSource / "package-lock.json");
  if (!lock_text) return std::nullopt;
  // The directory is named after the hash of the lock file's text, so changed dependencies get a
  // fresh install beside the old one.
  fs::path dir = root / std::to_string(std::hash<std::string>{}(*lock_text));
  // This also creates root, which must exist before the lock file in it can be opened.
  fs::create_directories(dir);
  int lock = ::open((root / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  // The marker is written after npm has succeeded, so an install that broke off is tried again. It
  // is looked up under the lock, so a process that waited finds the finished install.
  if (!fs::exists(dir / "node_modules" / ".installed")) {
    for (const char* f : {"package.json", "package-lock.json"})
      fs::copy_file(kReaderSource / f, dir / f, fs::copy_options::overwrite_existing);
    // After -c and its script, sh takes the next argument as $0, so the path reaches cd without
    // being parsed as shell code.
    auto out = test::run_process(
        "/bin/sh", {"-c", "cd \"$0\" && timeout 300 npm ci --no-audit --no-fund --loglevel=error",
                    dir.string()});
    if (out.exit_code == 0) std::ofstream(dir / "node_modules" / ".installed") << "ok\n";
  }
  ::close(lock);
  // Copied on each call, because the directory name does not change when the script is edited.
  // Beside node_modules, the script can resolve its packages.
  fs::copy_file(kReaderSource / "read_yaml.mjs", dir / "read_yaml.mjs",
                fs::copy_options::overwrite_existing);
  if (!fs::exists(dir / "node_modules" / "yaml")) return std::nullopt;
  return dir;
}

// Strings that resemble other YAML types or contain its syntax: a colon with a space, a hash,
// quotes, leading spaces, line breaks. Each must come back as the same string.
WorkflowDef awkward() {
  WorkflowDef def;
  def.name = "true";
  def.description = "";
  def.inputs = {{"007", "~", true}, {"topic", "a: colon # and hash", false}};
  NodeDef a;
  a.id = "1e3";
  a.role = "null";
  a.input = "line one\nline two: {{input.topic}}\n  indented\n";
  a.different_from = {"0x1F", "-012", "é ü 漢字", "'quoted'", "\"dq\""};
  a.min_similarity = 0.85f;
  a.timeout_secs = 30;
  NodeDef b;
  b.id = "b";
  b.role = " leading space";
  b.input = "trailing space ";
  b.deps = {"1e3"};
  b.critical = false;
  b.input += "\ttab";
  def.nodes = {a, b};
  return def;
}

TEST(WorkflowDefYamlInterop, IndependentReadersSeeTheSameValues) {
  const WorkflowDef def = awkward();
  auto yaml = to_yaml_string(def);
  ASSERT_TRUE(yaml) << yaml.error().message();
  test::TempDir dir;
  const auto file = dir / "wf.yaml";
  ASSERT_TRUE(write_file_atomic(file, *yaml));

  // What every reader must give: the JSON form, with the float as the text form writes it.
  nlohmann::json want = nlohmann::json::parse(codec::to_json(def));

  // Our own reader gives the definition back unchanged.
  auto back = from_yaml_str(*yaml);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, def);

  auto py = test::run_process(
      "/usr/bin/env", {"python3", "-c",
                       "import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1], "
                       "encoding='utf-8'))))",
                       file.string()});
  if (py.exit_code != 0 && py.err.find("No module named 'yaml'") != std::string::npos) {
    // This marks the test as failed but does not leave it, so the Node reader still runs; a
    // missing npm package, in contrast, leads to a skip.
    ADD_FAILURE() << "python3 PyYAML is missing (scripts/install-deps.sh installs python3-yaml)";
  } else {
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(nlohmann::json::parse(py.out), want) << *yaml;
  }

  auto reader = npm_reader();
  if (!reader) GTEST_SKIP() << "npm could not install the yaml package";
  auto js = test::run_process("/usr/bin/env",
                              {"node", (*reader / "read_yaml.mjs").string(), file.string()});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_EQ(nlohmann::json::parse(js.out), want) << *yaml;
}

}  // namespace
}  // namespace zelk::workflow_types::spec
