/*
 * Builds the parser descriptions of `whoami`, `me` and the three owner-key operations rotate, list
 * and revoke. The operation builders take their wording from an IdentityHelp, so another command
 * group can reuse them with other texts. me_command() supplies its own texts and attaches the
 * three through add_identity_subcommands(), which ties each of them to Me::command.
 */
#include "cli/cmds/me_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

cli::parser::Command<IdentityRotate> identity_rotate_command(const IdentityHelp& help) {
  auto broadcast = opt("broadcast", &IdentityRotate::broadcast).help(help.broadcast_help);
  // Only the shown text depends on this; the initial value of the flag is false in IdentityRotate
  // whatever the text says.
  if (help.broadcast_default) broadcast.default_text(*help.broadcast_default);
  auto label = opt("label", &IdentityRotate::label);
  // An empty text leaves the option without help, as happens for `me`, which passes {}.
  if (!help.label_help.empty()) label.help(help.label_help);
  return command<IdentityRotate>("rotate").about(help.rotate_about).arg(label).arg(broadcast);
}

cli::parser::Command<IdentityList> identity_list_command(const IdentityHelp& help) {
  return command<IdentityList>("list").about(help.list_about);
}

cli::parser::Command<IdentityRevoke> identity_revoke_command(const IdentityHelp& help) {
  return command<IdentityRevoke>("revoke")
      .about(help.revoke_about)
      .arg(pos("fingerprint", &IdentityRevoke::fingerprint).help(help.fingerprint_help));
}

cli::parser::Command<Whoami> whoami_command() {
  return command<Whoami>("whoami").hidden().about(
      "Print peerId / multiaddr / ownerId (use `zelk me` instead)");
}

cli::parser::Command<Me> me_command() {
  auto c = command<Me>("me").about(
      "Your owner identity: who am I + key management (no-args = show; subcommands manage "
      "rotation/revocation)");
  add_identity_subcommands(
      c, &Me::command,
      IdentityHelp{
          .rotate_about = "Generate a new keypair, push current active to backup, revoke",
          .label_help = {},
          .broadcast_help = "Broadcast revocation via daemon gossip (MVP: local-record only)",
          .broadcast_default = std::nullopt,
          .list_about = "List current owner identity + history",
          .revoke_about = "Force-revoke a fingerprint (must not be the active one)",
          .fingerprint_help = "Fingerprint to revoke (zelk1...)",
      });
  return c;
}

}  // namespace zelk::cmds
