/*
 * Creates, shows, posts to and kills multi-agent rooms from the command line. Creation turns
 * options, a roster file or terminal answers into a RoomSpec, validates it, wraps it in a fresh
 * snapshot with new_room and saves that snapshot; the other commands find the room again by its
 * id. Posting and killing go through the room library, which owns the stored state, while
 * show_text and post_line merely format a snapshot. Prompts and results share standard output, so
 * each prompt is flushed before input is read.
 */
#include "cli/cmds/room.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <limits>
#include <set>

#include "cli/cmds/room/export.h"
#include "cli/std_streams.h"
#include "cli/terminal_text.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/datetime.h"
#include "core/uuid.h"

namespace zelk::cli::cmds::room {

namespace {

namespace wr = ::zelk::workflow::room;

// Writes by length, so the text may hold percent signs or null bytes. It does not flush; prompts
// have to do that themselves.
void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

Error room_invalid(const std::string& why) {
  return wr::RoomError{wr::RoomError::Kind::spec_invalid, why}.error();
}

// The casts to unsigned char are needed because std::isspace is undefined for negative values,
// which bytes of UTF-8 text can be where char is signed.
std::string trim_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// One line of standard input; none at its end.
Result<std::optional<std::string>> read_line() {
  std::string line;
  // getline fails both at the end of input and on a stream fault; bad() tells them apart. A last
  // line without a newline still succeeds, and a blank line gives an empty string, not none.
  if (!std::getline(zelk::cli::in_stream(), line)) {
    if (zelk::cli::in_stream().bad()) return Error("read error").context("read stdin");
    return std::optional<std::string>();
  }
  // Answers end up in the saved room, so bytes that are not UTF-8 are refused on entry.
  if (!codec::is_valid_utf8(line))
    return Error("stream did not contain valid UTF-8").context("read stdin");
  return std::optional<std::string>(std::move(line));
}

// Both a blank answer and the end of input take the fallback, so input that ends early accepts the
// remaining defaults instead of failing.
Result<std::string> prompt_default(const std::string& label, const std::string& fallback) {
  write_out("→ " + label + " [" + fallback + "]: ");
  std::fflush(stdout);
  auto line = read_line();
  if (!line) return std::move(line).error();
  if (!*line) return fallback;
  std::string answer = trim_space(**line);
  return answer.empty() ? fallback : answer;
}

Result<std::string> prompt_optional() {
  write_out("→ Topic (optional, Enter to skip): ");
  std::fflush(stdout);
  auto line = read_line();
  if (!line) return std::move(line).error();
  return *line ? trim_space(**line) : std::string();
}

// Asks again after a blank answer but fails at the end of input; without that exit the loop would
// repeat forever on a closed stream.
Result<std::string> prompt_required(const std::string& label) {
  for (;;) {
    write_out("→ " + label + ": ");
    std::fflush(stdout);
    auto line = read_line();
    if (!line) return std::move(line).error();
    if (!*line) return Error("unexpected EOF while reading `" + label + "`");
    std::string answer = trim_space(**line);
    if (!answer.empty()) return answer;
    write_out("  (required — please enter a value)\n");
  }
}

// An unsigned whole number: an optional "+", then decimal digits only, no overflow.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One leading plus is dropped, so "+3" gives 3, while "+" alone falls into the empty-string
  // error and "-3" fails on its first character.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot pass max or wrap. With max 4294967295 and v
    // 429496729, a next digit 5 gives (max - 5) / 10 = 429496729 and is accepted; a 6 gives
    // 429496728 and is refused. The subtraction relies on max being at least 9, which both callers
    // meet.
    if (v > (max - d) / 10) return Error("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

// Anything other than y or yes, in either case, counts as no, including typing errors.
bool is_yes(std::string answer) {
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

// Asks in a fixed order: agent count, one role per agent, rounds, topic, then pins. Pins come last
// because their prompts quote the roles already entered. The first failed read or unusable number
// ends the questionnaire, and nothing has been saved by then.
Result<wr::RoomSpec> questionnaire(const ::zelk::cmds::RoomCreate& a) {
  write_out(
      "zelk room create — interactive (0 LLM)\n"
      "  Each agent is a natural-language role. zelk-router resolves them via vector search.\n"
      "  Press Enter to accept [defaults].\n\n");
  wr::RoomSpec spec;
  auto count_text = prompt_default("How many agents?", "3");
  if (!count_text) return std::move(count_text).error();
  // Parsed with the full 64-bit range so that a count such as 5000000000 reaches the message about
  // the cap of 32 instead of an overflow error.
  auto count = parse_unsigned(*count_text, std::numeric_limits<std::uint64_t>::max());
  if (!count) return Error("agent count must be a positive integer: " + count.error().message());
  if (*count == 0) return Error("agent count must be >= 1");
  if (*count > 32)
    return Error("agent count " + std::to_string(*count) + " exceeds the safety cap of 32");
  for (std::uint64_t i = 1; i <= *count; ++i) {
    auto role = prompt_required("Agent " + std::to_string(i) +
                                " role (e.g. \"experienced product manager\")");
    if (!role) return std::move(role).error();
    spec.agents.push_back(wr::AgentRef{*role, std::nullopt, std::nullopt, std::nullopt});
  }
  // The offered default is the command's own max_rounds, or 8 when that is 0.
  auto rounds_text =
      prompt_default("Max rounds", std::to_string(a.max_rounds == 0 ? 8 : a.max_rounds));
  if (!rounds_text) return std::move(rounds_text).error();
  // The 32-bit limit here is what makes the narrowing cast below lossless.
  auto rounds = parse_unsigned(*rounds_text, std::numeric_limits<std::uint32_t>::max());
  if (!rounds) return Error("max_rounds must be a positive integer: " + rounds.error().message());
  spec.max_rounds = static_cast<std::uint32_t>(*rounds);
  // A topic given as an option is taken as it is and its question skipped. A blank answer leaves
  // the topic unset, which the display treats differently from an empty one.
  if (a.topic) {
    spec.topic = a.topic;
  } else {
    auto topic = prompt_optional();
    if (!topic) return std::move(topic).error();
    if (!topic->empty()) spec.topic = *topic;
  }
  auto pin_any = prompt_default("Pin specific peer/cap for any agent? (y/N)", "n");
  if (!pin_any) return std::move(pin_any).error();
  if (is_yes(*pin_any)) {
    for (std::size_t i = 0; i < spec.agents.size(); ++i) {
      auto pin_this = prompt_default(
          "  Pin agent " + std::to_string(i + 1) + " (`" + spec.agents[i].role + "`)? (y/N)", "n");
      if (!pin_this) return std::move(pin_this).error();
      if (!is_yes(*pin_this)) continue;
      // Once an agent is chosen for pinning both ids are mandatory, so a pin cannot be left half
      // filled.
      auto peer = prompt_required("    peer-id");
      if (!peer) return std::move(peer).error();
      auto cap = prompt_required("    cap-id");
      if (!cap) return std::move(cap).error();
      spec.agents[i].pin = wr::PeerCapPin{*peer, *cap};
    }
  }
  spec.template_ = a.template_;
  return spec;
}

Result<void> create(const ::zelk::cmds::RoomCreate& a) {
  auto spec = spec_from_options(a);
  if (!spec) return std::move(spec).error();
  // The snapshot is saved before its id is printed, so an id that the user sees belongs to a room
  // whose save succeeded.
  const wr::RoomSnapshot snapshot = new_room(std::move(*spec));
  ZELK_TRY(wr::RoomSnapshot::save(snapshot.id, snapshot));
  // The JSON is put together by hand, which needs no escaping because a UUID holds just hex digits
  // and hyphens.
  if (a.json)
    write_out("{\"roomId\":\"" + snapshot.id + "\"}\n");
  else
    write_out("✓ room created\n  id    : " + snapshot.id + "\n  next  : zelk room start " +
              snapshot.id + "\n");
  return {};
}

Result<void> post(const ::zelk::cmds::RoomPost& a) {
  auto seq = wr::append_post(a.room_id, wr::UserAuthor{}, a.body);
  if (!seq) return std::move(seq).error();
  write_out("posted seq#" + std::to_string(*seq) + "\n");
  return {};
}

// The change is made inside the update callback, on the snapshot that wr::update supplies, and not
// on a copy loaded here.
Result<void> kill(const ::zelk::cmds::RoomKill& a) {
  auto changed = wr::update(a.room_id, [](wr::RoomSnapshot& s) {
    using Kind = wr::RoomStatus::Kind;
    // An idle or running room can be killed. For any other status the callback returns false
    // before touching the snapshot, so a finished room keeps its status and gains no post.
    if (s.status.kind != Kind::idle && s.status.kind != Kind::running) return false;
    const DateTime now = now_utc();
    s.status = wr::RoomStatus{Kind::killed, {}};
    s.updated_at = now;
    // The head moves first because the new post takes its number from it: a head of 4 becomes 5
    // and the post is number 5. One timestamp serves the post and updated_at, so they agree.
    s.transcript.head_seq += 1;
    s.transcript.posts.push_back(
        wr::Post{s.transcript.head_seq, s.round, wr::SystemAuthor{}, "room killed by user", now});
    return true;
  });
  if (!changed) return std::move(changed).error();
  write_out("room " + a.room_id + " marked Killed (driver will exit on next tick)\n");
  return {};
}

// JSON goes out as encoded, for programs to read, while the readable form first passes through the
// terminal text filter, since posts and roles are free text.
Result<void> show(const ::zelk::cmds::RoomShow& a) {
  auto snapshot = wr::RoomSnapshot::load(a.room_id);
  if (!snapshot) return std::move(snapshot).error();
  if (a.json) {
    write_out(codec::to_json_pretty(*snapshot) + "\n");
    return {};
  }
  write_out(terminal_text::for_stream(stdout, show_text(*snapshot)));
  return {};
}

// Pads on the left and does not cut: "7" at width 3 becomes two spaces and 7, while "1234" stays
// whole and widens its line.
std::string right_aligned(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace

// The sources have a fixed precedence: a roster file, then --agent options, then the
// questionnaire. With a file the --agent and --peer options are not consulted. Whatever the
// source, the result passes the same validation and duplicate check at the end.
Result<wr::RoomSpec> spec_from_options(const ::zelk::cmds::RoomCreate& a) {
  wr::RoomSpec spec;
  if (a.from_file) {
    auto file = wr::read_roster_file(*a.from_file);
    if (!file) return Error("parse roster file " + *a.from_file + ": " + file.error().message());
    for (auto& agent : file->agents)
      spec.agents.push_back(wr::AgentRef{agent.role, agent.pin, std::nullopt, std::nullopt});
    // The two settings resolve in opposite directions: a topic option overrides the file's topic,
    // but the file's max_rounds overrides the option.
    spec.topic = a.topic ? a.topic : file->topic;
    spec.max_rounds = file->max_rounds ? *file->max_rounds : a.max_rounds;
    spec.template_ = a.template_;
  } else if (!a.agent.empty()) {
    std::vector<wr::PeerCapPin> pins;
    for (const std::string& text : a.peer) {
      // The split is at the first colon, so a cap id may itself contain colons: "p:a:b" gives peer
      // p and cap a:b. An empty half, as in "p:", is refused below.
      const auto colon = text.find(':');
      if (colon == std::string::npos)
        return Error("invalid --peer `" + text +
                     "`. Expected <peer-id>:<cap-id> (e.g. 12D3KooW...:claude)");
      wr::PeerCapPin pin{text.substr(0, colon), text.substr(colon + 1)};
      if (pin.peer_id.empty() || pin.cap_id.empty())
        return Error("invalid --peer `" + text +
                     "`. Both <peer-id> and <cap-id> must be non-empty.");
      pins.push_back(std::move(pin));
    }
    if (pins.size() > a.agent.size())
      return Error("got " + std::to_string(pins.size()) + " --peer entries but only " +
                   std::to_string(a.agent.size()) + " --agent entries; pins are positional");
    // Pins match agents by position: with three agents and one --peer, the first agent is pinned
    // and the other two stay unpinned. Pinning just a later agent cannot be expressed this way.
    for (std::size_t i = 0; i < a.agent.size(); ++i)
      spec.agents.push_back(wr::AgentRef{a.agent[i],
                                         i < pins.size() ? std::optional(pins[i]) : std::nullopt,
                                         std::nullopt, std::nullopt});
    spec.topic = a.topic;
    spec.max_rounds = a.max_rounds;
    spec.template_ = a.template_;
  } else {
    // Both ends must be terminals, since the questionnaire writes prompts and waits for answers.
    // In a script or pipe this returns usage help instead of blocking on input.
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1)
      return Error(
          "no agents specified. Use one of:\n"
          "  zelk room create --agent \"<NL role>\" [--agent \"...\" ...]\n"
          "  zelk room create --from-file ./roster.yaml\n"
          "  zelk room create   (interactive — TTY required)");
    auto asked = questionnaire(a);
    if (!asked) return std::move(asked).error();
    spec = std::move(*asked);
  }
  ZELK_TRY(spec.validate());
  // Roles must differ within a room. The comparison is exact, so "Tester" and "tester" count as
  // two roles; insert reports a repeat through its second value.
  std::set<std::string> seen;
  for (const auto& agent : spec.agents)
    if (!seen.insert(agent.role).second) return room_invalid("duplicate agent role: " + agent.role);
  return spec;
}

// Builds a snapshot in memory and leaves saving to the caller. The id is random, so two calls with
// the same spec give separate rooms.
wr::RoomSnapshot new_room(wr::RoomSpec spec) {
  wr::RoomSnapshot s;
  s.id = ::zelk::uuid::v4();
  s.created_at = now_utc();
  s.updated_at = s.created_at;
  // Composed before the spec is moved into the snapshot further down, because the topic is read
  // from it here.
  const std::string body =
      spec.topic ? "room created — topic: " + *spec.topic : std::string("room created");
  s.transcript.posts.push_back(wr::Post{1, 0, wr::SystemAuthor{}, body, now_utc()});
  // Must equal the number of the opening post; the next post then gets 2.
  s.transcript.head_seq = 1;
  s.round = 0;
  s.status = wr::RoomStatus{};
  s.spec = std::move(spec);
  return s;
}

// Padding lines up the columns: round 2 and number 14 start the line with "[r 2 seq# 14]". The
// body is not indented, so a multi-line post continues at the left margin.
std::string post_line(const wr::Post& post) {
  return "[r" + right_aligned(std::to_string(post.round), 2) + " seq#" +
         right_aligned(std::to_string(post.seq), 3) + "] " + post.author.name() + ": " + post.body +
         "\n";
}

// Builds the heading, a status line and one entry per post in transcript order. It returns raw
// text; the show command applies the terminal filter, and other callers must do so themselves when
// printing.
std::string show_text(const wr::RoomSnapshot& s) {
  std::string text =
      s.spec.topic ? "# room " + s.id + " — " + *s.spec.topic + "\n" : "# room " + s.id + "\n";
  std::string roles;
  for (const auto& agent : s.spec.agents) roles += (roles.empty() ? "" : ", ") + agent.role;
  text += "status: " + wr::debug(s.status) + "  round: " + std::to_string(s.round) + "/" +
          std::to_string(s.spec.max_rounds) + "  agents: " + roles + "\n\n";
  for (const auto& post : s.transcript.posts) text += post_line(post);
  return text;
}

Result<void> run(::zelk::cmds::Room& args) {
  using namespace ::zelk::cmds;
  struct Visit {
    Result<void> operator()(RoomCreate& a) { return create(a); }
    // Starting a room is handled elsewhere, so a start command that arrives here is reported as an
    // error. The overload is still needed for std::visit to cover the alternative.
    Result<void> operator()(RoomStart&) { return Error("room start runs through start::run"); }
    Result<void> operator()(RoomPost& a) { return post(a); }
    Result<void> operator()(RoomShow& a) { return show(a); }
    Result<void> operator()(RoomExport& a) { return export_::run(a); }
    Result<void> operator()(RoomKill& a) { return kill(a); }
  };
  return std::visit(Visit{}, args.command);
}

}  // namespace zelk::cli::cmds::room
