/*
 * Defines how the restart check's outcome and the restart strategy are encoded, by binding member
 * pointers and variant alternatives to their serialized names. The strategy's alternatives with
 * data get a field list first, which the tagged definition at the end then refers to; those
 * without data need only a name.
 */
#include "cli/auto_update.h"

#include "codec/codec.h"

namespace zelk::cli::auto_update {

using codec::field;

ZELK_DEFINE_STRUCT(
    RestartVerifyOutcome, "RestartVerifyOutcome",
    field("supervisor_pid", &RestartVerifyOutcome::supervisor_pid).write_null(),
    field("listen_pid", &RestartVerifyOutcome::listen_pid).write_null(),
    field("listen_pid_command", &RestartVerifyOutcome::listen_pid_command).write_null(),
    field("supervisor_program", &RestartVerifyOutcome::supervisor_program).write_null(),
    field("agent_version_observed", &RestartVerifyOutcome::agent_version_observed).write_null(),
    field("peer_id_observed", &RestartVerifyOutcome::peer_id_observed).write_null(),
    field("ok", &RestartVerifyOutcome::ok),
    field("reason", &RestartVerifyOutcome::reason).write_null());

// The field lists must come before the tagged definition, which uses them under the names
// zelk_fields_LaunchctlKickstart and so on.
ZELK_FIELDS(LaunchctlKickstart, field("domain", &LaunchctlKickstart::domain));
ZELK_FIELDS(SystemctlRestart, field("unit", &SystemctlRestart::unit),
            field("scope", &SystemctlRestart::scope));
ZELK_FIELDS(WinswRestart, field("service_name", &WinswRestart::service_name),
            field("exe_path", &WinswRestart::exe_path));
// The value of "kind" selects the alternative: "systemctl_restart" stands for a SystemctlRestart
// with unit and scope, "no_op" for a NoOp with nothing more. These strings are part of the stored
// format, so renaming one breaks data already written with it.
ZELK_DEFINE_TAGGED(RestartStrategy, "RestartStrategy", "kind",
                   codec::variant<LaunchctlKickstart>("launchctl_kickstart", "LaunchctlKickstart",
                                                      zelk_fields_LaunchctlKickstart),
                   codec::variant<SystemctlRestart>("systemctl_restart", "SystemctlRestart",
                                                    zelk_fields_SystemctlRestart),
                   codec::unit_variant<SpawnDetachFallback>("spawn_detach_fallback",
                                                            "SpawnDetachFallback"),
                   codec::unit_variant<ManualOnly>("manual_only", "ManualOnly"),
                   codec::unit_variant<NoOp>("no_op", "NoOp"),
                   codec::variant<WinswRestart>("winsw_restart", "WinswRestart",
                                                zelk_fields_WinswRestart));

}  // namespace zelk::cli::auto_update
