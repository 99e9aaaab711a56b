#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/result.h"

namespace zelk::protocol {

// The header of a stream of "/zelk/stream/1.0.0": the payload of its first frame names the
// stream id that the accepting node registered beforehand.
struct StreamOpen {
  std::string stream_id;

  friend bool operator==(const StreamOpen&, const StreamOpen&) = default;
};
ZELK_CODEC(StreamOpen);

// Reads a header frame's payload: exactly one CBOR item (nothing may follow it), a map with
// "streamId" or an array of exactly that one element, nested at most 128 deep.
Result<StreamOpen> decode_stream_open(std::span<const std::uint8_t> payload);

// The code of a failed reverse tool call.
enum class ReverseToolErrorCode : std::uint8_t {
  permission_token_missing,
  permission_token_mismatch,
  tool_not_allowed,
  tool_denied_by_policy,
  tool_unsupported,
  input_invalid,
  io_error,
  command_spawn_failed,
  command_timeout,
  command_failed,
  command_output_truncated,
  unknown,
};
ZELK_CODEC(ReverseToolErrorCode);
// The wire text of a code ("io-error"), as messages show it.
std::string_view reverse_tool_error_text(ReverseToolErrorCode code);

// One event of a running task, read from a JSON value (tagged by "type"). This system reads
// stream frames and never writes them.

// A piece of the task's output ("chunk").
struct StreamChunk {
  std::string text;

  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// A progress report ("task-progress").
struct TaskProgress {
  std::string task_id;
  std::optional<float> percent;
  std::optional<std::string> message;
  std::optional<nlohmann::json> delta;  // a JSON null counts as none

  friend bool operator==(const TaskProgress&, const TaskProgress&) = default;
};

// The serving agent asks the caller's side to run a tool ("reverse-tool-call").
struct ReverseToolCall {
  std::string task_id;
  std::string id;
  std::string tool;
  nlohmann::json input;
  std::optional<std::string> permission_token;

  friend bool operator==(const ReverseToolCall&, const ReverseToolCall&) = default;
};

// The answer to a reverse tool call ("reverse-tool-result"): `output`, or `error` with
// `error_code`.
struct ReverseToolResult {
  std::string task_id;
  std::string id;
  std::optional<std::string> tool;
  std::optional<nlohmann::json> output;
  std::optional<std::string> error;
  std::optional<ReverseToolErrorCode> error_code;
  std::optional<std::string> permission_token;

  friend bool operator==(const ReverseToolResult&, const ReverseToolResult&) = default;
};

struct StreamFrame : std::variant<StreamChunk, TaskProgress, ReverseToolCall, ReverseToolResult> {
  using variant::variant;
};
ZELK_CODEC(StreamFrame);

}  // namespace zelk::protocol
