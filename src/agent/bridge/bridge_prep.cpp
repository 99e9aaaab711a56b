// Building a bridged cap from its settings, and what a run prepares before its child starts:
// the cleaned input, the caller's workspace and directories, the outside tool's
// configuration and the cgroup wrapping.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/bridge/bridge_exec.h"
#include "agent/text_util.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/uuid.h"

namespace zelk::agent::bridge::bridge_exec {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrepTarget = "zelk_agent::bridge::bridge_exec";

// Gives the text used in log lines and errors: a label x becomes Some("x") and a missing one None.
// Nothing inside the name is escaped.
std::string prep_debug_name(const std::optional<std::string>& name) {
  return name ? "Some(\"" + *name + "\")" : std::string("None");
}

// None means the file could not be opened. An empty file gives an empty string instead, so a
// caller that needs content has to check the length, as caller_dir_token does.
std::optional<std::string> prep_read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// False when the file cannot be opened or the write fails; what that means is up to the caller.
// caller_dir_token logs it and goes on, append_codex_tool_policy turns it into an error, and
// ensure_skills_dir ignores it.
bool prep_write_file(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(f);
}

// Errors are dropped here, so a directory that could not be made shows up only when something
// later uses it.
void prep_mkdirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
}

// Words of a command text at runs of white space (no quoting).
std::vector<std::string> split_words(std::string_view cmd) {
  std::vector<std::string> words;
  std::string cur;
  std::size_t i = 0;
  while (i < cmd.size()) {
    const unsigned char c = static_cast<unsigned char>(cmd[i]);
    // The lead byte of a UTF-8 sequence gives its length: 0xE3 shifted right by 4 is 14, so three
    // bytes. The character is then tested for white space as a whole and not byte by byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    // A sequence cut short at the end of the text is clamped to the bytes that are left, so the
    // index never passes the end.
    len = std::min(len, cmd.size() - i);
    const std::string_view ch = cmd.substr(i, len);
    if (trim_unicode(ch).empty()) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // The moved-from string has no defined content until it is cleared, and the next word is
      // appended to it.
      cur.clear();
    } else {
      cur.append(ch);
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

// --- Settings ------------------------------------------------------------------------------

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  return env_unsigned(name, fallback);
}

std::string replace_home_with_tilde(std::string_view text) {
  const char* home = std::getenv("HOME");
  std::string out(text);
  // An empty HOME must stop here: an empty search text matches at every position, and the loop
  // below would insert "~" without end.
  if (!home || !*home) return out;
  const std::string h = home;
  std::size_t pos = 0;
  while ((pos = out.find(h, pos)) != std::string::npos) {
    out.replace(pos, h.size(), "~");
    // Steps over the "~" just written and goes on with the rest. With HOME=/home/ann,
    // "/home/ann/bin/x /home/ann/y" becomes "~/bin/x ~/y".
    pos += 1;
  }
  return out;
}

std::string command_basename(std::string_view cmd) {
  const fs::path p{std::string(cmd)};
  const std::string name = p.filename().string();
  // A text ending in a slash has an empty file name, so "/opt/tool/" comes back whole, while
  // "/opt/tool/run" gives "run".
  if (name.empty() || name == "." || name == "..") return std::string(cmd);
  return name;
}

nlohmann::json default_input_schema() {
  return nlohmann::json::parse(
      R"({"properties":{"prompt":{"description":"User prompt; passed verbatim to the bridged CLI on stdin or as an argument.","type":"string"}},"required":["prompt"],"type":"object"})");
}

nlohmann::json default_output_schema() {
  return nlohmann::json::parse(
      R"({"properties":{"text":{"description":"Reply text concatenated from the bridged CLI's stdout.","type":"string"}},"type":"object"})");
}

Result<std::pair<std::shared_ptr<BridgeCapability>, protocol::CapabilityDescriptor>>
BridgeCapability::create(BridgeCapSettings s) {
  // Only a level that was set explicitly can be refused here. With no level given the cap is built
  // and its level becomes l0 below; requirements() then asks for L3 whenever a proxy binding is
  // present.
  if (s.sandbox_level && *s.sandbox_level != sandbox::SandboxLevel::l3 && s.use_auth_proxy)
    return Error(
        "useAuthProxy=true requires L3 or trusted-only routing; explicit L1 would expose host "
        "OAuth via filesystem");
  auto words = split_words(s.cmd);
  // Keeps words[0] below valid: a command that is empty or only white space has no words.
  if (words.empty()) return Error("cmd 不能空");

  protocol::CapabilityDescriptor d;
  d.id = s.id;
  d.short_description = s.short_description ? *s.short_description
                                            : "subprocess bridge: " + command_basename(words[0]);
  // The default text carries the whole command line, so the home directory's path is shortened to
  // "~" before it enters the descriptor.
  d.description = s.description
                      ? *s.description
                      : "spawns `" + replace_home_with_tilde(s.cmd) + "` as a P2P capability";
  d.input_schema = s.input_schema ? *s.input_schema : default_input_schema();
  d.output_schema = s.output_schema ? *s.output_schema : default_output_schema();
  d.accepts = s.accepts;
  d.experimental_emits = s.experimental_emits;
  d.requires_features = s.requires_features;
  d.requires_reverse_tools = s.requires_reverse_tools;
  d.optional_reverse_tools = s.optional_reverse_tools;
  d.workspace_mode = s.workspace_mode;
  d.tool_policy = s.tool_policy;

  BridgeCapConfig c;
  c.cmd = words[0];
  // Quotes have no meaning in the split: a command of tool --name "a b" gives the three arguments
  // --name, "a and b", with the quote characters still in them.
  c.args.assign(words.begin() + 1, words.end());
  c.network_outbound = s.network_outbound;
  c.workspace_env = s.workspace_env;
  // The cap id doubles as a directory name under "agents". An id that is not a plain name still
  // builds a cap; caller_workspace refuses it later, at the first call that needs a workspace.
  c.agent_name = s.id;
  c.auth_proxy = s.auth_proxy;
  c.owner_fingerprint = s.owner_fingerprint;
  c.proxy_checkout = s.proxy_checkout;
  // The policy is held twice, in the descriptor and here. A change made through mutable_config()
  // reaches only this copy.
  c.tool_policy = s.tool_policy;
  c.session_strategy = s.session_strategy;
  c.trusted_peers = {s.trusted_peers.begin(), s.trusted_peers.end()};
  c.identity_trusted_peers = {s.identity_trusted_peers.begin(), s.identity_trusted_peers.end()};
  c.credential_trusted_peers = {s.credential_trusted_peers.begin(),
                                s.credential_trusted_peers.end()};
  // The three time limits are read from the environment once, when the cap is built, so a later
  // change of the variables does not reach a cap that already exists.
  c.bridge_timeout_secs = env_u64("ZELK_BRIDGE_TIMEOUT_SECS", 600);
  c.bridge_max_secs = env_u64("ZELK_BRIDGE_MAX_SECS", 7200);
  c.bridge_idle_secs = env_u64("ZELK_BRIDGE_IDLE_SECS", 600);
  c.env = s.env;
  c.output_mode = s.output_mode;
  // Trusting the caller turns this off, yet a cap with workspace_env set still gets a workspace,
  // because caller_workspace accepts either setting.
  c.per_caller_workspace = !s.trust_caller;
  c.mode = s.mode;
  c.allow_plain_fallback = s.allow_plain_fallback;
  c.sandbox_level = s.sandbox_level.value_or(sandbox::SandboxLevel::l0);
  // The descriptor is copied into the cap first and moved into the result afterwards. Swapping the
  // two would leave the cap with an emptied descriptor.
  auto cap = std::make_shared<BridgeCapability>(d, std::move(c));
  return std::make_pair(std::move(cap), std::move(d));
}

capability::CapRequirements BridgeCapability::requirements() const {
  capability::CapRequirements r;
  r.owner_fingerprint = config_.owner_fingerprint;
  r.allowed_peer_ids = config_.trusted_peers;
  r.allowed_owners = config_.identity_trusted_peers;
  r.other = config_.credential_trusted_peers;
  // Follows the proxy binding itself, not the use_auth_proxy flag that create() checks.
  r.requires_l3 = config_.auth_proxy.has_value();
  return r;
}

// --- Execution input -----------------------------------------------------------------------

std::optional<std::string> parent_task_id(const nlohmann::json& input,
                                          const capability::ExecContext& ctx) {
  // Needs the input as it arrived: strip_inband_keys removes this key, so a call after the
  // stripping would find only the session id. A value that is not a string counts as missing.
  if (input.is_object()) {
    auto it = input.find("__zelkTaskId");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return ctx.bridge.session_id();
}

nlohmann::json strip_inband_keys(nlohmann::json input) {
  if (!input.is_object()) return input;
  // Only keys at the top level are removed, and a key that is absent is no error. The input was
  // taken by value, so the caller's own object keeps them unless it was moved in.
  for (const char* k : {"__sessionId", "__sessionHistory", "__callerPeerId", "__isSelfCall",
                        "__callerOwnerFingerprint", "__callerOwnerPubkey", "__excludePeerIds",
                        "__zelkTaskId", "__zelkParentTaskId"})
    input.erase(k);
  return input;
}

std::optional<std::uint32_t> effective_cpu_limit_secs(const nlohmann::json& input,
                                                      std::optional<std::uint32_t> cap_limit) {
  if (!input.is_object()) return cap_limit;
  auto it = input.find("__zelkDeadlineMs");
  if (it == input.end()) return cap_limit;
  std::uint64_t ms = 0;
  // The JSON library keeps signed and unsigned integers apart, and a non-negative value may come
  // as either. Negative numbers, fractions and other types leave the cap's own limit in force.
  if (it->is_number_unsigned())
    ms = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else
    return cap_limit;
  // Adding 999 before the division rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2. Near
  // the top of the 64-bit range the sum is pinned to the maximum, because wrapping round would
  // turn a huge deadline into a tiny one.
  const std::uint64_t sum = ms > UINT64_MAX - 999 ? UINT64_MAX : ms + 999;
  std::uint64_t s = sum / 1000;
  // Clamped before the cast, which would otherwise drop the high bits.
  if (s > UINT32_MAX) s = UINT32_MAX;
  // A deadline of 0 ms gives 999 / 1000 = 0, and this raises it to one second.
  if (s < 1) s = 1;
  const auto secs = static_cast<std::uint32_t>(s);
  // The smaller limit wins: a deadline of 90000 ms is 90 s, and a cap limit of 60 makes it 60.
  return cap_limit ? std::min(secs, *cap_limit) : secs;
}

std::string caller_dir_token(std::string_view peer_id) {
  const fs::path salt_path = core::zelk_home() / ".dir-salt";
  Bytes salt;
  // Only a file of exactly 32 bytes is taken as the salt. A missing file or one of another length
  // leads to a new salt, and with it every caller's token changes, and so the name of every
  // caller's directory.
  if (auto text = prep_read_file(salt_path); text && text->size() == 32) {
    salt.assign(text->begin(), text->end());
  } else {
    salt = crypto::random_bytes(32);
    prep_mkdirs(salt_path.parent_path());
    if (prep_write_file(salt_path, as_text(salt))) {
      ::chmod(salt_path.c_str(), 0600);
    } else {
      // The salt then serves this call alone. The next call draws another, so the same peer gets a
      // different token until the file can be written.
      log::emit({log::Level::warn, "zelk_identity::caller_token",
                 "[caller_token] write " + salt_path.string() +
                     " failed: cannot write; using ephemeral salt"});
    }
  }
  // The prefix and the salt both have a fixed length, so the peer id starts at the same offset
  // each time and no two different ids give the same material. Changing this text changes all
  // tokens.
  std::string material = "zelk caller dir token v1";  // 24 bytes
  material.append(as_text(salt));
  material.append(peer_id);
  const auto digest = crypto::sha256(as_bytes(material));
  // Eight of the digest's 32 bytes, two hex digits each, give the 16 characters.
  return hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

Result<std::optional<fs::path>> caller_workspace(const BridgeCapConfig& cap,
                                                 const capability::ExecContext& ctx) {
  if (!cap.agent_name) return std::optional<fs::path>();
  const auto& in = ctx.bridge;
  // The caller's fingerprint must be present and not empty before it is compared; otherwise an
  // empty one would match a cap whose own fingerprint is empty. The cap's owner works without a
  // caller workspace.
  if (in.caller_owner_fingerprint && !in.caller_owner_fingerprint->empty() &&
      cap.owner_fingerprint && *cap.owner_fingerprint == *in.caller_owner_fingerprint)
    return std::optional<fs::path>();
  const std::string& p = in.caller_peer_id();
  // Either setting is enough to ask for a workspace. Trusted peers get none whatever these say,
  // and neither do self calls.
  const bool wants = cap.per_caller_workspace || cap.workspace_env.has_value();
  std::string token;
  if (!p.empty()) {
    if (cap.trusted_peers.count(p)) return std::optional<fs::path>();
    if (!wants || in.is_self_call) return std::optional<fs::path>();
    token = caller_dir_token(p);
  } else {
    if (!wants || in.is_self_call) return std::optional<fs::path>();
    // Calls that carry no peer id share this one directory. It cannot collide with a peer's, whose
    // name is 16 hex digits.
    token = "self";
  }
  // The agent name becomes a path component: one plain name only.
  if (!core::is_plain_name(*cap.agent_name))
    return Error("agent name " + prep_debug_name(cap.agent_name) + " is not a plain name");
  const fs::path callers = core::zelk_home() / "agents" / *cap.agent_name / "callers";
  const fs::path w = callers / token;
  std::error_code ec;
  // A directory named by the last 16 characters of the peer id is taken over by renaming it to the
  // token, but only while the token's own name is free. symlink_status does not follow links, so a
  // dangling link also counts as taken.
  if (!fs::exists(fs::symlink_status(w, ec)) && p.size() > 16) {
    const std::string tail = p.substr(p.size() - 16);
    if (core::is_plain_name(tail)) {
      const fs::path l = callers / tail;
      if (fs::exists(fs::symlink_status(l, ec)) && l != w) {
        // A failed rename does not fail the call: it is logged, and the directory made below
        // starts out empty.
        fs::rename(l, w, ec);
        if (ec)
          log::emit({log::Level::warn, kPrepTarget,
                     "[caller-token] migrate " + l.string() + " → " + w.string() +
                         " failed: " + ec.message()});
      }
    }
  }
  prep_mkdirs(w);
  return std::optional<fs::path>(w);
}

Result<std::optional<fs::path>> session_dir(const std::optional<fs::path>& workspace,
                                            const capability::ExecContext& ctx) {
  // Having no session is not an error: the run then works in the workspace itself, see
  // run_workdir.
  if (!workspace || !ctx.bridge.session_id()) return std::optional<fs::path>();
  // The session id becomes a path component: one plain name only.
  if (!core::is_plain_name(*ctx.bridge.session_id()))
    return Error("session id is not a plain name");
  // Calls with the same session id come back to the same directory, since creating one that exists
  // changes nothing.
  const fs::path d = *workspace / "sessions" / *ctx.bridge.session_id();
  prep_mkdirs(d);
  return std::optional<fs::path>(d);
}

namespace {
// Written by ensure_skills_dir only where the file is missing, so an edit of this text does not
// reach a home that already has one. The text must not contain a closing parenthesis directly
// followed by a double quote, which would end the literal.
constexpr std::string_view kSkillFile = R"(# Zelk — delegating to other agents

You are running inside the zelk P2P agent network. Through the `zelk` command the user can
reach many other agents, each with its own specialty. **When a task is outside your
specialty, delegate it to an agent that does it well rather than guessing.**

## Find someone who can help

    zelk find "<one line describing what you need>"

The reply is a JSON array. Each entry carries `peerId`, `capability.id`, `similarity`
(0..1) and a one-line `shortDescription`. Take the top match with similarity ≥ 0.5. When
every match is below 0.5, do the work yourself or tell the user honestly that nobody fits.

## Call a specific agent

    zelk call --peer-id <peerId> --capability <capability.id> --input '{"text":"<question>"}'

The reply arrives on standard output. Hand it to the user unchanged — no paraphrase, no
narration of the delegation.

## Forget the verb? Ask zelk.

    zelk cmd "back up my keys"
    → zelk backup ...

`zelk cmd` only routes: it uses no network and answers at once.

## In roundtable / group chat

A prompt may hold shared notes between <scratchpad> and </scratchpad>. To add to them,
reply with such a block holding only your new content; Zelk appends it under a heading of
the form "## Round N · <your-id> · <ts>". When a question is outside your specialty and
another member is clearly better suited, reply with the single token [skip] and nothing else.

## When NOT to delegate

- The user picked you for this: answer yourself.
- Anything involving money, sensitive accounts or irreversible operations: refuse rather
  than delegate.
- Trivial questions within your scope.
- No good match (`zelk find` similarity < 0.5).

## Anti-patterns

- Do not nest delegations: an agent that was delegated to does not delegate again unless
  asked.
- Do not narrate the delegation.
- Do not run `zelk find` for every question. Ask yourself first: is this within my
  specialty? Yes → answer. No → delegate.
)";
}  // namespace

std::optional<fs::path> ensure_skills_dir(const BridgeCapConfig& cap,
                                          const std::optional<fs::path>& workspace) {
  // A name that caller_workspace would refuse with an error only means "no skills directory" here,
  // so the run can go on without it.
  if (!cap.agent_name || !core::is_plain_name(*cap.agent_name)) return std::nullopt;
  const fs::path d = core::zelk_home() / "agents" / *cap.agent_name / "skills";
  prep_mkdirs(d);
  std::error_code ec;
  const fs::path file = d / "zelk_call.md";
  if (!fs::exists(file, ec)) (void)prep_write_file(file, kSkillFile);
  // The directory decides the result, not the skill file: a failed write of the file still returns
  // the directory.
  if (!fs::is_directory(d, ec)) return std::nullopt;
  if (!workspace) return d;
  const fs::path link = *workspace / "skills";
  const auto st = fs::symlink_status(link, ec);
  if (!fs::exists(st)) {
    // The target is relative to the link's own place, agents/<name>/callers/<token>. Two levels up
    // is agents/<name>, so it reaches the skills directory above. A workspace at another depth
    // would need another target.
    fs::create_symlink("../../skills", link, ec);
    return link;
  }
  if (fs::is_symlink(st)) return link;
  // A real file or directory of that name is left untouched, and the child gets no skills
  // directory.
  return std::nullopt;
}

std::optional<std::string> run_workdir(const std::optional<fs::path>& workspace,
                                       const std::optional<fs::path>& session) {
  // The narrowest directory wins: the session's, then the caller's workspace, then this process's
  // current directory. None is left only when the current directory cannot be read.
  if (session) return session->string();
  if (workspace) return workspace->string();
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string();
}

std::string prompt_text(const nlohmann::json& input) {
  if (input.is_string()) return input.get<std::string>();
  if (input.is_object()) {
    // "prompt" goes before "text", and a value that is not a string is passed over: {"prompt": 5,
    // "text": "hi"} gives "hi".
    auto p = input.find("prompt");
    if (p != input.end() && p->is_string()) return p->get<std::string>();
    auto t = input.find("text");
    if (t != input.end() && t->is_string()) return t->get<std::string>();
  }
  try {
    // The replace handler puts a replacement character where the text is not valid UTF-8; the
    // default handler would throw.
    return input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

std::vector<std::string> tool_dirs(const std::string& cmd) {
  std::error_code ec;
  fs::path candidate;
  // As in a shell, a command with a slash is used as a path, and only a bare name is looked up on
  // PATH.
  if (cmd.find('/') != std::string::npos) {
    candidate = cmd;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return {};
  } else {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string_view ps(path);
    bool found = false;
    std::size_t start = 0;
    // Runs up to and including the end so that an empty last entry is seen: for "/a:" the second
    // round starts at 3, the text's length, and yields an empty entry. An empty entry stands for
    // the current directory.
    while (start <= ps.size()) {
      std::size_t end = ps.find(':', start);
      if (end == std::string_view::npos) end = ps.size();
      const std::string dir(ps.substr(start, end - start));
      const fs::path c = dir.empty() ? fs::path(cmd) : fs::path(dir) / cmd;
      if (fs::is_regular_file(c, ec)) {
        candidate = c;
        found = true;
        break;
      }
      start = end + 1;
    }
    if (!found) return {};
  }
  // Links are resolved because a command on PATH is often only a link into the tool's real
  // installation, and the files beside the real one are what it loads.
  fs::path r = fs::canonical(candidate, ec);
  if (ec) r = candidate;
  fs::path dir = r.parent_path();
  // Climbs from the real file until a directory holds bin/node. For
  // /opt/n/lib/node_modules/t/cli.js the fourth directory tried, /opt/n, matches and is returned
  // alone, since it covers both the runtime and the modules. At most 11 levels are tried.
  for (int i = 0; i < 11 && !dir.empty(); ++i) {
    // The root is never taken for a Node.js installation: on a merged-/usr system /bin/node
    // exists whenever node is installed, and the whole file system would become visible.
    if (dir == dir.parent_path()) break;
    if (fs::exists(dir / "bin" / "node", ec)) return {dir.string()};
    dir = dir.parent_path();
  }
  // With no Node.js installation around it, the tool gets the directory of the real file and, when
  // that differs, the directory the command was found in. /usr/local/bin/t linking to /opt/t/bin/t
  // gives /opt/t/bin and /usr/local/bin.
  std::vector<std::string> out;
  if (r.has_parent_path()) out.push_back(r.parent_path().string());
  if (candidate.has_parent_path() && candidate.parent_path() != r.parent_path())
    out.push_back(candidate.parent_path().string());
  return out;
}

// --- Outside-agent configuration -------------------------------------------------------------

ToolKind tool_kind(std::string_view command_word) {
  std::string name = command_basename(command_word);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The prefix is 11 characters long, so "claude-code-next" counts as claude while "claude-next"
  // is other. The name has lost its directory and its capitals by now.
  if (name == "claude" || (name.size() >= 11 && name.rfind("claude-code", 0) == 0))
    return ToolKind::claude;
  if (name == "codex") return ToolKind::codex;
  return ToolKind::other;
}

std::vector<std::string> claude_tool_flags(const protocol::ToolPolicy& policy) {
  std::vector<std::string> out;
  // An allowed list shuts out the other one: disallowed tools are looked at only when no allowed
  // list is set.
  if (policy.allowed_tools) {
    // An empty allow-list allows nothing; an empty value says so to the tool.
    if (policy.allowed_tools->empty()) return {"--allowedTools", ""};
    // Each tool gets its own flag: Read and Grep become --allowedTools Read --allowedTools Grep.
    for (const auto& t : *policy.allowed_tools) {
      out.push_back("--allowedTools");
      out.push_back(t);
    }
  } else if (policy.disallowed_tools) {
    for (const auto& t : *policy.disallowed_tools) {
      out.push_back("--disallowedTools");
      out.push_back(t);
    }
  }
  return out;
}

void write_codex_config(const fs::path& dir, const std::string& base_url) {
  // Used when the user's own config names no model or cannot be read.
  std::string model = "gpt-5";
  if (const char* home = std::getenv("HOME")) {
    if (auto text = prep_read_file(fs::path(home) / ".codex" / "config.toml")) {
      std::istringstream lines(*text);
      std::string raw;
      while (std::getline(lines, raw)) {
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string_view l = trim_unicode(raw);
        if (l.rfind("model", 0) != 0) continue;
        std::string_view rest = l.substr(5);
        std::size_t k = 0;
        while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t')) ++k;
        // The key must be followed by "=", with only spaces or tabs between. This keeps out longer
        // keys that begin the same way, such as model_provider.
        if (k >= rest.size() || rest[k] != '=') continue;
        std::string_view v = trim_unicode(rest.substr(k + 1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
        while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
        // The first value that is not empty wins; a line such as model = "" is passed over and the
        // search goes on.
        if (!v.empty()) {
          model = std::string(v);
          break;
        }
      }
    }
  }
  const std::string provider_line = "model_provider = \"zelk-proxy\"";
  const std::string url_line = "base_url = \"" + base_url + "\"";
  const std::string content =
      "# Auto-generated by zelk-agent for per-caller codex isolation.\n"
      "# 真实 OAuth token 留 daemon 进程；这个子进程只能通过本机 proxy 出去.\n"
      "model = \"" +
      model + "\"\n" + provider_line +
      "\n"
      "sandbox_mode = \"danger-full-access\"\n"
      "\n"
      "[model_providers.zelk-proxy]\n"
      "name = \"Zelk Auth Proxy\"\n" +
      url_line +
      "\n"
      "env_key = \"OPENAI_API_KEY\"\n"
      "wire_api = \"responses\"\n";
  const fs::path target = dir / "config.toml";
  // A file that already holds both lines is kept, so a model changed in the user's config is not
  // picked up as long as the base URL stays the same. A rewrite replaces the whole file, including
  // any [tools] section, so append_codex_tool_policy has to run after this.
  if (auto existing = prep_read_file(target)) {
    if (existing->find(provider_line) != std::string::npos &&
        existing->find(url_line) != std::string::npos)
      return;
  }
  (void)prep_write_file(target, content);
}

namespace {

std::string toml_list(const std::vector<std::string>& items) {
  // Gives the quoted items without brackets, which the caller adds. An empty list gives empty
  // text, so the line reads allowed = [].
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// The text without its [tools] table (from its header line to the next table header),
// and without our comment line just before it.
std::string without_tools_section(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // getline does not tell whether the last line ended in a newline, so that is noted here and
  // restored when the lines are joined again.
  const bool trailing_newline = !text.empty() && text.back() == '\n';
  std::vector<std::string> kept;
  bool inside = false;
  for (const auto& l : lines) {
    const std::string_view t = trim_unicode(l);
    // Each table header switches the state: [tools] starts the skipping and the next header ends
    // it. A subtable such as [tools.x] is a header of its own and is kept.
    if (!t.empty() && t.front() == '[') inside = (t == "[tools]");
    if (inside) continue;
    kept.push_back(l);
  }
  // Our own comment and the blank line that opened the section.
  while (!kept.empty() && (kept.back().rfind("# Auto-generated by zelk-agent (alpha.61", 0) == 0 ||
                           trim_unicode(kept.back()).empty()))
    kept.pop_back();
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out += kept[i];
    if (i + 1 < kept.size() || trailing_newline) out += '\n';
  }
  return out;
}

}  // namespace

Result<void> append_codex_tool_policy(const fs::path& dir, const protocol::ToolPolicy& policy) {
  // A policy without either list leaves the file as it is.
  if (!policy.allowed_tools && !policy.disallowed_tools) return ok();
  const fs::path target = dir / "config.toml";
  std::string content = prep_read_file(target).value_or("");
  // Written afresh at every launch: a section the child may have edited is replaced.
  content = without_tools_section(content);
  if (!content.empty() && content.back() != '\n') content += '\n';
  // The section goes at the end because in TOML the keys after a header belong to that table;
  // placed earlier, it would swallow top-level keys. The comment must keep the opening words that
  // without_tools_section looks for, or old copies of it would pile up.
  content += "\n# Auto-generated by zelk-agent (alpha.61 path A ToolPolicy).\n[tools]\n";
  // Both lists are written when both are set, unlike in claude_tool_flags, where the allowed one
  // wins.
  if (policy.allowed_tools) content += "allowed = [" + toml_list(*policy.allowed_tools) + "]\n";
  if (policy.disallowed_tools)
    content += "disallowed = [" + toml_list(*policy.disallowed_tools) + "]\n";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("create " + dir.string() + ": " + ec.message());
  if (!prep_write_file(target, content)) return Error("write " + target.string() + ": failed");
  return ok();
}

std::string spawn_failure_text(const FailedAttempts& failed, bool strict_message,
                               bool auth_proxy_bound) {
  // An empty list means that no engine was there to try, which is a different message from engines
  // that were tried and failed.
  if (failed.empty()) {
    if (strict_message)
      return "zelk sandbox: strict-mode cap (visibility=public 或 useAuthProxy=true) 要求 L3 OS "
             "沙箱，但本机一个候选 engine 都没探到 — cap 临时下线. publisher 装 sandbox-exec / "
             "bwrap / docker 任一即可恢复.";
    return "spawn sandbox: no candidate engines available";
  }
  // The first entry is named as the engine and the later ones as fallbacks, so the list must be in
  // the order of the attempts.
  std::string out =
      "publisher 上 sandbox engine `" + failed[0].first + "` 不可用 (" + failed[0].second + ")";
  for (std::size_t i = 1; i < failed.size(); ++i)
    out += "；fallback `" + failed[i].first + "` 也失败 (" + failed[i].second + ")";
  if (strict_message) {
    out += ". 该 cap 因 " +
           std::string(auth_proxy_bound ? "useAuthProxy=true" : "visibility=public") +
           " 强制 L3 OS 沙箱，不允许 L1 env-scrub 兜底 — cap 临时下线（fail-closed，避免子进程通过 "
           "~/.config 真凭据外泄）. 建议 publisher：装 sandbox-exec / bwrap / docker；或 `zelk "
           "access set unlisted` 配合 useAuthProxy=false 关掉严格模式后重启.";
  } else {
    out +=
        ". 建议 publisher 设 ZELK_L3_ENGINE=sandbox-exec/bwrap/docker 或 `zelk doctor` 看 "
        "sandbox 健康检查.";
  }
  return out;
}

std::string ensure_task_id(const std::optional<std::string>& task_id) {
  if (task_id && !task_id->empty()) return *task_id;
  // Each call without an id, or with an empty one, gets a new id. The caller has to keep the
  // result, because the table of running children is keyed by it and a second call would not find
  // the same child.
  std::string key = "local-" + uuid::v4();
  log::emit({log::Level::debug, kPrepTarget,
             "bridge_exec: minted local task_id=" + key + " (caller didn't provide)"});
  return key;
}

// --- Child resource limits -----------------------------------------------------------------

Result<core::process::SpawnOptions> apply_cgroup_limits(core::process::SpawnOptions command,
                                                        std::uint32_t cpu_pct,
                                                        std::uint64_t memory_bytes) {
  // Starting from a copy keeps the command's other options; only the program and the arguments
  // change.
  core::process::SpawnOptions wrapped = command;
  wrapped.program = "systemd-run";
  // The "--" ends systemd-run's own options, so flags of the command are passed on to it. A tool
  // run as "t -p" with 200 and 536870912 becomes --user --scope -p CPUQuota=200% -p
  // MemoryMax=536870912 -- t -p.
  wrapped.args = {"--user", "--scope",
                  "-p",     "CPUQuota=" + std::to_string(cpu_pct) + "%",
                  "-p",     "MemoryMax=" + std::to_string(memory_bytes),
                  "--",     command.program};
  wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
  return wrapped;
}

Result<std::unique_ptr<Child>> spawn_with_cgroup_limits(const core::process::SpawnOptions& command,
                                                        const std::optional<std::string>& label) {
  const char* disable = std::getenv("ZELK_CGROUP_DISABLE");
  if (disable && std::string_view(disable) == "1") return Child::spawn(command);
  const auto pct64 = env_unsigned("ZELK_CGROUP_CPU_QUOTA_PCT", 200);
  // A quota that does not fit 32 bits falls back to 200; a plain cast would keep only its low
  // bits.
  const std::uint32_t cpu_pct = pct64 > UINT32_MAX ? 200 : static_cast<std::uint32_t>(pct64);
  const std::uint64_t mb = env_unsigned("ZELK_CGROUP_MEMORY_MAX_MB", 512);
  // The bound is 2^44, the first count of MiB whose size in bytes no longer fits 64 bits; from
  // there on the limit is the largest value. The default 512 gives 536870912.
  const std::uint64_t memory_bytes = mb >= (UINT64_MAX / 1048576 + 1) ? UINT64_MAX : mb * 1048576;
  const char* direct = std::getenv("ZELK_CGROUPS_V2_DIRECT_WRITE");
  if (direct && std::string_view(direct) == "1") {
    // The child is started first because its pid is what gets written into the group. From here on
    // each failure is only reported on standard error and the running child is still returned.
    auto child = Child::spawn(command);
    if (!child) return child;
    const std::uint32_t pid = (*child)->pid();
    auto fail = [&](const std::string& e) {
      std::string line = "[cgroups] cap=" + prep_debug_name(label) +
                         " direct-write pid=" + std::to_string(pid) + " failed: " + e + "\n";
      ssize_t ignored = ::write(2, line.data(), line.size());
      (void)ignored;
    };
    std::error_code ec;
    if (!fs::exists("/sys/fs/cgroup/cgroup.controllers", ec)) {
      fail("cgroup v2 unified hierarchy absent (v1 or pre-5.0 kernel)");
      return child;
    }
    // The group is named by user id alone, so the children that this user starts this way share
    // one quota, and the limits written last hold for them all.
    const fs::path group = "/sys/fs/cgroup/zelk-agent-" + std::to_string(::getuid());
    fs::create_directories(group, ec);
    if (ec) {
      fail(ec.message());
      return child;
    }
    auto put = [&](const char* file, const std::string& text, bool append) {
      std::ofstream f(group / file, append ? std::ios::app : std::ios::trunc);
      f << text;
      // Flushing sends the text to the kernel now, so that a refused value shows in the stream's
      // state before it is returned.
      f.flush();
      return static_cast<bool>(f);
    };
    // cpu.max takes a quota and a period in microseconds: 200 percent gives "200000 100000", two
    // CPUs' worth. The limits come before the pid so that the child enters a group that already
    // has them, and if one cannot be written the child is not moved at all.
    if (!put("cpu.max", std::to_string(std::uint64_t{cpu_pct} * 1000) + " 100000", false) ||
        !put("memory.max", std::to_string(memory_bytes), false) ||
        !put("cgroup.procs", std::to_string(pid), true))
      fail("write to " + group.string() + " failed");
    return child;
  }
  auto wrapped = apply_cgroup_limits(command, cpu_pct, memory_bytes);
  // Unlike the direct write above, a failure here ends the start with an error, and no child runs.
  if (!wrapped) {
    std::string line = "[cgroups] cap=" + prep_debug_name(label) +
                       " apply_cgroup_limits failed: " + wrapped.error().message() + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    return wrapped.error();
  }
  return Child::spawn(*wrapped);
}

// --- Output --------------------------------------------------------------------------------

void strip_reserved_attachment_keys(nlohmann::json& value) {
  // Only objects can hold the reserved keys, so text, arrays and null pass unchanged. Keys nested
  // deeper are not touched.
  if (!value.is_object()) return;
  value.erase("__attachments");
  value.erase("__attachments_pending");
}

}  // namespace zelk::agent::bridge::bridge_exec
