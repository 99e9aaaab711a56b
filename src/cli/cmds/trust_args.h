#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/cmds/me_args.h"
#include "cli/parser/command.h"

// Arguments of `trust` (the owner's allow-list), `enroll` (bindings of outside chat-platform
// identities to a peer id) and `identity` (the older entry to owner-key management; the
// operations are those of `me`).
namespace zelk::cmds {

struct TrustAdd {
  std::string target;  // an owner fingerprint or a peer id
  std::optional<std::string> label;
};
struct TrustRemove {
  std::string target;
};
struct TrustList {};
using TrustCommand = std::variant<TrustAdd, TrustRemove, TrustList>;

struct Trust {
  TrustCommand command;
};

struct EnrollSign {
  std::string challenge_id;
  std::string nonce;
  std::uint64_t expires_at_ms = 0;
  std::string platform;
  std::string external_id;
  bool json = false;
};
struct EnrollList {};
struct EnrollShow {
  std::string platform;
  std::string external_id;
};
struct EnrollRevoke {
  std::string platform;
  std::string external_id;
  std::optional<std::string> reason;
};
struct EnrollSetTier {
  std::string platform;
  std::string external_id;
  std::string tier;  // free text; the handler checks it
};
using EnrollCommand = std::variant<EnrollSign, EnrollList, EnrollShow, EnrollRevoke, EnrollSetTier>;

struct Enroll {
  EnrollCommand command;
};

struct Identity {
  IdentityCommand command;
};

cli::parser::Command<Trust> trust_command();
cli::parser::Command<Enroll> enroll_command();
cli::parser::Command<Identity> identity_command();

}  // namespace zelk::cmds
