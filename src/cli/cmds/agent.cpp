/*
 * Carries out the `agent` subcommands, largely through HTTP requests to the daemon. run picks a
 * handler by the type held in the command variant, and add branches again into a workflow, a
 * custom command, a preset or a hand-over to install::run. Registrations go through
 * install::register_cap with a JSON body, and set_peer_trust uses the same call to send back a
 * whole stored entry. The trust commands read the caps store directly, while list and init ask the
 * daemon for its capabilities. Failures come back as Result errors, which run passes on to its
 * caller.
 */
#include "cli/cmds/agent.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/caps_store.h"
#include "cli/cmds/install.h"
#include "cli/cmds/onboarding.h"
#include "codec/codec.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "identity/zelk_dir.h"
#include "protocol/session_strategy.h"
#include "workflow_types/workflow_def.h"

namespace zelk::cli::cmds::agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string plain_status(int status) {
  return install::status_text(status);
}

json strategy_json(const protocol::SessionStrategy& s) {
  return codec::to_value(s);
}

// Takes the name of an environment variable, not the token itself. The other members of
// ProxyMediated keep their defaults.
protocol::SessionStrategy proxy_mediated(std::string token_env) {
  protocol::ProxyMediated p;
  p.token_env = std::move(token_env);
  return protocol::SessionStrategy(p);
}

// Gives the first word in lower case without its directory: "  /usr/bin/Claude --print" becomes
// "claude". A blank command gives an empty string.
std::string program_name(std::string_view cmd) {
  const auto words = cmd.find_first_not_of(" \t\r\n");
  if (words == std::string_view::npos) return {};
  cmd.remove_prefix(words);
  std::string word(cmd.substr(0, cmd.find_first_of(" \t\r\n")));
  word = zelk::agent::ascii_lower(word);
  // A word that ends in a slash is kept whole, since cutting after that slash would leave nothing.
  if (auto slash = word.rfind('/'); slash != std::string::npos && slash + 1 < word.size())
    word = word.substr(slash + 1);
  return word;
}

// The first match wins, so the order of the tests matters. The text search covers kind, id and
// command together: an id such as "my-gpt" is enough for "openai". Without a match add_cmd leaves
// the auth proxy off unless --provider was given.
std::optional<std::string> infer_provider(const std::string& kind, const std::string& id,
                                          const std::string& cmd) {
  const std::string text = zelk::agent::ascii_lower(kind + " " + id + " " + cmd);
  const std::string prog = program_name(cmd);
  if (kind == "claude" || prog == "claude" || text.find("anthropic") != std::string::npos)
    return "anthropic";
  // Tested before the openai rules, so that a codex command that also mentions a gpt model stays
  // with "codex".
  if (kind == "codex" || prog == "codex") return "codex";
  if (prog.starts_with("openai") || text.find("openai") != std::string::npos ||
      text.find("gpt") != std::string::npos)
    return "openai";
  return std::nullopt;
}

// Needs a.workflow to be set, which add checks. The file is read, parsed and validated before the
// request, so a broken workflow never reaches the daemon.
boost::asio::awaitable<Result<void>> add_workflow(const zelk::cmds::AgentAdd& a) {
  const std::string file = *a.workflow;
  auto text = read_file(file);
  if (!text) co_return std::move(text).error().context("read workflow file `" + file + "`");
  auto def = workflow_types::spec::from_yaml_str(*text);
  if (!def)
    co_return std::move(def).error().context("parse workflow `" + file +
                                             "` (must be YAML or JSON)");
  // validate returns either an order of the nodes or an error. Only the error matters here; the
  // order is dropped.
  auto order = workflow_types::spec::validate(*def);
  if (auto* err = std::get_if<workflow_types::spec::SpecError>(&order))
    co_return Error("workflow `" + file + "` has DAG errors: " + err->message());
  // The id comes from --id, else from the workflow's own name when that is not empty, else from
  // the kind argument.
  const std::string id = a.id ? *a.id : !def->name.empty() ? def->name : a.kind;
  const std::size_t nodes = def->nodes.size();
  const std::string short_text = a.short_ ? *a.short_
                                 : !def->description.empty()
                                     ? def->description
                                     : "workflow with " + std::to_string(nodes) + " nodes";
  // The command is empty because a workflow cap is described by its definition in "workflowDef"
  // instead.
  json body{{"id", id},
            {"cmd", ""},
            {"shortDescription", short_text},
            {"description", def->description},
            {"workflowDef", codec::to_value(*def)}};
  auto registering = install::register_cap(a.api, body.dump());
  auto done = co_await std::move(registering);
  if (!done) co_return done.error();
  std::printf("✓ workflow `%s` registered (%zu nodes)\n", id.c_str(), nodes);
  std::printf("  Callable from this machine or any remote zelk node:\n");
  std::printf("    zelk call --capability %s --input '{\"...\":\"...\"}'\n",
              install::shell_quote(id).c_str());
  std::printf(
      "  Run `zelk describe %s` to inspect the DAG; sub-task tree shows live via `zelk status "
      "<run-id>`.\n",
      install::shell_quote(id).c_str());
  std::fflush(stdout);
  co_return Result<void>();
}

// Needs a.cmd to be set: add either checks it or fills it from a preset. All refusals come before
// register_cap, so a rejected combination leaves nothing registered.
boost::asio::awaitable<Result<void>> add_cmd(const zelk::cmds::AgentAdd& a) {
  const std::string cmd = *a.cmd;
  const std::string short_text = a.short_ ? *a.short_ : "custom: " + a.kind;
  const std::string description = "custom driver `" + a.kind + "`";
  // Without --session-strategy the cap is stateless. Choosing proxy-mediated here fixes the token
  // variable to OPENAI_API_KEY; the `agent strategy` command lets the user name another.
  protocol::SessionStrategy strategy = protocol::SessionStrategy(protocol::Stateless{});
  if (a.session_strategy) {
    if (*a.session_strategy == "stateless")
      strategy = protocol::SessionStrategy(protocol::Stateless{});
    else if (*a.session_strategy == "proxy-mediated")
      strategy = proxy_mediated("OPENAI_API_KEY");
    else
      co_return Error("unknown --session-strategy value: " + *a.session_strategy);
  }
  const std::string id = a.id ? *a.id : a.kind;
  // The id is later turned into a path by agents_md_path, so names with a slash and the names "."
  // and ".." are refused first.
  if (!core::is_plain_name(id))
    co_return Error("cap id `" + id + "` is not a plain name (no \"/\", not \".\" or \"..\")");
  // An explicit --provider wins over the guess.
  std::optional<std::string> provider = a.provider ? a.provider : infer_provider(a.kind, id, cmd);
  // The proxy is on by default as soon as a provider is known. With --no-auth-proxy the provider
  // is still sent in the body, but "useAuthProxy" is false.
  const bool use_proxy = !a.no_auth_proxy && provider.has_value();
  // This only warns when neither a key file nor the environment variable is there; the
  // registration goes on, so the key can be set afterwards.
  if (a.kind == "codex" && use_proxy && !a.trust_caller) {
    std::error_code ec;
    const bool key_file = fs::exists(identity::zelk_dir() / "auth-proxy" / "openai-key.json", ec);
    if (!key_file && !std::getenv("OPENAI_API_KEY")) {
      std::fprintf(stderr,
                   "⚠ codex 默认走 auth-proxy → api.openai.com, 但你没设 OPENAI_API_KEY.\n");
      std::fprintf(stderr,
                   "  如果是 ChatGPT Plus OAuth (~/.codex/auth.json): 加 --trust-caller "
                   "--no-auth-proxy 让 codex 直接读 OAuth token\n");
      std::fprintf(stderr,
                   "  如果有真 API key: `zelk auth set --provider openai sk-...` "
                   "再重试，让它走 proxy（更安全）\n");
    }
  }
  // The three levels L0 to L2 are refused together with the proxy. L3, or no level at all, passes,
  // and so does any level once --no-auth-proxy is given.
  if (use_proxy && a.sandbox_level &&
      (*a.sandbox_level == "L0" || *a.sandbox_level == "L1" || *a.sandbox_level == "L2"))
    co_return Error("--sandbox-level " + *a.sandbox_level +
                    " 和 auth-proxy 不能共存：\n  子进程能 `cat ~/.codex/auth.json` 绕过 daemon "
                    "内的凭据隔离.\n  要么去掉 --sandbox-level（走默认 L3），要么显式 "
                    "--no-auth-proxy.");
  // An absent provider or sandbox level is sent as an explicit null, so the body has the same keys
  // for each cap registered here.
  json body{{"id", id},
            {"cmd", cmd},
            {"mode", a.mode},
            {"output", "text-lines"},
            {"shortDescription", short_text},
            {"description", description},
            {"useAuthProxy", use_proxy},
            {"provider", provider ? json(*provider) : json(nullptr)},
            {"trustCaller", a.trust_caller},
            {"sandboxLevel", a.sandbox_level ? json(*a.sandbox_level) : json(nullptr)},
            {"sessionStrategy", strategy_json(strategy)},
            {"inputSchema", nullptr},
            {"outputSchema", nullptr}};
  auto registering = install::register_cap(a.api, body.dump());
  auto done = co_await std::move(registering);
  if (!done) co_return done.error();
  std::printf("✓ agent `%s` registered (cmd: %s)\n", id.c_str(), cmd.c_str());
  std::printf("  Callable from this machine or any remote zelk node:\n");
  std::printf("    zelk call --capability %s --input '{\"text\":\"...\"}'\n",
              install::shell_quote(id).c_str());
  std::fflush(stdout);
  const fs::path md = core::agents_md_path(id);
  std::error_code ec;
  // An existing AGENTS.md is kept unless the user named a file to use. In that case the code goes
  // on to author_agents_md.
  if (fs::exists(md, ec) && !a.agents_md_file) {
    std::fprintf(stderr, "ℹ AGENTS.md already at %s — leaving it alone.\n", md.c_str());
    std::fprintf(stderr, "  Replace it with `zelk agent init %s` if desired.\n", id.c_str());
    co_return Result<void>();
  }
  onboarding::AgentsMdOptions opts{a.agents_md_mode, a.agents_md_file, a.agents_md_describe, a.api};
  auto authoring = onboarding::author_agents_md(opts, id, a.kind);
  auto outcome = co_await std::move(authoring);
  // The cap is already registered by now, so a failure to write AGENTS.md is only a warning and
  // the command still succeeds. An outcome of zero bytes prints nothing.
  if (!outcome) {
    std::fprintf(stderr, "⚠ AGENTS.md onboarding failed: %s\n", outcome.error().message().c_str());
    std::fprintf(stderr, "  Run `zelk agent init %s` later to retry.\n", id.c_str());
  } else if (outcome->bytes > 0) {
    std::fprintf(stderr, "  AGENTS.md → %s (%zu bytes)\n", outcome->path.c_str(), outcome->bytes);
  }
  co_return Result<void>();
}

// The first form that applies wins: --workflow, then --cmd, then a preset, then install. The
// arguments are taken by value because add_workflow and add_cmd hold references to them across
// their waits, and this frame keeps them alive.
boost::asio::awaitable<Result<void>> add(zelk::cmds::AgentAdd a) {
  if (a.workflow) {
    auto adding = add_workflow(a);
    co_return co_await std::move(adding);
  }
  if (a.cmd) {
    auto adding = add_cmd(a);
    co_return co_await std::move(adding);
  }
  if (llm_presets::find_preset(a.kind)) {
    // A preset row (only in tests: the table is empty) registers its command as a cap.
    auto preset = *llm_presets::find_preset(a.kind);
    // add_cmd reads a.cmd without checking it, so the preset's command has to be filled in first.
    // A short description given by the user is kept.
    a.cmd = preset.command;
    if (!a.short_) a.short_ = preset.short_description;
    auto adding = add_cmd(a);
    co_return co_await std::move(adding);
  }
  std::fprintf(stderr, "ℹ `zelk agent add %s` → `zelk install %s` (presets removed in alpha.38).\n",
               a.kind.c_str(), a.kind.c_str());
  // Only the kind, the daemon address and the chosen id are handed over; the other install
  // arguments keep their defaults.
  zelk::cmds::InstallArgs args;
  args.id = a.kind;
  args.api = a.api;
  args.as = a.id;
  auto installing = install::run(std::move(args));
  co_return co_await std::move(installing);
}

boost::asio::awaitable<Result<void>> list(const zelk::cmds::AgentList& a) {
  auto getting = get_json(a.api + "/capabilities");
  auto value = co_await std::move(getting);
  if (!value) co_return value.error();
  // An answer that is not an array is treated like an empty list and is not an error.
  if (!value->is_array() || value->empty()) {
    std::printf("(none) — run `zelk agent add <kind>` to add an LLM driver\n");
    co_return Result<void>();
  }
  std::printf("Registered caps:\n");
  for (const auto& c : *value) {
    // Fields are checked for presence and type before reading, so one odd entry does not stop the
    // listing: a missing id shows as "?", a missing type as "tool".
    const std::string id =
        c.is_object() && c.contains("id") && c["id"].is_string() ? c["id"].get<std::string>() : "?";
    const std::string short_text =
        c.is_object() && c.contains("shortDescription") && c["shortDescription"].is_string()
            ? c["shortDescription"].get<std::string>()
            : "";
    std::string type = "tool";
    if (c.is_object() && c.contains("type") && c["type"].is_string()) type = c["type"];
    // Known types are padded after the bracket and others inside it: "[tool]" fills 11 columns,
    // and "llm" becomes "[llm     ]" plus a space, also 11. The ids line up as long as an unknown
    // type has at most 8 characters.
    if (type == "tool" || type == "agent" || type == "workflow")
      std::printf("  %-11s%-18s %s\n", ("[" + type + "]").c_str(), id.c_str(), short_text.c_str());
    else
      std::printf("  [%-8s] %-18s %s\n", type.c_str(), id.c_str(), short_text.c_str());
  }
  std::fflush(stdout);
  co_return Result<void>();
}

// The id is percent-encoded because it becomes one segment of the URL path. An answer outside 200
// to 299 is returned as an error together with the body the daemon sent.
boost::asio::awaitable<Result<void>> remove(const zelk::cmds::AgentRemove& a) {
  auto sending = install::send("DELETE", a.api + "/capabilities/" + percent_encode(a.id),
                               std::nullopt, true, std::chrono::seconds(5));
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  if (res->status < 200 || res->status > 299)
    co_return Error("HTTP " + plain_status(res->status) + ": " + res->body);
  std::printf("✓ removed %s\n", a.id.c_str());
  co_return Result<void>();
}

// Makes sure the daemon knows the cap before a file is written for it. If it does not, the error
// lists the registered ids to help with a mistyped name.
boost::asio::awaitable<Result<void>> init(const zelk::cmds::AgentInit& a) {
  auto getting = get_json(a.api + "/capabilities");
  auto value = co_await std::move(getting);
  if (!value) co_return value.error();
  std::vector<std::string> ids;
  // Entries without a string id are skipped. An answer that is not an array leaves the list empty,
  // which leads to the "not registered" error below.
  if (value->is_array())
    for (const auto& c : *value)
      if (c.is_object() && c.contains("id") && c["id"].is_string()) ids.push_back(c["id"]);
  if (std::find(ids.begin(), ids.end(), a.cap_id) == ids.end()) {
    std::string joined;
    for (const auto& i : ids) joined += (joined.empty() ? "" : ", ") + i;
    co_return Error("cap `" + a.cap_id + "` not registered on this daemon.\nRegistered caps: " +
                    (joined.empty() ? "(none)" : joined) + "\nAdd it first: zelk agent add " +
                    a.cap_id);
  }
  onboarding::AgentsMdOptions opts{a.agents_md_mode, a.agents_md_file, a.agents_md_describe, a.api};
  auto authoring = onboarding::author_agents_md(opts, a.cap_id, a.kind.value_or("custom"));
  auto outcome = co_await std::move(authoring);
  if (!outcome) co_return outcome.error();
  std::printf("✓ AGENTS.md for `%s` → %s (source=%s)\n", a.cap_id.c_str(), outcome->path.c_str(),
              outcome->source.c_str());
  co_return Result<void>();
}

// Reads the caps store and sends no request, so it does not need a running daemon. A cap without
// trusted peers is a success with a note; only an unknown cap is an error.
Result<void> trust_list(const zelk::cmds::AgentTrustList& a) {
  for (const auto& e : caps_store::load()) {
    if (e.id != a.cap) continue;
    if (e.trusted_peers.empty()) {
      std::printf("(no trusted peers on `%s` — all callers sandboxed unless trustCaller=true)\n",
                  a.cap.c_str());
    } else {
      std::printf("trusted peers on `%s`:\n", a.cap.c_str());
      for (const auto& p : e.trusted_peers) std::printf("  %s\n", p.c_str());
    }
    return {};
  }
  return Error("cap `" + a.cap + "` not found");
}

boost::asio::awaitable<Result<void>> strategy(const zelk::cmds::AgentStrategy& a) {
  protocol::SessionStrategy s = protocol::SessionStrategy(protocol::Stateless{});
  // Nothing to do: `s` already starts out as stateless, and the upstream format and token variable
  // are not looked at.
  if (a.kind == "stateless") {
  } else if (a.kind == "proxy-mediated") {
    // The format is only checked here; proxy_mediated receives just the name of the token
    // variable.
    if (a.upstream_format != "openai-responses")
      co_return Error("unknown --upstream-format: " + a.upstream_format);
    s = proxy_mediated(a.token_env);
  } else {
    co_return Error("unknown kind: " + a.kind);
  }
  const std::string url = a.api + "/capabilities/" + percent_encode(a.cap_id) + "/strategy";
  auto sending = install::send("PUT", url, strategy_json(s).dump(), true, std::chrono::seconds(8));
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  if (res->status < 200 || res->status > 299)
    co_return Error("HTTP " + plain_status(res->status) + ": " + res->body);
  std::printf("✓ cap `%s` strategy → %s\n", a.cap_id.c_str(), a.kind.c_str());
  co_return Result<void>();
}

}  // namespace

// Used by list and init. Failed requests, statuses outside 200 to 299 and bodies that are not JSON
// all become errors, so callers only need to check the shape of the value.
boost::asio::awaitable<Result<json>> get_json(std::string url) {
  auto sending = install::send("GET", url, std::nullopt, false, std::chrono::seconds(5));
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  // Tested before the general status check so that these two statuses give the hint to start the
  // daemon instead of a bare status line.
  if (res->status == 502 || res->status == 503)
    co_return Error("daemon not responding. Run `zelk serve` or `zelk` to enter the REPL.");
  if (res->status < 200 || res->status > 299) co_return Error("HTTP " + plain_status(res->status));
  json value = json::parse(res->body, nullptr, false);
  if (value.is_discarded()) co_return Error("GET " + url + ": the answer is not JSON");
  co_return value;
}

// Changes one cap's list of trusted peers by taking the entry from the caps store, editing it and
// registering it again at `api`. Adding a peer that is there or removing one that is not succeeds
// without a request.
boost::asio::awaitable<Result<void>> set_peer_trust(std::string cap, std::string peer,
                                                    std::string api, bool add) {
  std::optional<protocol::BridgeCapEntry> found;
  // The loaded list lives only as long as this loop, so the matching entry is moved out before
  // leaving it.
  for (auto& e : caps_store::load())
    if (e.id == cap) {
      found = std::move(e);
      break;
    }
  if (!found) co_return Error("cap `" + cap + "` not found in ~/.zelk/caps.json");
  // A reference into `found`, so the edits below change the entry that is sent back.
  auto& peers = found->trusted_peers;
  if (add) {
    if (std::find(peers.begin(), peers.end(), peer) != peers.end()) {
      std::printf("ℹ peer already trusted: %s\n", peer.c_str());
      co_return Result<void>();
    }
    peers.push_back(peer);
  } else {
    const std::size_t before = peers.size();
    // Removes all equal entries, so removing p from [p, q, p] leaves [q]. The size before and
    // after tells whether the peer was there at all.
    std::erase(peers, peer);
    if (peers.size() == before) {
      std::printf("ℹ peer not in list: %s\n", peer.c_str());
      co_return Result<void>();
    }
  }
  // The whole stored entry goes back with only the list changed, so the cap keeps its
  // sandbox level, schemas, workflow, strategy and approval settings.
  json body = codec::to_value(*found);
  auto registering = install::register_cap(api, body.dump());
  auto done = co_await std::move(registering);
  if (!done) co_return done.error();
  if (add)
    std::printf("✓ trusted %s → cap `%s`\n", peer.c_str(), cap.c_str());
  else
    std::printf("✓ untrusted %s ← cap `%s`\n", peer.c_str(), cap.c_str());
  std::printf("  (%zu peers now trusted on `%s`)\n", peers.size(), cap.c_str());
  co_return Result<void>();
}

void print_drivers() {
  std::printf("Available drivers (zelk agent add <kind>):\n");
  for (const auto& id : llm_presets::preset_ids()) {
    auto p = llm_presets::find_preset(id);
    // The lookup may come back empty, in which case the description is left blank. With no presets
    // only the heading and the hint are printed.
    std::printf("  %-12s %s\n", id.c_str(), p ? p->short_description.c_str() : "");
  }
  std::printf("\n");
  std::printf("Install a local LLM CLI, then run `zelk agent add <kind>` to register it.\n");
  std::fflush(stdout);
}

// Passes a found preset through and turns an empty one into an error that lists the known ids.
// With no presets nothing follows "available: ".
Result<llm_presets::Preset> unknown_kind_error(const std::optional<llm_presets::Preset>& preset,
                                               std::string_view kind) {
  if (preset) return *preset;
  std::string ids;
  for (const auto& id : llm_presets::preset_ids()) ids += (ids.empty() ? "" : ", ") + id;
  return Error("unknown kind `" + std::string(kind) + "`. available: " + ids +
               "\nor use --cmd to define a custom one");
}

// Only an absent text gives the fallback; one that is present but empty is returned as it is.
std::string text_or_default(const std::optional<std::string>& text, std::string_view fallback) {
  return text ? *text : std::string(fallback);
}

// The command is taken by value and stays in this coroutine's frame, so handlers that take their
// arguments by reference can use them until they finish.
boost::asio::awaitable<Result<void>> run(zelk::cmds::AgentCommand command) {
  if (auto* a = std::get_if<zelk::cmds::AgentAdd>(&command)) {
    auto adding = add(*a);
    co_return co_await std::move(adding);
  }
  if (auto* a = std::get_if<zelk::cmds::AgentInit>(&command)) {
    auto initing = init(*a);
    co_return co_await std::move(initing);
  }
  if (auto* a = std::get_if<zelk::cmds::AgentList>(&command)) {
    auto listing = list(*a);
    co_return co_await std::move(listing);
  }
  if (auto* a = std::get_if<zelk::cmds::AgentRemove>(&command)) {
    auto removing = remove(*a);
    co_return co_await std::move(removing);
  }
  if (std::holds_alternative<zelk::cmds::AgentDrivers>(command)) {
    print_drivers();
    co_return Result<void>();
  }
  if (auto* a = std::get_if<zelk::cmds::AgentStrategy>(&command)) {
    auto switching = strategy(*a);
    co_return co_await std::move(switching);
  }
  // Reached when none of the tests above matched. std::get throws if the command holds some other
  // type, so a new subcommand needs its own test before this line.
  auto& trust = std::get<zelk::cmds::AgentTrust>(command);
  if (auto* t = std::get_if<zelk::cmds::AgentTrustList>(&trust.command)) co_return trust_list(*t);
  if (auto* t = std::get_if<zelk::cmds::AgentTrustAdd>(&trust.command)) {
    auto adding = set_peer_trust(t->cap, t->peer, t->api, true);
    co_return co_await std::move(adding);
  }
  // The same pattern for the trust commands: whatever is neither list nor add must be a removal.
  auto& t = std::get<zelk::cmds::AgentTrustRemove>(trust.command);
  auto removing = set_peer_trust(t.cap, t.peer, t.api, false);
  co_return co_await std::move(removing);
}

}  // namespace zelk::cli::cmds::agent
