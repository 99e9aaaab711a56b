#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

// The interactive front of `zelk`: the no-command entry, the line REPL and its slash-command
// handlers, the first-run wizard, the share card, publishing caps and SOUL agents from the
// REPL. Everything here is a client of the local daemon at kBase and runs on the calling
// thread, one request at a time; output goes to standard output, failures are returned for
// the caller to print as "✗ {}".
namespace zelk::cli::cmds::entry {

using Words = std::vector<std::string>;

// The daemon's loopback address that the interactive front always uses.
inline constexpr std::string_view kBase = "http://127.0.0.1:7878";
inline constexpr std::string_view kCurrentRelease = "0.1.0-alpha.83";

// --- Shared helpers -------------------------------------------------------------------------

// GET with an 8-second limit; a 2xx status and a JSON body are required
// ("GET {url}: HTTP 404 Not Found").
Result<nlohmann::json> get_json(const std::string& url);
// /health answers, else /info answers.
bool daemon_alive(std::string_view base);
// At most 24 bytes unchanged, else the first 8 bytes, "…" and the last 6.
std::string shorten_id(std::string_view id);
// The model provider a cap's tool talks to, guessed from its id and command line:
// "anthropic", "codex", "openai", or none.
std::optional<std::string> infer_provider(std::string_view id, std::string_view command);
// The path of this running program.
Result<std::string> self_exe();

// --- The REPL -------------------------------------------------------------------------------

// `zelk` with no command on a terminal: the first-run wizard when owner.json is missing,
// then the REPL.
Result<void> no_args_entry();
Result<void> repl();
// "zelk  peer {}  caps [{}]  peers {}  {}ready" or "⚠ daemon not responding".
void print_status_line(std::string_view base);
// Starts `zelk serve --port 0 --api-port 7878` detached (own session), output appended to
// daemon.log; returns at once.
Result<void> spawn_background_daemon();
// Sends a free-text line to the default cap (chosen from the daemon's list on first use)
// and renders the streamed reply.
Result<void> call_default_cap(std::string_view base, std::optional<std::string>& default_cap,
                              const std::string& line);
// Parses Server-Sent Events out of `buffer` (consumed as blocks end with "\n\n"), calling
// `on_event(name, data)` per block with data; stops early when it returns false.
void drain_sse_blocks(std::string& buffer,
                      const std::function<bool(const std::string&, const std::string&)>& on_event);
// `/stop`: stops the daemon named by daemon.pid when it is this program's daemon; the
// number of daemons stopped.
int stop_local_daemon();

// --- Slash-command handlers -----------------------------------------------------------------

Result<void> slash_whoami(std::string_view base);
void slash_trust(const Words& words);
Result<void> slash_access(const Words& words, std::string_view base);
Result<void> slash_update();
Result<void> slash_agent(const Words& words, std::string_view base,
                         std::optional<std::string>& default_cap);
// `/peers`: not wired to the contacts yet.
Result<void> slash_peers(std::string_view line, std::string_view base);

// --- Publishing -----------------------------------------------------------------------------

struct PublishArgs {
  Words positional;
  std::optional<std::string> id;
  std::map<std::string, std::string> options;  // raw, no-edit, llm, batch, mcp, http
};
PublishArgs parse_publish_args(const Words& words);
Result<void> publish_command(const Words& words, std::string_view base);
Result<void> publish_tool(const Words& words, std::string_view base);
Result<void> publish_agent(const Words& words, std::string_view base);
Result<void> register_tool_cap(std::string_view base, const std::string& id,
                               const std::string& command,
                               const std::optional<std::string>& short_description,
                               const std::optional<std::string>& description);
Result<void> register_cap(std::string_view base, const std::string& id, const std::string& command,
                          const std::optional<std::string>& short_description,
                          const std::optional<std::string>& description);

// The command line the daemon runs for a SOUL's `llm` (with `model`, `sandbox`, `reasoning`)
// and the driver kind; an error text for an unknown or incomplete value.
Result<std::pair<std::string, std::string>> build_llm_command(
    const std::optional<std::string>& llm, const std::optional<std::string>& model,
    const std::optional<std::string>& sandbox, const std::optional<std::string>& reasoning,
    const std::filesystem::path& soul_path);

// --- SOUL files -----------------------------------------------------------------------------

std::filesystem::path souls_dir();
std::string default_soul_id(const std::optional<std::string>& id);
std::string soul_template(std::string_view id_line);
std::string agent_soul_template(std::string_view id, std::string_view llm);
Result<void> write_agent_soul(const std::string& id, const std::string& llm, std::string_view base);
Result<void> soul_command(const Words& words, std::string_view base);
Result<void> edit_and_register_soul(const std::filesystem::path& path, const std::string& id,
                                    std::string_view base);
Result<void> register_soul_batch(const std::filesystem::path& path,
                                 const std::optional<std::string>& llm_override,
                                 std::string_view base);

// Whether the last component of `path` has the extension "md" (a dot that is not its first
// character, and exactly "md" after the last dot).
bool has_md_extension(const std::filesystem::path& path);

// The entries of one folder listing whose names have the extension "md", in listing order;
// entries that cannot be read are skipped.
class NextMdFile {
 public:
  explicit NextMdFile(const std::filesystem::path& dir);
  std::optional<std::filesystem::path> next();

 private:
  std::filesystem::directory_iterator it_;
};
// The listing of a souls folder (the soul commands use nothing else to list one).
inline NextMdFile next_soul_file(const std::filesystem::path& dir) {
  return NextMdFile(dir);
}

// The candidates, in order, whose driver preset exists and whose program is on PATH.
class FirstInstalledCli {
 public:
  explicit FirstInstalledCli(std::vector<std::string> candidates)
      : candidates_(std::move(candidates)) {}
  std::optional<std::string> next();

 private:
  std::vector<std::string> candidates_;
  std::size_t pos_ = 0;
};

// --- First run and sharing ------------------------------------------------------------------

Result<void> first_run_wizard();
Result<void> oauth_login(const std::string& provider, const std::string& cli);
// (CLI, provider) pairs of the coding-agent tools already logged in on this machine.
std::vector<std::pair<std::string, std::string>> detect_cli_logins();
// Writes <state dir>/auth-proxy/<provider>-key.json ({"accessToken": key}, mode 600 from
// the start); the path written.
Result<std::filesystem::path> write_provider_key(const std::string& provider,
                                                 const std::string& key);
// The block a user pastes to a friend; prints nothing when the daemon does not answer.
void share_card(std::string_view base);

}  // namespace zelk::cli::cmds::entry
