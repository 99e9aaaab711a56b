/*
 * Checks how trace fields are rendered to JSON and how events reach the log sink. The sink is
 * shared by the whole process, so a case that installs one puts the previous one back before it
 * ends, and the captured locals must outlive that moment.
 */
#include "core/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_filter.h"

namespace zelk::core::trace {
namespace {

TEST(Trace, RendersSortedCompactStrings) {
  EXPECT_EQ(render_fields({{"request_id", "r-1"}}), R"({"request_id":"r-1"})");
  EXPECT_EQ(render_fields({{"peer_id", "p"}, {"cap_id", "c"}}), R"({"cap_id":"c","peer_id":"p"})");
  EXPECT_EQ(render_fields({{"a", "1"}, {"a", "2"}}), R"({"a":"2"})");
  EXPECT_EQ(render_fields({{"count", "3"}}), R"({"count":"3"})");
  // A backslash followed by n in the input becomes two backslashes and n, which keeps it distinct
  // from a real newline, written as \n.
  EXPECT_EQ(render_fields({{"v", "q\"b\\n\n\x01"}}), R"({"v":"q\"b\\n\n\u0001"})");
}

TEST(Trace, EmitsOneInfoEventWithKindAndFields) {
  struct Seen {
    log::Level level;
    std::string target, message, module, fields;
  };
  std::vector<Seen> seen;
  auto prev = log::set_sink([&](const log::Event& e) {
    // The text is copied into strings, so nothing kept in seen points into the event once the sink
    // returns.
    Seen s{e.level, std::string(e.target), std::string(e.message), std::string(e.module_path), {}};
    for (const auto& f : e.fields)
      s.fields += std::string(f.name) + (f.display ? "=" : "~") + std::string(f.value) + ";";
    seen.push_back(s);
  });
  emit("approval_queue.decide", {{"request_id", "r-1"}});
  log::set_sink(prev);
  emit("approval_queue.cleanup", {{"count", "0"}});  // no sink: goes nowhere

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, log::Level::info);
  EXPECT_EQ(seen[0].target, "zelk.trace");
  EXPECT_EQ(seen[0].message, "zelk trace event");
  EXPECT_EQ(seen[0].module, "zelk_core::trace");
  EXPECT_EQ(seen[0].fields,
            R"(trace_kind~approval_queue.decide;trace_fields={"request_id":"r-1"};)");
}

TEST(Trace, EnabledFollowsTheSinkAndItsFilter) {
  EXPECT_FALSE(enabled());
  int shown = 0;
  auto prev = log::set_sink([&](const log::Event&) { ++shown; },
                            [](log::Level level, std::string_view target) {
                              // Turns away info and anything that orders below it for this target,
                              // so enabled() is false even with a sink installed.
                              return target != "zelk.trace" || level > log::Level::info;
                            });
  EXPECT_FALSE(enabled());
  emit("filtered.out", {{"a", "1"}});
  // The new sink has no filter. Its returned predecessor is ignored, so prev still holds the one
  // from before the test.
  log::set_sink([&](const log::Event&) { ++shown; });
  EXPECT_TRUE(enabled());
  emit("shown", {{"a", "1"}});
  log::set_sink(prev);
  // Only the second emit counts; the first was filtered out.
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace zelk::core::trace
