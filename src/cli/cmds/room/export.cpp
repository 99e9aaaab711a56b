/*
 * Turns a stored room snapshot into a document for people or for programs. run loads the snapshot,
 * has markdown or json render it, and sends the string to standard output or to a file. Both
 * renderers go through participant_of, so the two formats agree on how an agent was resolved.
 * After that they differ: markdown escapes text for its place in the page, while json passes it on
 * raw and leaves the quoting to the codec.
 */
#include "cli/cmds/room/export.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/cmds/roundtable.h"
#include "cli/terminal_text.h"
#include "codec/codec.h"
#include "core/datetime.h"

namespace zelk::cli::cmds::room::export_ {

namespace {

namespace wr = ::zelk::workflow::room;
using ::zelk::cli::cmds::roundtable::escape_md_cell;

// peer and cap stay empty until the agent is resolved; summary then fills the gaps, as in
// "role=critic cap=not resolved peer=not resolved resolution=pending".
struct Participant {
  std::string role;
  std::string resolution;
  std::optional<std::string> peer;
  std::optional<std::string> cap;
  std::string summary() const {
    return "role=" + role + " cap=" + cap.value_or("not resolved") +
           " peer=" + peer.value_or("not resolved") + " resolution=" + resolution;
  }
};

// A pin wins over resolved ids. Without one, both the resolved peer and the resolved cap must be
// present: an agent with just one of them is reported as pending, and the half that is known is
// not shown.
Participant participant_of(const wr::AgentRef& a) {
  if (a.pin) return {a.role, "pinned", a.pin->peer_id, a.pin->cap_id};
  if (a.resolved_peer_id && a.resolved_cap_id)
    return {a.role, "resolved", a.resolved_peer_id, a.resolved_cap_id};
  return {a.role, "pending", std::nullopt, std::nullopt};
}

std::string backtick_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Three backticks inside a body would end the text block that markdown opens around it, so a
// backslash goes in after the first. The result is one character longer, and the search goes on
// behind its four characters rather than inside the text just written.
std::string fence_escaped(const std::string& text) {
  std::string out = text;
  std::size_t pos = 0;
  while ((pos = out.find("```", pos)) != std::string::npos) {
    out.replace(pos, 3, "`\\``");
    pos += 4;
  }
  return out;
}

// Goes by the alternative the author holds, not by the name, so an agent that calls itself "user"
// is still reported as an agent. Whatever is neither user nor agent counts as system.
std::string author_kind(const wr::Author& a) {
  if (std::holds_alternative<wr::UserAuthor>(a)) return "user";
  if (std::holds_alternative<wr::AgentAuthor>(a)) return "agent";
  return "system";
}

// An absent value becomes JSON null, so its key stays in the document.
nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

// Rewrites the RFC 3339 text in place: "2026-12-14T12:00:00Z" becomes "2026-12-14 12:00:00 UTC".
std::string display_time(DateTime t) {
  std::string text = format_rfc3339(t);  // ...T...Z, fraction as needed
  if (auto tpos = text.find('T'); tpos != std::string::npos) text[tpos] = ' ';
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, " UTC");
  return text;
}

// The topic and update lines are left out when the room has no such value, where json writes null.
std::string markdown(const wr::RoomSnapshot& s) {
  std::string md = "# Room Transcript: " + s.id + "\n\n";
  md += "- Status: `" + wr::debug(s.status) + "`\n";
  md += "- Round: `" + std::to_string(s.round) + "/" + std::to_string(s.spec.max_rounds) + "`\n";
  if (s.spec.topic) md += "- Topic: `" + backtick_escaped(*s.spec.topic) + "`\n";
  md += "- Created: `" + display_time(s.created_at) + "`\n";
  if (s.updated_at) md += "- Updated: `" + display_time(*s.updated_at) + "`\n";
  md += "\n## Participants\n\n";
  md += "| Role | Peer | Cap | Resolution | Descriptor Summary |\n";
  md += "| --- | --- | --- | --- | --- |\n";
  for (const auto& agent : s.spec.agents) {
    const Participant p = participant_of(agent);
    md += "| " + escape_md_cell(p.role) + " | " + escape_md_cell(p.peer.value_or("not resolved")) +
          " | " + escape_md_cell(p.cap.value_or("not resolved")) + " | " +
          escape_md_cell(p.resolution) + " | " + escape_md_cell(p.summary()) + " |\n";
  }
  md += "\n## Transcript\n\n";
  for (const auto& post : s.transcript.posts) {
    md += "### Round " + std::to_string(post.round) + " · Seq " + std::to_string(post.seq) + " · " +
          backtick_escaped(post.author.name()) + "\n\n";
    md += "_" + display_time(post.ts) + "_\n\n";
    md += "```text\n" + fence_escaped(post.body) + "\n```\n\n";
  }
  return md;
}

std::string json(const wr::RoomSnapshot& s) {
  nlohmann::json participants = nlohmann::json::array();
  for (const auto& agent : s.spec.agents) {
    const Participant p = participant_of(agent);
    participants.push_back({{"capId", text_or_null(p.cap)},
                            {"descriptorSummary", p.summary()},
                            {"peerId", text_or_null(p.peer)},
                            {"resolution", p.resolution},
                            {"role", p.role}});
  }
  nlohmann::json transcript = nlohmann::json::array();
  for (const auto& post : s.transcript.posts)
    transcript.push_back({{"author", post.author.name()},
                          {"authorKind", author_kind(post.author)},
                          {"body", post.body},
                          {"round", post.round},
                          {"seq", post.seq},
                          {"ts", format_rfc3339(post.ts)}});
  nlohmann::json doc = {{"createdAt", format_rfc3339(s.created_at)},
                        {"maxRounds", s.spec.max_rounds},
                        {"participants", std::move(participants)},
                        {"roomId", s.id},
                        {"round", s.round},
                        {"status", wr::debug(s.status)},
                        {"topic", text_or_null(s.spec.topic)},
                        {"transcript", std::move(transcript)},
                        {"updatedAt", s.updated_at ? nlohmann::json(format_rfc3339(*s.updated_at))
                                                   : nlohmann::json()}};
  return codec::to_json_pretty(doc);
}

Result<void> run(const ::zelk::cmds::RoomExport& args) {
  auto snapshot = wr::RoomSnapshot::load(args.room_id);
  if (!snapshot) return std::move(snapshot).error();
  const std::string doc =
      args.format == ::zelk::cmds::RoomExportFormat::json ? json(*snapshot) : markdown(*snapshot);
  if (!args.output) {
    // Standard output gets a closing line feed and the stream's terminal treatment; the file
    // branch below writes the document exactly as rendered.
    const std::string text = terminal_text::for_stream(stdout, doc + "\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {};
  }
  std::ofstream file(*args.output, std::ios::binary | std::ios::trunc);
  if (file) file.write(doc.data(), static_cast<std::streamsize>(doc.size()));
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still sets the
  // stream's fail state before the test below.
  if (file) file.close();
  if (!file) return Error(std::strerror(errno)).context("write " + *args.output);
  std::fprintf(stderr, "wrote %s\n", args.output->c_str());
  return {};
}

}  // namespace zelk::cli::cmds::room::export_
