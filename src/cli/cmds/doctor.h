#pragma once

#include <cstdint>
#include <optional>
#include <string>

// `doctor`: the one-shot health report of this node, read from its local API and its state
// directory. Changes nothing.
namespace zelk::cli::cmds::doctor {

// apiPort of config.json when it is an integer 1..65535, else 7878; then the report.
int run();
// The whole report against the daemon on 127.0.0.1:<port>, on standard output. Returns 0
// when every check passed, 1 when any check failed (the daemon unreachable included).
int run_checks(std::uint16_t port);
// ZELK_ADMIN_TOKEN when set and not empty, else the trimmed ~/.zelk/.admin-token.
std::optional<std::string> admin_token();

// Run when the daemon has no peers: a TCP connect to each built-in bootstrap address that is
// IPv4, and for one that fails, whether NAT hairpinning explains it.
void check_bootstrap_reachability();
// Whether a TCP connection to "address:port" is made within 3 seconds (closed at once).
bool tcp_probe(const std::string& address);
// The known LLM command-line tools found on PATH and the environment keys they lack.
void check_llm_presets();
// The L3 sandbox engine, a dry-run of /bin/echo under each present engine (5 s each; one
// that hangs is killed with its process group), and the caps that would fail closed. False
// when a check failed.
bool check_sandbox(std::uint16_t port);

}  // namespace zelk::cli::cmds::doctor
