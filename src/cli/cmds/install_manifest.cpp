// Installing one tap manifest by its kind: llm, workflow, agent, bridge or tool.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/cmds/install.h"
#include "cli/cmds/llm_presets.h"
#include "cli/cmds/publish_backend.h"
#include "cli/cmds/tap.h"
#include "codec/codec.h"
#include "core/files.h"
#include "core/paths.h"
#include "workflow_types/workflow_def.h"

namespace zelk::cli::cmds::install {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::ManifestKind;

namespace {

// An absent value becomes a JSON null, so the member is present in the body either way.
json opt_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// Gives ["a", "b"] for the items a and b, and [] for none. Quotes inside an item are not escaped,
// so the result is meant for messages and not for parsing.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// Applies the manifest's security section and registers the body.
boost::asio::awaitable<Result<void>> secure_and_register(
    const std::string& api, json body, const std::optional<manifest::SecurityManifest>& security) {
  // Validation comes first, so a bad security value ends the install before the daemon is
  // contacted. `api` and `security` are references and must outlive the await; the body is a copy
  // of its own because members are added to it.
  auto applied = apply_security(body, security);
  if (!applied) co_return applied.error();
  std::string text = body.dump();
  auto registering = register_cap(api, std::move(text));
  co_return co_await std::move(registering);
}

// The prompt file named by the manifest, which must lie inside the manifest's own tap (a
// manifest must not be able to send, say, the node key to a model as its prompt).
Result<std::string> read_prompt_file(const ScannedManifest& entry, const std::string& file) {
  // A relative name counts from the manifest's folder, not from the directory the user happens to
  // be in. A manifest path without a folder part falls back to ".".
  fs::path p(file);
  if (!p.is_absolute()) {
    fs::path dir = entry.path.parent_path();
    p = (dir.empty() ? fs::path(".") : dir) / p;
  }
  std::error_code ec;
  // Both paths are made canonical before they are compared, so symbolic links and ".." are
  // resolved first. With the tap at /t/acme and the manifest in /t/acme/agents, "../p.md" becomes
  // "p.md" relative to the tap and passes, while "../../x/p.md" becomes "../x/p.md" and is
  // refused.
  const fs::path tap_root = fs::weakly_canonical(tap::tap_dir(entry.tap), ec);
  const fs::path resolved = fs::weakly_canonical(p, ec);
  auto rel = resolved.lexically_relative(tap_root);
  if (ec || rel.empty() || *rel.begin() == "..")
    return Error("read system_prompt_file " + p.string() + ": outside the tap `" + entry.tap +
                 "`; a prompt file must live in the manifest's tap");
  // Reads the resolved path, the same one that was checked, and not the name as written in the
  // manifest.
  auto text = read_file(resolved);
  if (!text) return Error("read system_prompt_file " + p.string() + ": " + text.error().message());
  return text;
}

// Registers the driver command of the manifest as a cap. A missing key or program gives a warning
// and the install goes on, since both can be supplied later; a missing [driver] is an error,
// because there would be no command to register.
boost::asio::awaitable<Result<void>> install_llm(const ScannedManifest& e, const std::string& cap,
                                                 const zelk::cmds::InstallArgs& a) {
  const auto& m = e.manifest;
  const auto& meta = m.meta;
  auto keys = required_env_keys(m);
  auto models = declared_models(m);
  // Looks at the environment of this command, and a variable that is set but empty counts as
  // present.
  if (m.auth && m.auth->mode == "apikey" && m.auth->env_var) {
    const char* v = std::getenv(m.auth->env_var->c_str());
    if (!v)
      std::fprintf(stderr,
                   "⚠ env `%s` not set; the cap will register but calls fail until you export "
                   "it.\n  Tip: zelk auth set --provider %s <key>\n",
                   m.auth->env_var->c_str(), shell_quote(meta.protocol.value_or(meta.id)).c_str());
  }
  if (!m.driver)
    co_return Error("manifest `" + meta.id +
                    "` has no [driver] block — pure-HTTP install path is phase 3 (\n  use the "
                    "hardcoded preset for now: `zelk publish llm " +
                    meta.id + "`)");
  if (m.driver->bin && !llm_presets::find_on_path(*m.driver->bin))
    std::fprintf(stderr, "⚠ `%s` not found on PATH; install it before calling this cap.\n",
                 m.driver->bin->c_str());
  // The first label that is present wins: short, then display, then a generated one. The
  // description falls back to this text in turn, so both members always have a value.
  const std::string short_text = meta.short_label ? *meta.short_label
                                 : meta.display   ? *meta.display
                                                  : "LLM `" + meta.id + "` (manifest)";
  const std::string description = meta.description.value_or(short_text);
  json provider = nullptr;
  // Folds "openai-compat" into "openai" and passes other protocols through. So "openai-compat"
  // gives provider "openai" with the auth proxy on, "custom" gives "custom" with it off, and no
  // protocol gives null with it off.
  if (meta.protocol) {
    const std::string& p = *meta.protocol;
    provider = (p == "openai" || p == "openai-compat") ? "openai"
               : p == "anthropic"                      ? "anthropic"
                                                       : p;
  }
  const bool proxy = provider.is_string() &&
                     (provider == "codex" || provider == "openai" || provider == "anthropic");
  // trustCaller is fixed to false here and not read from the manifest. The security members are
  // added afterwards by secure_and_register.
  json body{{"id", cap},
            {"cmd", m.driver->cmd},
            {"mode", m.driver->mode},
            {"output", m.driver->output},
            {"shortDescription", short_text},
            {"description", description},
            {"useAuthProxy", proxy},
            {"provider", provider},
            {"trustCaller", false}};
  auto registering = secure_and_register(a.api, std::move(body), m.security);
  auto done = co_await std::move(registering);
  if (!done) co_return done.error();
  std::printf("✓ cap `%s` registered (from manifest `%s/%s`)\n", cap.c_str(), e.tap.c_str(),
              meta.id.c_str());
  std::printf("    cmd:      %s\n", m.driver->cmd.c_str());
  std::printf("    callable: zelk call --capability %s --input '{\"prompt\":\"...\"}'\n",
              shell_quote(cap).c_str());
  std::fflush(stdout);
  // The fields are filled by position: label, keys, models, callable, api, cap id, no_verify.
  // Reordering VerifyRequest means changing each of these initialisers in the file.
  VerifyRequest v{
      "manifest `" + e.tap + "/" + meta.id + "`", keys, models, true, a.api, cap, a.no_verify};
  // The check reports by printing and returns nothing, so the install counts as done once
  // registration has succeeded.
  auto verifying = verify_install(std::move(v));
  co_await std::move(verifying);
  co_return Result<void>();
}

// Checks the workflow completely on this side before registering it: first that it has the typed
// shape, then that its graph is valid. A broken definition therefore never gets as far as the
// daemon.
boost::asio::awaitable<Result<void>> install_workflow(const ScannedManifest& e,
                                                      const std::string& cap,
                                                      const zelk::cmds::InstallArgs& a) {
  const auto& m = e.manifest;
  const auto& meta = m.meta;
  if (!m.workflow)
    co_return Error("manifest `" + meta.id + "` is kind=workflow but has no [workflow] block");
  // The section is turned into JSON and read back as a WorkflowDef. The typed form serves the
  // checks and the labels, while the JSON form is what gets sent.
  json def_json = codec::to_value(*m.workflow);
  auto typed = codec::from_value<workflow_types::spec::WorkflowDef>(def_json);
  if (!typed)
    co_return Error("workflow manifest doesn't parse as a typed WorkflowDef: " +
                    typed.error().message());
  auto order = workflow_types::spec::validate(*typed);
  // validate returns a variant; the alternative that matters here is the error, and the computed
  // order itself is not used.
  if (auto* err = std::get_if<workflow_types::spec::SpecError>(&order))
    co_return Error("workflow `" + meta.id + "` has DAG errors: " + err->message());
  const std::size_t nodes = typed->nodes.size();
  const std::string short_text = meta.short_label ? *meta.short_label
                                 : !typed->description.empty()
                                     ? typed->description
                                     : "workflow with " + std::to_string(nodes) + " nodes";
  json body{{"id", cap},
            {"cmd", ""},
            {"shortDescription", short_text},
            {"description", meta.description.value_or(typed->description)},
            {"workflowDef", def_json}};
  auto registering = secure_and_register(a.api, std::move(body), m.security);
  auto done = co_await std::move(registering);
  if (!done) co_return done.error();
  std::printf("✓ workflow `%s` registered (%zu nodes, from manifest `%s/%s`)\n", cap.c_str(), nodes,
              e.tap.c_str(), meta.id.c_str());
  std::printf("    callable: zelk call --capability %s --input '{\"...\":\"...\"}'\n",
              shell_quote(cap).c_str());
  std::fflush(stdout);
  // A workflow's input has no common shape, so callable is false and no smoke call with a prompt
  // is tried. The empty lists mean there are no keys or models to look at.
  VerifyRequest v{
      "workflow manifest `" + e.tap + "/" + meta.id + "`", {}, {}, false, a.api, cap, a.no_verify};
  auto verifying = verify_install(std::move(v));
  co_await std::move(verifying);
  co_return Result<void>();
}

// Wraps the command of an llm manifest in a script that puts a system prompt before the input. It
// takes that command from the manifest in a tap and does not call a registered cap, so the model's
// manifest must be in a tap but need not have been registered.
boost::asio::awaitable<Result<void>> install_agent(const ScannedManifest& e, const std::string& cap,
                                                   const zelk::cmds::InstallArgs& a) {
  const auto& m = e.manifest;
  const auto& meta = m.meta;
  if (!m.agent)
    co_return Error("manifest `" + meta.id + "` is kind=agent but has no [agent] block");
  const std::string& llm = m.agent->llm;
  auto llms = manifests_with_id(llm, "llm", std::nullopt);
  if (llms.empty())
    co_return Error("agent `" + meta.id + "` references LLM manifest `" + llm +
                    "`, which is not installed.\n  Try: zelk install " + shell_quote(llm) +
                    " first.");
  // The scan follows the order of the file system, so with several matches the choice is not
  // ranked; the warning tells the user which tap was taken.
  if (llms.size() > 1)
    std::fprintf(stderr, "⚠ multiple taps ship LLM `%s` — using `%s`\n", llm.c_str(),
                 llms.front().tap.c_str());
  // Refers into `llms`, which must stay alive and unchanged until the last use in the verify step.
  const ScannedManifest& under = llms.front();
  if (!under.manifest.driver)
    co_return Error("underlying LLM manifest `" + llm +
                    "` has no [driver] block — agent wrapping needs a subprocess cmd");
  // Inline text beats the file when both are set. With neither, the prompt stays empty and the
  // same two files are still written, so the registered command has one form in all three cases.
  std::string prompt;
  if (m.agent->system_prompt) {
    prompt = *m.agent->system_prompt;
  } else if (m.agent->system_prompt_file) {
    auto text = read_prompt_file(e, *m.agent->system_prompt_file);
    if (!text) co_return text.error();
    prompt = std::move(*text);
  } else {
    std::fprintf(stderr, "⚠ agent `%s` has no system_prompt — registering a thin alias for `%s`\n",
                 meta.id.c_str(), llm.c_str());
  }
  // The cap id serves as a folder name here, which depends on install_manifest having accepted it
  // as a plain name first.
  const fs::path dir = core::zelk_home() / "agents" / cap;
  std::error_code ec;
  // The error code is not examined; the results of the two writes below decide whether the install
  // goes on. Both files are written before registration, so the registered command finds its
  // script. If the daemon then refuses, the files stay behind.
  fs::create_directories(dir, ec);
  const fs::path prompt_path = dir / "system_prompt.md";
  if (auto w = write_file_atomic(prompt_path, prompt); !w)
    co_return w.error().context("write " + prompt_path.string());
  // The daemon splits a cap's command at blanks without shell quoting, so the pipe lives in
  // a small script beside the prompt: the model gets the prompt, then the caller's input.
  const fs::path script_path = dir / "run.sh";
  // In `cat <prompt> - | <command>` the "-" stands for standard input, which gives the prompt
  // first and the caller's text second. The prompt path is quoted for the shell, while the driver
  // command is inserted as it is, since its blanks must still separate arguments.
  const std::string script =
      "#!/bin/sh\n# agent cap " + cap + ": system prompt, then the input\ncat " +
      shell_quote(prompt_path.string()) + " - | " + under.manifest.driver->cmd + "\n";
  if (auto w = write_file_atomic(script_path, script); !w)
    co_return w.error().context("write " + script_path.string());
  // Started through sh, so the script file needs no execute permission.
  const std::string cmd = "sh " + script_path.string();
  const std::string short_text =
      meta.short_label.value_or("SOUL agent `" + meta.id + "` on top of `" + llm + "`");
  // The protocol is compared as written, without the folding done in install_llm, so
  // "openai-compat" has to be listed by itself.
  const auto& proto = under.manifest.meta.protocol;
  const bool proxy = proto && (*proto == "codex" || *proto == "openai" || *proto == "anthropic" ||
                               *proto == "openai-compat");
  // The mode is fixed to stdin-text because the script reads the caller's input from standard
  // input. The output format is the model driver's, as the last command of the pipe writes the
  // result. The security section applied below is the one of the agent manifest.
  json body{{"id", cap},
            {"cmd", cmd},
            {"mode", "stdin-text"},
            {"output", under.manifest.driver->output},
            {"shortDescription", short_text},
            {"description", meta.description.value_or(short_text)},
            {"useAuthProxy", proxy},
            {"provider", opt_text(proto)},
            {"trustCaller", false}};
  auto registering = secure_and_register(a.api, std::move(body), m.security);
  auto done = co_await std::move(registering);
  if (!done) co_return done.error();
  std::printf("✓ agent `%s` registered (LLM=`%s`, prompt at %s)\n", cap.c_str(), llm.c_str(),
              prompt_path.c_str());
  std::fflush(stdout);
  // The list is printed and is not part of the register body, so it restricts nothing at run time.
  if (!m.agent->tools_whitelist.empty())
    std::fprintf(stderr,
                 "  ℹ tools_whitelist %s is advisory in phase 2; runtime enforcement is phase 3.\n",
                 quoted_list(m.agent->tools_whitelist).c_str());
  // Keys and models come from the underlying llm manifest, because that is the command which runs
  // in the end.
  VerifyRequest v{"agent manifest `" + e.tap + "/" + meta.id + "`",
                  required_env_keys(under.manifest),
                  declared_models(under.manifest),
                  true,
                  a.api,
                  cap,
                  a.no_verify};
  auto verifying = verify_install(std::move(v));
  co_await std::move(verifying);
  co_return Result<void>();
}

// Registers nothing and runs nothing: it composes a command for the user to start, so it needs
// neither the daemon nor an await, and no verification follows.
Result<void> install_bridge(const ScannedManifest& e, const std::string& cap) {
  const auto& m = e.manifest;
  const auto& meta = m.meta;
  if (!m.bridge)
    return Error("manifest `" + meta.id + "` is kind=bridge but has no [bridge] block");
  const auto& b = *m.bridge;
  std::string host;
  // The first transport present wins, in the order brindlex_endpoint, hermes_url, mcp_server_cmd.
  // Manifest values are quoted because the user pastes the line into a shell, where a blank or ";"
  // in a URL would otherwise split it. A missing agent id leaves the placeholder <agent-id> to be
  // filled in by hand.
  if (b.brindlex_endpoint)
    host = "BRINDLEX_TOKEN=... BRINDLEX_GATEWAY=" + shell_quote(*b.brindlex_endpoint) +
           " zelk publish brindlex " + (b.agent_id ? shell_quote(*b.agent_id) : "<agent-id>") +
           " --cap-id " + shell_quote(cap);
  else if (b.hermes_url)
    host = "zelk publish http " + shell_quote(*b.hermes_url) + " --id " + shell_quote(cap) +
           " --description " + shell_quote(meta.description.value_or("hermes bridge"));
  else if (b.mcp_server_cmd)
    host = "zelk publish mcp stdio " + shell_quote(*b.mcp_server_cmd);
  else
    return Error("bridge `" + meta.id +
                 "` declares no transport — set one of brindlex_endpoint / hermes_url / "
                 "mcp_server_cmd");
  std::printf("ℹ bridge caps must be hosted by a long-running process.\n");
  std::printf("  Run this in a separate terminal (or under systemd / pm2) to expose `%s`:\n",
              cap.c_str());
  std::printf("\n    %s\n\n", host.c_str());
  std::printf("  (manifest `%s/%s` will be advertised once the bridge process is up.)\n",
              e.tap.c_str(), meta.id.c_str());
  std::fflush(stdout);
  if (!b.env_keys.empty())
    std::fprintf(stderr, "  Required env: %s\n", quoted_list(b.env_keys).c_str());
  return {};
}

// Picks one transport, in the order script_cmd, http_url, mcp_cmd, and ignores the rest. A script
// is registered directly, an HTTP service is handed to the backend publisher, and an MCP server
// merely gets a command printed for the user to run.
boost::asio::awaitable<Result<void>> install_tool(const ScannedManifest& e, const std::string& cap,
                                                  const zelk::cmds::InstallArgs& a) {
  const auto& m = e.manifest;
  const auto& meta = m.meta;
  if (!m.tool) co_return Error("manifest `" + meta.id + "` is kind=tool but has no [tool] block");
  const auto& t = *m.tool;
  const std::string short_text = meta.short_label.value_or("tool `" + meta.id + "`");
  // The description in [tool] beats the one in [meta], and the short label is the last resort.
  const std::string description =
      t.description ? *t.description : meta.description.value_or(short_text);
  const std::string label = "tool manifest `" + e.tap + "/" + meta.id + "`";
  if (t.script_cmd) {
    // A tool gets no auth proxy and no provider member, as it is not a model. The mode may come
    // from the manifest, while the output format is always text-lines.
    json body{{"id", cap},
              {"cmd", *t.script_cmd},
              {"mode", t.mode.value_or("stdin-text")},
              {"output", "text-lines"},
              {"shortDescription", short_text},
              {"description", description},
              {"useAuthProxy", false},
              {"trustCaller", false}};
    auto registering = secure_and_register(a.api, std::move(body), m.security);
    auto done = co_await std::move(registering);
    if (!done) co_return done.error();
    std::printf("✓ tool `%s` registered (script_cmd=`%s`)\n", cap.c_str(), t.script_cmd->c_str());
    std::fflush(stdout);
    // callable is false because a tool need not take a prompt, so the smoke call is left out.
    VerifyRequest v{label, {}, {}, false, a.api, cap, a.no_verify};
    auto verifying = verify_install(std::move(v));
    co_await std::move(verifying);
    co_return Result<void>();
  }
  if (t.http_url) {
    // An HTTP service is served by the backend publisher, which holds the registration and
    // forwards each task until the user presses Ctrl-C.
    auto security = normalize_security(m.security);
    if (!security) co_return security.error();
    publish_backend::PublishBackend args;
    args.id = cap;
    args.description = description;
    args.kind = "tool";
    args.short_ = short_text;
    args.daemon_url = a.api;
    args.backend = *t.http_url;
    args.requires_reverse_tools = security->requires_reverse_tools;
    args.optional_reverse_tools = security->optional_reverse_tools;
    args.workspace_mode = security->workspace_mode;
    args.concurrency = 1;
    auto serving = publish_backend::run(std::move(args));
    Result<void> served = co_await std::move(serving);
    if (!served) co_return served.error();
    print_security_summary(*security);
    std::printf("✓ tool `%s` registered (http_url=`%s`)\n", cap.c_str(), t.http_url->c_str());
    std::fflush(stdout);
    VerifyRequest v{label, {}, {}, false, a.api, cap, a.no_verify};
    auto verifying = verify_install(std::move(v));
    co_await std::move(verifying);
    co_return Result<void>();
  }
  // Returns success although no cap exists yet; the caps appear once the user runs the printed
  // command.
  if (t.mcp_cmd) {
    std::printf("ℹ tool `%s` is an MCP server — needs a long-running proxy.\n", meta.id.c_str());
    std::printf("  Run this in a separate terminal:\n\n");
    std::printf("    zelk publish mcp stdio %s\n\n", shell_quote(*t.mcp_cmd).c_str());
    std::printf("  (registers every tool the MCP server exports as a sibling cap.)\n");
    std::fflush(stdout);
    co_return Result<void>();
  }
  co_return Error("tool `" + meta.id +
                  "` declares no transport — set one of mcp_cmd / http_url / script_cmd");
}

}  // namespace

// Settles the cap id, then hands over to the installer for the manifest's kind. The installers
// take the manifest, cap id and arguments by reference, and these live in this coroutine's frame.
// Each call must therefore be awaited here before returning; passing an unfinished awaitable
// outward would leave it with dangling references.
boost::asio::awaitable<Result<void>> install_manifest(ScannedManifest entry,
                                                      zelk::cmds::InstallArgs args) {
  const auto& meta = entry.manifest.meta;
  std::printf("→ installing `%s` from tap `%s` (kind=%s, %s)\n", meta.id.c_str(), entry.tap.c_str(),
              std::string(tap::kind_name(meta.kind)).c_str(), entry.path.c_str());
  std::fflush(stdout);
  // An alias changes the registered id but not the manifest's own. Installing `foo` with the alias
  // `bar` registers `bar`, while messages still name the source as `tap/foo`.
  const std::string cap = args.as ? *args.as : meta.id;
  // The id becomes a folder name and part of command lines.
  if (!core::is_plain_name(cap))
    co_return Error("cap id `" + cap + "` is not a plain name (no \"/\", not \".\" or \"..\")");
  switch (meta.kind) {
    case ManifestKind::llm: {
      auto installing = install_llm(entry, cap, args);
      co_return co_await std::move(installing);
    }
    case ManifestKind::workflow: {
      auto installing = install_workflow(entry, cap, args);
      co_return co_await std::move(installing);
    }
    case ManifestKind::agent: {
      auto installing = install_agent(entry, cap, args);
      co_return co_await std::move(installing);
    }
    // This installer is a plain function, so its result is returned without an await.
    case ManifestKind::bridge:
      co_return install_bridge(entry, cap);
    case ManifestKind::tool: {
      auto installing = install_tool(entry, cap, args);
      co_return co_await std::move(installing);
    }
  }
  // Reached when the kind holds a value outside the five enumerators. The switch has no default,
  // so a compiler that warns about unhandled enumerators can point here when a kind is added.
  co_return Error("unknown manifest kind");
}

}  // namespace zelk::cli::cmds::install
