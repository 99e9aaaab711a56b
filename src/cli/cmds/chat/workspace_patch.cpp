/*
 * Takes a signed patch out of a call result and carries it out below a workspace root, in stages
 * that must keep their order: signature, checks of each change against the files on disk, the
 * user's consent, then the writes. apply_result_patch holds the root's lock through all of them.
 * apply_workspace_patch first sorts the changes into planned and rejected ones, so that one bad
 * change stops the whole patch. A refused patch is saved by write_reject_artifacts, which
 * completes the same PatchApplyOutcome the caller gets back.
 */
#include "cli/cmds/chat/workspace_patch.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cmds/chat/peer_text.h"
#include "cli/cmds/chat/workspace.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"

namespace zelk::cli::cmds::chat {

namespace fs = std::filesystem;

namespace {

// A change that has passed its checks and waits for the others. The target is already joined to
// the root and the bytes are decoded; for a removal, bytes and mode stay empty.
struct PlannedChange {
  fs::path target;
  bool remove = false;
  std::string bytes;
  std::optional<std::uint32_t> mode;
};

// Gives the whole content, or the errno of the failed open or read. With O_NOFOLLOW the open fails
// when the last component is a symbolic link.
std::variant<std::string, int> wp_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may set errno itself.
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes the bytes in place, never through a link at the target.
Result<void> wp_write(const fs::path& path, std::string_view bytes) {
  // 0666, cut down by the umask, applies to a file created here; an existing one keeps its
  // permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Error("write " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done until all are out.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Error("write " + path.string() + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that the system had put off, so its result counts too.
  if (::close(fd) != 0) return Error("write " + path.string() + ": " + std::strerror(errno));
  return ok();
}

// Whether some existing component below the root on the way to `rel` is a symbolic link.
bool wp_through_link(const fs::path& root, const std::string& rel) {
  fs::path p = root;
  for (const auto& part : fs::path(rel)) {
    // Joined before the test, so the root itself may be a link, while the last component of rel is
    // tested as well.
    p /= part;
    struct stat st {};
    // Nothing below a missing component can exist: for "new/dir/a.txt" without a "new", the search
    // ends at once with false.
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// The content to keep for a reject. There is none for a removal, absent data or bad base64, and
// the .rej file then gets a marker text.
std::optional<std::string> wp_decoded(const protocol::WorkspacePatchFile& f) {
  if (f.op != protocol::PatchOp::upsert || !f.data) return std::nullopt;
  auto bytes = base64_decode(*f.data);
  if (!bytes) return std::nullopt;
  return std::string(as_text(*bytes));
}

// One lock per workspace root: replies of several members of one round reach the same
// workspace close together, and their checks and writes must not interleave.
std::mutex& wp_root_lock(const fs::path& root) {
  // table_lock guards just the lookup and is let go on return; the caller then locks the root's
  // own mutex. Entries are not erased, so the returned reference stays valid.
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(table_lock);
  // Normalised as text, so "/w/./a" and "/w/a" share one lock; links are not resolved.
  auto& slot = locks[root.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::int64_t wp_now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0, which keeps a minus sign out of the directory name.
  return ms < 0 ? 0 : ms;
}

}  // namespace

// Splits at "/" and rebuilds the path from its plain names: "a//b/./c/" becomes "a/b/c", while
// "/a", "./a", "a/../b" and "" are errors. ".." is refused rather than resolved, so the result
// cannot climb out of the directory it is joined to.
Result<std::string> safe_relative_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Error("absolute path rejected");
  std::string out;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(pos, end - pos);
    pos = end + 1;
    if (c.empty()) continue;
    // "." is dropped after a name but refused at the front, while first is still set.
    if (c == ".") {
      if (first) return Error("unsafe path rejected");
      continue;
    }
    first = false;
    if (c == "..") return Error("unsafe path rejected");
    if (!out.empty()) out += '/';
    out.append(c);
  }
  // A change must name a file: an empty path would address the root itself.
  if (out.empty()) return Error("unsafe path rejected");
  return out;
}

std::string patch_signing_bytes(const WorkspacePatch& patch) {
  return protocol::workspace_patch_signed_text(patch);
}

Result<void> verify_patch_signature(const WorkspacePatch& patch) {
  return protocol::verify_workspace_patch(patch);
}

// ASCII letters, digits, "-", "." and "_" are kept; other characters become one "_" each, so
// "a/é.txt" gives "a__.txt". The result has no "/" and names a single directory entry.
std::string reject_file_name(std::string_view path) {
  if (path.empty()) return "workspace.patch";
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // The lead byte's high bits give the length: 110 two, 1110 three, 11110 four bytes. A stray
    // byte, or a sequence cut off by the end, counts as one byte, so i moves on and stays in
    // range.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > path.size()) n = 1;
    if (n == 1 && (std::isalnum(c) || c == '-' || c == '.' || c == '_'))
      out.push_back(static_cast<char>(c));
    else
      out.push_back('_');
    i += n;
  }
  return out;
}

// Works on an outcome the caller has begun: its message is kept and, on a failure, extended.
// reject_dir and recovery_hint are set last, so they are present only when all artifacts were
// written.
void write_reject_artifacts(const fs::path& root, const WorkspacePatch& patch,
                            const std::vector<PatchReject>& rejects, PatchApplyOutcome& outcome) {
  // The full digest goes into recovery.txt, its first twelve digits into the directory name, where
  // they tell different patches of the same millisecond apart.
  const std::string digest = crypto::sha256_hex(as_bytes(codec::to_json(patch)));
  const fs::path dir =
      root / ".zelk" / "patch-rejects" / (std::to_string(wp_now_ms()) + "-" + digest.substr(0, 12));
  const fs::path files = dir / "files";
  auto fail = [&](const std::string& why) {
    outcome.message =
        outcome.message.value_or("patch rejected") + "; failed to write reject artifacts: " + why;
  };
  std::error_code ec;
  // create_directories follows links, so a link at .zelk or patch-rejects is refused before
  // anything is made.
  if (wp_through_link(root, ".zelk/patch-rejects")) return fail("create " + files.string());
  fs::create_directories(files, ec);
  if (ec) return fail("create " + files.string());
  if (!wp_write(dir / "patch.json", codec::to_json_pretty(patch)))
    return fail("write " + (dir / "patch.json").string());
  for (const auto& r : rejects) {
    auto safe = safe_relative_path(r.path);
    // A valid path keeps its directories, "src/a.c" going to files/src/a.c.rej. A refused one is
    // flattened, so "../x" becomes files/.._x.rej and stays below files.
    fs::path file = files / (safe ? fs::path(*safe) : fs::path(reject_file_name(r.path)));
    std::string last = file.filename().string();
    if (last.empty()) last = reject_file_name(r.path);
    file.replace_filename(last + ".rej");
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail("create " + file.parent_path().string());
    // Empty content is still content; the marker is written just when none could be kept.
    const std::string body =
        r.content ? *r.content
                  : "patch operation rejected for " + r.path + "\nreason: " + r.reason + "\n";
    if (!wp_write(file, body)) return fail("write " + file.string());
  }
  std::string recovery =
      "Workspace patch application was rejected before local files were changed.\n"
      "Patch digest: " +
      digest + "\nRejected files:\n";
  for (const auto& r : rejects) recovery += "  - " + r.path + ": " + r.reason + "\n";
  recovery +=
      "\nArtifacts:\n"
      "  - patch.json: complete signed patch sidecar\n"
      "  - files/*.rej: rejected target content or operation marker\n"
      "\nRecovery:\n"
      "  1. Inspect patch.json and files/*.rej.\n"
      "  2. Resolve local file changes that caused hash conflicts.\n"
      "  3. Re-run the remote call or manually copy reviewed .rej content into the workspace.\n";
  if (!wp_write(dir / "recovery.txt", recovery))
    return fail("write " + (dir / "recovery.txt").string());
  outcome.reject_dir = dir;
  outcome.recovery_hint =
      "reject artifacts saved to " + dir.string() +
      "; inspect recovery.txt before retrying or manually applying .rej content";
}

PatchApplyOutcome apply_workspace_patch(const fs::path& root, const WorkspacePatch& patch,
                                        const PatchConfirm& confirm) {
  PatchApplyOutcome outcome;
  if (patch.files.empty()) return outcome;
  std::vector<PlannedChange> planned;
  std::vector<PatchReject> rejects;
  std::vector<std::string> summary;
  // First pass: reads and compares, but changes no file. Each change ends in planned or in
  // rejects. The path is made plain before it meets the denylist, is joined to the root or is
  // read.
  for (const auto& f : patch.files) {
    auto rel = safe_relative_path(f.path);
    if (!rel) {
      rejects.push_back({f.path, rel.error().message(), wp_decoded(f)});
      continue;
    }
    // Secrets, repository internals and tool state are never written by a remote cap.
    if (is_denied_path(*rel)) {
      rejects.push_back({f.path, "denied path rejected", wp_decoded(f)});
      continue;
    }
    // A link on the way, or at the end, could lead the read and the write out of the root.
    if (wp_through_link(root, *rel)) {
      rejects.push_back({f.path, "symlink path rejected", wp_decoded(f)});
      continue;
    }
    const fs::path target = root / *rel;
    auto current = wp_read(target);
    const std::string state = std::holds_alternative<std::string>(current)
                                  ? crypto::sha256_hex(as_bytes(std::get<std::string>(current)))
                                  : "missing";
    // "missing" stands for an absent file on both sides. A patch without old_sha256 thus expects
    // to create the file, and an existing one is a mismatch.
    const std::string expected = f.old_sha256.value_or("missing");
    if (expected != state) {
      rejects.push_back({f.path, "old_sha256 mismatch: expected " + expected + ", found " + state,
                         wp_decoded(f)});
      continue;
    }
    if (f.op == protocol::PatchOp::remove) {
      planned.push_back({target, true, {}, std::nullopt});
      summary.push_back("delete " + *rel);
      continue;
    }
    if (!f.data) {
      rejects.push_back({f.path, "upsert missing base64 data", std::nullopt});
      continue;
    }
    auto bytes = base64_decode(*f.data);
    if (!bytes) {
      rejects.push_back({f.path, "base64 decode failed: invalid base64 text", std::nullopt});
      continue;
    }
    std::string content(as_text(*bytes));
    // The hash is optional and covers the decoded bytes, which are kept for the .rej file on a
    // mismatch.
    if (f.new_sha256 && *f.new_sha256 != crypto::sha256_hex(*bytes)) {
      rejects.push_back({f.path, "new_sha256 mismatch: expected " + *f.new_sha256, content});
      continue;
    }
    planned.push_back({target, false, std::move(content), f.mode});
    summary.push_back("upsert " + *rel);
  }
  // All or nothing: with three good changes and one bad, none is applied and rejected is 1.
  if (!rejects.empty()) {
    outcome.code = "patch-apply-rejected";
    outcome.rejected = rejects.size();
    outcome.message =
        std::to_string(rejects.size()) + " workspace patch file(s) rejected before apply";
    write_reject_artifacts(root, patch, rejects, outcome);
    return outcome;
  }
  // An unset callback counts as a no. The summary shows the rebuilt relative paths, not the
  // patch's own spelling.
  if (!confirm || !confirm(root, summary)) {
    // Each change becomes a reject with its content, so the user can still take it over by hand.
    for (const auto& f : patch.files)
      rejects.push_back({f.path, "declined by the user", wp_decoded(f)});
    outcome.code = "patch-declined";
    outcome.rejected = rejects.size();
    outcome.message = "workspace patch declined; no file was changed";
    write_reject_artifacts(root, patch, rejects, outcome);
    return outcome;
  }
  // Second pass, in patch order. The first failure ends it and earlier changes stay: if the third
  // of five writes fails, i is 2, applied is 2 and rejected is 3.
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const PlannedChange& c = planned[i];
    Result<void> step = ok();
    bool counted = true;
    if (c.remove) {
      struct stat st {};
      // A file gone since the check needs no removal; that is no error, but it is not counted as
      // applied.
      if (::lstat(c.target.c_str(), &st) != 0) {
        counted = false;
      } else {
        std::error_code ec;
        fs::remove(c.target, ec);
        if (ec) step = Error("remove " + c.target.string() + ": " + ec.message());
      }
    } else {
      std::error_code ec;
      fs::create_directories(c.target.parent_path(), ec);
      if (ec)
        step = Error("create " + c.target.parent_path().string() + ": " + ec.message());
      else
        step = wp_write(c.target, c.bytes);
      // The mask drops the set-user-ID, set-group-ID and sticky bits; without a mode the
      // permissions are left alone.
      if (step && c.mode) ::chmod(c.target.c_str(), static_cast<mode_t>(*c.mode & 0777));
    }
    if (!step) {
      outcome.code = "patch-apply-failed";
      outcome.rejected = planned.size() - i;
      outcome.message = "workspace patch stopped after " + std::to_string(outcome.applied) +
                        " of " + std::to_string(planned.size()) +
                        " change(s): " + step.error().message();
      return outcome;
    }
    if (counted) ++outcome.applied;
  }
  return outcome;
}

PatchApplyOutcome apply_result_patch(nlohmann::json& result, const fs::path& root,
                                     const PatchConfirm& confirm) {
  PatchApplyOutcome outcome;
  if (!result.is_object()) return outcome;
  auto it = result.find("__workspacePatch");
  if (it == result.end()) return outcome;
  // Moved out and erased before parsing, so the result loses the member whether or not the patch
  // can be read.
  nlohmann::json value = std::move(*it);
  result.erase("__workspacePatch");
  auto patch = codec::from_value<WorkspacePatch>(value);
  if (!patch) return outcome;
  // Held during the question to the user too, so a second patch for this root is checked against
  // the files the first one left.
  std::lock_guard guard(wp_root_lock(root));
  std::optional<std::string> sig_sha;
  if (patch->signature)
    if (auto raw = base64_decode(patch->signature->signature)) sig_sha = crypto::sha256_hex(*raw);
  auto verified = verify_patch_signature(*patch);
  if (verified) {
    outcome = apply_workspace_patch(root, *patch, confirm);
    // Set after the call, since the assignment above replaces the whole outcome.
    outcome.signature_sha256 = sig_sha;
    return outcome;
  }
  const std::string why = verified.error().message();
  outcome.message = why;
  outcome.code = "patch-signature-invalid";
  // The patch is refused as one unit, however many files it lists: a single reject named
  // workspace.patch, without content.
  outcome.rejected = 1;
  outcome.signature_sha256 = sig_sha;
  write_reject_artifacts(
      root, *patch,
      {{"workspace.patch", why.empty() ? "patch signature invalid" : why, std::nullopt}}, outcome);
  return outcome;
}

PatchApplyOutcome apply_result_patch_if_workspace(nlohmann::json& result,
                                                  const std::optional<fs::path>& root,
                                                  const PatchConfirm& confirm) {
  if (!root) {
    if (result.is_object()) result.erase("__workspacePatch");
    return {};
  }
  return apply_result_patch(result, *root, confirm);
}

bool confirm_on_stdin(const fs::path& root, const std::vector<std::string>& changes) {
  std::string prompt = "[chat] apply workspace patch to " + root.string() + "?\n";
  // The paths come from the patch, so they pass through strip_controls before they reach the
  // terminal.
  for (const auto& c : changes) prompt += "  " + strip_controls(c) + "\n";
  prompt += "apply " + std::to_string(changes.size()) + " change(s)? [y/N] ";
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  char line[256];
  // End of input is a no; the newline closes the prompt's line.
  if (!std::fgets(line, sizeof line, stdin)) {
    std::fputs("\n", stdout);
    return false;
  }
  std::string answer(line);
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
    answer.pop_back();
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front())))
    answer.erase(answer.begin());
  // With blanks cut at both ends and lower case, " YES" agrees and "yep" does not.
  for (char& ch : answer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return answer == "y" || answer == "yes";
}

}  // namespace zelk::cli::cmds::chat
