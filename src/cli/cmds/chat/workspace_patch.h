#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "protocol/workspace_patch.h"

// A signed workspace patch returned by a cap: verified, checked change by change against
// the files as they are, confirmed by the user and then applied, or set aside under
// .zelk/patch-rejects with recovery files.
namespace zelk::cli::cmds::chat {

using protocol::WorkspacePatch;

struct PatchApplyOutcome {
  std::optional<std::string> message;
  std::optional<std::string> signature_sha256;
  std::optional<std::filesystem::path> reject_dir;
  std::optional<std::string> recovery_hint;
  std::uint64_t applied = 0;
  std::uint64_t rejected = 0;
  std::optional<std::string> code;  // "patch-apply-rejected", "patch-signature-invalid", ...
};

// One rejected change.
struct PatchReject {
  std::string path;
  std::string reason;
  std::optional<std::string> content;
};

// Asked once every change of a verified patch has passed its checks: true applies it. Gets
// the workspace root and the changes ("upsert path" / "delete path" lines).
using PatchConfirm =
    std::function<bool(const std::filesystem::path& root, const std::vector<std::string>& changes)>;

// Takes "__workspacePatch" out of a call result and handles it against the root.
PatchApplyOutcome apply_result_patch(nlohmann::json& result, const std::filesystem::path& root,
                                     const PatchConfirm& confirm);
// The same; without a root the member is removed and dropped unread.
PatchApplyOutcome apply_result_patch_if_workspace(nlohmann::json& result,
                                                  const std::optional<std::filesystem::path>& root,
                                                  const PatchConfirm& confirm);

Result<void> verify_patch_signature(const WorkspacePatch& patch);
// The bytes the signature covers: the compact JSON of the patch without its signature.
std::string patch_signing_bytes(const WorkspacePatch& patch);
// Checks every change and, when all pass and the user agrees, carries them out.
PatchApplyOutcome apply_workspace_patch(const std::filesystem::path& root,
                                        const WorkspacePatch& patch, const PatchConfirm& confirm);
// A relative path of plain names, or "absolute path rejected" / "unsafe path rejected".
Result<std::string> safe_relative_path(std::string_view path);

// Saves the patch, one .rej file per reject and recovery.txt below
// <root>/.zelk/patch-rejects/<ms>-<digest>, and completes the outcome.
void write_reject_artifacts(const std::filesystem::path& root, const WorkspacePatch& patch,
                            const std::vector<PatchReject>& rejects, PatchApplyOutcome& outcome);
// A flat file name for a path text.
std::string reject_file_name(std::string_view path);

// Asks on standard input (an answer of y or yes applies; anything else, or no answer, does
// not). What the chat uses unless told otherwise.
bool confirm_on_stdin(const std::filesystem::path& root, const std::vector<std::string>& changes);

}  // namespace zelk::cli::cmds::chat
