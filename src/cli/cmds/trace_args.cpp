/*
 * Declares the hidden `trace` command by tying each argument to a member of `Trace`: an optional
 * positional id, the `json` option and the `api` option, whose default text is `kDaemonUrl`.
 */
#include "cli/cmds/trace_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

cli::parser::Command<Trace> trace_command() {
  return command<Trace>("trace")
      .hidden()
      .about("Cap-call audit log (alias for `zelk log calls`)")
      .arg(pos("id", &Trace::id)
               .help("Single audit entry by call-id (short id from the first column also works; "
                     "omit to list the last 20)"))
      .arg(opt("json", &Trace::json).help("Output NDJSON instead of a table"))
      .arg(opt("api", &Trace::api).default_text(kDaemonUrl));
}

}  // namespace zelk::cmds
