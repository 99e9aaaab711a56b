#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

namespace zelk::protocol {

// A cap's changes to the caller's files, signed with Ed25519; travels as the member
// "__workspacePatch" of a call's result.

enum class PatchOp : std::uint8_t { upsert, remove };  // "upsert", "delete"
ZELK_CODEC(PatchOp);

struct WorkspacePatchFile {
  std::string path;  // relative to the workspace root
  PatchOp op = PatchOp::upsert;
  std::optional<std::string> old_sha256;  // the content the file must have before
  std::optional<std::string> new_sha256;
  std::optional<std::string> data;  // the new content in standard base64
  std::optional<std::uint32_t> mode;

  friend bool operator==(const WorkspacePatchFile&, const WorkspacePatchFile&) = default;
};
ZELK_CODEC(WorkspacePatchFile);

struct WorkspacePatchSignature {
  std::string algorithm;   // "ed25519" is the only one that verifies
  std::string signature;   // standard base64 of 64 bytes
  std::string public_key;  // standard base64 of 32 bytes

  friend bool operator==(const WorkspacePatchSignature&, const WorkspacePatchSignature&) = default;
};
ZELK_CODEC(WorkspacePatchSignature);

struct WorkspacePatch {
  std::uint8_t version = 0;
  std::string root_name;
  std::vector<WorkspacePatchFile> files;
  std::optional<WorkspacePatchSignature> signature;

  friend bool operator==(const WorkspacePatch&, const WorkspacePatch&) = default;
};
ZELK_CODEC(WorkspacePatch);

// The bytes a patch's signature covers: its compact JSON text without "signature".
std::string workspace_patch_signed_text(const WorkspacePatch& patch);

// Checks the signature against the key the patch carries (whether that key is trusted is
// the caller's question). Fails with the first problem found ("patch missing signature", ...).
Result<void> verify_workspace_patch(const WorkspacePatch& patch);

// A short description of a patch's signature, next to a result that carries a patch.
struct WorkspacePatchSignatureMetadata {
  std::string algorithm;
  std::string public_key;
  std::string signature_sha256;
  std::string patch_sha256;
  std::uint64_t file_count = 0;

  friend bool operator==(const WorkspacePatchSignatureMetadata&,
                         const WorkspacePatchSignatureMetadata&) = default;
};
ZELK_CODEC(WorkspacePatchSignatureMetadata);

}  // namespace zelk::protocol
