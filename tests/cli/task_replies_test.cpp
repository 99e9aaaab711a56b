// The task tree reply of `status` and the task list of `ps`, with the snake_case view of the
// task status that `ps` reads.
#include <gtest/gtest.h>

#include "cli/cmds/ps.h"
#include "cli/cmds/status.h"
#include "codec/codec.h"

namespace zelk::cli::cmds {
namespace {

// Folds a reader's result into one comparable string, so a body that is accepted when it should
// fail shows up as "ok" against the expected message, and error() is read only when there is an
// error.
std::string outcome(const auto& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(TaskTree, ReadsNodesAndIgnoresTheRowsOtherMembers) {
  // The first row is an object with members the reader must skip (ts, stages, usage). The second
  // is a bare array, read by position: id, capability, ok, latencyMs, peerId, error, taskId,
  // parentTaskId.
  auto tree = status::read_tree_reply(R"({"root":"t1","count":2,"nodes":[
    {"id":"a1","capability":"plan","ok":true,"latencyMs":40,"taskId":"t1","ts":"x",
     "stages":[{"name":"dial","ms":1}],"usage":{"in":3}},
    ["a2","code",false,12,"P",null,"t2","t1"]]})");
  // ASSERT, not EXPECT: the lines below dereference the tree and index its nodes.
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->count, 2u);
  ASSERT_EQ(tree->nodes.size(), 2u);
  // An absent member of an object row reads as empty, as does the null error at position six of
  // the array row.
  EXPECT_FALSE(tree->nodes[0].parent_task_id);
  EXPECT_EQ(tree->nodes[1].parent_task_id, "t1");
  EXPECT_FALSE(tree->nodes[1].error);
  EXPECT_EQ(tree->nodes[1].peer_id, "P");

  struct Case {
    const char* body;
    const char* error;
  };
  // Columns count from 1 and are part of the contract. A missing field is reported at the brace
  // closing its object (23 for the root, 68 for the node), a bad number at its last character:
  // `1.5` fills columns 81 to 83.
  for (
      Case c : {
          Case{R"({"root":"t","nodes":[]})",
               "decode tree response: missing field `count` at line 1 column 23"},
          Case{R"({"root":"t","count":1,"nodes":[{"id":"a","capability":"c","ok":true}]})",
               "decode tree response: missing field `latencyMs` at line 1 column 68"},
          Case{
              R"({"root":"t","count":1,"nodes":[{"id":"a","capability":"c","ok":true,"latencyMs":1.5}]})",
              "decode tree response: invalid type: floating point `1.5`, expected u64 at line 1 "
              "column 83"},
          Case{
              R"({"root":"t","count":1,"nodes":[{"id":"a","capability":"c","ok":true,"latencyMs":-1}]})",
              "decode tree response: invalid value: integer `-1`, expected u64 at line 1 column "
              "82"},
      }) {
    EXPECT_EQ(outcome(status::read_tree_reply(c.body)), c.error) << c.body;
  }
}

TEST(TaskList, RowsAndTheirStatusView) {
  // Each row probes one thing: t1 a null and an offset time, t2 a failure without a reason and
  // fractional seconds, t3 wrongly typed members placed before the state, t4 the snake_case
  // latency.
  auto rows = ps::read_tasks_reply(R"( [
    {"id":"t1","capability":"echo","status":{"state":"completed","result":{},"summary":"s",
     "latencyMs":9},"createdAt":"2026-12-12T16:55:09Z","phase":"completed",
     "updatedAt":null,"lastActivityAt":"2026-12-12T17:55:09+01:00"},
    {"id":"t2","capability":"echo","peerId":"P","status":{"state":"failed"},
     "createdAt":"2026-12-12T16:55:09.5Z"},
    {"id":"t3","capability":"echo","status":{"error":1,"latency_ms":"x","state":"running"},
     "createdAt":"2026-12-12T16:55:09Z"},
    {"id":"t4","capability":"echo","status":{"state":"completed","latency_ms":12},
     "createdAt":"2026-12-12T16:55:09Z"}
  ] )");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 4u);
  // The daemon writes latencyMs; this view reads latency_ms, so a daemon's row reads as 0.
  EXPECT_EQ(std::get<ps::Completed>((*rows)[0].status).latency_ms, 0u);
  EXPECT_FALSE((*rows)[0].updated_at);
  // 17:55:09 at +01:00 is the same instant as 16:55:09Z, so the offset must be applied, not
  // dropped.
  EXPECT_EQ((*rows)[0].last_activity_at, *parse_rfc3339("2026-12-12T16:55:09Z"));
  EXPECT_EQ(std::get<ps::Failed>((*rows)[1].status).error, "");
  EXPECT_EQ((*rows)[1].peer_id, "P");
  // A running state takes no error or latency, so their wrong types in t3 do not fail the row.
  EXPECT_FALSE((*rows)[2].status.is_terminal());
  EXPECT_EQ(std::get<ps::Completed>((*rows)[3].status).latency_ms, 12u);
  EXPECT_EQ(outcome(ps::read_tasks_reply("[]")), "ok");

  // The head is 63 characters long, so each tail starts at column 64 of the error positions.
  const std::string head = R"([{"id":"t","capability":"c","createdAt":"2026-12-12T16:55:09Z",)";
  struct Case {
    std::string tail, error;
  };
  // A wrongly typed latency_ms is reported at the row's closing brace, column 112, not at the
  // value. The repeated createdAt is caught at the end of its key, column 103, before its null is
  // looked at.
  for (const Case& c : {
           Case{R"("status":{"state":"Running"}}])",
                "unknown variant `Running`, expected one of `running`, `completed`, `failed`, "
                "`cancelled` at line 1 column 90"},
           Case{R"("status":{"state":"completed","latency_ms":null}}])",
                "invalid type: null, expected u64 at line 1 column 112"},
           Case{R"("status":{"state":"completed","latency_ms":12.5}}])",
                "invalid type: floating point `12.5`, expected u64 at line 1 column 112"},
           Case{R"("status":{"latency_ms":1}}])", "missing field `state` at line 1 column 88"},
           Case{R"("status":"running"}])",
                "invalid type: string \"running\", expected internally tagged enum TaskStatusJson "
                "at line 1 column 81"},
           Case{R"("status":{"state":"running"},"createdAt":null}])",
                "duplicate field `createdAt` at line 1 column 103"},
       }) {
    EXPECT_EQ(outcome(ps::read_tasks_reply(head + c.tail)),
              "parse /tasks json (daemon may be pre-alpha.70): " + c.error)
        << c.tail;
  }
  // Built without the shared head, whose createdAt would turn this null into the duplicate field
  // error.
  EXPECT_EQ(outcome(ps::read_tasks_reply(
                R"([{"id":"t","capability":"c","status":{"state":"running"},"createdAt":null}])")),
            "parse /tasks json (daemon may be pre-alpha.70): invalid type: null, expected an RFC "
            "3339 formatted date and time string at line 1 column 73");
}

}  // namespace
}  // namespace zelk::cli::cmds
