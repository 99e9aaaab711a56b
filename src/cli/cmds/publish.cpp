/*
 * Publishes a capability in one of several forms, chosen by run from the command variant. The LLM,
 * script and workflow forms register through agent_add and then finish, while the MCP, HTTP and
 * Brindlex forms hand over to a publisher or bridge coroutine and return its result. Around that
 * step, most forms write a manifest into the local tap and run a self-check against the daemon.
 * The MCP and HTTP forms can also run inside a host: they then wrap the host's serving callback,
 * so that their own step comes before the host's.
 */
#include "cli/cmds/publish.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/agent.h"
#include "cli/cmds/brindlex_bridge.h"
#include "cli/cmds/cap.h"
#include "cli/cmds/publish_backend.h"
#include "cli/cmds/publish_mcp.h"
#include "cli/cmds/tap.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/files.h"
#include "http/client.h"
#include "workflow_types/workflow_def.h"

namespace zelk::cli::cmds::publish {

namespace {

using nlohmann::json;
namespace asio = boost::asio;
using protocol::ManifestKind;

// The framework's hosted gateway, used when BRINDLEX_GATEWAY is not set.
constexpr std::string_view kBrindlexGateway = "https://gateway.brindlex.dev";

void warn(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
}

std::string trimmed_base(std::string api) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  return api;
}

// A variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not UTF-8 is treated as unset, so the callers fall back to their defaults
  // instead of putting broken text into a manifest.
  if (!v || !codec::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The daemon's reply to /info; only the peer id is read.
struct InfoResp {
  std::string peer_id;
};

Result<InfoResp> decode_info(const std::string& body) {
  // Parsing with exceptions off yields a discarded value for malformed text, which becomes an
  // ordinary error here. The message quotes at most the first 80 bytes of the body.
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) return Error("expected a JSON document, got: " + body.substr(0, 80));
  if (!v.is_object()) return Error("invalid type: expected struct InfoResp");
  auto it = v.find("peerId");
  if (it == v.end()) return Error("missing field `peerId`");
  if (!it->is_string()) return Error("invalid type for `peerId`: expected a string");
  return InfoResp{it->get<std::string>()};
}

// ---- Services of the agent command and the cap publishers ----------------------------------
// The agent command's add action as the publish forms use it; the self-check, the backend
// publisher and the framework bridge are those of their own commands.

// The fields of the agent command's add action that the publish forms use.
struct AgentAdd {
  // The publish forms fill this struct by position, so the order of the members matters.
  // Neighbours share a type (cap_id and short_text, input_mode and daemon_url, cmd and workflow),
  // and swapping two of them would still compile while sending each value to the wrong option.
  std::string kind;
  std::optional<std::string> cap_id;
  std::optional<std::string> short_text;
  std::string input_mode;
  std::string daemon_url;
  std::optional<std::string> cmd;
  std::optional<std::string> workflow;
};

// The agent command's add action: the one way the publish forms register a cap.
asio::awaitable<Result<void>> agent_add(AgentAdd a) {
  // Options that are not set here keep the defaults of the add command's own struct.
  zelk::cmds::AgentAdd add;
  add.kind = std::move(a.kind);
  add.id = std::move(a.cap_id);
  add.short_ = std::move(a.short_text);
  add.mode = std::move(a.input_mode);
  add.api = std::move(a.daemon_url);
  add.cmd = std::move(a.cmd);
  add.workflow = std::move(a.workflow);
  auto adding = agent::run(zelk::cmds::AgentCommand(std::move(add)));
  co_return co_await std::move(adding);
}

using cap::report_publish_self_check;

asio::awaitable<Result<void>> run_backend_publisher(BackendOptions o,
                                                    const publish_hosting::Hosted* hosted) {
  // Only the options are moved into the publisher's arguments; hosted is passed on as a bare
  // pointer, so the caller must keep the object alive until this coroutine ends.
  publish_backend::PublishBackend args;
  args.id = std::move(o.id);
  args.description = std::move(o.description);
  args.short_ = std::move(o.short_text);
  args.schema = std::move(o.schema);
  args.output_schema = std::move(o.output_schema);
  args.task_examples = std::move(o.task_examples);
  args.kind = std::move(o.kind);
  args.daemon_url = std::move(o.daemon_url);
  args.backend = std::move(o.backend);
  args.backend_cmd = std::move(o.backend_cmd);
  args.cwd = std::move(o.cwd);
  args.header = std::move(o.header);
  args.concurrency = o.concurrency;
  auto publishing = publish_backend::run(std::move(args), hosted);
  co_return co_await std::move(publishing);
}

asio::awaitable<Result<void>> run_brindlex_bridge() {
  auto bridging = brindlex_bridge::run();
  co_return co_await std::move(bridging);
}

// ---- The forms' own parts ------------------------------------------------------------------

// The last component of a word read as a path when it is an ordinary name.
std::optional<std::string> last_normal_component(std::string_view word) {
  // Empty pieces are skipped, so doubled and trailing slashes do not matter. A "." counts only as
  // the first piece of a relative path: "a/." gives "a", while "." alone gives nothing. A final
  // ".." gives nothing either, since it does not name a file.
  std::vector<std::string_view> parts;
  bool first = true;
  std::size_t i = 0;
  if (!word.empty() && word.front() == '/') first = false;  // the root comes first
  while (i <= word.size()) {
    const std::size_t slash = word.find('/', i);
    const std::string_view piece =
        word.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!piece.empty() && !(piece == "." && !first)) parts.push_back(piece);
    if (!piece.empty()) first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

// Cuts at the last dot only, so "server.tar.gz" gives "server.tar". A leading dot is part of the
// name: ".env" stays whole.
std::string file_stem(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string_view rest = s;
  std::string cur;
  while (!rest.empty()) {
    // next_code_point shortens rest by one character, so the difference in size between before and
    // rest is that character's length in bytes. This copies multi-byte characters whole, and runs
    // of spaces produce no empty words.
    std::string_view before = rest;
    const char32_t c = zelk::agent::next_code_point(rest);
    if (zelk::agent::is_unicode_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(before.substr(0, before.size() - rest.size()));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string derive_mcp_name(const std::string& target) {
  const auto words = split_words(target);
  const std::string word = words.size() >= 2 ? words[1] : words.size() == 1 ? words[0] : target;
  if (auto last = last_normal_component(word)) return file_stem(*last);
  const std::size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Writes the manifest into the local tap; the failure is returned for the form to judge.
asio::awaitable<Result<void>> write_back(ManifestKind kind, std::string id,
                                         manifest::CapManifest m) {
  auto writing = tap::write_manifest(kind, std::move(id), std::move(m));
  auto written = co_await std::move(writing);
  // Only success or failure is passed on; the value that write_manifest returns is dropped.
  if (!written) co_return written.error();
  co_return ok();
}

manifest::CapManifest base_manifest(const std::string& id, ManifestKind kind) {
  manifest::CapManifest m;
  m.meta.id = id;
  m.meta.kind = kind;
  return m;
}

asio::awaitable<Result<void>> publish_workflow(std::string file, std::optional<std::string> name,
                                               std::optional<std::string> id,
                                               std::optional<std::string> short_text,
                                               std::string api) {
  const std::string fallback = name.value_or("workflow");
  // The fallback name serves as the kind, and the optional id is passed on as given. Registration
  // comes first: if it fails, nothing is written to the tap and no check runs.
  AgentAdd add{fallback, id, short_text, "stdin-json", api, std::nullopt, file};
  auto adding = agent_add(std::move(add));
  auto added = co_await std::move(adding);
  if (!added) co_return added.error();
  auto built = workflow_manifest(fallback, id, file, short_text);
  // The cap is registered by now, so a file from which no manifest can be built ends the command
  // successfully, without write-back or self-check.
  if (!built) co_return ok();
  auto writing = write_back(ManifestKind::workflow, built->first, built->second);
  auto written = co_await std::move(writing);
  // A failed write-back is only a warning, since the registration stands without it.
  if (!written) warn("⚠ tap writeback failed: " + written.error().message() + "\n");
  // The id is determined again from the file, as a later change of it would show.
  if (auto again = workflow_manifest(fallback, id, file, short_text)) {
    auto checking = report_publish_self_check(api, again->first);
    co_await std::move(checking);
  }
  co_return ok();
}

asio::awaitable<Result<void>> publish_brindlex(std::optional<std::string> agent,
                                               std::optional<std::string> cap_id_arg,
                                               std::string api) {
  // The bridge is started without arguments, so the daemon address and the given flags travel in
  // the process environment. They must be set before run_brindlex_bridge; the 1 makes a flag
  // override a variable that is already set.
  set_daemon_register_url(api);
  if (agent) ::setenv("BRINDLEX_AGENT_ID", agent->c_str(), 1);
  if (cap_id_arg) ::setenv("BRINDLEX_CAP_ID", cap_id_arg->c_str(), 1);
  // The order of precedence is flag, environment, built-in default. The agent id below follows the
  // same order.
  const std::string cap_id =
      cap_id_arg ? *cap_id_arg : env_text("BRINDLEX_CAP_ID").value_or("brindlex");
  const std::string agent_id =
      agent ? *agent : env_text("BRINDLEX_AGENT_ID").value_or("pomvick-product");
  const std::string gateway = env_text("BRINDLEX_GATEWAY").value_or(std::string(kBrindlexGateway));
  manifest::CapManifest m = base_manifest(cap_id, ManifestKind::bridge);
  m.meta.short_label = "Brindlex bridge for agent `" + agent_id + "`";
  m.meta.description = "Wraps Brindlex agent `" + agent_id + "` via gateway " + gateway;
  m.bridge = manifest::BridgeManifest{};
  m.bridge->brindlex_endpoint = gateway;
  m.bridge->agent_id = agent_id;
  // The manifest records the name of the token variable, not its value.
  m.bridge->env_keys = {"BRINDLEX_TOKEN"};
  auto writing = write_back(ManifestKind::bridge, cap_id, std::move(m));
  (void)co_await std::move(writing);
  // This returns as soon as the check is scheduled, so the bridge below starts without waiting for
  // it.
  auto spawning = delayed_self_check(api, cap_id);
  co_await std::move(spawning);
  auto bridging = run_brindlex_bridge();
  co_return co_await std::move(bridging);
}

}  // namespace

std::string register_url(std::string api) {
  api = trimmed_base(std::move(api));
  if (api.rfind("https://", 0) == 0) return "wss://" + api.substr(8) + "/register";
  if (api.rfind("http://", 0) == 0) return "ws://" + api.substr(7) + "/register";
  return "ws://" + api + "/register";
}

// Changes the environment of the whole process, so it has to run before the publisher that reads
// the address is started, and a later call replaces the earlier address.
void set_daemon_register_url(const std::string& api) {
  ::setenv("ZELK_DAEMON_URL", register_url(api).c_str(), 1);
}

asio::awaitable<void> delayed_self_check(std::string api, std::string cap_id) {
  auto ex = co_await asio::this_coro::executor;
  // The lambda captures nothing and takes its strings by value, so they live in the coroutine's
  // own frame. Captures would be lost when this function returns, long before the timer fires.
  auto task = [](std::string api, std::string cap_id) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await timer.async_wait(asio::use_awaitable);
    auto checking = report_publish_self_check(std::move(api), std::move(cap_id));
    co_await std::move(checking);
  };
  // Spawned on the caller's executor rather than awaited: callers start their publisher only after
  // this returns, so a check awaited here would be over before there was anything to find.
  asio::co_spawn(ex, task(std::move(api), std::move(cap_id)), asio::detached);
}

namespace {

// The self-check of a hosted publisher, after the same pause that the command line's
// delayed check makes, and then the host's own step.
asio::awaitable<void> self_check_then(std::string api, std::string cap_id,
                                      std::function<asio::awaitable<void>()> then) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
  // An error from the wait goes into ec instead of being thrown, and the flow continues to the
  // check and the host's step.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto checking = report_publish_self_check(std::move(api), std::move(cap_id));
  co_await std::move(checking);
  if (then) {
    auto telling = then();
    co_await std::move(telling);
  }
}

// The tap write-back of a hosted publisher's cap, then the host's own step.
asio::awaitable<void> write_back_then(std::string id, manifest::CapManifest m,
                                      std::function<asio::awaitable<void>()> then) {
  // The result is dropped on purpose of the cast: the host's step follows whether or not the
  // manifest could be written.
  auto writing = write_back(ManifestKind::tool, std::move(id), std::move(m));
  (void)co_await std::move(writing);
  if (then) {
    auto telling = then();
    co_await std::move(telling);
  }
}

}  // namespace

std::optional<std::pair<std::string, manifest::CapManifest>> mcp_manifest(
    const std::string& target, zelk::cmds::McpTransport transport) {
  const std::string name = derive_mcp_name(target);
  // An empty name, as from the target "/", cannot serve as a cap id, so there is no manifest.
  // Otherwise the transport decides whether the target is stored as a command or as a URL.
  if (name.empty()) return std::nullopt;
  manifest::CapManifest m = base_manifest(name, ManifestKind::tool);
  m.meta.short_label = "MCP server `" + name + "`";
  m.meta.description = "MCP server published via `zelk publish mcp` (" + target + ")";
  m.tool = manifest::ToolManifest{};
  if (transport == zelk::cmds::McpTransport::stdio)
    m.tool->mcp_cmd = target;
  else
    m.tool->http_url = target;
  return std::pair{name, std::move(m)};
}

std::optional<std::pair<std::string, manifest::CapManifest>> workflow_manifest(
    const std::string& fallback, const std::optional<std::string>& id, const std::string& file,
    const std::optional<std::string>& short_text) {
  // Gives nothing if the file cannot be read, is not a valid definition, or does not survive the
  // round trip through JSON. Callers see no reason for the failure.
  auto text = read_file(file);
  if (!text) return std::nullopt;
  auto def = workflow_types::spec::from_yaml_str(*text);
  if (!def) return std::nullopt;
  // The definition as the manifest's section reads it back from its JSON form.
  auto section = codec::from_value<workflow_types::spec::WorkflowDef>(codec::to_value(*def));
  if (!section) return std::nullopt;
  // An explicit id wins, then the name in the file, then the fallback. With no id, a file named
  // "nightly" is published as "nightly" even if the fallback is "workflow".
  const std::string chosen = id ? *id : (!def->name.empty() ? def->name : fallback);
  manifest::CapManifest m = base_manifest(chosen, ManifestKind::workflow);
  // The short label is the given text, else the file's description, else it stays unset.
  if (short_text)
    m.meta.short_label = *short_text;
  else if (!def->description.empty())
    m.meta.short_label = def->description;
  if (!def->description.empty()) m.meta.description = def->description;
  m.workflow = std::move(*section);
  return std::pair{chosen, std::move(m)};
}

asio::awaitable<Result<void>> report_announced(std::string api, std::string embed) {
  (void)embed;  // accepted for the command line's sake; nothing here reads it
  http::Client client;
  const std::string base = trimmed_base(std::move(api));
  auto getting_info = client.get(base + "/info");
  Result<http::Response> info = co_await std::move(getting_info);
  if (!info) co_return info.error().context("GET daemon /info — daemon 不在？");
  auto decoded = decode_info(info->body);
  // The peer id is checked before the capabilities are requested, so a bad /info reply ends the
  // command without a second request.
  if (!decoded) co_return decoded.error();
  auto getting_caps = client.get(base + "/capabilities");
  Result<http::Response> caps = co_await std::move(getting_caps);
  if (!caps) co_return caps.error().context("GET daemon /capabilities");
  json value = json::parse(caps->body, nullptr, false);
  if (value.is_discarded())
    co_return Error("expected a JSON document, got: " + caps->body.substr(0, 80));
  // Valid JSON that is not an array counts as 0 capabilities rather than as an error.
  const std::size_t count = value.is_array() ? value.size() : 0;
  const std::string out =
      "Zelk is decentralized: the daemon already has " + std::to_string(count) +
      " capability(ies) registered; broadcast + DHT announce them automatically.\n"
      "  peerId: " +
      decoded->peer_id +
      "\n"
      "  No manual publish to a central registry needed.\n"
      "  Verify other nodes can find them: `zelk find <query>` or daemon /find HTTP.\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  co_return ok();
}

asio::awaitable<Result<void>> publish_llm(std::string kind, std::string api,
                                          std::optional<std::string> id,
                                          std::optional<std::string> short_text) {
  // The self-check needs an id even when none was given, so the kind stands in for it. This form
  // writes no manifest to the tap.
  const std::string cap_id = id.value_or(kind);
  AgentAdd add{kind, id, short_text, "stdin-text", api, std::nullopt, std::nullopt};
  auto adding = agent_add(std::move(add));
  auto added = co_await std::move(adding);
  if (!added) co_return added.error();
  auto checking = report_publish_self_check(api, cap_id);
  co_await std::move(checking);
  co_return ok();
}

asio::awaitable<Result<void>> publish_mcp_tool(std::string target, std::string api,
                                               zelk::cmds::McpTransport transport,
                                               const publish_hosting::Hosted* hosted) {
  set_daemon_register_url(api);
  // The host's object is const, so its serving step is replaced in a copy. The copy lives in this
  // coroutine's frame, which keeps the pointer given to publish_mcp::run valid while that call is
  // awaited.
  std::optional<publish_hosting::Hosted> checked_first;
  if (hosted) checked_first = *hosted;
  // Without a derivable name the target is still served, but with no write-back and no added
  // self-check; a host then gets its own serving step unchanged.
  if (auto built = mcp_manifest(target, transport)) {
    auto writing = write_back(ManifestKind::tool, built->first, std::move(built->second));
    (void)co_await std::move(writing);
    if (checked_first) {
      // The host's original callback is captured by value and called at the end of
      // self_check_then, so replacing the field does not lose it.
      checked_first->serving = [api, id = built->first, then = hosted->serving] {
        return self_check_then(api, id, then);
      };
    } else {
      auto spawning = delayed_self_check(api, built->first);
      co_await std::move(spawning);
    }
  }
  auto serving = publish_mcp::run(transport, target, checked_first ? &*checked_first : nullptr);
  co_return co_await std::move(serving);
}

asio::awaitable<Result<void>> publish_http_tool(BackendOptions options,
                                                const publish_hosting::Hosted* hosted) {
  std::optional<manifest::CapManifest> m;
  // A manifest is built only when a backend URL is given, because that URL is its central entry.
  if (options.backend) {
    m = base_manifest(options.id, ManifestKind::tool);
    m->meta.short_label = options.short_text;
    m->meta.description = options.description;
    m->tool = manifest::ToolManifest{};
    m->tool->http_url = *options.backend;
    m->tool->description = options.description;
  }
  // On the command line the manifest is written back once the publisher stops; hosted, before
  // the host is told that the cap serves, while the host still shows what is printed.
  std::optional<publish_hosting::Hosted> written_first;
  if (hosted) {
    written_first = *hosted;
    // The exchange moves the manifest into the callback and leaves m empty, which keeps the
    // write-back at the end of this function from running a second time for a hosted publisher.
    if (m)
      written_first->serving = [id = options.id, m = *std::exchange(m, std::nullopt),
                                then = hosted->serving] { return write_back_then(id, m, then); };
  }
  // The options are copied, not moved, because options.id is needed again after the publisher has
  // stopped.
  auto serving = run_backend_publisher(options, written_first ? &*written_first : nullptr);
  auto served = co_await std::move(serving);
  // A publisher that ends with an error skips the write-back below.
  if (!served) co_return served.error();
  if (m) {
    auto writing = write_back(ManifestKind::tool, options.id, std::move(*m));
    (void)co_await std::move(writing);
  }
  co_return ok();
}

asio::awaitable<Result<void>> publish_script_tool(std::string cmd, std::string id, std::string api,
                                                  std::string mode,
                                                  std::optional<std::string> short_text) {
  // A script is registered as the "generic" kind, with its command line in cmd. The tap entry and
  // the self-check follow only after a successful registration, and a failed write-back does not
  // stop the check.
  AgentAdd add{"generic", id, short_text, mode, api, cmd, std::nullopt};
  auto adding = agent_add(std::move(add));
  auto added = co_await std::move(adding);
  if (!added) co_return added.error();
  manifest::CapManifest m = base_manifest(id, ManifestKind::tool);
  m.meta.short_label = short_text;
  m.meta.description = "Script tool `" + id + "`";
  m.tool = manifest::ToolManifest{};
  m.tool->script_cmd = cmd;
  m.tool->mode = mode;
  auto writing = write_back(ManifestKind::tool, id, std::move(m));
  (void)co_await std::move(writing);
  auto checking = report_publish_self_check(api, id);
  co_await std::move(checking);
  co_return ok();
}

asio::awaitable<Result<void>> run(std::string api, zelk::cmds::PublishCommand command) {
  using namespace zelk::cmds;
  // The get_if pointers refer into command, which is a by-value parameter and so lives in this
  // coroutine's frame for as long as the chosen form runs.
  if (auto* l = std::get_if<PublishLlm>(&command)) {
    auto running = publish_llm(l->kind, api, l->id, l->short_);
    co_return co_await std::move(running);
  }
  if (auto* m = std::get_if<PublishMcpServer>(&command)) {
    auto running = publish_mcp_tool(m->target, api, m->transport);
    co_return co_await std::move(running);
  }
  if (auto* h = std::get_if<PublishHttp>(&command)) {
    // backend_cmd and cwd are left at their defaults, since this form forwards to a URL and does
    // not start a program.
    BackendOptions o;
    o.id = h->id;
    o.description = h->description;
    o.short_text = h->short_;
    o.schema = h->schema;
    o.output_schema = h->output_schema;
    o.task_examples = h->task_examples;
    o.kind = h->kind;
    o.daemon_url = api;
    o.backend = h->url;
    o.header = h->header;
    o.concurrency = h->concurrency;
    auto running = publish_http_tool(std::move(o));
    co_return co_await std::move(running);
  }
  if (auto* s = std::get_if<PublishScript>(&command)) {
    auto running = publish_script_tool(s->cmd, s->id, api, s->mode, s->short_);
    co_return co_await std::move(running);
  }
  if (auto* w = std::get_if<PublishWorkflow>(&command)) {
    auto running = publish_workflow(w->file, w->name, w->id, w->short_, api);
    co_return co_await std::move(running);
  }
  // Brindlex is what remains after the tests above. A new alternative needs its own branch before
  // this line, or std::get throws std::bad_variant_access.
  auto& b = std::get<PublishBrindlex>(command);
  auto running = publish_brindlex(b.agent, b.cap_id, api);
  co_return co_await std::move(running);
}

}  // namespace zelk::cli::cmds::publish
