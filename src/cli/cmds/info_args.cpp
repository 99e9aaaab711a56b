/*
 * Declares the hidden info command, whose api option falls back to kDaemonUrl when it is not
 * given.
 */
#include "cli/cmds/info_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

cli::parser::Command<Info> info_command() {
  using cli::parser::opt;
  return cli::parser::command<Info>("info")
      .hidden()
      .about("Raw GET /info (use `zelk status` for the human view)")
      .arg(opt("api", &Info::api).default_text(kDaemonUrl));
}

}  // namespace zelk::cmds
