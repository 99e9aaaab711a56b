#pragma once

#include "core/result.h"

namespace zelk::cmds {
struct IdentityRotate;
struct IdentityList;
struct IdentityRevoke;
}  // namespace zelk::cmds

// The owner identity (`identity` and `me` with a subcommand, `/me` in the REPL and chat):
// list owner.json with its history and the revocations seen, rotate the active owner key
// (the old one becomes the backup and is revoked towards other nodes), and revoke a key
// that is not the active one. Revocations go to revocations.json, which the daemon loads
// at start.
namespace zelk::cli::cmds::identity {

Result<void> list();
Result<void> rotate(const zelk::cmds::IdentityRotate& args);
Result<void> revoke(const zelk::cmds::IdentityRevoke& args);

}  // namespace zelk::cli::cmds::identity
