#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmds/common_args.h"

// The small value types the chat's state and operations share: the caps chat text goes to,
// the target list, the roundtable transcript and the chat's view of the local daemon.
namespace zelk::cli::cmds::chat {

// Sticky, Route, Broadcast, Roundtable (the `--mode` words).
using ChatMode = zelk::cmds::ChatMode;

// The variant name of a mode as the chat prints it ("Sticky", ...).
const char* mode_name(ChatMode mode);

// One cap that chat text can be sent to.
struct Candidate {
  std::string addr;  // the serving node's multiaddr, or a bare peer id
  std::string cap;
  std::string description;
  std::optional<std::string> alias;  // shown instead of the cap when present
  bool is_peer_id = false;           // `addr` is a bare peer id

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// "{addr}|{cap}": calls to the same address and cap share one session through this key.
std::string session_key(const Candidate& c);

// One entry of the chat's target list.
struct ChatTarget {
  std::string id;  // the cap id; "{name}_{cap}" for a contact's cap
  std::string description;
  std::string kind;
  std::string peer_id;
  std::string addr;
  std::optional<std::string> contact;  // the contact's name for targets made from contacts

  friend bool operator==(const ChatTarget&, const ChatTarget&) = default;
};

// One line of the roundtable transcript.
struct RoundEntry {
  std::string speaker;  // "user", or the replying candidate's cap
  std::string text;
  std::int64_t at_ms = 0;
};

// One cap as the chat lists it.
struct CapRow {
  std::string id;
  std::string description;
  std::string kind;

  friend bool operator==(const CapRow&, const CapRow&) = default;
};

// The chat's view of the local daemon.
struct NetSnapshot {
  std::vector<CapRow> caps;
  std::string user = "friend";
  std::string cwd = "?";
  std::optional<std::string> peer_id;
  std::optional<std::string> agent_version;
  std::uint64_t connected = 0;
  bool service_ready = false;
  bool reachable = false;
};

}  // namespace zelk::cli::cmds::chat
