// Drafting an llm manifest from a provider's documentation with a model cap of the daemon.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/install.h"
#include "cli/cmds/llm_presets.h"
#include "cli/cmds/tap.h"
#include "cli/std_streams.h"
#include "codec/toml.h"
#include "core/files.h"
#include "core/paths.h"

namespace zelk::cli::cmds::install {

using nlohmann::json;

namespace {

// These are string literals, so data() ends in a zero byte and can go to printf as %s. A view cut
// out of a longer text would not give that guarantee.
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// Builds the request as one text. The id appears twice, in [meta] and in the `zelk llm-http
// --provider` command, so the drafted command points at the same provider the owner typed. The
// model may still ignore the rules given here, so the caller copes with a fence around the answer,
// a different meta.id and TOML that does not parse.
std::string drafting_prompt(const std::string& id, const std::string& url) {
  std::string p;
  p += "You are filling in a zelk manifest TOML for the LLM provider with id `" + id + "`.\n";
  p += "Source of truth: their public docs at <" + url + ">. Imagine you have read those\n";
  p += "docs — output ONLY the TOML body (no prose, no markdown fence) describing\n";
  p += "how to call this provider via zelk. Schema (every field optional unless\n";
  p += "marked REQUIRED):\n\n";
  p += "[meta]\n";
  p += "id = \"" + id + "\"            # REQUIRED — must match exactly\n";
  p += "kind = \"llm\"                 # REQUIRED — \"llm\" for a model provider\n";
  p += "short = \"<one-line user-facing label>\"   # REQUIRED — used for zelk search\n";
  p += "display = \"<longer human name>\"\n";
  p += "description = \"<one-paragraph summary>\"\n";
  p += "protocol = \"openai-compat\" | \"anthropic\" | \"custom\"\n\n";
  p += "[upstream]\n";
  p += "endpoint = \"https://api.example.com/v1\"   # REQUIRED for HTTP-shim path\n";
  p += "auth_header = \"Authorization: Bearer {token}\"   # `{token}` is filled at call time\n\n";
  p += "[auth]\n";
  p += "mode = \"apikey\"               # apikey | oauth\n";
  p += "env_var = \"EXAMPLE_API_KEY\"   # which env var holds the key\n\n";
  p += "[driver]\n";
  p += "bin = \"zelk\"\n";
  p += "cmd = \"zelk llm-http --provider " + id + " --stream\"\n";
  p += "mode = \"stdin-text\"\n";
  p += "output = \"ndjson-events\"\n";
  p += "env_keys = [\"EXAMPLE_API_KEY\"]\n\n";
  p += "[models]\n";
  p += "\"gpt-3.5-turbo\" = \"<their default chat model>\"\n\n";
  p += "Rules:\n";
  p += "- Output only the TOML. No ```toml fence, no commentary before or after.\n";
  p += "- Use `zelk llm-http` as the driver `cmd` unless the provider ships its\n";
  p += "  own CLI (then use that CLI's exec invocation).\n";
  p += "- Pick `protocol = \"openai-compat\"` unless you know they require a custom\n";
  p += "  request body.\n";
  p += "- Set `env_var` and `env_keys` to the official env-var name from the docs\n";
  p += "  (e.g. `MOONSHOT_API_KEY`, `ZHIPU_API_KEY`).\n";
  p += "- Be conservative: if a field is unknown, leave it out rather than guess.\n";
  return p;
}

// Accepts both a bare array and an object with a "capabilities" array. Other shapes become an
// empty array, so a strange answer ends as "no local LLM cap" in the caller and not as a JSON
// exception.
json caps_list(const json& body) {
  if (body.is_array()) return body;
  if (body.is_object() && body.contains("capabilities") && body["capabilities"].is_array())
    return body["capabilities"];
  return json::array();
}

// Makes two passes, so an id match beats a provider match wherever it stands in the list. If the
// first cap has provider "openai" and an unknown id, and the second has an id from preset_ids(),
// the second is chosen. Within a pass the daemon's order decides.
std::optional<std::string> choose_model_cap(const json& caps) {
  const auto presets = llm_presets::preset_ids();
  for (const auto& c : caps) {
    // The contains and type checks come before the lookup because operator[] on a const json
    // object must not be used with a missing key, and get<std::string>() throws on other types.
    std::string id = (c.is_object() && c.contains("id") && c["id"].is_string())
                         ? c["id"].get<std::string>()
                         : std::string();
    if (std::find(presets.begin(), presets.end(), id) != presets.end()) return id;
  }
  // Second choice: a cap with an id of its own that names a known model provider. Entries without
  // a string id are passed over, since the id is what the later call is addressed to.
  for (const auto& c : caps) {
    if (!c.is_object() || !c.contains("provider") || !c["provider"].is_string()) continue;
    const std::string p = c["provider"];
    if ((p == "codex" || p == "openai" || p == "anthropic") && c.contains("id") &&
        c["id"].is_string())
      return c["id"].get<std::string>();
  }
  return std::nullopt;
}

// Looks inside "result" first, then at the top level, and takes the first string it meets. For
// {"result":{"content":"A"},"output":"B"} it returns "A". When no field fits, the whole answer is
// returned as JSON text, so the saved draft file still shows what came back.
std::string draft_text(const json& answer) {
  if (answer.is_object()) {
    if (answer.contains("result") && answer["result"].is_object()) {
      const json& r = answer["result"];
      for (const char* k : {"text", "output", "content"})
        if (r.contains(k) && r[k].is_string()) return r[k];
    }
    for (const char* k : {"output", "text"})
      if (answer.contains(k) && answer[k].is_string()) return answer[k];
  }
  return answer.dump();
}

std::string trimmed(std::string_view s) {
  return std::string(zelk::agent::trim_unicode(s));
}

// The TOML body of the draft, or none.
std::optional<std::string> cut_toml(const std::string& draft) {
  // Tries three forms, from the clearest to the loosest: a closed ```toml block, a closed plain
  // fence holding [meta], then everything from the first [meta] on. An unclosed "```toml" followed
  // by [meta] fails the first two, as no second fence exists, and is still recovered by the third.
  const std::string fence = "```";
  // The lowered copy lets "```TOML" match too. Positions found in it are used on the original
  // draft, which relies on lowering ASCII letters leaving the length unchanged.
  const std::string lower = zelk::agent::ascii_lower(draft);
  if (auto at = lower.find("```toml"); at != std::string::npos) {
    // The marker "```toml" has 7 characters, so the body starts right behind it. With the marker
    // at 10 and the closing fence at 50, the cut is 33 characters from position 17.
    const std::size_t start = at + 7;
    if (auto end = draft.find(fence, start); end != std::string::npos)
      return trimmed(std::string_view(draft).substr(start, end - start));
  }
  if (auto first = draft.find(fence); first != std::string::npos) {
    if (auto second = draft.find(fence, first + 3); second != std::string::npos) {
      std::string inner = trimmed(std::string_view(draft).substr(first + 3, second - first - 3));
      // Without a language tag the block could be a shell example or a sample answer, so it must
      // contain [meta] to count as the manifest.
      if (inner.find("[meta]") != std::string::npos) return inner;
    }
  }
  if (auto at = draft.find("[meta]"); at != std::string::npos) {
    std::string rest = trimmed(std::string_view(draft).substr(at));
    if (!rest.empty()) return rest;
  }
  return std::nullopt;
}

// Picks out the lines that decide where a key goes and what gets run. The blank in "cmd " matches
// `cmd = ...`, while the unspaced `cmd=` is covered by the second list in show_draft.
bool highlighted(std::string_view line) {
  auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  for (std::string_view k : {"endpoint", "auth_header", "env_var", "env_keys", "cmd "})
    if (line.starts_with(k)) return true;
  return false;
}

// Whether the key (any of the command-bearing ones) is set anywhere in the draft; used to
// show every command a manifest carries before the owner accepts it.
void show_draft(const std::string& body, const manifest::CapManifest& m) {
  // Prints the raw text first and then a summary taken from the parsed manifest, so the owner sees
  // both what the model wrote and how the program understood it.
  std::string rule;
  for (int i = 0; i < 46; ++i) rule += "─";
  std::printf("─── DRAFT MANIFEST %s\n", rule.c_str());
  std::size_t pos = 0;
  // The bound is <= so that a text ending in a newline still gives its last, empty line; the break
  // below ends the loop. For "a\n" the positions visited are 0 and 2.
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Commands and addresses used by tool and bridge manifests are marked as well, because the
    // kind comes from the draft and need not be llm.
    const bool command_key = [&] {
      auto s = line.find_first_not_of(" \t");
      if (s == std::string::npos) return false;
      std::string_view v(line);
      v.remove_prefix(s);
      for (std::string_view k : {"script_cmd", "mcp_cmd", "http_url", "mcp_server_cmd", "cmd="})
        if (v.starts_with(k)) return true;
      return false;
    }();
    if (highlighted(line) || command_key)
      std::printf("  %s%s%s%s\n", kRed.data(), kBold.data(), line.c_str(), kReset.data());
    else
      std::printf("  %s\n", line.c_str());
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::string bottom;
  for (int i = 0; i < 65; ++i) bottom += "─";
  std::printf("%s\n", bottom.c_str());
  std::printf("Summary:\n");
  std::printf("  id       : %s\n", m.meta.id.c_str());
  std::printf("  kind     : %s\n", std::string(tap::kind_name(m.meta.kind)).c_str());
  std::printf("  short    : %s\n", m.meta.short_label.value_or("(none)").c_str());
  std::printf("  protocol : %s\n", m.meta.protocol.value_or("(none)").c_str());
  if (m.upstream) std::printf("  endpoint : %s\n", m.upstream->endpoint.value_or("(none)").c_str());
  // Optional sections are tested before use; a draft without [upstream], [auth] or [driver] simply
  // loses that summary line.
  if (m.auth)
    std::printf("  auth     : mode=%s env_var=%s\n", m.auth->mode.c_str(),
                m.auth->env_var.value_or("(none)").c_str());
  if (m.driver) std::printf("  driver   : %s\n", m.driver->cmd.c_str());
  // Every other command a manifest can carry is shown too, so none reaches the install unseen.
  if (m.tool) {
    if (m.tool->script_cmd) std::printf("  script_cmd     : %s\n", m.tool->script_cmd->c_str());
    if (m.tool->mcp_cmd) std::printf("  mcp_cmd        : %s\n", m.tool->mcp_cmd->c_str());
    if (m.tool->http_url) std::printf("  http_url       : %s\n", m.tool->http_url->c_str());
  }
  if (m.bridge && m.bridge->mcp_server_cmd)
    std::printf("  mcp_server_cmd : %s\n", m.bridge->mcp_server_cmd->c_str());
  std::printf("\n%s⚠ The highlighted fields control where your API key is sent.%s\n", kRed.data(),
              kReset.data());
  std::printf("  Open <docs URL> in a browser and verify endpoint / env_var match.\n");
  std::fflush(stdout);
}

}  // namespace

// Runs in a fixed order: list the caps, choose a model, ask it, save the raw answer, cut out and
// parse the TOML, show it, wait for `yes`, write it to the tap, install it. Nothing reaches the
// tap or is registered before the owner has confirmed, so new steps with lasting effects belong
// after the question. Arguments are taken by value because the coroutine is suspended several
// times and the caller's strings might be gone by then.
boost::asio::awaitable<Result<void>> install_from_docs(std::string id, std::string docs_url,
                                                       std::string api) {
  const std::string base = trim_base(api);
  const std::string list_url = base + "/capabilities";
  auto listing = send("GET", list_url, std::nullopt, false, std::chrono::seconds(4));
  auto listed = co_await std::move(listing);
  // A failed request, a status outside 200 to 299 and a body that is not JSON are gathered here,
  // so all three print the same hint. The detail goes to standard error, while the returned error
  // is the fixed "daemon unreachable".
  std::optional<Error> list_error;
  json caps_body;
  if (!listed) {
    list_error = listed.error();
  } else if (listed->status < 200 || listed->status > 299) {
    list_error = Error("HTTP " + status_text(listed->status));
  } else {
    // With the last argument false the parser does not throw; bad input gives a discarded value,
    // which must be tested before use.
    caps_body = json::parse(listed->body, nullptr, false);
    if (caps_body.is_discarded())
      list_error = Error("GET " + list_url + ": the answer is not JSON");
  }
  if (list_error) {
    std::fprintf(stderr, "ℹ failed to list daemon capabilities: %s\n",
                 list_error->message().c_str());
    std::fprintf(
        stderr,
        "   Make sure the daemon is running (`zelk serve`) before re-trying --from-docs.\n");
    co_return Error("daemon unreachable");
  }
  auto chosen = choose_model_cap(caps_list(caps_body));
  if (!chosen) {
    std::fprintf(stderr, "ℹ `--from-docs` needs a local LLM cap to draft the manifest from %s.\n",
                 docs_url.c_str());
    std::fprintf(stderr,
                 "   None of your registered caps look like an LLM (id ∈ claude/codex/...).\n");
    std::fprintf(stderr, "   Phase 3.1 will support borrowing an LLM over the network. For now:\n");
    std::fprintf(stderr, "     zelk install claude         # or codex / deepseek / ...\n");
    std::fprintf(stderr, "     zelk install %s --from-docs %s   # re-run after\n",
                 shell_quote(id).c_str(), shell_quote(docs_url).c_str());
    co_return Error("no local LLM cap available for manifest synthesis");
  }
  std::fprintf(stderr, "→ asking local LLM `%s` to draft a manifest for `%s` from %s …\n",
               chosen->c_str(), id.c_str(), docs_url.c_str());
  const std::string prompt = drafting_prompt(id, docs_url);
  // The daemon's call route wants the node the cap lives on: this one.
  auto asking = own_peer_id(base);
  auto peer = co_await std::move(asking);
  if (!peer) co_return peer.error();
  json body{{"peerId", *peer},
            {"capability", *chosen},
            {"input", {{"message", prompt}, {"prompt", prompt}}},
            {"newSession", true}};
  // This call is sent with the admin flag, unlike the listing, and may take 120 seconds instead of
  // 4 because a model has to write a whole manifest first.
  auto calling = send("POST", base + "/call", body.dump(), true, std::chrono::seconds(120));
  auto called = co_await std::move(calling);
  if (!called) co_return called.error();
  if (called->status < 200 || called->status > 299)
    co_return Error("HTTP " + status_text(called->status) + ": " + called->body);
  json answer = json::parse(called->body, nullptr, false);
  if (answer.is_discarded()) co_return Error("POST " + base + "/call: the answer is not JSON");
  const std::string draft = draft_text(answer);
  std::fprintf(stderr, "← %zu byte(s) of draft received.\n\n", draft.size());
  // The raw answer is saved before it is examined, since the failure messages and the abort
  // message below all point to this file. Both results are ignored, so a failed save does not stop
  // the install. The name is fixed, so the next run writes to the same path.
  const auto draft_path = core::zelk_home() / "last-from-docs.txt";
  (void)core::ensure_zelk_home();
  (void)write_file_atomic(draft_path, draft);
  auto toml = cut_toml(draft);
  if (!toml)
    co_return Error(
        "LLM response did not contain a parseable TOML manifest. Raw response saved to "
        "~/.zelk/last-from-docs.txt — edit by hand if needed.");
  auto parsed = codec::from_toml<manifest::CapManifest>(*toml);
  if (!parsed)
    co_return Error("TOML parse failed: " + parsed.error().message() + ". Raw response at " +
                    draft_path.string() + " — fix it and write to your tap manually.");
  show_draft(*toml, *parsed);
  std::printf("Type `yes` to install (anything else aborts): ");
  std::fflush(stdout);
  // End of input leaves the line empty, which then counts as a refusal. The separate bad() test
  // reports a real read error.
  std::string line;
  std::getline(zelk::cli::in_stream(), line);
  if (zelk::cli::in_stream().bad()) co_return Error("read stdin");
  // Surrounding blanks are dropped, but the word must match exactly: " yes " installs, "y" and
  // "YES" abort.
  if (trimmed(line) != "yes") {
    std::fprintf(stderr, "(aborted — draft kept at %s)\n", draft_path.c_str());
    co_return Error("user declined --from-docs install");
  }
  manifest::CapManifest m = std::move(*parsed);
  // The id typed by the owner wins, because the manifest is written and then looked up under that
  // id.
  if (m.meta.id != id) {
    std::fprintf(stderr, "ℹ LLM set meta.id=`%s` — overriding with the user-requested id `%s`.\n",
                 m.meta.id.c_str(), id.c_str());
    m.meta.id = id;
  }
  // The draft's own kind is kept and decides both where the lookup searches and which installer
  // runs.
  const auto kind = m.meta.kind;
  auto writing = tap::write_manifest(kind, id, m);
  auto written = co_await std::move(writing);
  if (!written) co_return written.error().context("write manifest for `" + id + "` to local tap");
  std::fprintf(stderr, "✓ wrote manifest to %s\n", written->c_str());
  // install_manifest works on a ScannedManifest, which carries a tap name and a path besides the
  // manifest, so one is fetched through the tap scan.
  auto found = manifests_with_id(id, tap::kind_name(kind), std::nullopt);
  if (found.empty())
    co_return Error("wrote manifest but scan didn't find it — check " + written->string() +
                    " permissions");
  zelk::cmds::InstallArgs args;
  args.id = id;
  args.api = api;
  // The tap name must be copied before found.front() is moved away below. `as` stays unset, so the
  // cap is registered under the manifest's own id.
  args.from = found.front().tap;
  args.kind = std::string(tap::kind_name(kind));
  auto installing = install_manifest(std::move(found.front()), std::move(args));
  co_return co_await std::move(installing);
}

}  // namespace zelk::cli::cmds::install
