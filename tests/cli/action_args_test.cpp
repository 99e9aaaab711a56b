/*
 * Checks how command lines starting with "action" are parsed. Accepted lines are turned into the
 * options of their subcommand through sub_of and compared field by field, and refused lines are
 * compared by error kind through refusal.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::action_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

// What --api must hold when the command line does not give it.
constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(ActionArgs, ListRouteAndComplete) {
  auto list = sub_of<Action, ActionList>({"action", "list"});
  EXPECT_FALSE(list.json);
  EXPECT_EQ(list.api, kLoopback);
  EXPECT_TRUE((sub_of<Action, ActionList>({"action", "list", "--json"}).json));
  auto route = sub_of<Action, ActionRoute>({"action", "route", "12D3p", "--api", "u"});
  EXPECT_EQ(route.peer_id, "12D3p");
  EXPECT_EQ(route.api, "u");
  // The result is handed on as text, JSON or not.
  for (const char* result : {"{}", "{\"kind\":\"completed\"}", "notjson"}) {
    // Even "notjson" is accepted, so the parser must not validate the result.
    auto done = sub_of<Action, ActionComplete>({"action", "complete", "a1", "--result", result});
    EXPECT_EQ(done.action_id, "a1");
    EXPECT_EQ(done.result, result);
    EXPECT_EQ(done.api, kLoopback);
  }
}

TEST(ActionArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  // An option does not make up for a missing positional: "complete" with --result but no id is
  // still refused. "--json" is known to "list" but not to "route".
  for (const Case& c : std::vector<Case>{
           {{"action"}, ErrorKind::missing_subcommand_help},
           {{"action", "route"}, ErrorKind::missing_required},
           {{"action", "complete", "a1"}, ErrorKind::missing_required},
           {{"action", "complete", "--result", "{}"}, ErrorKind::missing_required},
           {{"action", "route", "p", "--json"}, ErrorKind::unknown_argument},
           {{"action", "cancel", "a1"}, ErrorKind::invalid_subcommand},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
}

}  // namespace zelk::cmds::action_args_test
