/*
 * Binds the options of `ls` to its argument fields. With neither bound given, the scan covers
 * ports 7878 to 7888, eleven in all, since both ends are included.
 */
#include "cli/cmds/ls_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;

cli::parser::Command<Ls> ls_command() {
  return command<Ls>("ls")
      .hidden()
      .about("List all zelk daemons on the box + their connectivity")
      .arg(opt("port_start", &LsArgs::port_start).default_text("7878").help("端口范围起点（含）"))
      .arg(opt("port_end", &LsArgs::port_end).default_text("7888").help("端口范围终点（含）"))
      .arg(opt("peers", &LsArgs::peers).help("详细模式：每个 daemon 下面列它的 connected peers"))
      .arg(opt("json", &LsArgs::json).help("输出 JSON 给 jq / 脚本用"));
}

}  // namespace zelk::cmds
