/*
 * Describes the command lines of `trust`, `enroll` and `identity` to the parser, tying each flag
 * or positional to a member of an argument struct. A chosen subcommand fills one alternative of
 * its parent's `command` variant, so the alternative held after parsing tells which operation was
 * asked for. The builders only return descriptions and carry out no operation. Operations on a
 * single binding share one helper for their common flags, and `identity` takes its subcommands
 * from a shared function.
 */
#include "cli/cmds/trust_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// Both `add` and `remove` take the target as plain text; whether it is a fingerprint or a peer id
// is not decided at this level.
cli::parser::Command<Trust> trust_command() {
  return command<Trust>("trust")
      .about("Trust management (owner fingerprint / peerId allowlist)")
      .subcommand_required()
      .subcommand(&Trust::command, command<TrustAdd>("add")
                                       .about("Add to the trust list (fingerprint or peerId)")
                                       .arg(pos("target", &TrustAdd::target))
                                       .arg(opt("label", &TrustAdd::label)))
      .subcommand(&Trust::command, command<TrustRemove>("remove")
                                       .about("Remove a trust entry")
                                       .arg(pos("target", &TrustRemove::target)))
      .subcommand(&Trust::command, command<TrustList>("list").about("List trusted entries"));
}

namespace {

// The platform and external id that name one binding, required in every enroll operation.
template <class T>
cli::parser::Command<T> with_binding(cli::parser::Command<T> c) {
  // T must have `platform` and `external_id` members, or the member pointers do not compile. The
  // command comes in and goes out by value, so callers can chain their own flags onto the result,
  // as `revoke` and `set-tier` do.
  return std::move(c)
      .arg(opt("platform", &T::platform).required())
      .arg(opt("external_id", &T::external_id).required());
}

}  // namespace

cli::parser::Command<Enroll> enroll_command() {
  // The flags repeat the fields of the bot's challenge, and all five are required; only `json` may
  // be left out. The expiry is bound to a 64-bit unsigned member, unlike the other four, which
  // stay text.
  auto sign = command<EnrollSign>("sign")
                  .about("Friend side: sign a challenge produced by a platform bot")
                  .long_about(
                      "Friend side: sign a challenge produced by a platform bot.\n\nInput fields "
                      "come from the bot's reply message — copy them into the flags. Prints "
                      "`signature_hex` on stdout; paste that back to the bot.")
                  .arg(opt("challenge_id", &EnrollSign::challenge_id).required())
                  .arg(opt("nonce", &EnrollSign::nonce).required())
                  .arg(opt("expires_at_ms", &EnrollSign::expires_at_ms).value_name("MS").required())
                  .arg(opt("platform", &EnrollSign::platform).required())
                  .arg(opt("external_id", &EnrollSign::external_id).required())
                  .arg(opt("json", &EnrollSign::json)
                           .help("Emit a full JSON `EnrollResponse` instead of just the hex "
                                 "signature"));
  auto revoke =
      with_binding(command<EnrollRevoke>("revoke").about("Revoke a binding (status → Revoked)"))
          .arg(opt("reason", &EnrollRevoke::reason));
  // The tier must be given but is bound as a string, so a misspelt one passes the parser and is
  // left to the handler.
  auto set_tier =
      with_binding(command<EnrollSetTier>("set-tier")
                       .about("Change a binding's trust tier (identity / execution / credential)"))
          .arg(opt("tier", &EnrollSetTier::tier).required());
  // The named commands are moved in because each is used once; `list` and `show` are short enough
  // to be built in place.
  return command<Enroll>("enroll")
      .about("External-identity enrollment (Telegram/Discord/Slack → zelk PeerId)")
      .subcommand_required()
      .subcommand(&Enroll::command, std::move(sign))
      .subcommand(&Enroll::command, command<EnrollList>("list").about("List all stored bindings"))
      .subcommand(&Enroll::command,
                  with_binding(command<EnrollShow>("show").about("Show one binding")))
      .subcommand(&Enroll::command, std::move(revoke))
      .subcommand(&Enroll::command, std::move(set_tier));
}

// The command is hidden from help but still parses, so existing calls keep working.
cli::parser::Command<Identity> identity_command() {
  auto c = command<Identity>("identity")
               .hidden()
               .about("Owner identity key management (use `zelk me <sub>` instead)")
               .subcommand_required();
  // The subcommands are added to `c` in place, which is why it is a named variable and not one
  // chained expression. Passing `&Identity::command` makes them fill this struct's variant, and
  // the help texts are all that is set here.
  add_identity_subcommands(
      c, &Identity::command,
      IdentityHelp{
          .rotate_about =
              "Generate a new keypair, demote the current active to backup, and record the "
              "rotation in ~/.zelk/revocations.json. Local-only by default; with --broadcast, "
              "attempts a gossip via the daemon (currently a no-op when daemon HTTP isn't wired)",
          .label_help = "Optional label",
          .broadcast_help = "Trigger daemon gossip. MVP path is local-only; broadcast routes "
                            "through daemon HTTP in a later release",
          .broadcast_default = std::nullopt,
          .list_about = "List the current owner identity + history",
          .revoke_about = "Force-revoke a fingerprint (must not be the active one)",
          .fingerprint_help = "Fingerprint to revoke (zelk1...)",
      });
  return c;
}

}  // namespace zelk::cmds
