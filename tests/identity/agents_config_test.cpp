/*
 * A temporary directory stands in for HOME, and each text is written to .zelk/agents.json and read
 * back through load_agents_file. The first test pins the accepted shapes, both objects and arrays,
 * and what they turn into. The second lists texts that must give an empty result, so one bad entry
 * discards the whole file instead of being skipped.
 */
#include "identity/agents_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::identity::agents_config {
namespace {

class AgentsRegistry : public ::testing::Test {
 protected:
  std::optional<AgentsFile> load(const std::string& text) {
    std::filesystem::create_directories(tmp_ / ".zelk");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file. Truncation keeps one text from leaking into the next.
    std::ofstream(tmp_ / ".zelk/agents.json", std::ios::trunc | std::ios::binary) << text;
    return load_agents_file();
  }
  test::TempDir tmp_;
  // Declared after tmp_ because its initialiser reads that path; swapping the two would use an
  // unconstructed directory.
  test::ScopedEnv home_{"HOME", tmp_.path().string()};
};

TEST_F(AgentsRegistry, ReadsEntriesInNameOrder) {
  EXPECT_FALSE(load_agents_file());  // no file

  auto empty = load(R"({"version": 1, "agents": {}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 1);
  EXPECT_TRUE(empty->agents.empty());
  EXPECT_FALSE(empty->default_entry);

  auto two = load(R"({"version": 1, "extra": {"x": 1}, "agents": {
      "b": {"name": "B", "unknown": true},
      "a": {"name": "A", "visibility": "gated", "allowedOwners": ["x"]},
      "c": {"name": "C", "description": "d", "visibility": {"unlisted": null}},
      "d": {"name": "D", "visibility": null}},
      "default": {"name": "fallback"}})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->agents.size(), 4u);
  // The text lists b first, so this shows that order comes from the name and not from the file.
  EXPECT_EQ(two->agents.begin()->first, "a");
  EXPECT_EQ(two->agents.at("a"), (AgentEntry{"A", std::nullopt, AgentVisibility::gated, {"x"}}));
  EXPECT_EQ(two->agents.at("b"), (AgentEntry{"B", std::nullopt, std::nullopt, {}}));
  // Visibility may be a bare string or an object with one key and a null value; both name the same
  // choice. A null in place of the visibility itself, as in d, reads as not set.
  EXPECT_EQ(two->agents.at("c").visibility, AgentVisibility::unlisted);
  EXPECT_EQ(two->agents.at("c").description, "d");
  EXPECT_FALSE(two->agents.at("d").visibility);
  EXPECT_EQ(two->default_entry->name, "fallback");

  // The later of two entries under one key wins, whole.
  auto repeated = load(R"({"version": 1, "agents": {"a": {"name": "A1", "allowedOwners": ["x"]},
      "a": {"name": "A2"}}})");
  ASSERT_TRUE(repeated);
  // The owner x from the first entry is gone: the two are not merged field by field.
  EXPECT_EQ(repeated->agents.at("a"), (AgentEntry{"A2", std::nullopt, std::nullopt, {}}));

  // Array forms.
  auto arrays = load(R"([2, {"a": ["A"], "b": ["B", "desc", "public", ["o"]]}])");
  ASSERT_TRUE(arrays);
  // In array form position replaces the field name: name, description, visibility, owners. Entry a
  // stops after the name, so the rest stay unset or empty.
  EXPECT_EQ(arrays->agents.at("a"), (AgentEntry{"A", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(arrays->agents.at("b"), (AgentEntry{"B", "desc", AgentVisibility::public_, {"o"}}));
}

TEST_F(AgentsRegistry, AnyFaultReadsAsNone) {
  // Several cases sit right beside accepted input. A repeated version is refused though a repeated
  // agent key is not, null is refused for allowedOwners though not for visibility, and {"gated":
  // 1} fails where {"unlisted": null} passes. The last text is an ordinary literal because a raw
  // string would keep \xff as four characters instead of one invalid UTF-8 byte.
  for (const std::string text : {
           "",
           "   ",
           "7",
           R"({"version": 256, "agents": {}})",
           R"({"agents": {}})",
           R"({"version": 1})",
           R"({"version": 1, "version": 1, "agents": {}})",
           R"({"version": 1, "agents": {"a": {"name": "A", "allowedOwners": null}}})",
           R"({"version": 1, "agents": {"a": {"name": "A", "visibility": "secret"}}})",
           R"({"version": 1, "agents": {"a": {"name": "A", "visibility": {"gated": 1}}}})",
           R"({"version": 1, "agents": {"a": {"description": "no name"}}})",
           R"({"version": 1, "agents": {}} {"version": 1, "agents": {}})",
           R"([1])",
           R"({"version": 1, "agents": {"a": []}})",
           R"({"writer": [{"name": "w", "description": "d", "registeredAt": 1}]})",
           "{\"version\": 1, \"agents\": {\"\xff\": {\"name\": \"A\"}}}",
       }) {
    EXPECT_FALSE(load(text)) << text;
  }
}

}  // namespace
}  // namespace zelk::identity::agents_config
