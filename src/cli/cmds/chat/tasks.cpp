#include "cli/cmds/chat/tasks.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/approvals.h"
#include "cli/cmds/chat/dispatch.h"
#include "cli/cmds/chat/network.h"
#include "cli/cmds/chat/peer_text.h"
#include "cli/cmds/task.h"
#include "core/encoding.h"
#include "http/client.h"

namespace zelk::cli::cmds::chat::dispatch {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The first `n` characters (code points) of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::string_view rest = text;
  for (std::size_t i = 0; i < n && !rest.empty(); ++i) agent::next_code_point(rest);
  return std::string(text.substr(0, text.size() - rest.size()));
}

// The text padded with blanks to `width` characters.
std::string padded_chars(std::string text, std::size_t width) {
  std::size_t count = 0;
  for (std::string_view rest = text; !rest.empty(); ++count) agent::next_code_point(rest);
  if (count < width) text.append(width - count, ' ');
  return text;
}

std::string text_member(const json& v, const char* name, std::string fallback) {
  if (v.is_object())
    if (auto it = v.find(name); it != v.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

std::string event_label(const json& event) {
  const json* kind = nullptr;
  if (event.is_object())
    if (auto it = event.find("kind"); it != event.end() && it->is_object()) kind = &*it;
  if (!kind) return "unknown";
  const std::string type = text_member(*kind, "type", "unknown");
  if (type == "task-progress") {
    if (auto it = kind->find("stage"); it != kind->end() && it->is_string())
      return "progress: " + it->get<std::string>();
    return "progress";
  }
  if (type == "assistant-text-delta") {
    if (auto it = kind->find("text"); it != kind->end() && it->is_string())
      return "assistant: " + first_chars(it->get_ref<const std::string&>(), 80);
    return "assistant delta";
  }
  return type;
}

// GET {api}{route}?sessionId= for the current session; none after the line that says why
// not ("no current session {what} yet", or the failure).
asio::awaitable<std::optional<json>> session_lane(DispatchContext& ctx, std::string route,
                                                  std::string what) {
  ChatState& st = ctx.state;
  const auto sid = current_session_id(st.current, st.sessions);
  if (!sid) {
    say(std::string(kDim) + "no current session " + what + " yet" + kReset + "\n");
    co_return std::nullopt;
  }
  const std::string url =
      network::trim_base(ctx.options.api) + route + "?sessionId=" + percent_encode(*sid);
  auto getting = network::get_with_timeout(st.client, url);
  Result<json> answer = co_await std::move(getting);
  if (!answer) {
    say_failure(what + ": " + strip_controls(answer.error().message()));
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

}  // namespace

std::optional<::zelk::cmds::TaskCommand> task_line_command(std::string_view line) {
  using namespace ::zelk::cmds;
  const std::vector<std::string> w = words_of(line);
  if (w.size() < 2) return std::nullopt;
  const std::string& sub = w[1];
  if (sub == "list" || sub == "ls") return TaskCommand(TaskList{});
  if (w.size() < 3) return std::nullopt;
  const std::string& id = w[2];
  if (sub == "get") return TaskCommand(TaskGet{id});
  if (sub == "logs") return TaskCommand(TaskLogs{id});
  if (sub == "watch") return TaskCommand(TaskWatch{id});
  if (sub == "wait") return TaskCommand(TaskWait{id, std::nullopt});
  if (sub == "cancel") return TaskCommand(TaskCancel{id});
  return std::nullopt;
}

std::optional<::zelk::cmds::ApprovalsCommand> approvals_line_command(std::string_view line,
                                                                     const std::string& api) {
  using namespace ::zelk::cmds;
  const std::vector<std::string> w = words_of(line);
  const std::string sub = w.size() < 2 ? "list" : w[1];
  if (sub == "list" || sub == "ls") return ApprovalsCommand(ApprovalsList{api});
  if (sub == "approve" && w.size() >= 3) return ApprovalsCommand(ApprovalsApprove{w[2], api});
  if (sub == "deny" && w.size() >= 3) return ApprovalsCommand(ApprovalsDeny{w[2], api});
  if (sub == "policy") return ApprovalsCommand(ApprovalsPolicy{api});
  if (sub == "history") return ApprovalsCommand(ApprovalsHistory{20, std::nullopt, false});
  return std::nullopt;
}

std::string activity_lines(const json& answer) {
  const json* events = nullptr;
  if (answer.is_object())
    if (auto it = answer.find("events"); it != answer.end() && it->is_array()) events = &*it;
  if (!events || events->empty()) return std::string(kDim) + "(no activity events)" + kReset + "\n";
  std::string out;
  const std::size_t from = events->size() > 30 ? events->size() - 30 : 0;
  for (std::size_t i = from; i < events->size(); ++i) {
    const json& e = (*events)[i];
    std::uint64_t seq = 0;
    if (e.is_object())
      if (auto it = e.find("seq"); it != e.end()) {
        if (it->is_number_unsigned())
          seq = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
          seq = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    char num[32];
    std::snprintf(num, sizeof num, "%4llu", static_cast<unsigned long long>(seq));
    out += std::string(kDim) + "#" + num + kReset + " " + strip_controls(event_label(e)) + "\n";
  }
  return out;
}

std::string tool_lines(const json& answer) {
  const json* tools = nullptr;
  if (answer.is_object())
    if (auto it = answer.find("tools"); it != answer.end() && it->is_array()) tools = &*it;
  if (!tools || tools->empty()) return std::string(kDim) + "(no tool activity)" + kReset + "\n";
  std::string out = padded_chars("TOOL", 22) + "  " + padded_chars("STATUS", 12) + "  ID\n";
  for (const json& t : *tools)
    out += padded_chars(strip_controls(text_member(t, "name", "?")), 22) + "  " +
           padded_chars(strip_controls(text_member(t, "status", "?")), 12) + "  " +
           strip_controls(text_member(t, "toolUseId", "?")) + "\n";
  return out;
}

asio::awaitable<void> task_command(DispatchContext& ctx, std::string line) {
  auto command = task_line_command(line);
  if (!command) {
    say("usage: /task list | get <id> | logs <id> | watch <id> | wait <id> | cancel <id>\n");
    co_return;
  }
  ::zelk::cmds::Task args{*command, network::trim_base(ctx.options.api)};
  auto running = cmds::task::run(std::move(args));
  Result<void> ran = co_await std::move(running);
  std::fflush(stdout);
  if (!ran) say_failure(ran.error().message());
}

asio::awaitable<void> activity_command(DispatchContext& ctx, std::string line) {
  auto reading = session_lane(ctx, "/activity", "activity");
  std::optional<json> answer = co_await std::move(reading);
  if (!answer) co_return;
  for (const auto& word : words_of(line))
    if (word == "--json") {
      say(strip_controls(answer->dump(2, ' ', false, json::error_handler_t::replace)) + "\n");
      co_return;
    }
  say(activity_lines(*answer));
}

asio::awaitable<void> tools_command(DispatchContext& ctx) {
  auto reading = session_lane(ctx, "/activity/tools", "tools");
  std::optional<json> answer = co_await std::move(reading);
  if (answer) say(tool_lines(*answer));
}

asio::awaitable<void> interrupt_command(DispatchContext& ctx, std::string line) {
  ChatState& st = ctx.state;
  const std::vector<std::string> w = words_of(line);
  std::string route;
  std::string shown;
  if (w.size() < 2) {
    const auto sid = current_session_id(st.current, st.sessions);
    if (!sid) {
      say("usage: /interrupt [session-id|call:<call-id>]\n");
      co_return;
    }
    shown = *sid;
    route = "/sessions/" + percent_encode(shown) + "/interrupt";
  } else if (w[1].size() >= 5 && w[1].starts_with("call:")) {
    shown = w[1].substr(5);
    route = "/calls/" + percent_encode(shown) + "/interrupt";
  } else {
    shown = w[1];
    route = "/sessions/" + percent_encode(shown) + "/interrupt";
  }
  // The ids travel percent-encoded: an id never becomes path syntax.
  http::Request req = http::client_request("POST", network::trim_base(ctx.options.api) + route);
  auto sending = st.client.send(std::move(req));
  Result<http::Response> res = co_await std::move(sending);
  if (say_request_failed(res, "interrupt")) co_return;
  say_done("interrupt requested for " + strip_controls(shown));
}

asio::awaitable<void> approvals_command(DispatchContext& ctx, std::string line) {
  auto command = approvals_line_command(line, network::trim_base(ctx.options.api));
  if (!command) {
    say("usage: /approvals [list|approve <id>|deny <id>|history|policy]\n");
    co_return;
  }
  ::zelk::cmds::Approvals args{*command};
  auto running = cmds::approvals::run(std::move(args));
  Result<void> ran = co_await std::move(running);
  std::fflush(stdout);
  if (!ran) say_failure(ran.error().message());
}

asio::awaitable<bool> task_group_command(DispatchContext& ctx, std::string line) {
  const std::string_view l = line;
  std::string approvals_line = line;
  for (const char* word : {"/approve", "/deny"})
    if (with_rest(l, word))
      approvals_line =
          std::string("/approvals ") + (word[1] == 'a' ? "approve " : "deny ") + rest_of(l, word);
  if (with_args(l, "/task")) {
    auto running = task_command(ctx, line);
    co_await std::move(running);
  } else if (with_args(l, "/activity")) {
    auto running = activity_command(ctx, line);
    co_await std::move(running);
  } else if (with_args(l, "/tools")) {
    auto running = tools_command(ctx);
    co_await std::move(running);
  } else if (with_args(l, "/interrupt")) {
    auto running = interrupt_command(ctx, line);
    co_await std::move(running);
  } else if (with_args(l, "/approvals") || approvals_line != line) {
    auto running = approvals_command(ctx, approvals_line);
    co_await std::move(running);
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace zelk::cli::cmds::chat::dispatch
