#include "protocol/workspace_patch.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/encoding.h"
#include "p2p/keys.h"
#include "protocol/chat_call.h"

namespace zelk::protocol {
namespace {

WorkspacePatch signed_patch(const p2p::Keypair& key) {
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
  EXPECT_EQ(
      workspace_patch_signed_text(p),
      R"({"version":1,"rootName":"repo","files":[{"path":"src/a.txt","op":"upsert","newSha256":"ab","data":"aGk=","mode":420},{"path":"old.txt","op":"delete"}]})");
  EXPECT_TRUE(verify_workspace_patch(p));
  // Reordered members, extra members and other escapes keep the signature valid.
  std::string reordered =
      R"({"files":[{"op":"upsert","path":"src\/a.txt","newSha256":"ab","data":"aGk=","mode":420,"x":1},{"op":{"delete":null},"path":"old.txt"}],"rootName":"repo","signature":)" +
      codec::to_json(*p.signature) + R"(,"version":1})";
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
  cases.push_back({"short key",
                   with([](auto& p) { p.signature->public_key = base64_encode(Bytes(31, 1)); }),
                   "patch signer public key length invalid: 31"});
  cases.push_back({"short signature",
                   with([](auto& p) { p.signature->signature = base64_encode(Bytes(63, 1)); }),
                   "patch signature length invalid: 63"});
  cases.push_back({"other signer", with([](auto& p) {
                     p.signature->public_key =
                         base64_encode(p2p::Keypair::generate().public_key().bytes());
                   }),
                   "patch signature verify failed: Verification equation was not satisfied"});
  cases.push_back({"changed data", with([](auto& p) { p.files[0].data = "aGo="; }),
                   "patch signature verify failed: Verification equation was not satisfied"});
  cases.push_back({"changed root", with([](auto& p) { p.root_name = "other"; }),
                   "patch signature verify failed: Verification equation was not satisfied"});
  for (const Case& c : cases) {
    auto r = verify_workspace_patch(c.patch);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(WorkspacePatch, Reading) {
  auto read = [](std::string_view json) {
    return codec::from_value<WorkspacePatch>(codec::from_json<nlohmann::json>(json).value());
  };
  auto null_sig = read(R"({"version":1,"rootName":"r","files":[],"signature":null})");
  ASSERT_TRUE(null_sig);
  EXPECT_EQ(verify_workspace_patch(*null_sig).error().message(), "patch missing signature");
  auto only_required = read(R"({"version":1,"rootName":"r","files":[{"path":"a","op":"delete"}]})");
  ASSERT_TRUE(only_required);
  EXPECT_EQ(codec::to_json(only_required->files[0]), R"({"path":"a","op":"delete"})");
  struct Case {
    std::string json, error;
  };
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

TEST(ChatCall, BodyWriting) {
  ChatCallBody body;
  body.peer_id = "12D3KooWPeer";
  body.capability = "echo";
  body.input = nlohmann::json{{"q", "hi"}};
  body.reverse_tool_policy = "ask";
  EXPECT_EQ(
      codec::to_json(body),
      R"({"peerId":"12D3KooWPeer","capability":"echo","input":{"q":"hi"},"reverseToolPolicy":"ask","trustHostFs":false})");
  body.workspace_snapshot =
      WorkspaceSnapshot{1, "repo", {{"empty.txt", "", 0, std::string(64, '0')}}, 0};
  body.attachments = {InlineAttachment{"a.txt", "text/plain", "aGk="}};
  body.new_session = true;
  std::string text = codec::to_json(body);
  EXPECT_NE(
      text.find(
          R"("newSession":true,"workspaceSnapshot":{"version":1,"rootName":"repo","files":[{"path":"empty.txt","data":"","size":0,"sha256":")"),
      std::string::npos);
  EXPECT_NE(text.find(R"("attachments":[{"type":"inline","name":"a.txt")"), std::string::npos);
  auto back = codec::from_json<ChatCallBody>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, body);
}

TEST(ChatCall, ReplyReading) {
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
