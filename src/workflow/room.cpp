/*
 * Keeps rooms on disk as snapshot.json files and defines how their data is encoded. RoomStatus has
 * hand-written readers and writers, while the other stored types are described field by field to
 * the codec macros. Changes go through update, which takes WriterLock, loads the snapshot, runs a
 * callback and saves the result; append_post supplies one such callback. Separately, lock_driver
 * hands out a lock that a driver keeps for its whole run. Both locks live in files of their own,
 * because saving renames a new file over snapshot.json and a flock would stay with the replaced
 * one.
 */
#include "workflow/room.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "codec/codec.h"
#include "codec/text_forms.h"
#include "codec/yaml.h"
#include "core/files.h"
#include "identity/zelk_dir.h"

namespace zelk::workflow::room {

// RoomStatus is an enum whose one variant with data is written as an object of one member
// named by the variant; it reads like the program's word enums otherwise.
namespace {

using Kind = RoomStatus::Kind;
// Indexed by Kind, so the order must match the enum: word_of casts a Kind to an index and kind_of
// casts back. The position is also an encoded form, since read_room_status accepts a number as the
// member's key, so reordering changes what such numbers mean. The bound in its "0 <= i < 5"
// message is written out by hand and has to follow the array's size.
constexpr std::array<std::string_view, 5> kRoomStatusWords = {"idle", "running", "killed",
                                                              "completed", "failed"};

std::string_view word_of(Kind kind) {
  return kRoomStatusWords[static_cast<std::size_t>(kind)];
}

// The match is exact, so "Idle" is not "idle". An unknown word leaves through
// fail_unknown_variant, and the JSON reader catches that failure to add a position.
Kind kind_of(std::string_view word) {
  for (std::size_t i = 0; i < kRoomStatusWords.size(); ++i)
    if (kRoomStatusWords[i] == word) return static_cast<Kind>(i);
  codec::fail_unknown_variant(word, kRoomStatusWords);
}

// A bare word cannot name the variant that carries a text.
RoomStatus bare(Kind kind, codec::Flavor flavor) {
  if (kind == Kind::failed)
    codec::fail_invalid_type(codec::Unexpected::other("unit variant"), "newtype variant", flavor);
  // The empty failure matters: assigning this value clears a text left in the target.
  return {kind, {}};
}

// Decodes from an already parsed tree. A string or bytes value must name a kind without data;
// otherwise a map with one pair is needed, whose key picks the kind. {"failed": "x"} gives failed
// with the failure "x", {"idle": null} gives idle, and the bare word "failed" is refused by bare.
void read_room_status(const codec::ContentReader& r, RoomStatus& out) {
  using CK = codec::Content::Kind;
  const codec::Content& c = r.c;
  if (c.kind == CK::string || c.kind == CK::bytes) {
    out = bare(kind_of(c.text()), r.flavor);
    return;
  }
  if (c.kind != CK::map) codec::fail_invalid_type(c.unexpected(), "string or map", r.flavor);
  // Checked before pairs[0] is touched: an empty map has no first pair, and two pairs would leave
  // the kind ambiguous.
  if (c.pairs.size() != 1)
    codec::fail_invalid_value(codec::Unexpected::of(codec::Unexpected::Kind::map),
                              "map with a single key", r.flavor);
  const codec::Content& key = c.pairs[0].key;
  const codec::Content& value = c.pairs[0].value;
  Kind kind;
  if (key.kind == CK::string || key.kind == CK::bytes) {
    kind = kind_of(key.text());
  } else if (key.kind == CK::u64) {
    // A key may be the variant's index: 2 selects killed, 4 selects failed, and 5 or more is
    // refused before the cast could make a Kind outside the enum.
    if (key.u >= kRoomStatusWords.size())
      codec::fail_invalid_value(codec::Unexpected::unsigned_int(key.u), "variant index 0 <= i < 5",
                                r.flavor);
    kind = static_cast<Kind>(key.u);
  } else {
    codec::fail_invalid_type(key.unexpected(), "variant identifier", r.flavor);
  }
  if (kind == Kind::failed) {
    out.kind = kind;
    codec::read_value(codec::ContentReader{value, r.flavor}, out.failure);
    return;
  }
  // A kind without data takes unit, none or an empty map as its value; anything else is refused
  // rather than dropped. The reader for JSON text is stricter and takes only null.
  const bool unit = value.kind == CK::unit || value.kind == CK::none ||
                    (value.kind == CK::map && value.pairs.empty());
  if (!unit) codec::fail_invalid_type(value.unexpected(), "unit", r.flavor);
  out = {kind, {}};
}

}  // namespace

void zelk_write(codec::JsonWriter& w, const RoomStatus& v) {
  if (v.kind != Kind::failed) {
    w.string(word_of(v.kind));
    return;
  }
  w.begin_object();
  w.key("failed");
  w.string(v.failure);
  w.end_object();
}

void zelk_write(codec::CborWriter& w, const RoomStatus& v) {
  if (v.kind != Kind::failed) {
    w.text(word_of(v.kind));
    return;
  }
  // The head announces one pair, so exactly one key and one value must follow.
  w.map_head(1);
  w.text("failed");
  w.text(v.failure);
}

// The nlohmann library turns a braced list of pairs that start with a string into an object, so
// the nested braces give {"failed": why} and not an array.
void zelk_write(nlohmann::json& out, const RoomStatus& v) {
  if (v.kind != Kind::failed)
    out = std::string(word_of(v.kind));
  else
    out = nlohmann::json{{"failed", v.failure}};
}

// Reads straight from the text instead of building a tree, choosing by the first character: a
// quote means a bare word, a brace an object with one member. kind_of and bare know nothing of the
// input position, so their failures are caught, given r's position and thrown on.
void zelk_read(codec::JsonReader& r, RoomStatus& v) {
  // Failures of the word itself point at the word that was read.
  auto kind_here = [&](std::string_view word) {
    try {
      return kind_of(word);
    } catch (codec::DecodeFailure& f) {
      r.position(f);
      throw;
    }
  };
  const int c = r.peek_value();
  if (c == '"') {
    const Kind kind = kind_here(r.read_string("variant identifier"));
    try {
      v = bare(kind, codec::Flavor::json);
    } catch (codec::DecodeFailure& f) {
      r.position(f);
      throw;
    }
  } else if (c == '{') {
    r.begin_object();
    bool first = true;
    std::string key;
    // An empty object has no member to name the kind, so it fails here.
    if (!r.next_key(first, key)) r.raise("expected value");
    const Kind kind = kind_here(key);
    r.colon();
    if (kind == Kind::failed) {
      // Only kind is set, because the text is read into v.failure next; the other branch replaces
      // the whole value and so clears any earlier text.
      v.kind = kind;
      codec::read_value(r, v.failure);
    } else {
      if (r.require_value() != 'n') r.fail_invalid_type_here("unit");
      r.expect_null();
      v = {kind, {}};
    }
    // Only the closing brace may follow the value, so a second member, as in
    // {"idle":null,"killed":null}, fails at the comma. Running out of input gets its own message.
    const int close = r.peek_value();
    if (close < 0) r.raise("EOF while parsing an object");
    if (close != '}') r.raise("expected value");
    r.end_object();
  } else {
    r.require_value();
    r.raise_at_next("expected value");
  }
}

void zelk_read(codec::CborReader& r, RoomStatus& v) {
  const codec::Content c = r.read_content();
  read_room_status(codec::ContentReader{c, codec::Flavor::cbor}, v);
}

void zelk_read(const codec::ContentReader& r, RoomStatus& v) {
  read_room_status(r, v);
}

std::string zelk_expecting(const RoomStatus*) {
  return "enum RoomStatus";
}

std::string debug(const RoomStatus& status, bool multi_line) {
  switch (status.kind) {
    case Kind::idle:
      return "Idle";
    case Kind::running:
      return "Running";
    case Kind::killed:
      return "Killed";
    case Kind::completed:
      return "Completed";
    case Kind::failed:
      return multi_line ? "Failed(\n    " + codec::debug_quoted(status.failure) + ",\n)"
                        : "Failed(" + codec::debug_quoted(status.failure) + ")";
  }
  return {};
}

void zelk_debug(std::string& out, const RoomStatus& v) {
  out += debug(v);
}

using codec::field;

ZELK_DEFINE_STRUCT(PeerCapPin, "PeerCapPin", field("peer_id", &PeerCapPin::peer_id),
                   field("cap_id", &PeerCapPin::cap_id));

ZELK_DEFINE_STRUCT(AgentRef, "AgentRef", field("role", &AgentRef::role),
                   field("pin", &AgentRef::pin).or_default(),
                   field("resolved_peer_id", &AgentRef::resolved_peer_id).or_default(),
                   field("resolved_cap_id", &AgentRef::resolved_cap_id).or_default());

// The default of 8 repeats the initializer of max_rounds in RoomSpec, so the two have to change
// together. FileSpec keeps its limit optional, so a roster that names no limit can be told from
// one that asks for 8.
ZELK_DEFINE_STRUCT(RoomSpec, "RoomSpec", field("agents", &RoomSpec::agents),
                   field("max_rounds", &RoomSpec::max_rounds).or_default([] {
                     return std::uint32_t{8};
                   }),
                   field("topic", &RoomSpec::topic).or_default(),
                   field("template", &RoomSpec::template_).or_default());

// Has to come before the definition of Author, which refers to this field list so that the agent's
// name stands beside "kind" in the same object.
ZELK_FIELDS(AgentAuthor, field("name", &AgentAuthor::name));
ZELK_DEFINE_TAGGED(Author, "Author", "kind", codec::unit_variant<UserAuthor>("user", "User"),
                   codec::variant<AgentAuthor>("agent", "Agent", zelk_fields_AgentAuthor),
                   codec::unit_variant<SystemAuthor>("system", "System"));

ZELK_DEFINE_STRUCT(Post, "Post", field("seq", &Post::seq), field("round", &Post::round),
                   field("author", &Post::author), field("body", &Post::body),
                   field("ts", &Post::ts));

ZELK_DEFINE_STRUCT(Transcript, "Transcript", field("posts", &Transcript::posts).or_default(),
                   field("head_seq", &Transcript::head_seq).or_default());

ZELK_DEFINE_STRUCT(RoomSnapshot, "RoomSnapshot", field("id", &RoomSnapshot::id),
                   field("spec", &RoomSnapshot::spec),
                   field("transcript", &RoomSnapshot::transcript).or_default(),
                   field("round", &RoomSnapshot::round).or_default(),
                   field("status", &RoomSnapshot::status),
                   field("driver_pid", &RoomSnapshot::driver_pid).or_default(),
                   field("created_at", &RoomSnapshot::created_at),
                   field("updated_at", &RoomSnapshot::updated_at).or_default());

ZELK_DEFINE_STRUCT(FileAgent, "FileAgent", field("role", &FileAgent::role),
                   field("pin", &FileAgent::pin).or_default());

ZELK_DEFINE_STRUCT(FileSpec, "FileSpec", field("agents", &FileSpec::agents),
                   field("max_rounds", &FileSpec::max_rounds).or_default(),
                   field("topic", &FileSpec::topic).or_default());

std::string Author::name() const {
  if (std::holds_alternative<UserAuthor>(*this)) return "user";
  if (std::holds_alternative<SystemAuthor>(*this)) return "system";
  return std::get<AgentAuthor>(*this).name;
}

std::string RoomError::display() const {
  switch (kind) {
    case Kind::spec_invalid:
      return "room spec invalid: " + text;
    case Kind::not_found:
      return "room not found: " + text;
    case Kind::io:
      return "io: " + text;
    case Kind::encode:
      return "encode: " + text;
  }
  return {};
}

namespace {

// The kind survives only as the prefix that display adds, since the Error is built from that text
// alone.
Error room_error(RoomError::Kind kind, std::string text) {
  return RoomError{kind, std::move(text)}.error();
}
Error io_error(std::string text) {
  return room_error(RoomError::Kind::io, std::move(text));
}
std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

std::filesystem::path room_dir(const std::string& room_id) {
  return rooms_dir() / room_id;
}

Result<void> make_room_dir(const std::string& room_id) {
  std::error_code ec;
  std::filesystem::create_directories(room_dir(room_id), ec);
  if (ec) return io_error(ec.message());
  return {};
}

}  // namespace

Result<void> RoomSpec::validate() const {
  // An empty roster is reported first when both rules are broken. With max_rounds at 0 the
  // driver's test round >= max_rounds would hold at once, 0 >= 0, and the room would complete
  // without a turn.
  if (agents.empty())
    return room_error(RoomError::Kind::spec_invalid, "room must have at least 1 agent");
  if (max_rounds == 0) return room_error(RoomError::Kind::spec_invalid, "max_rounds must be >= 1");
  return {};
}

std::filesystem::path rooms_dir() {
  if (const char* v = std::getenv("ZELK_ROOMS_DIR")) return std::filesystem::path(v);
  return identity::zelk_dir() / "rooms";
}
std::filesystem::path snapshot_path(const std::string& room_id) {
  return room_dir(room_id) / "snapshot.json";
}
std::filesystem::path driver_pid_path(const std::string& room_id) {
  return room_dir(room_id) / "driver.pid";
}
std::filesystem::path driver_log_path(const std::string& room_id) {
  return room_dir(room_id) / "driver.log";
}

// Takes no lock: save replaces the file by a rename, so a reader gets either the old or the new
// snapshot whole. A load followed by a separate save can still lose another writer's change, which
// is why changes belong in update.
Result<RoomSnapshot> RoomSnapshot::load(const std::string& room_id) {
  const auto path = snapshot_path(room_id);
  std::error_code ec;
  // An error while examining the path counts as not found too; the io error is kept for a file
  // that exists but cannot be read.
  if (!std::filesystem::exists(path, ec) || ec)
    return room_error(RoomError::Kind::not_found, room_id);
  auto text = read_file(path);
  if (!text) return io_error(text.error().message());
  auto snap = codec::from_json<RoomSnapshot>(*text);
  if (!snap) return room_error(RoomError::Kind::encode, snap.error().message());
  return snap;
}

Result<void> RoomSnapshot::save(const std::string& room_id, const RoomSnapshot& snapshot) {
  ZELK_TRY(make_room_dir(room_id));
  const auto path = snapshot_path(room_id);
  // The temporary sits beside the target, so the rename stays within one directory, and its name
  // carries the process id, so two processes do not share one. save takes no lock itself; update
  // holds the writer lock around it.
  const auto tmp = room_dir(room_id) / ("snapshot.json.tmp." + std::to_string(::getpid()));
  if (auto w = write_file_atomic(path, codec::to_json_pretty(snapshot), FileMode::normal, tmp); !w)
    return io_error(w.error().message());
  return {};
}

namespace detail {

// Waits until the lock is free. Every call opens its own descriptor, and flock treats separate
// opens as rivals even within one process, so calling update or append_post from inside an update
// callback would wait on itself forever.
Result<WriterLock> WriterLock::take(const std::string& room_id) {
  const auto dir = room_dir(room_id);
  std::error_code ec;
  // A room that does not exist has nothing to protect; its load fails next.
  if (!std::filesystem::is_directory(dir, ec)) return WriterLock(-1);
  const auto path = dir / "snapshot.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("open " + path.string() + " failed: " + errno_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait; that is no failure, so the lock is asked for again.
    if (errno == EINTR) continue;
    // Kept before close, which may change errno.
    const int e = errno;
    ::close(fd);
    return io_error("flock failed: " + errno_text(e));
  }
  return WriterLock(fd);
}

// An fd of -1 means there is nothing to unlock: the room had no directory, or the value was moved
// from.
WriterLock::~WriterLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace detail

// Numbering and appending happen in one update, so two writers cannot take the same seq. With
// head_seq at 4 the new post gets 5 and head_seq becomes 5; the first post of an empty transcript
// gets 1. The callback moves author and body away, which works because update calls it at most
// once.
Result<std::uint64_t> append_post(const std::string& room_id, Author author, std::string body) {
  std::uint64_t seq = 0;
  auto changed = update(room_id, [&](RoomSnapshot& s) {
    seq = ++s.transcript.head_seq;
    s.transcript.posts.push_back(Post{seq, s.round, std::move(author), std::move(body), now_utc()});
    s.updated_at = now_utc();
    return true;
  });
  if (!changed) return std::move(changed).error();
  return seq;
}

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs here.
DriverLock::DriverLock(DriverLock&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

// May be called repeatedly: after an explicit release the destructor finds -1 and does nothing.
void DriverLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<std::optional<DriverLock>> lock_driver(const std::string& room_id) {
  ZELK_TRY(make_room_dir(room_id));
  const auto path = room_dir(room_id) / "driver.lock";
  const std::string text = path.string();
  // Close-on-exec, unlike the original design: a child the driver starts must not inherit
  // the room's lock and keep it after the driver is gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("open " + text + " failed: " + errno_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<DriverLock>(DriverLock(text, fd));
  const int e = errno;
  ::close(fd);
  // A lock held elsewhere is an expected answer rather than an error, so callers have to check
  // both the result and the optional inside it.
  if (e == EWOULDBLOCK) return std::optional<DriverLock>();
  return io_error("flock failed: " + errno_text(e));
}

Result<FileSpec> read_roster_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return io_error(text.error().message());
  const std::string name = path.filename().string();
  // The extension is what follows the last dot, so "team.v2.JSON" gives "json". When the last dot
  // is the first character, as in ".json", there is no extension and the file is read as YAML.
  const auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "json") {
    auto spec = codec::from_json<FileSpec>(*text);
    if (!spec) return room_error(RoomError::Kind::encode, "json: " + spec.error().message());
    return spec;
  }
  auto spec = codec::from_yaml<FileSpec>(*text);
  // A file without any document counts as one empty mapping.
  if (!spec && spec.error().message().starts_with("EOF while parsing a value"))
    spec = codec::from_yaml<FileSpec>("{}");
  if (!spec) return room_error(RoomError::Kind::encode, "yaml: " + spec.error().message());
  return spec;
}

}  // namespace zelk::workflow::room
