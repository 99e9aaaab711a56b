/*
 * Runs a room by asking its agents in turn for a reply and recording the replies as posts.
 * run_room_driver takes the driver lock, marks the snapshot with its pid, awaits drive and clears
 * the mark before unlocking. drive keeps its progress in the snapshot file and reloads it before
 * every turn, so it sees kills and posts by others, and a restarted driver goes on after the last
 * finished round. The writer lock is taken only inside update and append_post, not across a
 * co_await, so others can write while a reply is awaited.
 */
#include <unistd.h>

#include <fstream>

#include "core/log.h"
#include "workflow/engine.h"

namespace zelk::workflow::engine {

namespace asio = boost::asio;
using agent::delegate::DelegateError;
using agent::delegate::DelegateOutcome;
using agent::delegate::DelegateReply;
using agent::delegate::DelegateRequest;
using namespace room;

namespace {

std::string turn_prompt(const RoomSnapshot& s, std::uint32_t round, const std::string& role) {
  std::string p;
  if (s.spec.topic) p += "# Room topic\n" + *s.spec.topic + "\n\n";
  p += "# Roster\n";
  for (std::size_t i = 0; i < s.spec.agents.size(); ++i) {
    if (i) p += "\n";
    p += "- " + s.spec.agents[i].role;
  }
  p += "\n\n# Transcript so far\n";
  if (s.transcript.posts.empty()) p += "(empty)\n";
  for (const auto& post : s.transcript.posts)
    p += "[" + std::to_string(post.round) + "] " + post.author.name() + ": " + post.body + "\n";
  p += "\n# Your turn (round " + std::to_string(round) + " as `" + role +
       "`)\nReply once. Stay in character; do not impersonate the other agents.\n";
  return p;
}

// The session id uses the zero-based position rather than the role, so two agents with the same
// role keep separate sessions: the second agent of room "demo" gets "room:demo:agent:1".
DelegateRequest turn_request(const std::string& room_id, std::size_t position,
                             const AgentRef& agent, const std::vector<AgentRef>& working,
                             std::string prompt) {
  DelegateRequest r;
  r.role = agent.role;
  r.input = nlohmann::json{{"prompt", std::move(prompt)}};
  r.session_id = "room:" + room_id + ":agent:" + std::to_string(position);
  r.parent_task_id = "room:" + room_id;
  // An explicit pin wins over the peer and cap recorded from an earlier turn. With neither,
  // nothing is pinned here and the choice is left to the delegator.
  if (agent.pin) {
    r.pinned = std::pair{agent.pin->peer_id, agent.pin->cap_id};
  } else if (agent.resolved_peer_id && agent.resolved_cap_id) {
    r.pinned = std::pair{*agent.resolved_peer_id, *agent.resolved_cap_id};
  }
  // An agent without a pin lists the caps of other roles as ones to differ from. working also
  // holds choices made earlier in this round: once writer has got cap c1, the request for critic
  // lists c1. Agents of the same role are skipped, so they may share a cap.
  if (!agent.pin)
    for (const auto& other : working) {
      if (other.role == agent.role) continue;
      if (other.pin)
        r.different_from.push_back(other.pin->cap_id);
      else if (other.resolved_cap_id)
        r.different_from.push_back(*other.resolved_cap_id);
    }
  return r;
}

// Keeps a failure reason on one line by putting " | " where a line feed was, since the reason
// becomes both a transcript post and the room's failure text.
std::string without_line_feeds(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += " | ";
    else
      out += c;
  }
  return out;
}

// How the round loop stopped: a status, or an error message.
using Outcome = std::variant<RoomStatus, std::string>;

// room_id is a reference used across suspensions, so the caller's string must outlive this
// coroutine; run_room_driver keeps it in its own frame. Completed and killed are only returned,
// while a failed turn also stores its status in the snapshot.
asio::awaitable<Outcome> drive(const std::string& room_id, SharedDelegator delegator) {
  for (;;) {
    auto snap = RoomSnapshot::load(room_id);
    if (!snap) co_return "load snapshot: " + snap.error().message();
    switch (snap->status.kind) {
      case RoomStatus::Kind::killed:
      case RoomStatus::Kind::completed:
      case RoomStatus::Kind::failed:
        co_return snap->status;
      default:
        break;
    }
    // round counts finished rounds. With max_rounds at 2, the loop runs rounds 1 and 2 from stored
    // values 0 and 1, then finds 2 >= 2 and completes.
    if (snap->round >= snap->spec.max_rounds) {
      (void)append_post(room_id, SystemAuthor{},
                        "room completed after " + std::to_string(snap->round) + " round(s)");
      co_return RoomStatus{RoomStatus::Kind::completed, {}};
    }
    const std::uint32_t r = snap->round + 1;
    // turns stays as loaded, fixing order and roles for the whole round, while working collects
    // the peers and caps chosen on the way.
    const std::vector<AgentRef> turns = snap->spec.agents;
    std::vector<AgentRef> working = turns;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      // A kill is noticed here, between turns. One that arrives during a delegate call lets the
      // call finish and its reply be posted before the next check stops the room.
      auto now = RoomSnapshot::load(room_id);
      if (!now) co_return "reload snapshot: " + now.error().message();
      if (now->status.kind == RoomStatus::Kind::killed)
        co_return RoomStatus{RoomStatus::Kind::killed, {}};
      DelegateRequest request =
          turn_request(room_id, i, turns[i], working, turn_prompt(*now, r, turns[i].role));
      DelegateReply result = co_await delegator->delegate(std::move(request));
      if (auto* o = std::get_if<DelegateOutcome>(&result)) {
        auto posted = append_post(room_id, AgentAuthor{turns[i].role}, o->text);
        if (!posted) co_return "append post: " + posted.error().message();
        // Keeps the first choice for an unpinned agent, so that turn_request pins the same peer
        // and cap in later rounds.
        if (!working[i].pin && !working[i].resolved_peer_id) {
          working[i].resolved_peer_id = o->peer_id;
          working[i].resolved_cap_id = o->cap_id;
        }
        continue;
      }
      const std::string reason = "agent " + turns[i].role + ": " +
                                 without_line_feeds(std::get<DelegateError>(result).display());
      (void)append_post(room_id, SystemAuthor{}, reason);
      if (auto again = RoomSnapshot::load(room_id); !again)
        co_return "post-fail reload: " + again.error().message();
      auto failed = update(room_id, [&](RoomSnapshot& s) {
        s.status = RoomStatus::failed(reason);
        s.updated_at = now_utc();
        return true;
      });
      (void)failed;  // a failed save here is not reported
      co_return RoomStatus::failed(reason);
    }
    if (auto again = RoomSnapshot::load(room_id); !again)
      co_return "end-of-round reload: " + again.error().message();
    // The end of the round, under the writers' lock: a kill or a post made meanwhile stays.
    auto saved = update(room_id, [&](RoomSnapshot& s) {
      // The choices and the raised round are saved together, so a driver stopped in mid-round
      // repeats that round from its first agent, with the posts already made still in the
      // transcript.
      s.spec.agents = working;
      s.round = r;
      s.updated_at = now_utc();
      return true;
    });
    (void)saved;  // not reported: the next round starts from the file as it is
  }
}

}  // namespace

asio::awaitable<std::variant<RoomStatus, WorkflowError>> run_room_driver(
    std::string room_id, SharedDelegator delegator) {
  auto locked = lock_driver(room_id);
  if (!locked)
    co_return WorkflowError::delegate_error(room_id, "flock: " + locked.error().message());
  if (!*locked)
    co_return WorkflowError::delegate_error(room_id, "driver already running (flock held)");
  // The lock moves into the coroutine's frame, and the value left in locked no longer owns a
  // descriptor.
  DriverLock lock = std::move(**locked);

  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto marked = update(room_id, [&](RoomSnapshot& s) {
    // Only idle becomes running. A room that already ended keeps its status and drive returns it
    // at once; one still marked running is taken up again.
    if (s.status.kind == RoomStatus::Kind::idle) s.status = {RoomStatus::Kind::running, {}};
    s.driver_pid = pid;
    s.updated_at = now_utc();
    return true;
  });
  if (marked) {
    std::ofstream f(driver_pid_path(room_id), std::ios::trunc);
    f << pid << "\n";
    f.flush();
    // Tested after the flush, so that a failed open and a failed buffered write are both caught.
    if (!f) marked = Error(RoomError{RoomError::Kind::io, "write driver.pid failed"}.display());
  }
  if (!marked) {
    lock.release();
    co_return WorkflowError::delegate_error(room_id, "set pid: " + marked.error().message());
  }

  Outcome outcome = co_await drive(room_id, delegator);

  // Clear the driver while still holding its lock, so a driver started meanwhile is never
  // cleared by this one.
  std::optional<WorkflowError> error;
  RoomStatus final_status;
  // A message means the loop itself could not go on, for example because a load failed. The caller
  // then gets the error, and the same text goes into the final status.
  if (auto* why = std::get_if<std::string>(&outcome)) {
    error = WorkflowError::delegate_error(room_id, *why);
    final_status = RoomStatus::failed(error->display());
  } else {
    final_status = std::get<RoomStatus>(outcome);
  }
  auto cleared = update(room_id, [&](RoomSnapshot& s) {
    s.driver_pid.reset();
    // A failed or killed status already in the file wins over the outcome of drive, so a late kill
    // is not overwritten with completed.
    if (s.status.kind != RoomStatus::Kind::failed && s.status.kind != RoomStatus::Kind::killed)
      s.status = final_status;
    s.updated_at = now_utc();
    return true;
  });
  if (cleared) {
    std::error_code ec;
    std::filesystem::remove(driver_pid_path(room_id), ec);
  } else {
    log::warn("zelk_workflow::engine",
              "[room] clear_driver_pid(" + room_id + ") failed: " + cleared.error().message());
  }
  lock.release();
  if (error) co_return *error;
  co_return final_status;
}

}  // namespace zelk::workflow::engine
