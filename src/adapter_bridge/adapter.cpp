/*
 * Runs each call as one child process and turns its output into a JSON result. `dispatch` reads
 * the stored configuration into proxy settings and a sandbox policy, then hands both to
 * `run_subprocess`, which validates, starts the proxy, spawns the wrapped command, moves data
 * through the pipes concurrently and reaps the child. The order matters: the proxy's URL goes into
 * the child's environment, so the proxy must exist before the spawn, and the pipes are drained
 * before the exit status is awaited. The UTF-8 helpers serve both command splitting and output
 * clean-up.
 */
#include "adapter_bridge/adapter.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/process.h"

namespace zelk::adapter_bridge {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using nlohmann::json;

namespace {

// Decodes one code point from the front of `s`; a malformed byte reads as U+FFFD and uses
// one byte.
char32_t take_code_point(std::string_view& s) {
  // `s` must not be empty; the callers test that before each call.
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Dropping a single byte lets decoding pick up again at the very next one: E2 28 A1 reads as
  // U+FFFD, "(", U+FFFD, so the valid character in the middle is not lost.
  auto bad = [&] {
    s.remove_prefix(1);
    return U'\uFFFD';
  };
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    s.remove_prefix(1);
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return bad();
  }
  // A sequence cut off by the end of the text is malformed as well, and each of its bytes then
  // reads as its own U+FFFD.
  if (s.size() < len) return bad();
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return bad();
    // Each continuation byte adds six bits. For E2 82 AC, `cp` goes from 0x2 to 0x82 to 0x20AC,
    // the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. It rejects
  // overlong forms, such as C0 80, which decodes to 0 although two bytes must give at least 0x80.
  // Surrogates and values above 0x10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
  s.remove_prefix(len);
  return cp;
}

// Does not check its argument, so it relies on `take_code_point` having ruled out surrogates and
// values that are too large. U+FFFD comes out as EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The bytes as UTF-8, malformed sequences replaced; at most `limit` code points.
std::string lossy_prefix(std::string_view s, std::size_t limit = std::string::npos) {
  std::string out;
  // Only an estimate: a malformed input byte grows to three output bytes, and `limit` counts code
  // points of up to four bytes each.
  out.reserve(std::min(s.size(), limit));
  for (std::size_t n = 0; !s.empty() && n < limit; ++n) append_utf8(out, take_code_point(s));
  return out;
}

// These are the code points with Unicode's White_Space property. The zero-width space U+200B is
// not one of them and so counts as part of a word.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns a view into the caller's text, which must outlive the result. Text made only of white
// space gives an empty view.
std::string_view trim_spaces(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    // Decodes from a copy, so the first code point that is not a space is still in `s` when the
    // loop stops.
    std::string_view rest = s;
    if (!unicode_space(take_code_point(rest))) break;
    s = rest;
  }
  // Trailing: find the last non-space code point.
  std::size_t end = 0;
  std::string_view walk = s;
  while (!walk.empty()) {
    // After the decode `walk` starts just past the code point, so the difference in sizes is that
    // code point's end offset. For "a b " `end` becomes 1, then 3, and the last space leaves it at
    // 3. Walking forwards avoids having to find sequence starts from the back.
    if (!unicode_space(take_code_point(walk))) end = s.size() - walk.size();
  }
  return s.substr(0, end);
}

// Writes the bytes and closes the pipe (the child then sees the end of its input).
asio::awaitable<void> write_input(stream_descriptor& in, std::string bytes,
                                  std::optional<std::string>& failure) {
  // Empty input skips the write but still reaches the close below, so the child sees the end of
  // its input in that case too.
  if (!bytes.empty()) {
    auto [ec, n] =
        co_await asio::async_write(in, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    // A child that ends without reading all of its input closes the pipe: that is its own
    // choice, and its exit status, not the broken pipe, says how the run went.
    if (ec && ec != asio::error::broken_pipe) failure = ec.message();
  }
  boost::system::error_code ignored;
  in.close(ignored);
}

// Reports an error through `failure` instead of throwing. The three transfers are joined with
// `&&`, which cancels the others when one throws, so a thrown read error would cut the other pipes
// short.
asio::awaitable<void> read_to_end(stream_descriptor& sd, std::string& out,
                                  std::optional<std::string>& failure) {
  char buf[64 * 1024];
  while (true) {
    auto [ec, n] =
        co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before `ec` is examined, so bytes that came with the last read are kept.
    out.append(buf, n);
    if (ec == asio::error::eof) break;
    if (ec) {
      failure = ec.message();
      break;
    }
  }
  boost::system::error_code ignored;
  sd.close(ignored);
}

// The child's wait status once it has ended (its outputs are closed by then, so this is
// short); polls without blocking the runtime.
asio::awaitable<int> wait_exit(core::process::Process& child) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The pause doubles from 1 ms up to a ceiling of 50: 1, 2, 4, 8, 16, 32, 50, 50. A child that
  // ends promptly is noticed quickly, and a lingering one costs few wake-ups.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto status = child.try_wait()) co_return *status;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// By default, writing to a pipe whose reader has gone kills the whole process. With the signal
// ignored the write fails with broken_pipe, which `write_input` handles. The setting is
// process-wide, so once is enough.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// `dispatch` passes an empty string for an absent setting, which therefore selects stdin_text.
StdinMode stdin_mode_from(std::string_view text) {
  if (text == "stdin-json") return StdinMode::stdin_json;
  if (text == "prompt-arg") return StdinMode::prompt_arg;
  return StdinMode::stdin_text;
}
// The inverse of `stdin_mode_from`: the text returned for a mode parses back to that mode.
std::string_view stdin_mode_text(StdinMode mode) {
  switch (mode) {
    case StdinMode::stdin_json:
      return "stdin-json";
    case StdinMode::prompt_arg:
      return "prompt-arg";
    default:
      return "stdin-text";
  }
}
OutputMode output_mode_from(std::string_view text) {
  return text == "ndjson-events" ? OutputMode::ndjson_events : OutputMode::text_lines;
}
std::string_view output_mode_text(OutputMode mode) {
  return mode == OutputMode::ndjson_events ? "ndjson-events" : "text-lines";
}

// Quotes are ordinary characters: `run "a b"` gives the three words `run`, `"a` and `b"`.
// Repeated, leading and trailing spaces produce no empty words, and a blank line gives an empty
// list.
std::vector<std::string> split_words(std::string_view cmd) {
  std::vector<std::string> words;
  std::string current;
  bool in_word = false;
  while (!cmd.empty()) {
    const std::string_view before = cmd;
    const char32_t c = take_code_point(cmd);
    if (unicode_space(c)) {
      if (in_word) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      current.clear();
      in_word = false;
    } else {
      // Copies the original bytes instead of re-encoding `c`, so a malformed byte in a path or
      // argument is passed on unchanged and does not turn into U+FFFD.
      current.append(before.substr(0, before.size() - cmd.size()));
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(current));
  return words;
}

// A member of another type is passed over, not refused: {"prompt": 5, "text": "hi"} gives "hi". An
// empty string counts as a prompt.
Result<std::string> extract_prompt(const json& input) {
  if (input.is_string()) return input.get<std::string>();
  if (input.is_object())
    for (const char* key : {"prompt", "text", "message"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
  return Error("input must contain a `prompt`, `text`, or `message` string field");
}

// Below L3 the engine is not consulted at all. For bwrap and firejail the answer depends on
// `restrict_network`; for docker it does not.
bool engine_isolates_loopback(const sandbox::SandboxPolicy& policy) {
  if (policy.sandbox_level != sandbox::SandboxLevel::l3) return false;
  switch (policy.engine) {
    case sandbox::SandboxEngine::bwrap:     // --unshare-net
    case sandbox::SandboxEngine::firejail:  // --net=lo / --net=none
      return policy.restrict_network;
    case sandbox::SandboxEngine::docker:  // a container always has its own loopback
      return true;
    default:
      return false;
  }
}

// Chunks "a" and "b" give "ab"; a final event with "c" after them gives "c" alone and ends the
// scan. When no event supplies text, the whole output is returned, trimmed, so a child that prints
// plain text still yields a result.
std::string ndjson_result_text(std::string_view output) {
  std::string gathered;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still handled: `nl` is then npos, `line` takes everything
    // left, and `rest` becomes empty to end the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_spaces(line);
    if (line.empty()) continue;
    // Parses without exceptions, so log lines mixed in with the events are skipped and do not fail
    // the call.
    json event = json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) continue;
    auto type = event.find("type");
    auto text = event.find("text");
    if (type == event.end() || !type->is_string() || text == event.end() || !text->is_string())
      continue;
    if (*type == "final") {
      gathered = text->get<std::string>();
      break;
    }
    if (*type == "chunk") gathered += text->get<std::string>();
  }
  if (gathered.empty()) return std::string(trim_spaces(output));
  return gathered;
}

// Takes its arguments by value because a coroutine's frame outlives the call expression that
// creates it, so references to temporaries would dangle. The checks on input, command and settings
// come first, before a proxy or a child exists to be cleaned up.
asio::awaitable<Result<json>> run_subprocess(proxy::BridgeProxySettings proxy_settings,
                                             std::string cmd,
                                             std::vector<std::string> env_passthrough, json input,
                                             sandbox::SandboxPolicy sandbox_settings,
                                             StdinMode stdin_mode, OutputMode output_mode) {
  ignore_sigpipe();
  // Needed in each mode, so even a stdin-json call is refused when its input holds no prompt text.
  auto prompt = extract_prompt(input);
  if (!prompt) co_return prompt.error();
  auto words = split_words(cmd);
  if (words.empty()) co_return Error("bridge cmd is empty");
  for (const auto& name : env_passthrough)
    if (name == proxy_settings.secret_env)
      co_return Error("bridge manifest leak: `" + name +
                      "` is both `[adapter.proxy].secret_env` and listed in `env_passthrough` — "
                      "remove it from env_passthrough");
  // Under an engine with its own network namespace the child's 127.0.0.1 is not ours: the
  // proxy would be unreachable and every model request would fail inside the child.
  if (engine_isolates_loopback(sandbox_settings))
    co_return Error("sandbox level L3 runs this child under " +
                    std::string(sandbox::engine_name(sandbox_settings.engine)) +
                    ", which gives it a loopback of its own: the bridge proxy on 127.0.0.1 "
                    "cannot be reached from inside; use sandbox level L2 or lower for this cap");

  std::string input_bytes;
  // In prompt_arg mode neither branch applies: `input_bytes` stays empty and the child gets a null
  // standard input.
  if (stdin_mode == StdinMode::stdin_text) {
    input_bytes = *prompt + "\n";
  } else if (stdin_mode == StdinMode::stdin_json) {
    // `dump` throws when a string holds invalid UTF-8; the catch turns that into an ordinary
    // failure result.
    try {
      input_bytes = input.dump() + "\n";
    } catch (const std::exception& e) {
      co_return Error(e.what());
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto started = proxy::BridgeProxy::start(proxy_settings, ex);
  if (!started) co_return started.error();
  proxy::BridgeProxy running = std::move(*started);

  // The first word is the program. In prompt_arg mode the prompt is added after splitting, as one
  // last argument, so its spaces do not break it up.
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (stdin_mode == StdinMode::prompt_arg) args.push_back(*prompt);
  auto wrapped = sandbox::wrap_command(sandbox_settings, words[0], args);

  core::process::SpawnOptions options;
  options.program = wrapped.program;
  options.args = std::move(wrapped.args);
  // The credential lives only in the proxy: whatever the wrapper passed on, the variable
  // that holds it never reaches the child.
  sandbox::EnvList env;
  // One more than the wrapper's list, for the proxy URL added after the filtering.
  env.reserve(wrapped.env.size() + 1);
  for (auto& pair : wrapped.env)
    if (pair.first != proxy_settings.secret_env) env.push_back(std::move(pair));
  env.emplace_back(proxy_settings.inject_env, running.url());
  options.env = std::move(env);
  options.in =
      stdin_mode == StdinMode::prompt_arg ? core::process::Stdio::null : core::process::Stdio::pipe;
  options.out = core::process::Stdio::pipe;
  options.err = core::process::Stdio::pipe;
  // Its own group, so that a cancelled call takes the child's own children with it.
  options.new_session = true;

  auto spawned = core::process::Process::spawn(options);
  if (!spawned) co_return Error("failed to spawn `" + words[0] + "`: " + spawned.error().message());
  // Dropping `child` before it is reaped (a cancelled call) kills its group and reaps it.
  core::process::Process child = std::move(*spawned);

  // Stays empty when the child has no input pipe, which later selects the branch that only reads.
  // The descriptors own the file descriptors they are given and close them on destruction, also
  // when the call is abandoned.
  std::optional<stream_descriptor> in_sd;
  if (const int fd = child.take_stdin(); fd >= 0) in_sd.emplace(ex, fd);
  stream_descriptor out_sd(ex, child.take_stdout());
  stream_descriptor err_sd(ex, child.take_stderr());

  std::string out, err;
  std::optional<std::string> write_failure, out_failure, err_failure;
  {
    using namespace asio::experimental::awaitable_operators;
    // Writing and reading must overlap. Pipes hold a limited amount, so if all input were written
    // first, a child blocked on a full output pipe would stop reading and both sides would wait
    // for each other.
    auto reading_out = read_to_end(out_sd, out, out_failure);
    auto reading_err = read_to_end(err_sd, err, err_failure);
    if (in_sd) {
      auto writing = write_input(*in_sd, std::move(input_bytes), write_failure);
      auto all = std::move(writing) && std::move(reading_out) && std::move(reading_err);
      co_await std::move(all);
    } else {
      auto both = std::move(reading_out) && std::move(reading_err);
      co_await std::move(both);
    }
  }
  // Looked at only after the transfers have ended; when several failed, the write failure is the
  // one reported.
  if (write_failure) co_return Error("write to subprocess stdin: " + *write_failure);
  if (out_failure) co_return Error("subprocess wait: " + *out_failure);
  if (err_failure) co_return Error("subprocess wait: " + *err_failure);
  const int status = co_await wait_exit(child);

  // `stop` is followed by waiting for the proxy to finish. Both come before the exit status is
  // judged, so a failed run shuts the proxy down in the same way as a successful one.
  running.stop();
  co_await running.stopped();

  // A child killed by a signal did not exit normally and so fails here as well. The message
  // carries at most 300 code points of its error output; standard output is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    co_return Error("subprocess exited " + core::process::status_wording(status) + ": " +
                    lossy_prefix(err, 300));

  // Malformed bytes are replaced before the text enters a JSON value, because serialising a string
  // with invalid UTF-8 would throw later.
  const std::string text = lossy_prefix(out);
  json result = json::object();
  result["text"] = output_mode == OutputMode::ndjson_events ? ndjson_result_text(text)
                                                            : std::string(trim_spaces(text));
  co_return result;
}

BridgeAdapter::BridgeAdapter(sandbox::SandboxPolicy sandbox) : sandbox_(std::move(sandbox)) {}

// Completes without suspending. `dispatch` reads `config_` by reference, so it must not be
// replaced while a call is running.
asio::awaitable<void> BridgeAdapter::start(AdapterStartConfig config) {
  config_ = std::move(config);
  co_return;
}

Result<proxy::BridgeProxySettings> proxy_settings_from(const json& p) {
  // A value that is not an object, an absent key and a member of the wrong type all come back as
  // nullopt, so each is reported as missing.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!p.is_object()) return std::nullopt;
    auto it = p.find(key);
    if (it == p.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  proxy::BridgeProxySettings s;
  // Trailing slashes are removed below: "host/v1//" becomes "host/v1".
  auto base = text("upstream_base_url");
  if (!base) return Error("proxy.upstream_base_url missing");
  while (!base->empty() && base->back() == '/') base->pop_back();
  s.upstream_base_url = std::move(*base);
  auto inject = text("inject_env");
  if (!inject) return Error("proxy.inject_env missing");
  s.inject_env = std::move(*inject);
  auto secret = text("secret_env");
  if (!secret) return Error("proxy.secret_env missing");
  s.secret_env = std::move(*secret);
  auto style = text("auth_style");
  if (!style) return Error("proxy.auth_style missing");
  if (*style == "bearer")
    s.auth_style = proxy::AuthStyle::bearer;
  else if (*style == "x-api-key")
    s.auth_style = proxy::AuthStyle::x_api_key;
  else
    return Error("unknown auth_style `" + *style + "` (expected bearer | x-api-key)");
  return s;
}

asio::awaitable<Result<json>> BridgeAdapter::dispatch(DispatchRequest request) const {
  const json& extra = config_.extra;
  // These three readers are lenient: an absent or wrongly typed setting gives an empty string, an
  // empty list or false. A missing `cmd` therefore surfaces later, as "bridge cmd is empty".
  auto str = [&](const char* key) -> std::string {
    auto it = extra.find(key);
    return it != extra.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto list = [&](const char* key) {
    std::vector<std::string> out;
    auto it = extra.find(key);
    if (it != extra.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  auto flag = [&](const char* key) {
    auto it = extra.find(key);
    return it != extra.end() && it->is_boolean() && it->get<bool>();
  };
  std::string cmd = str("cmd");
  const StdinMode stdin_mode = stdin_mode_from(str("stdin_mode"));
  const OutputMode output_mode = output_mode_from(str("output_mode"));
  std::vector<std::string> passthrough = list("env_passthrough");

  // Without a `proxy` entry this is null, which `proxy_settings_from` reports as a missing
  // upstream_base_url.
  const json proxy_value = extra.contains("proxy") ? extra.at("proxy") : json();
  auto settings = proxy_settings_from(proxy_value);
  if (!settings) co_return settings.error();

  sandbox::SandboxPolicy policy;
  auto level = sandbox::parse_sandbox_level(str("sandbox_level"));
  // A level in the configuration wins when it parses; otherwise the one given to the constructor
  // applies.
  policy.sandbox_level = level ? *level : sandbox_.sandbox_level;
  policy.restrict_network = flag("restrict_network");
  policy.network_loopback_only = flag("network_loopback_only");
  policy.fs_allowlist = list("fs_allowlist");
  policy.env_allowlist = list("env_allowlist");
  // The engine matters only at L3, so it is looked up only then, anew for each call.
  if (policy.sandbox_level == sandbox::SandboxLevel::l3)
    policy.engine = sandbox::detect_l3_engine();

  auto running =
      run_subprocess(std::move(*settings), std::move(cmd), std::move(passthrough),
                     std::move(request.input), std::move(policy), stdin_mode, output_mode);
  co_return co_await std::move(running);
}

}  // namespace zelk::adapter_bridge
