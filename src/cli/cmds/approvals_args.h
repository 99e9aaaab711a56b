#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `approvals`: the owner's queue of inbound calls waiting for a decision, the
// per-cap approval gate, the log of past decisions and the chain-delegation approvals.
namespace zelk::cmds {

struct ApprovalsList {
  std::string api = kDaemonUrl;
};
struct ApprovalsApprove {
  std::string id;
  std::string api = kDaemonUrl;
};
struct ApprovalsDeny {
  std::string id;
  std::string api = kDaemonUrl;
};
struct ApprovalsPolicy {
  std::string api = kDaemonUrl;
};
struct ApprovalsGate {
  std::string cap;
  bool off = false;  // without it the gate is turned on
  std::string api = kDaemonUrl;
};
struct ApprovalsHistory {
  std::size_t limit = 20;
  std::optional<std::string> session;
  bool json = false;
};
struct ApprovalsWatch {
  bool no_prompt = false;
  std::string api = kDaemonUrl;
};
struct ApprovalsAccept {
  std::string id;
  std::string api = kDaemonUrl;
};
struct ApprovalsReject {
  std::string id;
  std::string api = kDaemonUrl;
};
struct ApprovalsPick {
  std::string id;
  std::string target;              // an index into the alternates, or a peer id
  std::optional<std::string> cap;  // with a peer id as target
  std::string api = kDaemonUrl;
};
using ApprovalsCommand =
    std::variant<ApprovalsList, ApprovalsApprove, ApprovalsDeny, ApprovalsPolicy, ApprovalsGate,
                 ApprovalsHistory, ApprovalsWatch, ApprovalsAccept, ApprovalsReject, ApprovalsPick>;

struct Approvals {
  ApprovalsCommand command;
};

// Appends the ten subcommands of `approvals` to `c`, in their order of help.
void add_approvals_subcommands(cli::parser::Command<Approvals>& c);

cli::parser::Command<Approvals> approvals_command();

}  // namespace zelk::cmds
