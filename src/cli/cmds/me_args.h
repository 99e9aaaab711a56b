#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/parser/command.h"

// Arguments of `whoami` and `me`, and the owner-key operations that `me` and `identity`
// share (`IdentityCommand`).
namespace zelk::cmds {

struct Whoami {};

struct IdentityRotate {
  std::optional<std::string> label;
  bool broadcast = false;
};
struct IdentityList {};
struct IdentityRevoke {
  std::string fingerprint;
};
using IdentityCommand = std::variant<IdentityRotate, IdentityList, IdentityRevoke>;

struct Me {
  std::optional<IdentityCommand> command;  // absent: show the owner identity
};

// The help texts of the three identity operations, which differ between `me` and `identity`.
struct IdentityHelp {
  std::string rotate_about;
  std::string label_help;
  std::string broadcast_help;
  std::optional<std::string> broadcast_default;
  std::string list_about;
  std::string revoke_about;
  std::string fingerprint_help;
};

cli::parser::Command<IdentityRotate> identity_rotate_command(const IdentityHelp& help);
cli::parser::Command<IdentityList> identity_list_command(const IdentityHelp& help);
cli::parser::Command<IdentityRevoke> identity_revoke_command(const IdentityHelp& help);

// Adds rotate, list and revoke, in that order, as subcommands filling `member` (an
// `IdentityCommand`, or an optional one).
template <class T, class M>
void add_identity_subcommands(cli::parser::Command<T>& c, M T::*member, const IdentityHelp& help) {
  c.subcommand(member, identity_rotate_command(help))
      .subcommand(member, identity_list_command(help))
      .subcommand(member, identity_revoke_command(help));
}

cli::parser::Command<Whoami> whoami_command();
cli::parser::Command<Me> me_command();

}  // namespace zelk::cmds
