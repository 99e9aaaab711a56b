#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/dispatch/call_checks.h"
#include "agent/dispatch/exec_context.h"
#include "protocol/attachment.h"
#include "protocol/descriptor.h"
#include "protocol/session_strategy.h"

// The interface every cap backend implements and through which the runtime runs it. Only
// `descriptor` and `execute` must be written; the other operations have default bodies
// that chain into `execute`.
namespace zelk::agent::capability {

using dispatch::CapRequirements;
using dispatch::ExecContext;

// What a successful run produced.
struct ExecOutput {
  std::string summary;
  std::vector<protocol::Attachment> attachments;
  std::optional<std::string> external_session_id;  // the outside tool's own session id
  std::optional<std::string> cap_cwd;              // where the run worked
  nlohmann::json result;                           // a member "usage" is the token usage
};

// Why a run failed. Displayed as "input invalid: {}", "execute failed: {}", "unauthorized"
// or "native cli session invalid: {}".
struct ExecuteError {
  enum class Kind { input_invalid, execute_failed, unauthorized, native_cli_session_invalid };
  Kind kind = Kind::execute_failed;
  std::string text;  // the detail, or the lost session's id

  static ExecuteError input_invalid(std::string t) { return {Kind::input_invalid, std::move(t)}; }
  static ExecuteError failed(std::string t) { return {Kind::execute_failed, std::move(t)}; }
  static ExecuteError unauthorized() { return {Kind::unauthorized, {}}; }
  static ExecuteError session_invalid(std::string id) {
    return {Kind::native_cli_session_invalid, std::move(id)};
  }
  std::string display() const;
};

// The outcome of one run.
using ExecResult = std::variant<ExecOutput, ExecuteError>;

// One item of a streamed run: zero or more chunks, then exactly one Done or Error.
struct Chunk {
  std::string text;
};
struct Done {
  ExecOutput output;
};
struct Failed {
  ExecuteError error;
};
using ExecStreamItem = std::variant<Chunk, Done, Failed>;

// A stream of items; after its end every further `next` reports the end again.
class ExecStream {
 public:
  virtual ~ExecStream() = default;
  virtual boost::asio::awaitable<std::optional<ExecStreamItem>> next() = 0;
};

// A stream over items known in advance (the default streamed run, tests).
class ListStream : public ExecStream {
 public:
  explicit ListStream(std::deque<ExecStreamItem> items) : items_(std::move(items)) {}
  boost::asio::awaitable<std::optional<ExecStreamItem>> next() override;

 private:
  std::deque<ExecStreamItem> items_;
};

class Capability {
 public:
  virtual ~Capability() = default;

  virtual const protocol::CapabilityDescriptor& descriptor() const = 0;
  // Default: no owner, no peer sets, no L3 need.
  virtual CapRequirements requirements() const { return {}; }
  virtual boost::asio::awaitable<ExecResult> execute(nlohmann::json input) const = 0;
  // Default: `execute`, the context unread.
  virtual boost::asio::awaitable<ExecResult> execute_with_context(ExecContext ctx,
                                                                  nlohmann::json input) const;
  // Default: `execute` to completion, then a stream of its one Done or Error item.
  virtual boost::asio::awaitable<std::unique_ptr<ExecStream>> execute_stream(
      nlohmann::json input) const;
  // Default: this cap's own `execute_stream`, the context unread.
  virtual boost::asio::awaitable<std::unique_ptr<ExecStream>> execute_stream_with_context(
      ExecContext ctx, nlohmann::json input) const;
  // Default: none (only bridged caps have a session strategy).
  virtual const protocol::SessionStrategy* as_bridged() const { return nullptr; }
  // Default: this cap's own `execute_with_context`, the strategy unread.
  virtual boost::asio::awaitable<ExecResult> execute_with_options(
      ExecContext ctx, nlohmann::json input, protocol::SessionStrategy strategy) const;
};

using CapabilityPtr = std::shared_ptr<const Capability>;

// The built-in cap "echo": answers every input with itself. Its summary is the input's
// "text" member when that is a string, else the compact JSON of the input.
class EchoCapability : public Capability {
 public:
  EchoCapability();
  const protocol::CapabilityDescriptor& descriptor() const override { return descriptor_; }
  boost::asio::awaitable<ExecResult> execute(nlohmann::json input) const override;

 private:
  protocol::CapabilityDescriptor descriptor_;
};

}  // namespace zelk::agent::capability
