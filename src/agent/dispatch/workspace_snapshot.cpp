/*
 * Vets the workspace snapshot inside a call's JSON input before it is handed on.
 * check_workspace_snapshot decodes the member into a typed struct, puts each file through
 * snapshot_file_refusal and then through the checks across files, and writes the survivors back
 * over the same member. One bad file costs only itself, while an unreadable snapshot goes as a
 * whole. The remaining functions tell whether a member is there and word the refusal of an
 * oversized request.
 */
#include "agent/dispatch/workspace_snapshot.h"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/dispatch/inband_keys.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/paths.h"
#include "protocol/chat_call.h"

namespace zelk::agent::dispatch {

namespace {

constexpr std::size_t kMaxSnapshotPathBytes = 4096;
constexpr std::string_view kSnapshotTarget = "zelk_agent::dispatch";

void note_snapshot_check(const SnapshotCheck& c) {
  if (!c.removed && c.dropped == 0) return;
  const std::string kept = std::to_string(c.kept);
  const std::string dropped = std::to_string(c.dropped);
  const log::Field fields[] = {{"kept", kept, true}, {"dropped", dropped, true}};
  log::emit({log::Level::warn, kSnapshotTarget,
             c.removed ? "workspace snapshot removed: " + c.reason
                       : "workspace snapshot files dropped: " + c.reason,
             fields});
}

// Why one file may not be handed on, or empty when it may.
std::string snapshot_file_refusal(const protocol::WorkspaceSnapshotFile& f,
                                  const SnapshotBounds& bounds) {
  // The claimed size is bounded before any decoding, and the decoded bytes must then equal it, so
  // the limit holds for the real content too.
  if (!snapshot_path_allowed(f.path)) return "path not allowed: " + f.path;
  if (f.size > bounds.max_file_bytes) return "file too large: " + f.path;
  const auto bytes = base64_decode(f.data);
  if (!bytes) return "content is not base64: " + f.path;
  if (bytes->size() != f.size) return "size does not match content: " + f.path;
  const std::string digest = crypto::sha256_hex(*bytes);
  // Digests compare as text, so a claimed one in upper case is folded first: "AB12" becomes
  // "ab12".
  std::string claimed = f.sha256;
  for (char& c : claimed)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (digest != claimed) return "sha256 does not match content: " + f.path;
  return {};
}

}  // namespace

bool snapshot_path_allowed(std::string_view rel) {
  if (rel.empty() || rel.size() > kMaxSnapshotPathBytes) return false;
  if (rel.front() == '/' || rel.back() == '/') return false;
  for (const char ch : rel) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20 test;
    // unsigned, it passes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  if (rel.find("//") != std::string_view::npos) return false;
  return !protocol::workspace_path_denied(rel);
}

SnapshotCheck check_workspace_snapshot(nlohmann::json& input, const SnapshotBounds& bounds) {
  SnapshotCheck out;
  if (!input.is_object()) return out;
  auto it = input.find(inband::kWorkspaceSnapshot);
  if (it == input.end()) return out;
  out.present = true;
  auto read = codec::from_value<protocol::WorkspaceSnapshot>(*it);
  if (!read || read->version != 1) {
    out.removed = true;
    out.reason = read ? "unsupported snapshot version " + std::to_string(read->version)
                      : "unreadable snapshot: " + read.error().message();
    // Erasing invalidates the iterator, so this branch must return without touching `it` again.
    input.erase(it);
    note_snapshot_check(out);
    return out;
  }
  protocol::WorkspaceSnapshot& snap = *read;
  if (!core::is_plain_name(snap.root_name)) snap.root_name = "workspace";
  std::vector<protocol::WorkspaceSnapshotFile> kept;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (auto& f : snap.files) {
    std::string refusal = snapshot_file_refusal(f, bounds);
    // A path enters `seen` only once its file has passed its own checks, so a corrupt first copy
    // does not shut out a sound second one.
    if (refusal.empty() && !seen.insert(f.path).second) refusal = "repeated path: " + f.path;
    if (refusal.empty() && kept.size() >= bounds.max_files) refusal = "too many files";
    // `total` never exceeds max_bytes, so the subtraction cannot wrap. With 16777216 allowed and
    // 16777000 taken, 216 bytes remain: a file of 217 is dropped, yet a later one of 216 still
    // fits.
    if (refusal.empty() && f.size > bounds.max_bytes - total)
      refusal = "snapshot too large at: " + f.path;
    if (!refusal.empty()) {
      if (out.reason.empty()) out.reason = std::move(refusal);
      ++out.dropped;
      continue;
    }
    // 04755 becomes 0755: setuid, setgid and sticky bits go.
    if (f.mode) *f.mode &= 0777u;
    total += f.size;
    kept.push_back(std::move(f));
  }
  out.kept = kept.size();
  snap.files = std::move(kept);
  snap.total_bytes = total;
  *it = codec::to_value(snap);
  note_snapshot_check(out);
  return out;
}

bool carries_workspace_snapshot(const nlohmann::json& input) {
  return input.is_object() && input.contains(inband::kWorkspaceSnapshot);
}

std::string snapshot_too_large_text(const nlohmann::json& input, std::uint64_t request_bytes,
                                    std::uint64_t limit) {
  std::size_t files = 0;
  std::uint64_t total = 0;
  if (carries_workspace_snapshot(input)) {
    // operator[] on a const object needs the key to exist, which the check above ensures. find on
    // a non-object gives end(), so a malformed snapshot reports 0 files and 0.0 MB.
    const nlohmann::json& snap = input[inband::kWorkspaceSnapshot];
    if (auto f = snap.find("files"); f != snap.end() && f->is_array()) files = f->size();
    if (auto t = snap.find("totalBytes"); t != snap.end() && t->is_number_unsigned())
      total = t->get<std::uint64_t>();
  }
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(total) / 1048576.0);
  return "workspace snapshot too large to send: request of " + std::to_string(request_bytes) +
         " bytes exceeds the peer request limit of " + std::to_string(limit) + " bytes (" +
         std::to_string(files) + " files, " + mb +
         " MB). Use /files dry-run . and .zelkignore to narrow it.";
}

}  // namespace zelk::agent::dispatch
