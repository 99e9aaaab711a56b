/*
 * Builds the parsers for `share` and `doctor`, tying each option to a member of the struct that
 * its parsed value fills.
 */
#include "cli/cmds/doctor_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;

cli::parser::Command<Share> share_command() {
  return command<Share>("share")
      .about("打印一段给朋友粘贴的分享信息（peerId / multiaddr / 示例 zelk call 命令）")
      .arg(opt("api", &Share::api).default_text(kDaemonUrl));
}

// The default port stands here as text and in Doctor's initializer as a number; change the two
// together.
cli::parser::Command<Doctor> doctor_command() {
  return command<Doctor>("doctor")
      .about("One-shot self-diagnose: binary / daemon / embed-server / peers / circuit / find")
      .arg(opt("api_port", &Doctor::api_port)
               .default_text("7878")
               .help("Daemon API port (default 7878; pass 0 to read ~/.zelk/daemon.json instead)"));
}

}  // namespace zelk::cmds
