/*
 * Lists the daemon's pending approvals and asks about them one at a time, or posts one decision
 * directly when the arguments already carry it. In the interactive path the JSON list is parsed
 * strictly, then a single detached thread reads standard input and hands lines to the prompt loop
 * through a mutex-guarded queue, so the countdown can keep redrawing while nobody types. Both
 * paths end in the same POST, whose 404 is an ordinary outcome rather than an error. The width
 * helpers measure terminal columns, not bytes, and serve both the request summary and the prompt's
 * padding.
 */
#include "cli/cmds/auth/approve.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "agent/env_settings.h"
#include "agent/text_util.h"
#include "cli/cmds/auth/list.h"
#include "cli/cmds/auth/token_parse.h"
#include "cli/cmds/find.h"
#include "cli/std_streams.h"
#include "cli/terminal_text.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "http/client.h"

namespace zelk::cli::cmds::auth::approve {

using zelk::cmds::ApprovalDecision;

namespace {

constexpr const char* kApprovalAuthRequired =
    "zelk daemon requires X-Zelk-Auth; set ZELK_AUTH_TOKEN env (ZELK_CONSENT_AUTH_TOKEN legacy "
    "fallback honored through alpha.57)";

struct PendingApproval {
  std::string id, peer_id, cap_id, action, requested_at, timeout_at;
};

// Strict on purpose of the whole list: one entry that is not an object, or that lacks a field,
// fails the entire parse instead of being dropped. Extra members are ignored, and an empty array
// gives an empty vector, which the caller reports as nothing pending.
Result<std::vector<PendingApproval>> parse_pending(std::string_view body) {
  // With exceptions switched off, malformed text comes back as a discarded value, so it has to be
  // tested before any other use.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return Error("body is not JSON");
  if (!value.is_array()) return Error("invalid type: expected a JSON array");
  std::vector<PendingApproval> out;
  for (const auto& v : value) {
    if (!v.is_object()) return Error("invalid type: expected an approval object");
    PendingApproval p;
    // Each JSON name is paired with the address of the field it fills, so a new required field
    // needs one more pair here besides its declaration. A null value fails the string check below
    // just as a number does.
    for (auto [name, member] :
         {std::pair{"id", &p.id}, std::pair{"peer_id", &p.peer_id}, std::pair{"cap_id", &p.cap_id},
          std::pair{"action", &p.action}, std::pair{"requested_at", &p.requested_at},
          std::pair{"timeout_at", &p.timeout_at}}) {
      auto it = v.find(name);
      if (it == v.end()) return Error(std::string("missing field `") + name + "`");
      if (!it->is_string()) return Error(std::string("invalid type for `") + name + "`");
      *member = it->get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> decision_secret() {
  return token_parse::parse_auth_token(agent::env_text("ZELK_AUTH_TOKEN"));
}

// Lines of standard input, handed from a plain reader thread to the prompt loop.
struct LineChannel {
  // Guards both `lines` and `closed`; the reader changes them only while holding it, and the
  // waiter's predicate reads them under it.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool closed = false;
};

enum class Wait { line, timeout, closed };

// Waits at most `limit` for a line. Queued lines are handed out before the end of input is
// reported, so with two lines queued and `closed` set, two calls return `line` and the third
// returns `closed`. `out` is written only for `line`.
Wait wait_line(LineChannel& ch, std::chrono::steady_clock::duration limit, std::string& out) {
  std::unique_lock lock(ch.mutex);
  ch.ready.wait_for(lock, limit, [&] { return !ch.lines.empty() || ch.closed; });
  if (!ch.lines.empty()) {
    out = std::move(ch.lines.front());
    ch.lines.pop_front();
    return Wait::line;
  }
  return ch.closed ? Wait::closed : Wait::timeout;
}

// A blocking getline cannot be given a time limit, so it runs on its own thread. That thread is
// detached because it may still be blocked when the command finishes, and its shared_ptr copy
// keeps the channel alive for as long as it runs.
std::shared_ptr<LineChannel> start_reader() {
  auto ch = std::make_shared<LineChannel>();
  std::thread([ch] {
    std::string line;
    while (std::getline(zelk::cli::in_stream(), line)) {
      std::lock_guard lock(ch->mutex);
      ch->lines.push_back(line);
      ch->ready.notify_one();
    }
    std::lock_guard lock(ch->mutex);
    ch->closed = true;
    ch->ready.notify_one();
  }).detach();
  return ch;
}

// Whole seconds, cut toward zero and never negative: 12.7 s left gives 12, and 0.9 s left already
// gives 0, which ends the prompt.
std::int64_t seconds_left(DateTime timeout_at) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(timeout_at - now_utc());
  return left.count() > 0 ? left.count() : 0;
}

std::string first8(std::string_view id) {
  return std::string(id.substr(0, 8));
}

void print_decided(ApprovalDecision d, std::string_view peer, std::string_view cap,
                   std::string_view id) {
  const std::string p = terminal_text::strip_controls(peer), c = terminal_text::strip_controls(cap),
                    i = terminal_text::strip_controls(id);
  if (d == ApprovalDecision::deny)
    std::printf("✗ denied: %s/%s request %s\n", p.c_str(), c.c_str(), i.c_str());
  else
    std::printf("✓ allowed: %s/%s request %s (%s)\n", p.c_str(), c.c_str(), i.c_str(),
                terminal_text::strip_controls(first8(id)).c_str());
}

// One request of the interactive walk: the countdown prompt until an answer, end of input
// or the time-out.
Result<void> walk_one(std::string_view base, const PendingApproval& p, std::size_t n,
                      LineChannel& input, const std::optional<std::string>& secret) {
  // The deadline drives the countdown, so an unreadable one is an error; the caller stops at the
  // first error and the remaining requests are not offered.
  auto timeout_at = parse_rfc3339(p.timeout_at);
  if (!timeout_at)
    return std::move(timeout_at)
        .error()
        .context("parse approval timeout_at as RFC3339: " + p.timeout_at);
  std::printf(
      "approval #%zu: %s/%s action=%s request=%s requested_at=%s timeout_at=%s (%llds left)\n", n,
      terminal_text::strip_controls(truncate_display(p.peer_id)).c_str(),
      terminal_text::strip_controls(truncate_display(p.cap_id)).c_str(),
      terminal_text::strip_controls(p.action).c_str(), terminal_text::strip_controls(p.id).c_str(),
      terminal_text::strip_controls(p.requested_at).c_str(),
      terminal_text::strip_controls(p.timeout_at).c_str(),
      static_cast<long long>(seconds_left(*timeout_at)));
  // Compares the exact times, so a request with half a second left passes here and is then skipped
  // by the whole-second test in the loop.
  if (*timeout_at <= now_utc()) {
    std::printf("warning: request %s already timed out; skipping\n",
                terminal_text::strip_controls(p.id).c_str());
    return {};
  }
  std::optional<ApprovalDecision> decision;
  for (;;) {
    const std::int64_t left = seconds_left(*timeout_at);
    if (left == 0) {
      std::printf("\nwarning: request %s already timed out; skipping\n",
                  terminal_text::strip_controls(p.id).c_str());
      return {};
    }
    char count[32];
    // The fixed width of four keeps the prompt from shrinking as the count drops from 100 to 99 or
    // from 10 to 9.
    std::snprintf(count, sizeof count, "%4lld", static_cast<long long>(left));
    std::string prompt =
        "审批 #" + std::to_string(n) + " (a)llow / (d)eny / (s)kip / Enter=skip: [" + count + "s]";
    // The carriage return redraws over the same row, so blanks up to 64 columns cover what an
    // earlier, longer text left there. For request 1 the prompt is 55 columns wide, the two
    // Chinese characters taking two each, and gets 9 blanks.
    const std::size_t width = display_width(prompt);
    if (width < 64) prompt.append(64 - width, ' ');
    std::printf("\r%s", prompt.c_str());
    // The prompt has no newline, so a line-buffered stdout would hold it back without this flush.
    if (std::fflush(stdout) != 0) return Error("output error").context("flush approval prompt");
    std::string line;
    // The one-second limit is the tick of the countdown: a time-out only loops round to recompute
    // and redraw.
    const Wait got = wait_line(input, std::chrono::seconds(1), line);
    if (got == Wait::timeout) continue;
    // End of input posts nothing and counts as success. The channel stays closed, so requests
    // after this one end at their first prompt too.
    if (got == Wait::closed) {
      std::printf("\n");
      return {};
    }
    const std::string answer = agent::ascii_lower(agent::trim_unicode(line));
    if (answer.empty() || answer == "s" || answer == "skip") return {};
    if (answer == "a" || answer == "allow") {
      decision = ApprovalDecision::allow;
      break;
    }
    if (answer == "d" || answer == "deny") {
      decision = ApprovalDecision::deny;
      break;
    }
    std::printf("unknown response '%s' (expected: a / d / s / Enter)\n",
                terminal_text::strip_controls(agent::trim_unicode(line)).c_str());
  }
  // Reached only with an allow or deny; skipping and timing out return earlier without contacting
  // the daemon. A request the daemon no longer knows is reported and the walk goes on.
  auto posted = post_decision(base, p.id, *decision, secret);
  if (!posted) return std::move(posted).error();
  if (*posted == PostOutcome::not_found)
    std::printf("approval request %s not found\n", terminal_text::strip_controls(p.id).c_str());
  else
    print_decided(*decision, p.peer_id, p.cap_id, p.id);
  return {};
}

}  // namespace

// Control characters add nothing, printable ASCII adds one column, and the rest follows utf8proc's
// width, so a wide CJK character adds two and a combining mark none.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t len = static_cast<utf8proc_ssize_t>(text.size());
  while (len > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(s, len, &c);
    // A malformed sequence is stepped over one byte at a time and measured as U+FFFD, which also
    // guarantees that the loop advances.
    if (n <= 0) {
      n = 1;
      c = 0xFFFD;
    }
    s += n;
    len -= n;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    if (c < 0x7f) {
      ++width;
      continue;
    }
    const int w = utf8proc_charwidth(c);
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  return width;
}

// Cuts between code points, never inside one. Twenty characters of two columns each are 40 wide:
// fourteen fit in 28, a fifteenth would reach 30 and pass 29, so the result is 31 columns with the
// dots.
std::string truncate_display(std::string_view text) {
  if (display_width(text) <= 32) return std::string(text);
  std::string out;
  std::size_t width = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view before = rest;
    const char32_t c = agent::next_code_point(rest);
    // `rest` has been moved past one code point, so the difference in length is exactly the bytes
    // of that character.
    const std::string_view piece = before.substr(0, before.size() - rest.size());
    (void)c;
    const std::size_t w = display_width(piece);
    if (width + w > 29) break;
    width += w;
    out.append(piece);
  }
  return out + "...";
}

Result<PostOutcome> post_decision(std::string_view base, std::string_view id,
                                  ApprovalDecision decision,
                                  const std::optional<std::string>& secret) {
  // The id is encoded so that a slash or question mark in it stays inside its path segment.
  const std::string url = std::string(base) + "/approvals/" + percent_encode(id) + "/decide";
  http::Headers headers;
  token_parse::attach_secret(headers, secret, url);
  auto client = http::Client::create({.timeout = std::chrono::seconds(8)});
  if (!client) return std::move(client).error();
  const std::string body =
      decision == ApprovalDecision::allow ? R"({"decision":"allow"})" : R"({"decision":"deny"})";
  auto res = client->post_blocking(url, body, "application/json", std::move(headers));
  if (!res) return std::move(res).error().context("daemon POST " + url);
  if (res->status >= 200 && res->status <= 299) return PostOutcome::decided;
  if (res->status == 404) return PostOutcome::not_found;
  if (res->status == 401) return Error(kApprovalAuthRequired);
  return Error("daemon returned " + status_with_reason(res->status) + ": " + res->body);
}

Result<void> run(const zelk::cmds::AuthApproveArgs& args) {
  std::optional<std::string> id;
  if (args.id) {
    id = std::string(agent::trim_unicode(*args.id));
    if (id->empty()) return Error("request id must not be empty");
  }
  auto client = http::Client::create({.timeout = std::chrono::seconds(8)});
  if (!client) return std::move(client).error();
  const std::string base = token_parse::daemon_base_url();
  // Direct mode never fetches the pending list, so the peer and capability are unknown and the
  // report shows "-" for both.
  if (args.decision) {
    if (!id) return Error("--decision requires --id (non-interactive mode skips the pending list)");
    auto posted = post_decision(base, *id, *args.decision, decision_secret());
    if (!posted) return std::move(posted).error();
    if (*posted == PostOutcome::not_found)
      std::printf("approval request %s not found\n", terminal_text::strip_controls(*id).c_str());
    else
      print_decided(*args.decision, "-", "-", *id);
    return {};
  }

  const std::string url = base + "/approvals/pending";
  http::Headers headers;
  token_parse::attach_secret(headers, decision_secret(), url);
  auto res = client->get_blocking(url, std::move(headers));
  if (!res) return std::move(res).error().context("daemon GET " + url);
  if (res->status == 401) return Error(kApprovalAuthRequired);
  if (res->status != 200)
    return Error("daemon returned " + status_with_reason(res->status) + ": " + res->body);
  auto pending = parse_pending(res->body);
  if (!pending) return std::move(pending).error().context("decode daemon /approvals/pending");
  if (id) {
    // The id must match exactly, case included; finding none is reported as a normal result, not a
    // failure.
    std::erase_if(*pending, [&](const PendingApproval& p) { return p.id != *id; });
    if (pending->empty()) {
      std::printf("no pending approvals for request %s\n",
                  terminal_text::strip_controls(*id).c_str());
      return {};
    }
  } else if (pending->empty()) {
    std::printf("no pending approvals\n");
    return {};
  }
  // Started only once there is something to ask, so the earlier returns leave standard input
  // unread. One reader serves the whole walk, and lines typed ahead answer the following requests.
  auto input = start_reader();
  const auto secret = decision_secret();
  std::size_t n = 0;
  for (const auto& p : *pending)
    if (auto done = walk_one(base, p, ++n, *input, secret); !done) return done;
  return {};
}

}  // namespace zelk::cli::cmds::auth::approve
