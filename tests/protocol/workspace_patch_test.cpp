/*
 * Pins the JSON forms and the signature check of workspace patches, then the JSON of chat call
 * bodies and replies. A patch is signed over a canonical text built from its fields, so the tests
 * sign one patch, alter copies of it or read it back from differently written JSON, and verify the
 * result. Reading takes two paths: from_value on a parsed value gives bare error messages, while
 * from_json on text adds the line and column. Expected strings are compared exactly, so a change
 * of member order or message wording fails here.
 */
#include "protocol/workspace_patch.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/encoding.h"
#include "p2p/keys.h"
#include "protocol/chat_call.h"

namespace zelk::protocol {
namespace {

// Signs the canonical text first and attaches the signature afterwards; this order works because
// that text leaves the signature out. The signature and the raw public key bytes are stored as
// base64 text, the form that verification decodes.
WorkspacePatch signed_patch(const p2p::Keypair& key) {
  // The initializers are positional: path, op, old hash, new hash, data, mode. The empty third one
  // is the old hash, "hi" becomes "aGk=", and octal 0644 appears in JSON as decimal 420.
  WorkspacePatch p{
      1,
      "repo",
      {{"src/a.txt", PatchOp::upsert, std::nullopt, "ab", base64_encode(as_bytes("hi")), 0644},
       {"old.txt", PatchOp::remove}}};
  auto sig = key.sign(as_bytes(workspace_patch_signed_text(p)));
  p.signature = WorkspacePatchSignature{"ed25519", base64_encode(sig),
                                        base64_encode(key.public_key().bytes())};
  return p;
}

TEST(WorkspacePatch, CanonicalTextAndVerification) {
  auto key = p2p::Keypair::generate();
  WorkspacePatch p = signed_patch(key);
  // This is the exact text that gets signed, so any drift here would invalidate existing
  // signatures. The unset old hash is left out rather than written as null, PatchOp::remove is
  // spelled "delete", and the attached signature does not appear.
  EXPECT_EQ(
      workspace_patch_signed_text(p),
      R"({"version":1,"rootName":"repo","files":[{"path":"src/a.txt","op":"upsert","newSha256":"ab","data":"aGk=","mode":420},{"path":"old.txt","op":"delete"}]})");
  EXPECT_TRUE(verify_workspace_patch(p));
  // Reordered members, extra members and other escapes keep the signature valid.
  std::string reordered =
      R"({"files":[{"op":"upsert","path":"src\/a.txt","newSha256":"ab","data":"aGk=","mode":420,"x":1},{"op":{"delete":null},"path":"old.txt"}],"rootName":"repo","signature":)" +
      codec::to_json(*p.signature) + R"(,"version":1})";
  // The JSON is parsed to a value first and then read into the struct. By then "src\/a.txt" has
  // become "src/a.txt", {"delete":null} means the same as "delete", and the extra "x" is dropped,
  // so the rebuilt canonical text equals the signed one.
  auto read =
      codec::from_value<WorkspacePatch>(codec::from_json<nlohmann::json>(reordered).value());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(verify_workspace_patch(*read));
}

TEST(WorkspacePatch, VerificationFailures) {
  auto key = p2p::Keypair::generate();
  const WorkspacePatch good = signed_patch(key);
  struct Case {
    std::string what;
    WorkspacePatch patch;
    std::string error;
  };
  std::vector<Case> cases;
  // Works on a fresh copy of the good patch, so every case differs from a valid patch by one
  // change and the expected message can be traced to it.
  auto with = [&](auto change) {
    WorkspacePatch p = good;
    change(p);
    return p;
  };
  cases.push_back(
      {"unsigned", with([](auto& p) { p.signature.reset(); }), "patch missing signature"});
  cases.push_back({"algorithm", with([](auto& p) { p.signature->algorithm = "rsa"; }),
                   "unsupported patch signature algorithm: rsa"});
  cases.push_back({"key text", with([](auto& p) { p.signature->public_key = "***"; }),
                   "patch signer public key decode failed: invalid base64 text"});
  // 31 bytes of value 1 are valid base64 once encoded, so the decoding step passes and the length
  // check is what refuses them. Ed25519 public keys are 32 bytes long and signatures 64, hence 31
  // here and 63 below.
  cases.push_back({"short key",
                   with([](auto& p) { p.signature->public_key = base64_encode(Bytes(31, 1)); }),
                   "patch signer public key length invalid: 31"});
  cases.push_back({"short signature",
                   with([](auto& p) { p.signature->signature = base64_encode(Bytes(63, 1)); }),
                   "patch signature length invalid: 63"});
  // A freshly generated key is well formed and of the right length, so the failure comes from the
  // signature equation itself and not from an earlier check.
  cases.push_back({"other signer", with([](auto& p) {
                     p.signature->public_key =
                         base64_encode(p2p::Keypair::generate().public_key().bytes());
                   }),
                   "patch signature verify failed: Verification equation was not satisfied"});
  // "aGo=" decodes to "hj" where the signed patch had "hi": still valid base64 of the same length,
  // so just the signed content differs.
  cases.push_back({"changed data", with([](auto& p) { p.files[0].data = "aGo="; }),
                   "patch signature verify failed: Verification equation was not satisfied"});
  cases.push_back({"changed root", with([](auto& p) { p.root_name = "other"; }),
                   "patch signature verify failed: Verification equation was not satisfied"});
  for (const Case& c : cases) {
    auto r = verify_workspace_patch(c.patch);
    // The assertion has to stop the test here, since the next line reads the error of a result
    // that must have failed.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(WorkspacePatch, Reading) {
  // The inner value() requires well-formed JSON; the cases below are about reading the struct,
  // which is why their messages carry no line or column.
  auto read = [](std::string_view json) {
    return codec::from_value<WorkspacePatch>(codec::from_json<nlohmann::json>(json).value());
  };
  // A null signature reads without error and counts as absent, so the refusal comes from
  // verification and not from reading.
  auto null_sig = read(R"({"version":1,"rootName":"r","files":[],"signature":null})");
  ASSERT_TRUE(null_sig);
  EXPECT_EQ(verify_workspace_patch(*null_sig).error().message(), "patch missing signature");
  auto only_required = read(R"({"version":1,"rootName":"r","files":[{"path":"a","op":"delete"}]})");
  ASSERT_TRUE(only_required);
  // Optional members that were not given stay out of the output; they are not written back as
  // null.
  EXPECT_EQ(codec::to_json(only_required->files[0]), R"({"path":"a","op":"delete"})");
  struct Case {
    std::string json, error;
  };
  // The version must fit in 8 unsigned bits: 256 is one past the largest value, 255, and -1 is
  // below the range. Both are refused instead of wrapping around.
  for (const Case& c : {
           Case{R"({"version":1,"rootName":"r","files":[{"path":"a","op":"rename"}]})",
                "unknown variant `rename`, expected `upsert` or `delete`"},
           Case{R"({"version":256,"rootName":"r","files":[]})",
                "invalid value: integer `256`, expected u8"},
           Case{R"({"version":-1,"rootName":"r","files":[]})",
                "invalid value: integer `-1`, expected u8"},
           Case{R"({"version":1,"files":[]})", "missing field `rootName`"},
       }) {
    auto r = read(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

TEST(WorkspacePatch, FileSignatureAndSummaryBodies) {
  // In the calls below, nlohmann turns a braced list of pairs that start with a string into an
  // object, so {{"path", "a"}, {"op", "delete"}} is an object with two members.
  auto file = [](nlohmann::json value) { return codec::from_value<WorkspacePatchFile>(value); };
  auto bare = file({{"path", "a"}, {"op", "delete"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (WorkspacePatchFile{"a", PatchOp::remove}));
  // Null for an optional member must give the same struct as leaving the member out, and the
  // object form of op the same as the plain string.
  auto nulls = file({{"path", "a"},
                     {"op", {{"delete", nullptr}}},
                     {"mode", nullptr},
                     {"data", nullptr},
                     {"oldSha256", nullptr},
                     {"newSha256", nullptr}});
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(*nulls, *bare);
  // An array is read by position in the order path, op, oldSha256, newSha256, data, mode. The null
  // in third place keeps the later values in their slots.
  auto positional = file(nlohmann::json::array({"a", "upsert", nullptr, "n", "aGk=", 420}));
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(*positional,
            (WorkspacePatchFile{"a", PatchOp::upsert, std::nullopt, "n", "aGk=", 420}));
  struct Case {
    nlohmann::json value;
    const char* error;
  };
  // Variant names are case-sensitive. The mode must be an integer from 0 to 4294967295, so
  // 4294967296 is one too large, and 420.0 is refused for its type even though its value is whole.
  for (const Case& c : {
           Case{{{"path", "a"}, {"op", "Upsert"}},
                "unknown variant `Upsert`, expected `upsert` or `delete`"},
           Case{{{"path", "a"}, {"op", "upsert"}, {"mode", -1}},
                "invalid value: integer `-1`, expected u32"},
           Case{{{"path", "a"}, {"op", "upsert"}, {"mode", 4294967296ull}},
                "invalid value: integer `4294967296`, expected u32"},
           Case{{{"path", "a"}, {"op", "upsert"}, {"mode", 420.0}},
                "invalid type: floating point `420.0`, expected u32"},
           Case{{{"op", "upsert"}}, "missing field `path`"},
           Case{{{"path", "a"}}, "missing field `op`"},
       }) {
    auto r = file(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message(), c.error) << c.value;
  }

  // Any algorithm text reads; the check refuses it later.
  auto sig = codec::from_value<WorkspacePatchSignature>(
      {{"algorithm", "rsa"}, {"signature", "s"}, {"publicKey", "k"}});
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->algorithm, "rsa");
  EXPECT_EQ(
      codec::from_value<WorkspacePatchSignature>({{"algorithm", "ed25519"}, {"signature", "s"}})
          .error()
          .message(),
      "missing field `publicKey`");

  // Two layers are checked: the outer result says that reading succeeded, the inner optional is
  // empty because the text was null.
  auto none = codec::from_json<std::optional<WorkspacePatchSignatureMetadata>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto summary = codec::from_json<WorkspacePatchSignatureMetadata>(
      R"({"algorithm":"ed25519","publicKey":"k","signatureSha256":"s","patchSha256":"p","fileCount":2})");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->file_count, 2u);
  // The duplicate is reported as soon as the second key has been read: column 28 is the closing
  // quote of the second "algorithm". That comes before the check for missing members, which this
  // text would also fail.
  auto repeated =
      codec::from_json<WorkspacePatchSignatureMetadata>(R"({"algorithm":"a","algorithm":"b"})");
  EXPECT_EQ(repeated.error().message(), "duplicate field `algorithm` at line 1 column 28");
}

TEST(ChatCall, BodyWriting) {
  ChatCallBody body;
  body.peer_id = "12D3KooWPeer";
  body.capability = "echo";
  body.input = nlohmann::json{{"q", "hi"}};
  body.reverse_tool_policy = "ask";
  // Unset optionals and empty lists are left out, but trustHostFs is written even at its default
  // of false.
  EXPECT_EQ(
      codec::to_json(body),
      R"({"peerId":"12D3KooWPeer","capability":"echo","input":{"q":"hi"},"reverseToolPolicy":"ask","trustHostFs":false})");
  body.workspace_snapshot =
      WorkspaceSnapshot{1, "repo", {{"empty.txt", "", 0, std::string(64, '0')}}, 0};
  body.attachments = {InlineAttachment{"a.txt", "text/plain", "aGk="}};
  body.new_session = true;
  std::string text = codec::to_json(body);
  // The searched text stops just before the hash value. It shows that an empty file still writes
  // its data and a size of 0.
  EXPECT_NE(
      text.find(
          R"("newSession":true,"workspaceSnapshot":{"version":1,"rootName":"repo","files":[{"path":"empty.txt","data":"","size":0,"sha256":")"),
      std::string::npos);
  EXPECT_NE(text.find(R"("attachments":[{"type":"inline","name":"a.txt")"), std::string::npos);
  // Reading the text back and comparing whole structs catches a member that is written but not
  // read, or the reverse.
  auto back = codec::from_json<ChatCallBody>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, body);
}

TEST(ChatCall, NumberMembers) {
  ChatCallBody body;
  body.capability = "c";
  body.new_session = false;
  body.trust_host_fs = true;
  // 18446744073709551615 is the largest unsigned 64-bit value; passing through a double would
  // round it. 255 is likewise the top of the 8-bit version.
  body.workspace_snapshot = WorkspaceSnapshot{
      255, "r", {{"x", "", 18446744073709551615ull, "h", 420}}, 18446744073709551615ull};
  // A new_session of false is omitted, whereas true is written. The unset input appears as null
  // and the empty policy as "".
  EXPECT_EQ(
      codec::to_json(body),
      R"({"capability":"c","input":null,"workspaceSnapshot":{"version":255,"rootName":"r","files":[{"path":"x","data":"","size":18446744073709551615,"sha256":"h","mode":420}],"totalBytes":18446744073709551615},"reverseToolPolicy":"","trustHostFs":true})");
  body.reverse_tools = {"read_file"};
  body.auto_approve_prefixes = {"git "};
  body.new_session = true;
  // The closing brace in the searched text pins trustHostFs as the last member, with the lists on
  // either side of the policy.
  EXPECT_NE(
      codec::to_json(body).find(
          R"("reverseTools":["read_file"],"reverseToolPolicy":"","autoApprovePrefixes":["git "],"trustHostFs":true})"),
      std::string::npos);
}

TEST(ChatCall, ReplyReading) {
  // The result member must be present, but null is an accepted value and equals that of a default
  // reply.
  auto null_result = codec::from_json<CallResp>(R"({"result":null})");
  ASSERT_TRUE(null_result);
  EXPECT_EQ(*null_result, CallResp{});
  auto async = codec::from_json<CallResp>(
      R"({"result":1,"taskId":"t","status":"running","latencyMs":5,"workspacePatchSignature":null})");
  ASSERT_TRUE(async);
  EXPECT_EQ(async->latency_ms, 5u);
  struct Case {
    std::string json, error;
  };
  for (
      const Case& c : {
          // A missing member is noticed at the closing brace of its own object: column 15 here,
          // and column 117 below, which is the inner brace and not the outer one at 118. A
          // duplicate is reported at the end of the repeated key, column 20.
          Case{R"({"summary":"s"})", "missing field `result` at line 1 column 15"},
          Case{
              R"({"result":1,"workspacePatchSignature":{"algorithm":"ed25519","publicKey":"k","signatureSha256":"s","patchSha256":"p"}})",
              "missing field `fileCount` at line 1 column 117"},
          Case{R"({"result":1,"result":2})", "duplicate field `result` at line 1 column 20"},
      }) {
    auto r = codec::from_json<CallResp>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace zelk::protocol
