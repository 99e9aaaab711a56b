/*
 * Parses word lists for the `room` subcommands and the separate `__room-daemon` command, and
 * checks the typed fields that come out. Accepted lines go through `sub_of` or `command_of`, which
 * give the struct to inspect; refused ones go through `refusal`, whose result is compared with an
 * error kind. The word lists start at the command, without a program name. The checks stop at
 * parsing, so room ids, files and API addresses are mere text here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::room_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

// Spelled out here instead of taken from the parser, so a changed default makes the tests fail.
constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(RoomArgs, CreateDefaultsAndOrderedRepeats) {
  auto plain = sub_of<Room, RoomCreate>({"room", "create"});
  EXPECT_TRUE(plain.agent.empty());
  EXPECT_TRUE(plain.peer.empty());
  EXPECT_EQ(plain.from_file, std::nullopt);
  EXPECT_EQ(plain.max_rounds, 8u);
  EXPECT_EQ(plain.topic, std::nullopt);
  EXPECT_EQ(plain.template_, std::nullopt);
  EXPECT_FALSE(plain.json);
  auto given = sub_of<Room, RoomCreate>({"room", "create", "--agent", "a", "--agent", "b", "--peer",
                                         "p1:c1", "--from-file", "team.yaml", "--topic", "t",
                                         "--template", "k.yaml", "--json"});
  // The outer parentheses are needed: the preprocessor would split the macro's arguments at the
  // comma inside the braces. A single word, as on the next line, has no such comma.
  EXPECT_EQ(given.agent, (Words{"a", "b"}));
  EXPECT_EQ(given.peer, Words{"p1:c1"});
  EXPECT_EQ(given.from_file, "team.yaml");
  EXPECT_EQ(given.topic, "t");
  EXPECT_EQ(given.template_, "k.yaml");
  EXPECT_TRUE(given.json);
}

// 4294967295 is 2^32 - 1 and is accepted; 4294967296 must be refused instead of wrapping to 0.
// Zero rounds is also a valid value for the parser.
TEST(RoomArgs, MaxRoundsTakesTheWholeUnsigned32BitRange) {
  EXPECT_EQ((sub_of<Room, RoomCreate>({"room", "create", "--max-rounds", "0"}).max_rounds), 0u);
  EXPECT_EQ((sub_of<Room, RoomCreate>({"room", "create", "--max-rounds", "4294967295"}).max_rounds),
            4294967295u);
  for (const char* bad : {"4294967296", "many", "2.5"})
    EXPECT_EQ(refusal({"room", "create", "--max-rounds", bad}), ErrorKind::invalid_value) << bad;
  // Joined with `=`, the -1 can only be the option's value, so the error kind is definite.
  EXPECT_EQ(refusal({"room", "create", "--max-rounds=-1"}), ErrorKind::invalid_value);
  // As a word of its own, -1 may also be read as an option, so only the refusal is checked, not
  // its kind.
  EXPECT_TRUE(refusal({"room", "create", "--max-rounds", "-1"}).has_value());
}

TEST(RoomArgs, StartPostShowKill) {
  auto start = sub_of<Room, RoomStart>({"room", "start", "r1"});
  EXPECT_EQ(start.room_id, "r1");
  EXPECT_FALSE(start.detach);
  EXPECT_EQ(start.api, kLoopback);
  auto detached = sub_of<Room, RoomStart>({"room", "start", "r1", "--detach", "--api", "u"});
  EXPECT_TRUE(detached.detach);
  // "u" is no URL but is taken as given: the parser does not check the form of the address.
  EXPECT_EQ(detached.api, "u");
  auto post = sub_of<Room, RoomPost>({"room", "post", "r1", "hello"});
  EXPECT_EQ(post.room_id, "r1");
  EXPECT_EQ(post.body, "hello");
  EXPECT_FALSE((sub_of<Room, RoomShow>({"room", "show", "r1"}).json));
  EXPECT_TRUE((sub_of<Room, RoomShow>({"room", "show", "r1", "--json"}).json));
  EXPECT_EQ((sub_of<Room, RoomKill>({"room", "kill", "r1"}).room_id), "r1");
}

TEST(RoomArgs, ExportFormatIsAValueSetAndOutputIsAPath) {
  auto plain = sub_of<Room, RoomExport>({"room", "export", "r1"});
  EXPECT_EQ(plain.format, RoomExportFormat::markdown);
  EXPECT_EQ(plain.output, std::nullopt);
  auto json =
      sub_of<Room, RoomExport>({"room", "export", "r1", "--format", "json", "-o", "t.json"});
  EXPECT_EQ(json.format, RoomExportFormat::json);
  EXPECT_EQ(json.output, "t.json");
  // The long spelling must fill the same field as `-o`.
  EXPECT_EQ((sub_of<Room, RoomExport>({"room", "export", "r1", "--output", "t.json"}).output),
            "t.json");
  // A path is the platform's string: bytes that are not UTF-8 pass unchanged.
  EXPECT_EQ((sub_of<Room, RoomExport>({"room", "export", "r1", "-o", "out-\xff.md"}).output),
            "out-\xff.md");
}

TEST(RoomArgs, RoomDaemonIsHiddenButParses) {
  auto d = command_of<RoomDaemon>({"__room-daemon", "R1"});
  EXPECT_EQ(d.room_id, "R1");
  EXPECT_EQ(d.api, kLoopback);
  EXPECT_EQ(command_of<RoomDaemon>({"__room-daemon", "R1", "--api", "u"}).api, "u");
  // The room id has no default, unlike the API address.
  EXPECT_EQ(refusal({"__room-daemon"}), ErrorKind::missing_required);
}

TEST(RoomArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  // Format names are matched with case, so "JSON" fails where "json" passes. `create` takes no
  // positional word, so "r1" is unknown to it. The bytes 0xff and 0xfe never occur in UTF-8, and
  // text values refuse them, unlike the export path.
  for (const Case& c : std::vector<Case>{
           {{"room"}, ErrorKind::missing_subcommand_help},
           {{"room", "list"}, ErrorKind::invalid_subcommand},
           {{"room", "start"}, ErrorKind::missing_required},
           {{"room", "post", "r1"}, ErrorKind::missing_required},
           {{"room", "show"}, ErrorKind::missing_required},
           {{"room", "export"}, ErrorKind::missing_required},
           {{"room", "kill"}, ErrorKind::missing_required},
           {{"room", "export", "r1", "--format", "JSON"}, ErrorKind::invalid_value},
           {{"room", "export", "r1", "--format", "html"}, ErrorKind::invalid_value},
           {{"room", "create", "r1"}, ErrorKind::unknown_argument},
           {{"room", "create", "--topic", "\xff"}, ErrorKind::invalid_utf8},
           {{"room", "post", "r1", "\xfe"}, ErrorKind::invalid_utf8},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
}

}  // namespace zelk::cmds::room_args_test
