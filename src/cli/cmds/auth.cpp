/*
 * Manages the API keys kept for the auth proxy, along with provider registration and sign-in;
 * run() chooses the action from the parsed command and hands list, approve, deny and revoke to
 * their own code. set() first gets a key, then a ProviderSpec, by registering a provider, by
 * lookup or from the key's prefix, and passes both to save_key(). Key files sit in one directory
 * under the spec's key_filename, and save_key(), status() and unset() must all build that path the
 * same way. Registering a provider rewrites providers.json as a whole.
 */
#include "cli/cmds/auth.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/auth_proxy_pool.h"
#include "cli/cmds/auth/approve.h"
#include "cli/cmds/auth/deny.h"
#include "cli/cmds/auth/list.h"
#include "cli/cmds/auth/revoke.h"
#include "cli/cmds/entry.h"
#include "cli/std_streams.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/url.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::cmds::auth {

namespace fs = std::filesystem;
using auth_proxy::ProviderSource;
using auth_proxy::WireFormat;

namespace {

std::string trimmed_lower(std::string_view text) {
  return agent::ascii_lower(agent::trim_unicode(text));
}

fs::path auth_proxy_dir() {
  return identity::zelk_dir() / "auth-proxy";
}

// Pads to 11 bytes so the columns line up: `openai` gets five spaces, while a longer id is left
// whole and shifts its line.
std::string padded_id(const std::string& id) {
  std::string out = id;
  if (out.size() < 11) out.append(11 - out.size(), ' ');
  return out;
}

// The three labels are all 13 characters wide, the width of `[recommended]`, so they need no
// padding when printed.
std::string_view source_label(ProviderSource source) {
  switch (source) {
    case ProviderSource::builtin:
      return "[builtin]    ";
    case ProviderSource::recommended:
      return "[recommended]";
    case ProviderSource::user:
      return "[user]       ";
  }
  return "";
}

std::string_view source_name(ProviderSource source) {
  switch (source) {
    case ProviderSource::builtin:
      return "builtin";
    case ProviderSource::recommended:
      return "recommended";
    case ProviderSource::user:
      return "user";
  }
  return "";
}

// One line from the terminal with echo off; none when there is no terminal to read from.
std::optional<Result<std::string>> read_hidden_line_from_tty() {
  // /dev/tty is the controlling terminal even when standard input is a pipe or a file, so a key
  // can still be typed there.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  // An empty optional means there is no terminal, which sends prompt_for_key() to standard input.
  // A failed read is a Result holding an error instead, and ends the prompt.
  if (fd < 0) return std::nullopt;
  termios old{};
  const bool have_termios = ::tcgetattr(fd, &old) == 0;
  if (have_termios) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off the key is not shown; ECHONL still prints the newline, so output after Enter
    // starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool failed = false;
  int err = 0;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      // Saved at once, because tcsetattr and close below may change errno.
      err = errno;
      break;
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  // The old settings go back after a failed read too, before any return; otherwise the terminal
  // would be left without echo. TCSAFLUSH also discards unread input, so the later lines of a
  // multi-line paste do not reach the shell as commands.
  if (have_termios) ::tcsetattr(fd, TCSAFLUSH, &old);
  ::close(fd);
  if (failed) return Result<std::string>(os_error(err).context("read key from stdin"));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Result<std::string>(std::move(line));
}

// The key when the argument holds none: the hidden prompt, or one line of standard input
// when no terminal is there.
Result<std::string> prompt_for_key() {
  std::fputs("Paste API key (input hidden, 回车提交): ", stdout);
  std::fflush(stdout);
  std::string line;
  if (auto from_tty = read_hidden_line_from_tty()) {
    if (!*from_tty) return std::move(*from_tty).error();
    line = std::move(**from_tty);
  } else {
    // End of input is not an error at this point: it leaves the line empty, and the check for an
    // empty key below refuses it.
    if (!std::getline(zelk::cli::in_stream(), line) && line.empty() && zelk::cli::in_stream().bad())
      return Error("read key from stdin: input error");
    std::fputc('\n', stdout);
  }
  std::string key(agent::trim_unicode(line));
  if (key.empty()) return Error("空 key");
  return key;
}

// An upstream the proxy may send a key to: https, or plain http on a loopback host.
Result<void> check_upstream(std::string_view upstream) {
  auto url = http::parse_url(upstream);
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    return Error("--upstream `" + std::string(upstream) + "` is not an http(s) URL");
  if (url->scheme == "https") return {};
  const std::string& host = url->host;
  const bool loopback =
      host == "localhost" || host == "::1" ||
      (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos);
  if (!loopback)
    return Error("--upstream `" + std::string(upstream) +
                 "` uses plain HTTP; the key would travel in clear (use https, or http on "
                 "loopback)");
  return {};
}

// Indents by two spaces. Bytes that are not UTF-8 are written as the replacement character, where
// the default handler would throw.
std::string pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ordered_json keeps the members in the order set here, so the file keeps one layout across
// rewrites. `source` is fixed to `user`, since these entries go into the user's own list.
nlohmann::ordered_json provider_entry(const ProviderSpec& spec) {
  nlohmann::ordered_json o;
  o["id"] = spec.id;
  o["display"] = spec.display;
  o["upstream"] = spec.upstream;
  o["wire_format"] = spec.wire_format == WireFormat::anthropic ? "anthropic" : "openai";
  o["key_filename"] = spec.key_filename;
  o["key_prefixes"] = spec.key_prefixes;
  if (spec.keychain_service)
    o["keychain_service"] = *spec.keychain_service;
  else
    o["keychain_service"] = nullptr;
  o["legacy_files"] = spec.legacy_files;
  o["env_keys"] = spec.env_keys;
  o["source"] = "user";
  return o;
}

// When providers.json exists but is not a list of entries, moves it aside so the
// registration does not overwrite the owner's file.
Result<void> keep_unreadable_providers_json(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto text = read_file(path);
  bool valid = false;
  if (text) {
    auto value = nlohmann::json::parse(*text, nullptr, false);
    // An empty array counts as a list. A file that cannot be read, is not JSON, or has a member
    // that is not an object does not count, and is moved aside.
    valid = !value.is_discarded() && value.is_array();
    if (valid)
      for (const auto& entry : value)
        if (!entry.is_object()) valid = false;
  }
  if (valid) return {};
  fs::path aside = path;
  aside += ".invalid-" + std::to_string(std::time(nullptr));
  fs::rename(path, aside, ec);
  if (ec) return Error(ec.message()).context("move aside " + path.string());
  std::fprintf(stderr, "⚠ %s did not read as a provider list; kept it as %s\n",
               path.string().c_str(), aside.string().c_str());
  return {};
}

}  // namespace

std::string known_providers_hint() {
  std::string ids;
  for (const auto& spec : auth_proxy::provider_specs()) ids += (ids.empty() ? "" : ", ") + spec.id;
  return "known: " + ids;
}

// Gives the name to offer after `zelk agent add`: `openai` becomes `codex`, `kimi` stays `kimi`,
// and an id not listed here becomes `custom-llm`.
std::string_view suggested_cap_id(std::string_view id) {
  if (id == "anthropic") return "claude";
  if (id == "openai") return "codex";
  for (std::string_view same : {"deepseek", "kimi", "glm", "doubao", "openrouter"})
    if (id == same) return same;
  return "custom-llm";
}

Result<void> save_key(const ProviderSpec& spec, std::string_view key) {
  const fs::path dir = auth_proxy_dir();
  if (auto made = ensure_private_dir(dir); !made)
    return std::move(made).error().context("mkdir " + dir.string());
  // The file name comes from the spec, not from this function. Joined to `dir`, a name such as
  // `../x` or an absolute path would put the key outside the private directory, so it is refused
  // before the key is written.
  if (!core::is_plain_name(spec.key_filename))
    return Error("provider `" + spec.id + "` has key file name `" + spec.key_filename +
                 "`, which is not a plain file name");
  const fs::path path = dir / spec.key_filename;
  nlohmann::ordered_json body;
  body["accessToken"] = std::string(key);
  const std::string content = pretty(body);
  if (auto written = write_file_atomic(path, content, FileMode::private_); !written)
    return std::move(written).error().context("write " + path.string());
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  std::printf("✓ %s key 存到 %s (mode 600)\n", spec.id.c_str(), path.string().c_str());
  std::printf("  upstream: %s\n", spec.upstream.c_str());
  std::printf("  下次调用立刻生效（token cache 5s）.\n\n");
  std::printf("还没暴露过 cap？跑：\n");
  const std::string_view cap = suggested_cap_id(spec.id);
  std::printf("  zelk agent add %.*s\n", static_cast<int>(cap.size()), cap.data());
  return {};
}

// The key is settled first because its prefix may be the one clue to the provider. An argument of
// blanks alone counts as no key and leads to the prompt.
Result<void> set(const std::optional<std::string>& key_arg,
                 const std::optional<std::string>& provider,
                 const std::optional<std::string>& upstream,
                 const std::optional<std::string>& format) {
  std::string key;
  if (key_arg && !agent::trim_unicode(*key_arg).empty()) {
    key = std::string(agent::trim_unicode(*key_arg));
  } else {
    auto prompted = prompt_for_key();
    if (!prompted) return std::move(prompted).error();
    key = std::move(*prompted);
  }
  ProviderSpec spec;
  // Either option means a provider is being declared, and register_user_provider() then insists on
  // both of them and on an id. It writes providers.json before the key is saved, so a later
  // failure in save_key() leaves the provider registered.
  if (upstream || format) {
    auto registered = register_user_provider(provider, upstream, format);
    if (!registered) return std::move(registered).error();
    spec = std::move(*registered);
  } else if (provider) {
    auto found = auth_proxy::find_provider_spec(*provider);
    if (!found) return Error("unknown provider `" + *provider + "`. " + known_providers_hint());
    spec = std::move(*found);
  } else {
    auto detected = auth_proxy_pool::detect_provider_from_key(key);
    if (!detected)
      return Error("无法从 key 前缀识别 provider. 用 --provider 指定. " + known_providers_hint());
    spec = std::move(*detected);
  }
  return save_key(spec, key);
}

// Looks at key files alone: a key that the proxy would find by a fallback route, such as the
// environment, still shows here as not set.
void status() {
  const fs::path dir = auth_proxy_dir();
  std::printf("auth keys (in %s):\n", dir.string().c_str());
  for (const auto& spec : auth_proxy::provider_specs()) {
    const std::string_view label = source_label(spec.source);
    const fs::path path = dir / spec.key_filename;
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
      std::printf("  · %.*s %s (not set)  →  zelk auth set <key> --provider %s\n",
                  static_cast<int>(label.size()), label.data(), padded_id(spec.id).c_str(),
                  spec.id.c_str());
      continue;
    }
    std::error_code sec;
    auto size = fs::file_size(path, sec);
    if (sec) size = 0;
    std::printf("  ✓ %.*s %s %s (%lluB)  → %s\n", static_cast<int>(label.size()), label.data(),
                padded_id(spec.id).c_str(), path.string().c_str(),
                static_cast<unsigned long long>(size), spec.upstream.c_str());
  }
  std::printf("\n加 zelk 没听说过的 upstream：\n");
  std::printf("  zelk auth set --provider <id> --upstream <url> --format anthropic|openai <key>\n");
}

// Deletes the key file and leaves the provider's registration in place. A file that is not there
// counts as success, so the command can be repeated.
Result<void> unset(std::string_view provider) {
  auto spec = auth_proxy::find_provider_spec(provider);
  if (!spec)
    return Error("unknown provider `" + std::string(provider) + "`. " + known_providers_hint());
  if (!core::is_plain_name(spec->key_filename))
    return Error("provider `" + spec->id + "` has key file name `" + spec->key_filename +
                 "`, which is not a plain file name");
  const fs::path path = auth_proxy_dir() / spec->key_filename;
  std::error_code ec;
  // Looks at the link itself, unlike status(), so a link to a missing file can still be removed;
  // remove() then deletes the link and not its target.
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    std::printf("(nothing to remove: %s 不存在)\n", path.string().c_str());
    return {};
  }
  fs::remove(path, ec);
  if (ec) return Error(ec.message()).context("rm " + path.string());
  std::printf("✓ removed %s\n", path.string().c_str());
  std::printf("  auth-proxy 下次回 fallback 路径找（Keychain / env / legacy file）.\n");
  return {};
}

void print_providers() {
  std::printf("Available providers:\n");
  for (const auto& spec : auth_proxy::provider_specs()) {
    const auto source = source_name(spec.source);
    std::printf("  %s [%.*s]\n", padded_id(spec.id).c_str(), static_cast<int>(source.size()),
                source.data());
    std::printf("    display : %s\n", spec.display.c_str());
    std::printf("    upstream: %s\n", spec.upstream.c_str());
    const auto wire = auth_proxy::display(spec.wire_format);
    std::printf("    wire    : %.*s\n", static_cast<int>(wire.size()), wire.data());
    std::printf("    key file: ~/.zelk/auth-proxy/%s\n", spec.key_filename.c_str());
    if (!spec.env_keys.empty()) {
      std::string names;
      for (const auto& n : spec.env_keys) names += (names.empty() ? "" : " / ") + n;
      std::printf("    env     : %s\n", names.c_str());
    }
    if (spec.keychain_service) std::printf("    keychain: %s\n", spec.keychain_service->c_str());
    std::printf("\n");
  }
}

// All the argument checks come before the first change on disk, so a call refused for its id,
// upstream or format leaves providers.json as it was.
Result<ProviderSpec> register_user_provider(const std::optional<std::string>& provider,
                                            const std::optional<std::string>& upstream,
                                            const std::optional<std::string>& format) {
  if (!provider)
    return Error(
        "声明新 upstream 时必须给 --provider <id>（这个 id 用来后续 zelk agent add / zelk auth）");
  if (!upstream) return Error("--upstream 缺失");
  if (!format) return Error("--format 缺失（anthropic / openai）");
  const std::string wire = trimmed_lower(*format);
  WireFormat wire_format;
  if (wire == "anthropic" || wire == "claude")
    wire_format = WireFormat::anthropic;
  else if (wire == "openai" || wire == "openai-compat" || wire == "compat")
    wire_format = WireFormat::openai;
  else
    return Error("unknown wire format `" + wire + "` (known: anthropic, openai)");
  // The id names the key file and is looked up lower-cased: store it that way, and only as
  // one plain file name.
  const std::string id = trimmed_lower(*provider);
  // Both forms are tested, since the id is stored and `<id>-key.json` becomes the file name. ` Foo
  // ` turns into `foo` and `foo-key.json`, while `a/b` is refused.
  if (id.empty() || !core::is_plain_name(id) || !core::is_plain_name(id + "-key.json"))
    return Error("provider id `" + *provider + "` must be one plain name (no `/`, not `..`)");
  if (auto checked = check_upstream(*upstream); !checked) return std::move(checked).error();

  ProviderSpec spec;
  spec.id = id;
  spec.display = id + " (user-defined)";
  spec.upstream = *upstream;
  spec.wire_format = wire_format;
  spec.key_filename = id + "-key.json";
  spec.source = ProviderSource::user;

  auto path = auth_proxy::providers_json_path();
  if (!path) return Error("HOME unset");
  if (auto kept = keep_unreadable_providers_json(*path); !kept) return std::move(kept).error();
  // Must come after the check above and before the write: the file is rebuilt whole from this
  // list, so an entry not loaded here is not in the new file.
  auto entries = auth_proxy::load_user_provider_specs();
  // Registering an id again replaces its old entry and puts the new one at the end, so the list
  // keeps one entry for that id.
  std::erase_if(entries, [&](const ProviderSpec& s) { return s.id == spec.id; });
  entries.push_back(spec);

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(provider_entry(e));
  if (auto written = write_file_atomic(*path, pretty(list)); !written)
    return std::move(written).error().context("write " + path->string());

  const auto wire_name = auth_proxy::display(wire_format);
  std::printf("✓ 注册新 provider `%s` (upstream=%s, wire=%.*s)\n", spec.id.c_str(),
              spec.upstream.c_str(), static_cast<int>(wire_name.size()), wire_name.data());
  std::printf("  写到 ~/.zelk/providers.json\n");
  return spec;
}

// Accepts a provider name or the name of its tool: `codex` and `openai` both give the id `openai`
// with the tool `codex`. Other names are refused before the sign-in starts.
Result<void> login(std::string_view provider) {
  const std::string which = trimmed_lower(provider);
  std::string id, tool;
  if (which == "anthropic" || which == "claude") {
    id = "anthropic";
    tool = "claude";
  } else if (which == "openai" || which == "codex") {
    id = "openai";
    tool = "codex";
  } else {
    return Error("OAuth 不支持 provider `" + which + "`. 已支持: anthropic, openai");
  }
  if (auto done = entry::oauth_login(id, tool); !done) return std::move(done).error();
  std::printf("\n下一步暴露 cap:\n  zelk agent add %s\n", tool.c_str());
  return {};
}

// Does not return. std::exit does not unwind the stack, so destructors of local objects in the
// callers do not run; what they must finish has to be done before the call.
void exit_auth_required() {
  std::fputs(
      "zelk daemon requires X-Zelk-Auth; set ZELK_AUTH_TOKEN env or run with --token "
      "(ZELK_CONSENT_AUTH_TOKEN legacy fallback honored through alpha.57)\n",
      stderr);
  std::fflush(stdout);
  std::exit(1);
}

// std::visit picks the overload by the type held in the variant, so a new alternative needs an
// overload here before this compiles. status() and print_providers() return nothing, and their
// overloads report success for them.
Result<void> run(zelk::cmds::AuthCommand& command) {
  struct Visit {
    Result<void> operator()(zelk::cmds::AuthSet& a) {
      return set(a.key, a.provider, a.upstream, a.format);
    }
    Result<void> operator()(zelk::cmds::AuthStatus&) {
      status();
      return {};
    }
    Result<void> operator()(zelk::cmds::AuthUnset& a) { return unset(a.provider); }
    Result<void> operator()(zelk::cmds::AuthProviders&) {
      print_providers();
      return {};
    }
    Result<void> operator()(zelk::cmds::AuthLogin& a) { return login(a.provider); }
    Result<void> operator()(zelk::cmds::AuthList& a) { return list(a); }
    Result<void> operator()(zelk::cmds::AuthApprove& a) { return approve::run(a); }
    Result<void> operator()(zelk::cmds::AuthDeny& a) { return deny(a); }
    Result<void> operator()(zelk::cmds::AuthRevoke& a) { return revoke(a); }
  };
  return std::visit(Visit{}, command);
}

}  // namespace zelk::cli::cmds::auth
