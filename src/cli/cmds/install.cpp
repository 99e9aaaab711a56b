// `zelk install`: a tap manifest, else a preset built into the program, else suggestions.
#include "cli/cmds/install.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "adapter_bridge/bridge_manifest.h"
#include "adapter_bridge/providers.h"
#include "cli/cmds/embedded_tap.h"
#include "cli/cmds/llm_presets.h"
#include "cli/cmds/tap.h"
#include "core/paths.h"

namespace zelk::cli::cmds::install {

using nlohmann::json;
namespace ab = zelk::adapter_bridge;
namespace pv = zelk::adapter_bridge::providers;

namespace {

// The four bridge presets built into the program.
constexpr std::string_view kOllamaBridge = R"toml([meta]
id = "ollama"
protocol = "bridge"
short = "Ollama (local subprocess, default qwen2.5:7b)"

[adapter]
transport = "subprocess"
cmd = "ollama run qwen2.5:7b"
env_passthrough = ["OLLAMA_HOST"]
stdin_mode = "prompt-arg"
output_mode = "text-lines"
)toml";

// The [adapter.proxy] table makes bridge_road() add `bridgeProxy` and the environment and mode
// settings to the registration. Its secret_env holds the name of a variable, not a key.
constexpr std::string_view kClaudeCodeBridge = R"toml([meta]
id = "claude-code"
protocol = "bridge"
short = "Anthropic Claude Code (CLI subprocess)"

[adapter]
transport = "subprocess"
cmd = "claude -p --output-format=text --permission-mode acceptEdits"
# The vendor API key no longer reaches the subprocess: the bridge starts a reverse proxy on
# the loopback address and sets only the base-URL variable.
env_passthrough = ["CLAUDE_CONFIG_DIR"]
stdin_mode = "stdin-text"
output_mode = "text-lines"

[adapter.proxy]
upstream_base_url = "https://api.anthropic.com"
inject_env = "ANTHROPIC_BASE_URL"
secret_env = "ANTHROPIC_API_KEY"
auth_style = "x-api-key"
)toml";

// Uses a proxy table like the claude-code preset, but with bearer authentication and with output
// read as NDJSON events instead of text lines.
constexpr std::string_view kCodexCliBridge = R"toml([meta]
id = "codex-cli"
protocol = "bridge"
short = "OpenAI Codex CLI (subprocess)"

[adapter]
transport = "subprocess"
cmd = "codex exec --json --skip-git-repo-check --color=never --full-auto"
# The vendor API key no longer reaches the subprocess: the bridge starts a reverse proxy on
# the loopback address and sets only the base-URL variable.
env_passthrough = ["CODEX_CONFIG_DIR"]
stdin_mode = "stdin-text"
output_mode = "ndjson-events"

[adapter.proxy]
upstream_base_url = "https://api.openai.com/v1"
inject_env = "OPENAI_BASE_URL"
secret_env = "OPENAI_API_KEY"
auth_style = "bearer"
)toml";

// The http transport has no `cmd`; bridge_road() builds a `zelk llm-http` command for it and sets
// the modes itself, to the same values as given here.
constexpr std::string_view kHermesProxyBridge = R"toml([meta]
id = "hermes-proxy"
protocol = "bridge"
short = "Hermes local HTTP proxy (OpenAI-compat, 127.0.0.1:8645)"

[adapter]
transport = "http"
base_url = "http://127.0.0.1:8645/v1"
stdin_mode = "stdin-text"
output_mode = "ndjson-events"
)toml";

// Each id here must equal the `id` inside its text: the lookup uses the typed id, but the cap name
// and messages come from the parsed manifest. No match lets run() go on to the suggestions.
std::optional<std::string_view> bridge_preset_text(std::string_view id) {
  if (id == "ollama") return kOllamaBridge;
  if (id == "codex-cli") return kCodexCliBridge;
  if (id == "claude-code") return kClaudeCodeBridge;
  if (id == "hermes-proxy") return kHermesProxyBridge;
  return std::nullopt;
}

// JSON Schema for an object with one required string, `prompt`, the same key that callable_line()
// shows in its sample input.
json prompt_schema(std::string_view description) {
  return json{{"type", "object"},
              {"properties", {{"prompt", {{"type", "string"}, {"description", description}}}}},
              {"required", json::array({"prompt"})}};
}

// `text` is described but not listed as required, unlike `prompt` above.
json text_schema(std::string_view description) {
  return json{{"type", "object"},
              {"properties", {{"text", {{"type", "string"}, {"description", description}}}}}};
}

// The cap id is quoted for the shell so the line can be pasted as it stands, also when --as gave a
// name with spaces.
std::string callable_line(const std::string& cap) {
  return "    callable: zelk call --capability " + shell_quote(cap) +
         " --input '{\"prompt\":\"...\"}'\n";
}

// A variable set to an empty text counts as readable; only an unset one does not.
bool env_readable(const std::string& name) {
  return std::getenv(name.c_str()) != nullptr;
}

// Registers an HTTP provider as a cap whose command is this program's own `llm-http`, then runs
// the verification. `p` and `a` are references held across suspensions, so the caller must keep
// both alive until the coroutine has finished.
boost::asio::awaitable<Result<void>> provider_road(const pv::ProviderManifest& p, bool anthropic,
                                                   const zelk::cmds::InstallArgs& a) {
  const std::string cap = a.as ? *a.as : p.meta.id;
  // Null when the manifest uses another kind of authentication, so each later use tests it first.
  const auto* bearer = std::get_if<pv::AuthBearerEnv>(&p.adapter.auth);
  // A missing key only warns: the cap is registered anyway and the variable can be exported later.
  if (bearer && !env_readable(bearer->env_var)) {
    if (anthropic)
      std::fprintf(stderr,
                   "⚠ env `%s` not set; the cap will register but calls fail until you export "
                   "it.\n  Tip: export %s=<your-key>\n",
                   bearer->env_var.c_str(), bearer->env_var.c_str());
    else
      std::fprintf(stderr,
                   "⚠ env `%s` not set; the cap will register but calls fail until you export "
                   "it.\n  Tip: export %s=<your-key>\n",
                   bearer->env_var.c_str(), bearer->env_var.c_str());
  } else if (anthropic && !bearer && !env_readable("ANTHROPIC_API_KEY")) {
    // An anthropic manifest without bearer authentication names no variable, so the fixed one is
    // checked; the same name goes to the verification below.
    std::fprintf(stderr,
                 "⚠ ANTHROPIC_API_KEY not set; the cap will register but calls fail until you "
                 "export it.\n");
  }
  std::string output = "ndjson-events";
  // Only an explicit `stream = false` switches to text lines; a manifest that does not mention the
  // feature counts as streaming. Anthropic providers keep NDJSON events in either case.
  if (!anthropic) {
    auto it = p.adapter.features.find("stream");
    if (it != p.adapter.features.end() && !it->second) output = "text-lines";
  }
  // The command names the provider by its manifest id, not by the cap name: with `--as mine` the
  // cap is registered as `mine`, while --provider still gets p.meta.id.
  json body{{"id", cap},
            {"cmd", "zelk llm-http --provider " + p.meta.id + " --stream"},
            {"mode", "stdin-text"},
            {"output", output},
            {"shortDescription", p.meta.short_},
            {"description", p.meta.short_},
            {"useAuthProxy", false},
            {"provider", anthropic ? "anthropic" : "openai"},
            {"trustCaller", false}};
  // Only the anthropic body carries schemas; for the other providers both fields are left out.
  if (anthropic) {
    body["inputSchema"] = prompt_schema("User prompt sent to the anthropic provider.");
    body["outputSchema"] = text_schema("Streamed model reply concatenated into a single string.");
  }
  auto registering = register_with_daemon(a.api, body.dump());
  auto done = co_await std::move(registering);
  // A failed registration ends here, before the success lines are printed or anything is verified.
  if (!done) co_return done.error();
  std::printf("✓ cap `%s` registered via providers/%s.toml%s\n", cap.c_str(), p.meta.id.c_str(),
              anthropic ? " (anthropic protocol)" : "");
  std::printf("    short:    %s\n", p.meta.short_.c_str());
  std::printf("    base_url: %s\n", p.adapter.base_url.c_str());
  std::fputs(callable_line(cap).c_str(), stdout);
  if (bearer && !anthropic) std::printf("    requires: %s\n", bearer->env_var.c_str());
  std::fflush(stdout);
  // Names of the variables the cap depends on, never their values; the list stays empty for a
  // non-anthropic provider without bearer authentication.
  std::vector<std::string> env;
  if (bearer)
    env.push_back(bearer->env_var);
  else if (anthropic)
    env.push_back("ANTHROPIC_API_KEY");
  // The values are matched by position, so their order must follow the members of VerifyRequest;
  // bridge_road() fills the same list.
  VerifyRequest v{"providers/" + p.meta.id + ".toml",
                  env,
                  model_names(p.adapter.models.default_, p.adapter.models.available),
                  true,
                  a.api,
                  cap,
                  a.no_verify};
  auto verifying = verify_install(std::move(v));
  // No result is taken from the verification: once registered, the cap counts as installed.
  co_await std::move(verifying);
  co_return Result<void>();
}

// Registers a bridge manifest as a cap. A subprocess keeps its own command and modes, an http
// bridge goes through `zelk llm-http`, and the rest is the same for both. The reference parameters
// must outlive the coroutine, as in provider_road().
boost::asio::awaitable<Result<void>> bridge_road(const ab::BridgeProviderManifest& b,
                                                 const zelk::cmds::InstallArgs& a) {
  const std::string cap = a.as ? *a.as : b.meta.id;
  const auto& ad = b.adapter;
  if (ad.transport == "subprocess" && !ad.cmd.empty()) {
    // The program name is the text up to the first space or tab: "ollama run qwen2.5:7b" gives
    // "ollama". When it is not on PATH the cap is still registered, after a warning.
    const std::string word = ad.cmd.substr(0, ad.cmd.find_first_of(" \t"));
    if (!llm_presets::find_on_path(word))
      std::fprintf(stderr, "⚠ `%s` not found on PATH; install it before calling this cap.\n",
                   word.c_str());
  }
  std::string cmd, mode, output;
  if (ad.transport == "http") {
    cmd = "zelk llm-http --provider " + b.meta.id + " --stream";
    mode = "stdin-text";
    output = "ndjson-events";
  } else if (ad.transport == "subprocess") {
    cmd = ad.cmd;
    mode = ad.stdin_mode;
    output = ad.output_mode;
  } else {
    // An unknown transport is still registered, with a command text that only names the problem.
    // The presets above use just `subprocess` and `http`.
    cmd = "# unsupported bridge transport: " + ad.transport;
    mode = "stdin-text";
    output = "text-lines";
  }
  // Both prompt modes take the same `prompt` object; any other mode gets a bare object schema that
  // leaves the fields open.
  json input = (mode == "stdin-text" || mode == "prompt-arg")
                   ? prompt_schema("User prompt passed to the LLM CLI via stdin or argv.")
                   : json{{"type", "object"}};
  json body{{"id", cap},
            {"cmd", cmd},
            {"mode", mode},
            {"output", output},
            {"shortDescription", b.meta.short_},
            {"description", b.meta.short_},
            {"useAuthProxy", false},
            {"trustCaller", false},
            {"inputSchema", input},
            {"outputSchema", text_schema("Model reply text concatenated from streamed chunks.")}};
  // Of the presets above, claude-code and codex-cli have a proxy table. The keys inside
  // `bridgeProxy` are in snake case, unlike the outer ones, and `secret_env` passes on the name of
  // the variable, not its value.
  if (ad.proxy) {
    body["bridgeProxy"] = {{"upstream_base_url", ad.proxy->upstream_base_url},
                           {"inject_env", ad.proxy->inject_env},
                           {"secret_env", ad.proxy->secret_env},
                           {"auth_style", ad.proxy->auth_style}};
    body["envPassthrough"] = ad.env_passthrough;
    body["stdinMode"] = ad.stdin_mode;
    body["outputMode"] = ad.output_mode;
  }
  auto registering = register_with_daemon(a.api, body.dump());
  auto done = co_await std::move(registering);
  if (!done) co_return done.error();
  std::printf("✓ cap `%s` registered via providers/%s.toml (bridge/%s)\n", cap.c_str(),
              b.meta.id.c_str(), ad.transport.c_str());
  std::printf("    short: %s\n", b.meta.short_.c_str());
  // A subprocess preset has a command and the http one a URL, so each line is printed only when
  // its value is there.
  if (!ad.cmd.empty()) std::printf("    cmd:   %s\n", ad.cmd.c_str());
  if (ad.base_url) std::printf("    url:   %s\n", ad.base_url->c_str());
  std::fputs(callable_line(cap).c_str(), stdout);
  std::fflush(stdout);
  // A bridge passes no model names, so that list is empty, and env_passthrough stands where
  // provider_road() puts the key variable. The flag is true only for a subprocess.
  VerifyRequest v{"providers/" + b.meta.id + ".toml",
                  ad.env_passthrough,
                  {},
                  ad.transport == "subprocess",
                  a.api,
                  cap,
                  a.no_verify};
  auto verifying = verify_install(std::move(v));
  co_await std::move(verifying);
  co_return Result<void>();
}

void print_try_lines(const std::string& id) {
  const std::string q = shell_quote(id);
  std::fprintf(stderr, "  Try: zelk search %s\n", q.c_str());
  std::fprintf(stderr, "       zelk tap ls / zelk tap add <git-url>\n");
  std::fprintf(stderr, "       zelk install %s --from-docs <homepage-url>   (phase 3)\n",
               q.c_str());
}

// Explains a failed lookup on stderr: the closest manifests when there are some, else the number
// searched, and in both cases the general hints.
void print_no_manifest(const std::string& id) {
  auto suggestions = suggest_manifests(id);
  if (suggestions.empty()) {
    std::fprintf(stderr, "no manifest `%s` across %zu indexed manifest(s).\n", id.c_str(),
                 count_indexed_manifests());
    print_try_lines(id);
    return;
  }
  std::fprintf(stderr, "no manifest `%s` — did you mean:\n", id.c_str());
  for (const auto& s : suggestions) {
    const auto& meta = s.entry.manifest.meta;
    // Each suggestion is a complete command; --from names the tap it was found in, because several
    // taps may ship the same id.
    std::fprintf(stderr, "  [%.1f] zelk install %s --from %s   (kind=%s, %s)\n", s.score,
                 shell_quote(meta.id).c_str(), shell_quote(s.entry.tap).c_str(),
                 std::string(tap::kind_name(meta.kind)).c_str(),
                 meta.short_label.value_or("").c_str());
  }
  std::fprintf(stderr, "\n");
  print_try_lines(id);
}

}  // namespace

// Tries the sources in a fixed order: a draft from documentation, the taps, then the built-in
// presets, and last the suggestions. The arguments are taken by value, so the coroutine owns them
// across its suspensions and can lend them to the roads it awaits.
boost::asio::awaitable<Result<void>> run(zelk::cmds::InstallArgs args) {
  embedded_tap::ensure_unpacked();
  // With --from-docs neither the taps nor the presets are searched.
  if (args.from_docs) {
    auto drafting = install_from_docs(args.id, *args.from_docs, args.api);
    co_return co_await std::move(drafting);
  }
  std::vector<ScannedManifest> matches;
  // Without --kind every kind is scanned and filtered by id here, so one id shipped under two
  // kinds gives two matches and ends as ambiguous below.
  if (args.kind) {
    matches = manifests_with_id(args.id, *args.kind, args.from);
  } else {
    for (auto kind : all_kinds())
      for (auto& m : scan_manifests(kind, args.from))
        if (m.manifest.meta.id == args.id) matches.push_back(std::move(m));
  }
  // Exactly one match installs at once, and a tap manifest therefore wins over a built-in preset
  // of the same id. The entry can be moved out because the list is not used again.
  if (matches.size() == 1) {
    auto installing = install_manifest(std::move(matches.front()), args);
    co_return co_await std::move(installing);
  }
  // Nothing is chosen for the user: each candidate is listed with its tap, kind and path, and the
  // command ends with an error.
  if (matches.size() > 1) {
    std::fprintf(stderr, "multiple taps ship `%s`:\n", args.id.c_str());
    for (const auto& m : matches)
      std::fprintf(stderr, "  --from %-12s (kind=%s, %s)\n", m.tap.c_str(),
                   std::string(tap::kind_name(m.manifest.meta.kind)).c_str(), m.path.c_str());
    co_return Error("ambiguous — re-run with --from <tap>");
  }
  // No tap ships the id: the presets built into the program.
  if (args.as && !core::is_plain_name(*args.as))
    co_return Error("cap id `" + *args.as +
                    "` is not a plain name (no \"/\", not \".\" or \"..\")");
  if (auto p = pv::builtin_manifest(args.id)) {
    // `p` lives only inside this block, which is enough because the road is awaited to its end
    // before the block is left.
    auto road = provider_road(*p, false, args);
    co_return co_await std::move(road);
  }
  // Reached only when the first preset list lacks the id, so that list wins if both have it. The
  // `true` selects the anthropic protocol.
  if (auto p = pv::builtin_anthropic_manifest(args.id)) {
    auto road = provider_road(*p, true, args);
    co_return co_await std::move(road);
  }
  if (auto text = bridge_preset_text(args.id)) {
    auto parsed = ab::parse_bridge_manifest(*text);
    if (parsed) {
      auto road = bridge_road(*parsed, args);
      co_return co_await std::move(road);
    }
    // A preset that does not parse is reported, and control then falls through to the suggestions
    // and the final error.
    std::fprintf(stderr, "⚠ failed to parse bundled bridge provider `%s`: %s\n", args.id.c_str(),
                 parsed.error().message().c_str());
  }
  // The details go to stderr first; the returned error is only a short closing message.
  print_no_manifest(args.id);
  co_return Error("nothing to install");
}

}  // namespace zelk::cli::cmds::install
