/*
 * Carries out the slash commands that map onto the CLI's own command functions. The dispatcher's
 * line is split into words and tested against one branch after another; the first match runs its
 * command, prints a failure as one line and reports the line as handled. Commands that change what
 * the daemon offers also run the refresh step, so the chat's view follows. HTTP and MCP tool
 * publishers are handed to the chat's background work, while the other commands finish before the
 * branch returns. A line that matches no branch yields an empty optional.
 */
#include "cli/cmds/chat/forwarded.h"

#include "cli/cmds/cap.h"
#include "cli/cmds/chat/network.h"
#include "cli/cmds/chat/stdout_capture.h"
#include "cli/cmds/daemon.h"
#include "cli/cmds/describe.h"
#include "cli/cmds/discovery_args.h"
#include "cli/cmds/doctor.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/host_skill.h"
#include "cli/cmds/identity.h"
#include "cli/cmds/me_args.h"
#include "cli/cmds/publish.h"
#include "cli/cmds/publish_hosting.h"
#include "cli/cmds/serve_args.h"
#include "cli/cmds/trace.h"
#include "cli/std_streams.h"

namespace zelk::cli::cmds::chat::dispatch {

namespace asio = boost::asio;

namespace {

// Both output buffers are flushed first, on success too, so what the command printed appears
// before its failure line.
void say_if_failed(const Result<void>& r) {
  zelk::cli::out_stream().flush();
  std::fflush(stdout);
  if (!r) say_failure(r.error().message());
}

std::vector<std::string> words_after_first(const std::vector<std::string>& w) {
  // An empty list is returned as it is, because begin() + 1 would be past its end.
  return w.empty() ? w : std::vector<std::string>(w.begin() + 1, w.end());
}

// Joins the words from the given index with single blanks, so the original spacing is not kept; an
// index at or past the end gives an empty string.
std::string joined_words(const std::vector<std::string>& w, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < w.size(); ++i) out += (out.empty() ? "" : " ") + w[i];
  return out;
}

// "/soul new|edit" and "/publish agent" open an editor or ask on standard input.
bool takes_terminal(const std::vector<std::string>& w) {
  // Guards the reads of w[1] below; a bare command word never asks for the terminal.
  if (w.size() < 2) return false;
  if (w[0] == "/soul") return w[1] == "new" || w[1] == "edit";
  return (w[0] == "/publish" || w[0] == "/expose") && w[1] == "agent";
}

// The MCP and HTTP publishers serve until they are stopped: hosted by the chat, they run as
// tasks of their own and end with the chat.
asio::awaitable<Result<void>> publish_hosted_http(publish::BackendOptions o,
                                                  std::function<asio::awaitable<void>()> serving) {
  // The publisher receives only a pointer to this object. It lives in the coroutine frame, which
  // stays until the awaited publisher has finished.
  const publish_hosting::Hosted hosted{std::move(serving)};
  auto publishing = publish::publish_http_tool(std::move(o), &hosted);
  // An awaitable can be moved but not copied, so the named one has to be moved into co_await.
  co_return co_await std::move(publishing);
}

// Works like the HTTP variant: arguments are taken by value and the hosting object stays in this
// frame while the publisher runs.
asio::awaitable<Result<void>> publish_hosted_mcp(std::string command, std::string api,
                                                 std::function<asio::awaitable<void>()> serving) {
  const publish_hosting::Hosted hosted{std::move(serving)};
  auto publishing = publish::publish_mcp_tool(std::move(command), std::move(api),
                                              ::zelk::cmds::McpTransport::stdio, &hosted);
  co_return co_await std::move(publishing);
}

// Starts a publisher beside the chat: the command ends once its caps serve (or with its
// failure), and the chat keeps its screen and input meanwhile.
asio::awaitable<Result<void>> serve_in_background(DispatchContext& ctx,
                                                  background::ServingWork work) {
  // This copy of the shared pointer keeps the background object alive while the coroutine is
  // suspended.
  std::shared_ptr<background::BackgroundWork> keeper = ctx.state.background;
  auto starting = keeper->start(std::move(work));
  std::optional<Result<void>> ended = co_await std::move(starting);
  // A result here means the work ended before it got to serving, so its outcome becomes the
  // command's own; an empty optional means it is still running.
  if (ended) co_return std::move(*ended);
  say("[chat] serving in the background until the chat ends\n");
  co_return ok();
}

// Parses the words into a plan and runs it. HTTP and MCP go through serve_in_background, whereas a
// script is awaited right here because it is not handed a serving callback.
asio::awaitable<Result<void>> publish_tool_in_chat(DispatchContext& ctx,
                                                   std::vector<std::string> tokens) {
  Result<ToolPublish> plan = parse_tool_publish(tokens);
  if (!plan) co_return plan.error();
  const std::string api = network::trim_base(ctx.options.api);
  switch (plan->kind) {
    case ToolPublish::Kind::usage:
      say("usage:\n"
          "  /publish tool --mcp \"<cmd>\"           MCP server — registers many tools at once\n"
          "  /publish tool --http <url> --id <n>    HTTP API as a tool\n"
          "  /publish tool \"<cmd>\" --id <n>        custom script (input → output)\n");
      co_return ok();
    case ToolPublish::Kind::http: {
      publish::BackendOptions o;
      o.kind = "tool";
      o.backend = plan->url;
      o.id = plan->id;
      o.description = plan->description;
      o.short_text = plan->short_text;
      o.daemon_url = api;
      // The options are captured by copy, since the work goes on after this coroutine and its
      // locals are gone.
      background::ServingWork work = [o](std::function<asio::awaitable<void>()> serving) {
        return publish_hosted_http(o, std::move(serving));
      };
      auto starting = serve_in_background(ctx, std::move(work));
      co_return co_await std::move(starting);
    }
    case ToolPublish::Kind::mcp: {
      // Command and base address are copied into the closure for the same reason: the plan is
      // destroyed when this coroutine returns.
      background::ServingWork work = [command = plan->command,
                                      api](std::function<asio::awaitable<void>()> serving) {
        return publish_hosted_mcp(command, api, std::move(serving));
      };
      auto starting = serve_in_background(ctx, std::move(work));
      co_return co_await std::move(starting);
    }
    case ToolPublish::Kind::script: {
      auto publishing =
          publish::publish_script_tool(plan->command, plan->id, api, "stdin-text", std::nullopt);
      co_return co_await std::move(publishing);
    }
  }
  co_return ok();
}

// "/cap stats|doctor|events ...": the `cap` command's views.
asio::awaitable<void> cap_view(DispatchContext& ctx, std::vector<std::string> w) {
  // The caller has checked that w[1] exists and is stats, doctor or events, so the last branch can
  // only be doctor.
  cmds::cap::CapCommand command;
  if (w[1] == "events") {
    cmds::cap::Events e;
    if (w.size() >= 3) e.id = w[2];
    for (const auto& word : w)
      if (word == "--refresh") e.refresh = true;
    e.limit = 50;
    command = e;
  } else if (w.size() < 3) {
    // Stats and doctor need an id as third word; events was handled before this test because it
    // can do without one.
    say("usage: /cap doctor <id> | stats <id> | events [id] [--refresh]\n");
    co_return;
  } else if (w[1] == "stats") {
    command = cmds::cap::Stats{w[2], 20};
  } else {
    command = cmds::cap::Doctor{w[2]};
  }
  auto running = cmds::cap::run(network::trim_base(ctx.options.api), std::move(command));
  Result<void> ran = co_await std::move(running);
  say_if_failed(ran);
}

}  // namespace

// Runs a program that needs the real terminal. The guard is held until the function returns and so
// covers the whole run; without a terminal hook the program is called directly.
void run_on_terminal(DispatchContext& ctx, const std::function<void()>& program) {
  stdout_capture::Paused paused;
  if (ctx.io.with_terminal)
    ctx.io.with_terminal(program);
  else
    program();
}

// Scans from left to right, and the first --http or --mcp decides the kind and takes all the words
// after it. Otherwise the plain words form a script command: python sum.py --id sum gives the
// command "python sum.py" with the id "sum".
Result<ToolPublish> parse_tool_publish(const std::vector<std::string>& tokens) {
  ToolPublish plan;
  std::vector<std::string> words;
  std::optional<std::string> script_id;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "--id") {
      // The value is consumed together with the flag so that it does not end up in the script
      // command. A trailing --id without a value sets nothing.
      if (i + 1 < tokens.size()) script_id = tokens[++i];
      continue;
    }
    if (t == "--http") {
      if (i + 1 >= tokens.size()) return Error("/publish tool --http requires a URL");
      plan.kind = ToolPublish::Kind::http;
      plan.url = tokens[i + 1];
      std::optional<std::string> id, description;
      // Each option takes the next word as its value; unknown words and a last option without a
      // value are skipped.
      for (std::size_t j = i + 2; j < tokens.size(); ++j) {
        const std::string& o = tokens[j];
        const bool has_value = j + 1 < tokens.size();
        if (o == "--id" && has_value) {
          id = tokens[++j];
        } else if ((o == "--desc" || o == "--description") && has_value) {
          description = tokens[++j];
        } else if (o == "--short" && has_value) {
          plan.short_text = tokens[++j];
        }
      }
      if (!id || id->empty())
        return Error("/publish tool --http <url> --id <name> [--description ...] (id required)");
      plan.id = *id;
      plan.description = description.value_or("HTTP backend cap");
      return plan;
    }
    if (t == "--mcp") {
      plan.kind = ToolPublish::Kind::mcp;
      // Everything after the flag belongs to the server's command line, flags included: --mcp srv
      // --id a gives the command "srv --id a".
      plan.command = joined_words(tokens, i + 1);
      if (plan.command.empty()) return Error("/publish tool --mcp requires a command");
      return plan;
    }
    words.push_back(t);
  }
  // Without a command word the plan goes back with its default kind, and no id is demanded.
  if (words.empty()) return plan;
  if (!script_id) return Error("/publish tool \"<cmd>\" --id <name> (id required)");
  plan.kind = ToolPublish::Kind::script;
  plan.command = joined_words(words, 0);
  plan.id = *script_id;
  return plan;
}

// The line is taken by value because the view and the words made from it are used across
// suspension points. The order of the branches matters where prefixes overlap.
asio::awaitable<std::optional<DispatchOutcome>> forwarded_command(DispatchContext& ctx,
                                                                  std::string line) {
  using O = DispatchOutcome;
  ChatState& st = ctx.state;
  const std::string_view l = line;
  const std::vector<std::string> w = words_of(l);
  const std::string api = network::trim_base(ctx.options.api);
  // A blank line has no first word, so it must leave before w[0] is read.
  if (w.empty()) co_return std::nullopt;
  const std::string& word = w[0];

  // Must come before the general /cap branch, which would otherwise pass these views to
  // slash_agent.
  if (w.size() >= 2 && word == "/cap" &&
      (w[1] == "stats" || w[1] == "doctor" || w[1] == "events")) {
    auto viewing = cap_view(ctx, w);
    co_await std::move(viewing);
    co_return O::Handled;
  }
  // Needs something after the word, so a bare "/cap" or "/agents" is not taken here.
  if (with_rest(l, "/cap") || with_rest(l, "/caps") || with_rest(l, "/agent") ||
      with_rest(l, "/agents")) {
    std::optional<std::string> new_default;
    say_if_failed(entry::slash_agent(words_after_first(w), api, new_default));
    // The refresh has to precede the lookup below, which searches the network state for the new
    // default. Redraw is off because the header is marked once the selection is settled.
    auto refreshing = refresh_step(ctx, true, true, true, false);
    co_await std::move(refreshing);
    if (new_default)
      if (auto target = network::local_target(st.net, *new_default)) {
        // The new default replaces the whole selection; when the lookup finds no target, selection
        // and mode stay as they were.
        st.current = {*target};
        st.mode = ChatMode::sticky;
      }
    if (!st.script_mode) st.header_dirty = true;
    co_return O::Handled;
  }
  if (with_rest(l, "/rm")) {
    const std::string id = rest_of(l, "/rm");
    // Reached by "/rm" followed only by blanks; a bare "/rm" does not match this branch.
    if (id.empty()) {
      say("用法：/rm <cap-id>\n");
      co_return O::Handled;
    }
    std::optional<std::string> unused;
    // Removal is the agent command's rm subcommand; the output argument for a new default is
    // required by the call but not read.
    say_if_failed(entry::slash_agent({"rm", id}, api, unused));
    auto refreshing = refresh_step(ctx, true, true, true, false);
    co_await std::move(refreshing);
    remove_target_named(st.current, id);
    if (!st.script_mode) st.header_dirty = true;
    co_return O::Handled;
  }
  if (with_args(l, "/publish") || with_args(l, "/expose")) {
    // Tool publishing is a coroutine and is awaited here; the other forms are plain calls, run on
    // the terminal when they need an editor or questions.
    if (w.size() >= 2 && w[1] == "tool") {
      std::vector<std::string> tokens(w.begin() + 2, w.end());
      auto publishing = publish_tool_in_chat(ctx, std::move(tokens));
      Result<void> published = co_await std::move(publishing);
      say_if_failed(published);
    } else if (takes_terminal(w)) {
      run_on_terminal(ctx,
                      [&] { say_if_failed(entry::publish_command(words_after_first(w), api)); });
    } else {
      say_if_failed(entry::publish_command(words_after_first(w), api));
    }
    // Runs after a failure as well, so the chat shows the daemon's state whatever the outcome.
    auto refreshing = refresh_step(ctx, true, true, true, true);
    co_await std::move(refreshing);
    co_return O::Handled;
  }
  if (with_args(l, "/soul")) {
    if (takes_terminal(w))
      run_on_terminal(ctx, [&] { say_if_failed(entry::soul_command(words_after_first(w), api)); });
    else
      say_if_failed(entry::soul_command(words_after_first(w), api));
    auto refreshing = refresh_step(ctx, true, true, true, true);
    co_await std::move(refreshing);
    co_return O::Handled;
  }
  if (with_args(l, "/describe")) {
    const std::string text = rest_of(l, "/describe");
    if (text.empty()) {
      say("用法：/describe <cap-id-or-自然语言>\n");
      co_return O::Handled;
    }
    ::zelk::cmds::Describe defaults;
    auto described = cmds::describe::describe_via_daemon(text, std::nullopt, defaults.k, false);
    std::fflush(stdout);
    if (!described) say_failure(described.error().message());
    co_return O::Handled;
  }
  if (with_args(l, "/trace")) {
    std::optional<std::string> id;
    if (w.size() >= 2) id = w[1];
    say_if_failed(cmds::trace::run(api, id, false, zelk::cli::out_stream()));
    co_return O::Handled;
  }
  if (with_args(l, "/me") || with_args(l, "/whoami")) {
    // Also true for "/me" with trailing blanks, since words are counted; past this test w[1]
    // exists.
    if (w.size() == 1) {
      say_if_failed(entry::slash_whoami(api));
    } else if (w[1] == "ls" || w[1] == "list") {
      say_if_failed(cmds::identity::list());
    } else if (w[1] == "rotate") {
      ::zelk::cmds::IdentityRotate args;
      if (w.size() >= 3) args.label = w[2];
      args.broadcast = false;
      say_if_failed(cmds::identity::rotate(args));
    } else if (w[1] == "revoke") {
      if (w.size() < 3) {
        say("usage: /me revoke <fingerprint>\n");
      } else {
        ::zelk::cmds::IdentityRevoke args{w[2]};
        say_if_failed(cmds::identity::revoke(args));
      }
    } else {
      say("usage: /me [rotate|list|revoke <fp>]\n");
    }
    co_return O::Handled;
  }
  if (with_args(l, "/trust")) {
    entry::slash_trust(words_after_first(w));
    std::fflush(stdout);
    co_return O::Handled;
  }
  if (with_args(l, "/access")) {
    say_if_failed(entry::slash_access(words_after_first(w), api));
    // Probes the daemon and redraws, but leaves the contact targets and cap rows as they are.
    auto refreshing = refresh_step(ctx, true, false, false, true);
    co_await std::move(refreshing);
    co_return O::Handled;
  }
  if (with_args(l, "/backup")) {
    say("身份和全量备份仍走交互式子命令：\n"
        "  zelk backup id export | import\n"
        "  zelk backup all export | import\n");
    co_return O::Handled;
  }
  // Only the exact words match; with arguments the line falls through to the end.
  if (l == "/logout" || l == "/switch" || l == "/switch-owner") {
    say("账号切换仍使用身份命令：/me list / /me rotate / /backup id import\n"
        "当前 Chat 已合并设置入口，输入 /set 查看设置命令。\n");
    co_return O::Handled;
  }
  if (with_args(l, "/install-skill")) {
    const std::string provider = w.size() >= 2 ? w[1] : "all";
    say_if_failed(cmds::host_skill::install_skill(provider, false));
    co_return O::Handled;
  }
  if (l == "/doctor") {
    (void)cmds::doctor::run();
    // The check's result is not used, so both buffers are flushed here instead of through
    // say_if_failed.
    zelk::cli::out_stream().flush();
    std::fflush(stdout);
    co_return O::Handled;
  }
  if (l == "/update") {
    say_if_failed(entry::slash_update());
    co_return O::Handled;
  }
  if (l == "/stop") {
    ::zelk::cmds::Stop args;
    args.unpersist = false;
    say_if_failed(::zelk::cmds::daemon::stop(args));
    // The chat quits even when stopping the daemon failed; the failure line has been printed by
    // then.
    co_return O::Quit;
  }
  // No branch matched and nothing was run, so the caller can still treat the line in another way.
  co_return std::nullopt;
}

}  // namespace zelk::cli::cmds::chat::dispatch
