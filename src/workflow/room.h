#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/declare.h"
#include "core/datetime.h"
#include "core/result.h"

// Multi-agent rooms: participants take turns round by round; each room keeps its state in
// snapshot.json below its directory.
namespace zelk::workflow::room {

// Where a room stands. Written as the word of its kind, except a failed room, which is the
// object {"failed": <why>}.
struct RoomStatus {
  enum class Kind { idle, running, killed, completed, failed };
  Kind kind = Kind::idle;
  std::string failure;  // why a failed room failed

  static RoomStatus failed(std::string why) { return {Kind::failed, std::move(why)}; }

  friend bool operator==(const RoomStatus&, const RoomStatus&) = default;
};
ZELK_CODEC(RoomStatus);

// The diagnostic form: Idle, Running, Killed, Completed, Failed("why"); multi-line puts the
// reason on its own indented line.
std::string debug(const RoomStatus& status, bool multi_line = false);

// Fixes the peer and cap that play a role.
struct PeerCapPin {
  std::string peer_id;
  std::string cap_id;
  friend bool operator==(const PeerCapPin&, const PeerCapPin&) = default;
};
ZELK_CODEC(PeerCapPin);

struct AgentRef {
  std::string role;
  std::optional<PeerCapPin> pin;
  std::optional<std::string> resolved_peer_id;  // chosen for the role by the driver
  std::optional<std::string> resolved_cap_id;
  friend bool operator==(const AgentRef&, const AgentRef&) = default;
};
ZELK_CODEC(AgentRef);

struct RoomSpec {
  std::vector<AgentRef> agents;  // in turn order
  std::uint32_t max_rounds = 8;
  std::optional<std::string> topic;
  std::optional<std::string> template_;  // "template": path of a YAML template
  friend bool operator==(const RoomSpec&, const RoomSpec&) = default;

  // "room must have at least 1 agent", then "max_rounds must be >= 1" (as spec-invalid
  // room errors).
  Result<void> validate() const;
};
ZELK_CODEC(RoomSpec);

// Who wrote a post: {"kind":"user"}, {"kind":"system"} or {"kind":"agent","name":...}.
struct UserAuthor {
  friend bool operator==(const UserAuthor&, const UserAuthor&) = default;
};
struct AgentAuthor {
  std::string name;
  friend bool operator==(const AgentAuthor&, const AgentAuthor&) = default;
};
struct SystemAuthor {
  friend bool operator==(const SystemAuthor&, const SystemAuthor&) = default;
};
struct Author : std::variant<UserAuthor, AgentAuthor, SystemAuthor> {
  using variant::variant;
  // "user", "system", or the agent's name.
  std::string name() const;
};
ZELK_CODEC(Author);

struct Post {
  std::uint64_t seq = 0;
  std::uint32_t round = 0;
  Author author;
  std::string body;
  DateTime ts{};
};
ZELK_CODEC(Post);

struct Transcript {
  std::vector<Post> posts;
  std::uint64_t head_seq = 0;  // the seq of the last appended post
};
ZELK_CODEC(Transcript);

struct RoomSnapshot {
  std::string id;
  RoomSpec spec;
  Transcript transcript;
  std::uint32_t round = 0;
  RoomStatus status;
  std::optional<std::uint32_t> driver_pid;
  DateTime created_at{};
  std::optional<DateTime> updated_at;

  // The room's snapshot; "room not found: {id}" when there is none to examine, "io: ..."
  // when it cannot be read, "encode: ... at line {} column {}" when it does not parse.
  static Result<RoomSnapshot> load(const std::string& room_id);
  // Writes the snapshot to the room's directory (created when missing) through the sibling
  // "snapshot.json.tmp.<pid>", renamed over snapshot.json.
  static Result<void> save(const std::string& room_id, const RoomSnapshot& snapshot);
};
ZELK_CODEC(RoomSnapshot);

// The error of the room store and of the room driver's store steps.
struct RoomError {
  enum class Kind { spec_invalid, not_found, io, encode };
  Kind kind;
  std::string text;
  // "room spec invalid: {}", "room not found: {}", "io: {}", "encode: {}".
  std::string display() const;
  Error error() const { return Error(display()); }
};

// $ZELK_ROOMS_DIR when set, else rooms in the state directory; read anew at every call.
std::filesystem::path rooms_dir();
std::filesystem::path snapshot_path(const std::string& room_id);
std::filesystem::path driver_pid_path(const std::string& room_id);
std::filesystem::path driver_log_path(const std::string& room_id);

// Loads, changes and saves the room's snapshot while holding the room's writer lock
// (snapshot.lock beside it), so that no two writers (the driver, the room command) lose each
// other's changes. `change` returns false to leave the file as it is. Gives the snapshot as
// changed.
template <class F>
Result<RoomSnapshot> update(const std::string& room_id, F&& change);

// Appends a post numbered head_seq + 1 with the room's current round; gives its seq.
Result<std::uint64_t> append_post(const std::string& room_id, Author author, std::string body);

// The exclusive lock that keeps a second driver away from a room. Holding the value holds the
// lock; release() (or the destructor) unlocks and closes it.
class DriverLock {
 public:
  DriverLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  DriverLock(DriverLock&& o) noexcept;
  DriverLock& operator=(DriverLock&&) = delete;
  ~DriverLock() { release(); }
  void release();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Takes the room's driver lock without waiting (creating the room directory and driver.lock,
// mode 600). None when another descriptor holds it; errors "open {} failed: {}", "flock
// failed: {}".
Result<std::optional<DriverLock>> lock_driver(const std::string& room_id);

// A room roster file: the participants, and optionally the round limit and topic.
struct FileAgent {
  std::string role;
  std::optional<PeerCapPin> pin;
};
ZELK_CODEC(FileAgent);
struct FileSpec {
  std::vector<FileAgent> agents;
  std::optional<std::uint32_t> max_rounds;
  std::optional<std::string> topic;
};
ZELK_CODEC(FileSpec);

// Reads a roster: JSON when the file name's extension is "json" in any case, YAML otherwise.
// Failures are "io: {}" or "encode: yaml: {}" / "encode: json: {}".
Result<FileSpec> read_roster_file(const std::filesystem::path& path);

namespace detail {
// Holds the room's writer lock for its lifetime.
class WriterLock {
 public:
  static Result<WriterLock> take(const std::string& room_id);
  WriterLock(WriterLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  WriterLock& operator=(WriterLock&&) = delete;
  ~WriterLock();

 private:
  explicit WriterLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
}  // namespace detail

template <class F>
Result<RoomSnapshot> update(const std::string& room_id, F&& change) {
  auto lock = detail::WriterLock::take(room_id);
  if (!lock) return std::move(lock).error();
  auto snap = RoomSnapshot::load(room_id);
  if (!snap) return std::move(snap).error();
  if (!change(*snap)) return snap;
  ZELK_TRY(RoomSnapshot::save(room_id, *snap));
  return snap;
}

}  // namespace zelk::workflow::room
