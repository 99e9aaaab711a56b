#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace zelk::cmds::trace_args_test {

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

// The top-level command `zelk <words>` fills, or a test failure.
template <class T>
T command_of(const Words& words) {
  auto parsed = Args::parse(words);
  if (auto* f = std::get_if<cli::parser::Failure>(&parsed)) {
    ADD_FAILURE() << "refused: " << f->output;
    return T{};
  }
  auto& args = std::get<Args>(parsed);
  if (!args.command || !std::holds_alternative<T>(*args.command)) {
    ADD_FAILURE() << "filled another command";
    return T{};
  }
  return std::get<T>(std::move(*args.command));
}

// How `zelk <words>` is refused, or nothing when it parses.
std::optional<ErrorKind> refusal(const Words& words) {
  auto parsed = Args::parse(words);
  if (auto* f = std::get_if<cli::parser::Failure>(&parsed)) return f->kind;
  return std::nullopt;
}

TEST(TraceArgs, OneOptionalCallIdAndTheLoopbackDaemon) {
  auto plain = command_of<Trace>({"trace"});
  EXPECT_EQ(plain.id, std::nullopt);
  EXPECT_FALSE(plain.json);
  EXPECT_EQ(plain.api, kLoopback);
  auto one = command_of<Trace>({"trace", "abc", "--json", "--api", "u"});
  EXPECT_EQ(one.id, "abc");
  EXPECT_TRUE(one.json);
  EXPECT_EQ(one.api, "u");
  EXPECT_EQ(refusal({"trace", "a", "b"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"trace", "--follow"}), ErrorKind::unknown_argument);
}

}  // namespace zelk::cmds::trace_args_test
