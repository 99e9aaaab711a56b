/*
 * Runs a Verdaccio server as a child process and drives npm against it. The Registry constructor
 * writes the configuration, spawns the server, waits for it to answer and adds a user, whose token
 * goes into npmrc. publish relies on that file to log in, and break_integrity edits what publish
 * has stored. The remaining functions make programs to publish, run npm under a time limit and
 * hash files.
 */
#include "cli/registry_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "cli/daemon_support.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"

extern char** environ;

namespace zelk::registry_test {

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that executables come through unchanged. A file that cannot be opened
// gives an empty string, not an error.
std::string whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// The first executable candidate wins, so ZELK_NPM_TOOLS goes before HOME and both before the
// fixed path. An empty variable is skipped, since it would turn into a path relative to the
// working directory or the root.
std::optional<fs::path> verdaccio_program() {
  std::vector<fs::path> candidates;
  if (const char* t = std::getenv("ZELK_NPM_TOOLS"); t && *t)
    candidates.push_back(fs::path(t) / "node_modules/.bin/verdaccio");
  if (const char* h = std::getenv("HOME"); h && *h)
    candidates.push_back(fs::path(h) / ".cache/zelk-npm-tools/node_modules/.bin/verdaccio");
  candidates.push_back("/root/.cache/zelk-npm-tools/node_modules/.bin/verdaccio");
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return std::nullopt;
}

Registry::Registry() {
  auto program = verdaccio_program();
  if (!program) throw std::runtime_error("verdaccio is not installed");
  std::uint16_t port = daemon_test::free_port();
  url_ = "http://127.0.0.1:" + std::to_string(port);
  // With no uplinks, the registry serves just what was published to it. Anyone may read, but
  // publishing needs a login, hence the user added below.
  put(dir_ / "config.yaml",
      "storage: " + (dir_ / "storage").string() +
          "\n"
          "auth:\n  htpasswd:\n    file: " +
          (dir_ / "htpasswd").string() +
          "\n    max_users: 100\n"
          "uplinks: {}\n"
          "packages:\n  '@*/*':\n    access: $all\n    publish: $authenticated\n"
          "  '**':\n    access: $all\n    publish: $authenticated\n"
          "max_body_size: 300mb\n"
          "log: { type: stdout, format: pretty, level: warn }\n");
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv_s{program->string(), "--config", (dir_ / "config.yaml").string(),
                                  "--listen", listen};
  std::vector<char*> argv;
  // The pointers refer to the strings inside argv_s, so that vector must not change before the
  // spawn. The null pointer added after them ends the list.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = (dir_ / "verdaccio.log").string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to come after descriptor 1 is opened on the log, so that stderr joins stdout there.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new process group numbered like the child itself, which lets the destructor
  // signal the server and its children through -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawn(&pid_, argv_s[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn verdaccio failed");
  bool exited = false;
  bool up = daemon_test::wait_until(
      [&] {
        int st = 0;
        // WNOHANG returns 0 while the child runs and its pid once it has ended. Returning true
        // then stops the polling early instead of using up the 90 seconds, and pid_ is cleared
        // because the process has been reaped.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          exited = true;
          pid_ = -1;
          return true;
        }
        return daemon_test::curl({"-f", url_ + "/-/ping"}).exit_code == 0;
      },
      std::chrono::seconds(90));
  // The wait also ends with true when the child died, so exited has to be taken into account.
  up = up && !exited;
  if (!up) throw std::runtime_error("verdaccio did not answer: " + whole(dir_ / "verdaccio.log"));
  // A user whose token publishes.
  auto added = daemon_test::curl({"-f", "-X", "PUT", "-H", "content-type: application/json",
                                  "--data", R"({"name":"tester","password":"tester-pass-1"})",
                                  url_ + "/-/user/org.couchdb.user:tester"});
  // With exceptions off, a reply that is not JSON gives a discarded value, which is not an object,
  // so the next check covers that case too.
  auto body = nlohmann::json::parse(added.out, nullptr, false);
  if (!body.is_object() || !body.contains("token"))
    throw std::runtime_error("verdaccio adduser failed: " + added.out + added.err);
  // npm looks up the token by host, port and path without the scheme, so this key must match url_
  // apart from "http:".
  put(npmrc(), "//127.0.0.1:" + std::to_string(port) + "/:_authToken=" +
                   body["token"].get<std::string>() + "\nregistry=" + url_ + "/\n");
}

Registry::~Registry() {
  // Without this guard, the initial -1 would be negated to 1 and the signal would go to process 1.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // Waiting reaps the server before the destructor's body ends. The members go after that, so
    // dir_ outlives the server process.
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

test::ProcessOutput Registry::publish(const std::string& name, const std::string& version,
                                      const fs::path& bin_file, const std::string& tag,
                                      const std::string& postinstall) {
  fs::path pkg = dir_ / "pkgs" / (name + "-" + version);
  // Clears leftovers, so publishing the same name and version again starts from an empty
  // directory.
  fs::remove_all(pkg);
  nlohmann::ordered_json manifest;
  manifest["name"] = name;
  manifest["version"] = version;
  // The double braces make a JSON object with one key, while the single braces on the next line
  // make an array.
  manifest["bin"] = {{"zelk", "bin/zelk"}};
  manifest["files"] = {"bin"};
  if (!postinstall.empty()) manifest["scripts"] = {{"postinstall", postinstall}};
  put(pkg / "package.json", manifest.dump(2));
  fs::create_directories(pkg / "bin");
  fs::copy_file(bin_file, pkg / "bin" / "zelk", fs::copy_options::overwrite_existing);
  // Sets mode 0755, so the packed program is executable whatever mode bin_file had.
  fs::permissions(pkg / "bin" / "zelk", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  return npm({"publish", pkg.string(), "--tag", tag, "--registry", url_ + "/"},
             {"npm_config_userconfig=" + npmrc().string(),
              "npm_config_cache=" + (dir_ / "npm-cache").string()});
}

// Writes a well-formed SHA-512 value computed from other text, so the tarball stays intact but no
// longer matches its recorded digest. The package must have been published before, because parsing
// an absent document throws.
void Registry::break_integrity(const std::string& name, const std::string& version) {
  fs::path doc = dir_ / "storage" / name / "package.json";
  auto json = nlohmann::ordered_json::parse(whole(doc));
  std::string digest = base64_encode(crypto::sha512(as_bytes(std::string("not the tarball"))));
  json["versions"][version]["dist"]["integrity"] = "sha512-" + digest;
  put(doc, json.dump());
}

// The marker path is placed inside single quotes in the script, so it must not contain a single
// quote itself.
std::string wrapper_script(const std::string& version, const fs::path& marker) {
  return "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"zelk " + version +
         "\"; exit 0; fi\ntouch '" + marker.string() + "'\nexit 0\n";
}

fs::path zelk_with_version(const fs::path& dir, const std::string& version) {
  std::string bytes = whole(test::zelk_binary());
  // Must equal the version text inside the built binary, or the search below finds nothing and the
  // copy keeps its version. A replacement needs the same 14 characters, as another length would
  // shift the bytes behind it: "0.1.0-alpha.99" fits, "0.1.0" throws.
  const std::string current = "0.1.0-alpha.83";
  if (version.size() != current.size()) throw std::runtime_error("version length differs");
  for (auto at = bytes.find(current); at != std::string::npos; at = bytes.find(current, at + 1))
    bytes.replace(at, current.size(), version);
  fs::path out = dir / ("zelk-" + version);
  put(out, bytes);
  fs::permissions(out, fs::perms::owner_all);
  return out;
}

test::ProcessOutput npm(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // timeout sends its normal signal after 300 seconds and a kill 5 seconds later if npm is still
  // running.
  std::vector<std::string> full{"-k", "5", "300", "npm"};
  full.insert(full.end(), args.begin(), args.end());
  return test::run_process("/usr/bin/timeout", full, env);
}

// A missing file yields the digest of empty input, because whole() reports no error.
std::string sha256_of(const fs::path& file) {
  return crypto::sha256_hex(as_bytes(whole(file)));
}

}  // namespace zelk::registry_test
