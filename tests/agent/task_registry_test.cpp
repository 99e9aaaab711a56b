// Task phases, statuses, events and phase history in the forms the local API writes them.
#include "agent/task_registry.h"

#include <gtest/gtest.h>

#include "codec/codec.h"

namespace zelk::agent::task_registry {
namespace {

// Dereferences the parse result unchecked, so the text given must be valid RFC 3339.
DateTime at(std::string_view text) {
  return *parse_rfc3339(text);
}

TEST(TaskPhase, EveryPhaseWritesItsWireText) {
  // Nothing ties this table to the enum, so a new phase needs a row added by hand. The wire text
  // is not always the enumerator's name: awaiting_approval is written with a hyphen.
  const std::pair<TaskPhase, const char*> phases[] = {
      {TaskPhase::created, "created"},     {TaskPhase::queued, "queued"},
      {TaskPhase::dialing, "dialing"},     {TaskPhase::handshaking, "handshaking"},
      {TaskPhase::running, "running"},     {TaskPhase::streaming, "streaming"},
      {TaskPhase::idle, "idle"},           {TaskPhase::awaiting_approval, "awaiting-approval"},
      {TaskPhase::completed, "completed"}, {TaskPhase::failed, "failed"},
      {TaskPhase::cancelled, "cancelled"},
  };
  for (auto [phase, text] : phases) {
    EXPECT_EQ(as_string(phase), text);
    EXPECT_EQ(codec::to_json(phase), "\"" + std::string(text) + "\"");
    EXPECT_EQ(codec::to_value(phase), text);
    // Reads the written text back, so writer and reader cannot drift apart in the name of a phase.
    EXPECT_EQ(*codec::from_json<TaskPhase>(codec::to_json(phase)), phase);
  }
}

TEST(TaskStatusJson, StateFirstAndOnlyTheVariantsMembers) {
  EXPECT_EQ(codec::to_json(TaskStatusJson{TaskRunning{}}), R"({"state":"running"})");
  EXPECT_EQ(codec::to_json(TaskStatusJson{TaskCancelled{}}), R"({"state":"cancelled"})");
  // The inner braces form a name and value pair, which makes the result the object {"files":2} and
  // not an array.
  const TaskStatusJson done{TaskCompleted{{{"files", 2}}, "ok", 1250}};
  EXPECT_EQ(codec::to_json(done),
            R"({"state":"completed","result":{"files":2},"summary":"ok","latencyMs":1250})");
  // The value form is a sorted JSON object, so latencyMs leads here, while the text form above
  // keeps state first and then the members in their own order.
  EXPECT_EQ(codec::to_value(done).dump(),
            R"({"latencyMs":1250,"result":{"files":2},"state":"completed","summary":"ok"})");
  EXPECT_EQ(codec::to_json(TaskStatusJson{TaskFailed{"boom", 7}}),
            R"({"state":"failed","error":"boom","latencyMs":7})");
  EXPECT_FALSE(TaskStatusJson{TaskRunning{}}.is_terminal());
  EXPECT_TRUE(done.is_terminal());

  // The state stands second in this input, so the reader has to find the tag wherever it is and
  // not rely on its being first.
  auto back = codec::from_json<TaskStatusJson>(R"({"latencyMs":3,"state":"failed","error":"x"})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(std::get<TaskFailed>(*back).latency_ms, 3u);
}

TEST(TaskEvent, EachEventInBodyAndValueForm) {
  const DateTime t = at("2026-12-12T16:55:09.120Z");
  // Holds one event with both expected forms: body is the directly written text with the tag
  // first, value is the dump of the sorted object.
  struct Case {
    TaskEvent event;
    const char* body;
    const char* value;
  };
  // An absent value is treated in two ways: a progress event writes its missing detail as null,
  // while a phase change leaves its missing reason out altogether. The error code 65535 is the
  // largest that fits in 16 bits.
  const Case cases[] = {
      {ChunkEvent{"hi\n"}, R"({"event":"chunk","text":"hi\n"})",
       R"({"event":"chunk","text":"hi\n"})"},
      {ProgressEvent{"fetch", std::nullopt},
       R"({"event":"progress","stage":"fetch","detail":null})",
       R"({"detail":null,"event":"progress","stage":"fetch"})"},
      {ProgressEvent{"fetch", nlohmann::json{{"n", 1}}},
       R"({"event":"progress","stage":"fetch","detail":{"n":1}})",
       R"({"detail":{"n":1},"event":"progress","stage":"fetch"})"},
      {ResultEvent{"done", "s", 9},
       R"({"event":"result","result":"done","summary":"s","latencyMs":9})",
       R"({"event":"result","latencyMs":9,"result":"done","summary":"s"})"},
      {ErrorEvent{65535, "cancelled by user"},
       R"({"event":"error","code":65535,"message":"cancelled by user"})",
       R"({"code":65535,"event":"error","message":"cancelled by user"})"},
      {PhaseTransition{TaskPhase::queued, TaskPhase::awaiting_approval, t, std::nullopt},
       R"({"event":"phase-change","from":"queued","to":"awaiting-approval","at":"2026-12-12T16:55:09.120Z"})",
       R"({"at":"2026-12-12T16:55:09.120Z","event":"phase-change","from":"queued","to":"awaiting-approval"})"},
      {PhaseTransition{TaskPhase::running, TaskPhase::cancelled, t, "user cancel"},
       R"({"event":"phase-change","from":"running","to":"cancelled","at":"2026-12-12T16:55:09.120Z","reason":"user cancel"})",
       R"({"at":"2026-12-12T16:55:09.120Z","event":"phase-change","from":"running","reason":"user cancel","to":"cancelled"})"},
      {HeartbeatEvent{TaskPhase::idle, 30000},
       R"({"event":"heartbeat","phase":"idle","idleForMs":30000})",
       R"({"event":"heartbeat","idleForMs":30000,"phase":"idle"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codec::to_json(c.event), c.body);
    EXPECT_EQ(codec::to_value(c.event).dump(), c.value);
    auto back = codec::from_json<TaskEvent>(c.body);
    ASSERT_TRUE(back) << c.body << ": " << back.error().message();
    // Compares the rewritten text instead of the events, so a member lost in reading shows up as a
    // difference from the body.
    EXPECT_EQ(codec::to_json(*back), c.body);
  }
}

TEST(TaskEvent, ListsAndHistoryKeepTheirOrderAndEmptyOnesAreBrackets) {
  EXPECT_EQ(codec::to_json(std::vector<TaskEvent>{}), "[]");
  // Even the indented writer puts no line break inside an empty list.
  EXPECT_EQ(codec::to_json_pretty(std::vector<PhaseTransition>{}), "[]");
  // The fraction of a second is written with no digits when it is zero and with six for .001500;
  // the events above show three for .120.
  const std::vector<PhaseTransition> history = {
      {TaskPhase::created, TaskPhase::running, at("2026-12-12T16:55:09Z"), std::nullopt},
      {TaskPhase::running, TaskPhase::completed, at("2026-12-12T16:55:10.001500Z"), "done"},
  };
  // In a plain history list a transition carries no event tag and begins with "from"; the tag
  // "phase-change" appears only when the same type is written as a TaskEvent.
  EXPECT_EQ(
      codec::to_json(history),
      R"([{"from":"created","to":"running","at":"2026-12-12T16:55:09Z"},)"
      R"({"from":"running","to":"completed","at":"2026-12-12T16:55:10.001500Z","reason":"done"}])");
}

// A top-level event's own members come from the buffered object, so their failures carry no
// position.
TEST(TaskEvent, ReadingFailures) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The columns can be counted by hand. The first object is 12 characters long and the missing tag
  // is noticed at its end; in the second, column 16 is the closing quote of "Chunk". The code
  // 65536 is one above what 16 bits hold.
  for (Case c : {
           Case{R"({"text":"x"})", "missing field `event` at line 1 column 12"},
           Case{R"({"event":"Chunk","text":"x"})",
                "unknown variant `Chunk`, expected one of `chunk`, `progress`, `result`, `error`, "
                "`phase-change`, `heartbeat` at line 1 column 16"},
           Case{R"({"event":"error","code":65536,"message":"m"})",
                "invalid value: integer `65536`, expected u16"},
           Case{R"({"event":"heartbeat","phase":"waiting","idleForMs":1})",
                "unknown variant `waiting`, expected one of `created`, `queued`, `dialing`, "
                "`handshaking`, `running`, `streaming`, `idle`, `awaiting-approval`, `completed`, "
                "`failed`, `cancelled`"},
       }) {
    auto r = codec::from_json<TaskEvent>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace zelk::agent::task_registry
