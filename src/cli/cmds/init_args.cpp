/*
 * Describes the hidden `init` command to the parser and ties its two options to the fields of
 * Init.
 */
#include "cli/cmds/init_args.h"

namespace zelk::cmds {

cli::parser::Command<Init> init_command() {
  using cli::parser::opt;
  // Both fields start as false in Init, so a plain `zelk init` leads to the interactive setup.
  return cli::parser::command<Init>("init")
      .hidden()
      .about(
          "Interactive owner setup (auto-runs on first `zelk`; this is only for `--force` reset)")
      .arg(opt("force", &Init::force).help("Overwrite an existing owner key"))
      .arg(opt("yes", &Init::yes)
               .help("Non-interactive: generate a fresh key with default settings, skip the "
                     "transcription "
                     "quiz. Mnemonic is printed to stdout once — capture it externally (`zelk init "
                     "--yes > "
                     "seed.txt`)"));
}

}  // namespace zelk::cmds
