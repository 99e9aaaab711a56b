/*
 * Points HOME and USERPROFILE at chosen values through ScopedEnv, then checks the paths derived
 * from them and what is made or read on disk beneath them. The cases that touch the disk put HOME
 * inside a TempDir, so the real state directory is left alone. The environment belongs to the
 * whole process, so these cases must not run side by side in threads.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::core {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

TEST(StateDir, FollowsHomeThenUserProfile) {
  struct Case {
    std::optional<std::string> home, userprofile;
    std::string expected;
  };
  // Only an unset HOME falls through to USERPROFILE. One that is set but empty still wins and
  // gives the relative ".zelk", while neither being set gives "./.zelk".
  for (const Case& c : {
           Case{"/home/ann", "/ignored", "/home/ann/.zelk"},
           Case{"/home/ann/", std::nullopt, "/home/ann/.zelk"},
           Case{"", "/ignored", ".zelk"},
           Case{std::nullopt, "/users/bo", "/users/bo/.zelk"},
           Case{std::nullopt, "C:\\Users\\bo", "C:\\Users\\bo/.zelk"},
           Case{std::nullopt, std::nullopt, "./.zelk"},
       }) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.userprofile);
    EXPECT_EQ(zelk_home().native(), c.expected) << c.home.value_or("(unset)");
  }
}

TEST(StateDir, FixedPaths) {
  ScopedEnv home("HOME", "/home/ann");
  EXPECT_EQ(agents_md_path("writer").native(), "/home/ann/.zelk/agents/writer/AGENTS.md");
  EXPECT_EQ(transcripts_dir().native(), "/home/ann/.zelk/transcripts");
  EXPECT_EQ(local_tap_path().native(), "/home/ann/.zelk/local-tap.json");
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit
  // also fails a comparison with 0700.
  return st.st_mode & 07777;
}

TEST(StateDir, EnsureCreatesPrivateDirectory) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "a" / "b").string());
  ASSERT_TRUE(ensure_zelk_home());
  EXPECT_EQ(mode_of(tmp / "a/b/.zelk"), 0700u);

  // An existing directory is narrowed to its owner.
  ::chmod((tmp / "a/b/.zelk").c_str(), 0755);
  ASSERT_TRUE(ensure_zelk_home());
  EXPECT_EQ(mode_of(tmp / "a/b/.zelk"), 0700u);
}

TEST(StateDir, EnsureFailsOnAFileInTheWay) {
  TempDir tmp;
  std::ofstream(tmp / ".zelk") << "not a directory";
  ScopedEnv home("HOME", tmp.path().string());
  auto r = ensure_zelk_home();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

class ConfigJson : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    fs::create_directories(tmp_ / ".zelk");
    std::ofstream(tmp_ / ".zelk/config.json", std::ios::binary) << text;
  }
  TempDir tmp_;
  // Declared after tmp_, whose path it reads while being built. Destruction runs the other way, so
  // HOME is restored before the directory goes.
  ScopedEnv home_{"HOME", tmp_.path().string()};
};

TEST_F(ConfigJson, AnythingButOneObjectReadsEmpty) {
  EXPECT_TRUE(read_config_json().empty());  // no file
  for (const std::string text : {"", "  \n", "[1,2]", "null", "7", R"({"a":1} x)",
                                 R"({"a":1}{"b":2})", "{\"a\":\"\xff\"}", R"({"a":)"}) {
    write(text);
    auto v = read_config_json();
    // A JSON null also counts as empty(), so the type is checked too.
    EXPECT_TRUE(v.is_object() && v.empty()) << text;
  }
}

TEST_F(ConfigJson, ReadsObjectKeepingNumberForms) {
  // Of two equal keys the later value wins, so five written members leave four.
  write(R"(  {"apiPort": 9000, "apiPort": 9100, "neg": -3, "ratio": 0.5, "on": true} )");
  auto v = read_config_json();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v["apiPort"], 9100);
  EXPECT_TRUE(v["apiPort"].is_number_unsigned());
  EXPECT_TRUE(v["neg"].is_number_integer());
  EXPECT_TRUE(v["ratio"].is_number_float());
  EXPECT_EQ(v.begin().key(), "apiPort");  // members ordered by key
}

TEST_F(ConfigJson, NestingLimit) {
  auto nested = [](int levels) {  // the object itself plus levels - 1 arrays inside it
    return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 127 levels are the object plus 126 arrays and still parse; one array more reads as empty.
  write(nested(127));
  EXPECT_EQ(read_config_json().size(), 1u);
  write(nested(128));
  EXPECT_TRUE(read_config_json().empty());
}

}  // namespace
}  // namespace zelk::core
