#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"
#include "core/result.h"

// Arguments of `auth`: the model-provider API keys of the daemon's credential proxy (set,
// status, unset, providers, login) and the daemon's consent and approval state (list,
// approve, deny, revoke).
namespace zelk::cmds {

// The decision of `auth approve --decision`.
enum class ApprovalDecision { allow, deny };

}  // namespace zelk::cmds

template <>
struct zelk::cli::parser::ValueNames<zelk::cmds::ApprovalDecision> {
  static constexpr std::array<std::pair<std::string_view, zelk::cmds::ApprovalDecision>, 2> entries{
      {{"allow", zelk::cmds::ApprovalDecision::allow},
       {"deny", zelk::cmds::ApprovalDecision::deny}}};
};

namespace zelk::cmds {

// Reads a `--decision` value: "allow"/"a" or "deny"/"d", ASCII letters in any case, nothing
// trimmed. Otherwise "invalid --decision {lower-cased value} (expected: allow | deny)".
Result<ApprovalDecision> parse_approval_decision(std::string_view text);

struct AuthSet {
  std::optional<std::string> key;  // absent: prompted for, so it stays out of shell history
  std::optional<std::string> provider;
  std::optional<std::string> upstream;
  std::optional<std::string> format;
};
struct AuthStatus {};
struct AuthUnset {
  std::string provider;
};
struct AuthProviders {};
struct AuthLogin {
  std::string provider;
};

struct AuthListArgs {
  bool json = false;
  GrantSort sort = GrantSort::granted_at;
  bool mock = false;
};
struct AuthApproveArgs {
  std::optional<std::string> id;
  std::optional<ApprovalDecision> decision;
};
struct AuthDenyArgs {
  std::string actor;
  std::optional<std::string> token;  // absent: the handler reads ZELK_AUTH_TOKEN
};
struct AuthRevokeArgs {
  std::string grant_id;
  std::optional<std::string> token;  // absent: the handler reads ZELK_AUTH_TOKEN
};

struct AuthList : AuthListArgs {};
struct AuthApprove : AuthApproveArgs {};
struct AuthDeny : AuthDenyArgs {};
struct AuthRevoke : AuthRevokeArgs {};

using AuthCommand = std::variant<AuthSet, AuthStatus, AuthUnset, AuthProviders, AuthLogin, AuthList,
                                 AuthApprove, AuthDeny, AuthRevoke>;

struct Auth {
  AuthCommand command;
};

cli::parser::Command<Auth> auth_command();

}  // namespace zelk::cmds
