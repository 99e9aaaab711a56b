#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "cli/cmds/publish_args.h"
#include "cli/manifest.h"
#include "core/result.h"
#include "http/message.h"
#include "protocol/descriptor.h"

// `zelk install`: turns a capability manifest of an installed tap (or a preset built into the
// program) into a cap registered with the running daemon, checks that it works, and drafts
// manifests for providers no tap knows yet. The agent commands reuse its registration and
// lookup.
namespace zelk::cli::cmds::install {

// One manifest found in the taps.
struct ScannedManifest {
  std::string tap;
  std::filesystem::path path;
  manifest::CapManifest manifest;
};

// A near match for a mistyped id; the score is always above 0.
struct InstallSuggestion {
  float score = 0;
  ScannedManifest entry;
};

// The validated [security] settings of a manifest, as register-body members.
struct InstallSecurity {
  std::optional<std::vector<std::string>> requires_reverse_tools;
  std::optional<std::vector<std::string>> optional_reverse_tools;
  std::optional<std::string> workspace_mode;
  std::optional<std::string> sandbox_level;
  std::optional<std::string> network_access;
  std::optional<std::string> file_access;
};

// What the post-install check looks at.
struct VerifyRequest {
  std::string label;  // where the cap came from: "manifest `tap/id`", "providers/glm.toml"
  std::vector<std::string> env_keys;
  std::vector<std::string> models;
  bool callable = false;  // a model cap that takes a prompt: try one smoke call
  std::string api;
  std::string cap_id;
  bool no_verify = false;
};

// --- Tap scan --------------------------------------------------------------------------

// The manifests of one kind in <state dir>/taps (only the named tap when given), in the
// order the file system lists taps and files. Unreadable, unparsable and misfiled manifests
// are skipped with a warning on standard error; never fails.
std::vector<ScannedManifest> scan_manifests(protocol::ManifestKind kind,
                                            const std::optional<std::string>& tap = std::nullopt);
// The same for a kind word ("llm" or "llms", ...); any other word gives nothing.
std::vector<ScannedManifest> scan_manifests_by_kind_name(
    std::string_view word, const std::optional<std::string>& tap = std::nullopt);
// Those of the kind word whose meta.id is exactly `id`.
std::vector<ScannedManifest> manifests_with_id(
    std::string_view id, std::string_view word,
    const std::optional<std::string>& tap = std::nullopt);
// The first manifest with meta.id exactly `id`, kinds searched in the order given; later
// kinds are not scanned once one matches.
std::optional<ScannedManifest> find_manifest_by_id(std::string_view id,
                                                   const std::vector<protocol::ManifestKind>& kinds,
                                                   const std::optional<std::string>& tap);
// The five kinds in search order: llm, workflow, agent, bridge, tool.
const std::vector<protocol::ManifestKind>& all_kinds();
// Up to three manifests of any tap that look like the typed text, best first.
std::vector<InstallSuggestion> suggest_manifests(std::string_view typed);
// The number of manifests of every kind across all taps.
std::size_t count_indexed_manifests();

// --- Security settings and key lists -----------------------------------------------------

// The allowed value matching `value` (trimmed, ASCII case ignored), none for an absent or
// blank value, else "<setting> must be one of: a, b, c, d".
Result<std::optional<std::string>> validate_choice(std::string_view setting,
                                                   const std::optional<std::string>& value,
                                                   const std::vector<std::string>& allowed);
// Trimmed, blanks dropped, first appearance kept.
std::vector<std::string> dedupe_trimmed(const std::vector<std::string>& items);
std::vector<std::string> dedupe_trimmed_with(const std::string& first,
                                             const std::vector<std::string>& rest);
Result<InstallSecurity> normalize_security(
    const std::optional<manifest::SecurityManifest>& section);
void print_security_summary(const InstallSecurity& security);
// Validates the section, adds its members to the register body (a JSON object) and prints
// the summary line; nothing is added on failure.
Result<InstallSecurity> apply_security(nlohmann::json& body,
                                       const std::optional<manifest::SecurityManifest>& section);

// auth.env_var then driver.env_keys, cleaned.
std::vector<std::string> required_env_keys(const manifest::CapManifest& m);
// The keys of [models] that are not blank, in table order.
std::vector<std::string> declared_models(const manifest::CapManifest& m);
// The env list of the driver preset with exactly this id (none in this program).
std::vector<std::string> preset_env_keys(std::string_view id);
// The default model (when not blank) then each other available name once, trimmed.
std::vector<std::string> model_names(const std::string& default_model,
                                     const std::vector<std::string>& available);

// --- Talking to the daemon -----------------------------------------------------------------

// `api` without its trailing "/" characters.
std::string trim_base(std::string_view api);
// One request through a client with this whole-request timeout; the owner's admin token goes
// along when `admin` is set, a token exists and the URL is a loopback or https address.
boost::asio::awaitable<Result<http::Response>> send(std::string method, std::string url,
                                                    std::optional<std::string> json_body,
                                                    bool admin, std::chrono::seconds timeout);
// The daemon's own peer id (GET <api>/info): calls to its own caps are addressed to it.
boost::asio::awaitable<Result<std::string>> own_peer_id(std::string base);
// "404 Not Found" (the number alone for an unknown status).
std::string status_text(int status);
// POST <api>/capabilities/register with the body (8 s). Refusals: "daemon not running. ..."
// for 503 or a reply naming a refused connection, else "HTTP <status>: <body>".
boost::asio::awaitable<Result<void>> register_cap(std::string api, std::string body_json);
// The same request; the name the preset roads use.
inline boost::asio::awaitable<Result<void>> register_with_daemon(std::string api,
                                                                 std::string body_json) {
  return register_cap(std::move(api), std::move(body_json));
}
// Prints the post-install report (keys, models, listing, one smoke call); never fails.
boost::asio::awaitable<void> verify_install(VerifyRequest request);

// --- Installing ------------------------------------------------------------------------

// Installs one tap manifest by its kind and verifies it.
boost::asio::awaitable<Result<void>> install_manifest(ScannedManifest entry,
                                                      zelk::cmds::InstallArgs args);
inline boost::asio::awaitable<Result<void>> install_from_manifest(ScannedManifest entry,
                                                                  zelk::cmds::InstallArgs args) {
  return install_manifest(std::move(entry), std::move(args));
}
// Asks a model cap of the daemon to draft an llm manifest from a provider's docs page,
// shows it, and after the owner types `yes` writes it to the local tap and installs it.
boost::asio::awaitable<Result<void>> install_from_docs(std::string id, std::string docs_url,
                                                       std::string api);
// The command: a tap manifest, else a built-in preset, else suggestions.
boost::asio::awaitable<Result<void>> run(zelk::cmds::InstallArgs args);

// The text quoted for a POSIX shell: kept as it is when made only of letters, digits and
// "-._/", else in single quotes (an inner ' written as '\'').
std::string shell_quote(std::string_view text);

}  // namespace zelk::cli::cmds::install
