/*
 * Declares the command line of `install-skill` by binding a positional and an option to the fields
 * of InstallSkill. The default texts repeat the initial values in the struct, so a change to one
 * has to be made in the other.
 */
#include "cli/cmds/install_skill_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

cli::parser::Command<InstallSkill> install_skill_command() {
  return command<InstallSkill>("install-skill")
      .about(
          "Install a zelk skill for a host LLM (claude/codex/...) so the agent learns to use the "
          "zelk network during normal chat. Skill lands in `~/.<provider>/skills/zelk/`")
      .arg(pos("provider", &InstallSkill::provider)
               .default_text("all")
               .help("claude / codex / all (default \"all\": auto-detect installed CLIs)"))
      .arg(opt("force", &InstallSkill::force)
               .default_text("false")
               .help("Overwrite an existing skill (default false: keep user-edited copy)"));
}

}  // namespace zelk::cmds
