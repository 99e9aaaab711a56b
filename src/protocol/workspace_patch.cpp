/*
 * Maps workspace patches to JSON and checks their Ed25519 signature. The signature covers JSON
 * text that is built again from the parsed patch, not the bytes that arrived. The field
 * definitions and the codec's output format are thus part of the signing contract: signer and
 * verifier must produce the same text, byte for byte.
 */
#include "protocol/workspace_patch.h"

#include "codec/codec.h"
#include "core/encoding.h"
#include "p2p/keys.h"

namespace zelk::protocol {

using codec::field;

// `delete` is a C++ keyword, so the enumerator is `remove` while the wire word stays "delete".
ZELK_DEFINE_WORDS(PatchOp, "PatchOp", {PatchOp::upsert, "upsert"}, {PatchOp::remove, "delete"});

// Renaming a member here changes the signed text, and signatures made over the old text then fail.
ZELK_DEFINE_STRUCT(WorkspacePatchFile, "WorkspacePatchFile",
                   field("path", &WorkspacePatchFile::path), field("op", &WorkspacePatchFile::op),
                   field("oldSha256", &WorkspacePatchFile::old_sha256).or_default(),
                   field("newSha256", &WorkspacePatchFile::new_sha256).or_default(),
                   field("data", &WorkspacePatchFile::data).or_default(),
                   field("mode", &WorkspacePatchFile::mode).or_default());

ZELK_DEFINE_STRUCT(WorkspacePatchSignature, "WorkspacePatchSignature",
                   field("algorithm", &WorkspacePatchSignature::algorithm),
                   field("signature", &WorkspacePatchSignature::signature),
                   field("publicKey", &WorkspacePatchSignature::public_key));

ZELK_DEFINE_STRUCT(WorkspacePatch, "WorkspacePatch", field("version", &WorkspacePatch::version),
                   field("rootName", &WorkspacePatch::root_name),
                   field("files", &WorkspacePatch::files),
                   field("signature", &WorkspacePatch::signature).or_default());

ZELK_DEFINE_STRUCT(WorkspacePatchSignatureMetadata, "WorkspacePatchSignatureMetadata",
                   field("algorithm", &WorkspacePatchSignatureMetadata::algorithm),
                   field("publicKey", &WorkspacePatchSignatureMetadata::public_key),
                   field("signatureSha256", &WorkspacePatchSignatureMetadata::signature_sha256),
                   field("patchSha256", &WorkspacePatchSignatureMetadata::patch_sha256),
                   field("fileCount", &WorkspacePatchSignatureMetadata::file_count));

std::string workspace_patch_signed_text(const WorkspacePatch& patch) {
  // Works on a copy, so the caller's patch keeps its signature. The copy includes the data of all
  // files, which costs memory for a large patch.
  WorkspacePatch unsigned_patch = patch;
  unsigned_patch.signature.reset();
  return codec::to_json(unsigned_patch);
}

Result<void> verify_workspace_patch(const WorkspacePatch& patch) {
  // Must come first, because the next line dereferences the optional.
  if (!patch.signature) return Error("patch missing signature");
  const WorkspacePatchSignature& sig = *patch.signature;
  // The comparison is exact: "Ed25519" with a capital is refused.
  if (sig.algorithm != "ed25519")
    return Error("unsupported patch signature algorithm: " + sig.algorithm);
  auto key_bytes = base64_decode(sig.public_key);
  if (!key_bytes) return Error("patch signer public key decode failed: invalid base64 text");
  // The size is checked before the key is built, so the error can name it: text that decodes to 31
  // bytes ends in "length invalid: 31".
  if (key_bytes->size() != p2p::PublicKey::kSize)
    return Error("patch signer public key length invalid: " + std::to_string(key_bytes->size()));
  auto key = p2p::PublicKey::from_bytes(*key_bytes);
  // The right length is not enough, since some 32-byte strings do not encode a point on the curve.
  if (!key) return Error("invalid patch signer public key: " + key.error().message());
  auto sig_bytes = base64_decode(sig.signature);
  if (!sig_bytes) return Error("patch signature decode failed: invalid base64 text");
  if (sig_bytes->size() != p2p::Keypair::kSignatureSize)
    return Error("patch signature length invalid: " + std::to_string(sig_bytes->size()));
  std::string text = workspace_patch_signed_text(patch);
  if (!key->verify(as_bytes(text), *sig_bytes))
    return Error("patch signature verify failed: Verification equation was not satisfied");
  // Success covers the signature only. The files' data has not been compared with their newSha256
  // here.
  return ok();
}

}  // namespace zelk::protocol
