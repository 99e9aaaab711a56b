/*
 * Checks the steps that prepare a call's input before a cap runs: reading reserved members into an
 * ExecContext, removing them, adding and matching attachments, and deciding on required features
 * and the L3 gate. Reading changes the context and leaves the input alone, while removal and
 * injection edit the JSON in place. The attachment and feature checks answer with an optional
 * text, where none means pass; the L3 gate answers with a bool, where true means refused. Caller,
 * task and session ids can be shared between contexts, so two tests watch that copies and later
 * calls do not see each other's ids.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/dispatch/call_checks.h"
#include "agent/dispatch/inband_keys.h"
#include "agent/session/session_context.h"

namespace zelk::agent::dispatch {
namespace {

using nlohmann::json;

// Starts from an empty context, so whatever a test finds in the result came from the input.
Result<ExecContext> extract(const json& input) {
  ExecContext ctx;
  if (Result<void> read = read_inband_keys(ctx, input); !read) return read.error();
  return ctx;
}

TEST(InbandKeys, WorkspaceDirectoryMustBeAbsoluteAndPlain) {
  struct Case {
    json value;
    std::optional<std::string> dir;
    std::string error;
  };
  // An empty error text marks a case that must succeed. The number 42 is one of these: a value
  // that is not a string is ignored and leaves the directory unset, whereas an empty string is an
  // error.
  for (const Case& c :
       {Case{"/srv/w", "/srv/w", ""}, Case{"/", "/", ""},
        Case{"srv/w", std::nullopt, "__zelkWorkspaceDir not absolute: srv/w"},
        Case{"", std::nullopt, "__zelkWorkspaceDir is empty"},
        Case{"/srv/../etc", std::nullopt, "__zelkWorkspaceDir contains `..`: /srv/../etc"},
        Case{"/srv/./w", std::nullopt, "__zelkWorkspaceDir contains `.`: /srv/./w"},
        Case{42, std::nullopt, ""}}) {
    auto ctx = extract({{"__zelkWorkspaceDir", c.value}});
    if (!c.error.empty()) {
      ASSERT_FALSE(ctx) << c.value;
      EXPECT_EQ(ctx.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->workspace_dir, c.dir);
  }
}

TEST(InbandKeys, ReadsTheOtherKeysAndIgnoresMalformedOnes) {
  // Fields that have no key in the input, such as the excluded peers and the self-call flag, must
  // come through the reading unchanged.
  auto bridge = BridgeExecInput::make(nullptr, CallerContext{"peer", "task", "cap"}, {"x"}, true);
  auto store = std::make_shared<IdempotencyStore>();
  // Taken before the reading, so the deadline of now plus 1500 ms cannot fall below this plus 1500
  // ms.
  const auto before = now_utc();
  ExecContext ctx{
      .bridge = std::move(bridge), .granted_reverse_tools = {"reverse:pre"}, .idempotency = store};
  ASSERT_TRUE(read_inband_keys(
      ctx,
      json::parse(R"({"reverseTools":["fs.read",3,"fs.read","net"],"__zelkIdempotencyKey":"",)"
                  R"("__zelkTraceId":"t-1","__zelkParentSpanId":7,"__zelkDeadlineMs":1500})")));
  // Granted names are added behind those already present and get the reverse: prefix; the number 3
  // and the second fs.read are dropped.
  EXPECT_EQ(ctx.granted_reverse_tools,
            (std::vector<std::string>{"reverse:pre", "reverse:fs.read", "reverse:net"}));
  EXPECT_EQ(ctx.idempotency_key, std::nullopt);
  EXPECT_EQ(ctx.trace_id, "t-1");
  EXPECT_EQ(ctx.parent_span_id, std::nullopt);
  ASSERT_TRUE(ctx.deadline);
  EXPECT_GE(*ctx.deadline, before + std::chrono::milliseconds(1500));
  EXPECT_EQ(ctx.idempotency, store);
  EXPECT_EQ(ctx.bridge.exclude_peer_ids, std::vector<std::string>{"x"});
  EXPECT_TRUE(ctx.bridge.is_self_call);

  // A negative, fractional or quoted number sets no deadline, and neither does 2^64 - 1, which
  // does not fit a signed 64-bit count of milliseconds.
  for (const char* deadline : {"-5", "1.5", "\"100\"", "18446744073709551615"})
    EXPECT_FALSE(
        extract(json::parse(std::string(R"({"__zelkDeadlineMs":)") + deadline + "}"))->deadline)
        << deadline;
  // An input that is no object is read without error and yields nothing.
  EXPECT_FALSE(extract(json::array({1}))->trace_id);
}

// The keys are read wherever they sort among the other members, and only under their exact
// names.
TEST(InbandKeys, KeysAreFoundAmongMembersThatSortAroundThem) {
  struct Case {
    const char* input;
    std::optional<std::string> trace_id;
    std::optional<std::string> span_id;
    std::optional<std::string> workspace;
  };
  // The JSON object keeps its members sorted by name, so the cases put neighbours before, between
  // and after the wanted keys. Near misses, one letter longer, one shorter or in lower case, must
  // not match.
  for (const Case& c : {
           Case{R"({"__zelkTraceId":"t"})", "t", std::nullopt, std::nullopt},
           Case{R"({"__attachments":[],"__zel":1,"__zelkParentSpanId":"s","zz":2})", std::nullopt,
                "s", std::nullopt},
           Case{R"({"__zelk":0,"__zelkWorkspaceDir":"/w","__zelkTraceId":"t"})", "t", std::nullopt,
                "/w"},
           Case{R"({"A":1,"__callerPeerId":"p","_zelkTraceId":"no","reverseTools":[]})",
                std::nullopt, std::nullopt, std::nullopt},
           Case{R"({"__zelkTraceIdX":"no","__zelkTraceI":"no","__zelktraceid":"no"})", std::nullopt,
                std::nullopt, std::nullopt},
           Case{R"({"__zelkA":1,"__zelkZ":2,"__zelkWorkspaceDir":"/w"})", std::nullopt,
                std::nullopt, "/w"},
           Case{R"({})", std::nullopt, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.input);
    auto ctx = extract(json::parse(c.input));
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->trace_id, c.trace_id);
    EXPECT_EQ(ctx->parent_span_id, c.span_id);
    EXPECT_EQ(ctx->workspace_dir, c.workspace);
  }
  // A bad directory is still refused when another reserved member sorts before it.
  auto bad = extract(json::parse(R"({"__attachments":[],"__zelkWorkspaceDir":"rel"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "__zelkWorkspaceDir not absolute: rel");
}

// Copies of a context share its ids until one of them sets its own: the other copy keeps
// what it had, and a context that never had ids reads empty ones.
TEST(InbandKeys, SettingAnIdOfACopiedBridgeInputLeavesTheOtherCopyAlone) {
  session::SessionContext s;
  s.session_id = "s-1";
  const auto in = BridgeExecInput::make(&s, CallerContext{"peer", "task", "cap"}, {}, false);
  BridgeExecInput copy = in;
  copy.set_caller_peer_id("other-peer");
  copy.set_task_id("other-task");
  copy.set_session_id(std::nullopt);
  EXPECT_EQ(in.caller_peer_id(), "peer");
  EXPECT_EQ(in.task_id(), "task");
  EXPECT_EQ(in.session_id(), "s-1");
  EXPECT_EQ(copy.caller_peer_id(), "other-peer");
  EXPECT_EQ(copy.task_id(), "other-task");
  EXPECT_FALSE(copy.session_id());

  BridgeExecInput none;
  EXPECT_EQ(none.caller_peer_id(), "");
  EXPECT_EQ(none.task_id(), "");
  EXPECT_FALSE(none.session_id());
  // Setting one id on an input without any must work on its own and leave the other ids empty.
  none.set_task_id("t");
  EXPECT_EQ(none.task_id(), "t");
  EXPECT_EQ(none.caller_peer_id(), "");
}

// A call's ids come from ones the thread kept from earlier calls: whatever an earlier call left
// in them (a session id, texts moved out by its answer, long texts), the next call's ids hold
// exactly its caller and task and no session, and ids still shared are never handed out again.
TEST(InbandKeys, KeptCallIdsHoldOnlyTheirOwnCallsTexts) {
  const std::string long_text(300, 'p');  // past the room kept ids keep
  struct Case {
    const char* name;
    std::string caller;
    std::string task;
    std::optional<std::string> session;
    bool answer_takes_texts;  // the answer moved the task and session ids out
  };
  // The order matters, as a case inherits what the one before left behind: the short texts at the
  // end follow a 300-character task whose text was moved out.
  const Case cases[] = {
      {"plain", "12D3KooWcaller", "task-0123456789-0123456789-0123", std::nullopt, false},
      {"with a session", "12D3KooWother", "t-2", "session-0123456789-0123456789", false},
      {"texts taken by the answer", "12D3KooWthird", "task-three-0123456789", "s-3", true},
      {"long caller", long_text, "t-4", "s-4", false},
      {"long task", "p-5", long_text, std::nullopt, true},
      {"short again", "p", "t", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The task is handed over by move, so the constant case needs a copy that can be given up.
    std::string task = c.task;
    auto ids = kept_call_ids(c.caller, std::move(task));
    EXPECT_EQ(ids->caller_peer_id, c.caller) << c.name;
    EXPECT_EQ(ids->task_id, c.task) << c.name;
    EXPECT_FALSE(ids->session_id) << c.name;
    // Left behind on purpose, so the next round can show that a stale session does not come back.
    ids->session_id = c.session;
    // A context still sharing the ids keeps them from the next call.
    std::shared_ptr<CallIdTexts> shared = ids;
    std::string next_task = "next";
    auto next = kept_call_ids("next-caller", std::move(next_task));
    // Two owners still hold ids at this point, so a second request must get another block.
    EXPECT_NE(next.get(), ids.get()) << c.name;
    EXPECT_EQ(ids->caller_peer_id, c.caller) << c.name;
    EXPECT_EQ(ids->session_id, c.session) << c.name;
    EXPECT_EQ(next->caller_peer_id, "next-caller") << c.name;
    EXPECT_FALSE(next->session_id) << c.name;
    // next goes first and ids last, so the block of this case is the latest one given back.
    next.reset();
    shared.reset();
    if (c.answer_takes_texts) {
      std::string taken_task = std::move(ids->task_id);
      // A moved-from optional still counts as set, so the next call has to clear the session
      // rather than rely on the move.
      std::optional<std::string> taken_session = std::move(ids->session_id);
      EXPECT_EQ(taken_task, c.task) << c.name;
    }
    ids.reset();
  }
}

TEST(InbandKeys, BridgeInputTakesTheSessionsIds) {
  session::SessionContext s;
  s.session_id = "s-1";
  s.external_session_id = "ext";
  s.turn_count = 4;
  auto in = BridgeExecInput::make(&s, CallerContext{"peer", "task", "cap", "fp"}, {}, false);
  EXPECT_EQ(in.session_id(), "s-1");
  EXPECT_EQ(in.external_session_id, "ext");
  EXPECT_EQ(in.turn_count, 4u);
  EXPECT_EQ(in.caller_owner_fingerprint, "fp");
  EXPECT_TRUE(in.inband_pairs.empty());
  EXPECT_FALSE(in.reserved_flag);
}

TEST(Attachments, InjectedAsObjectsAndParsedBack) {
  json input = json::object();
  std::vector<protocol::Attachment> atts = {
      protocol::InlineAttachment{"a.png", "image/png", "aGVsbG8="},
      protocol::InlineAttachment{"bad", "text/plain", "not base64!"},
      protocol::ReferenceAttachment{"r.bin", "application/octet-stream", "f1", 10, std::nullopt,
                                    "tok"},
      protocol::ReferenceAttachment{"r2", "x/y", "f2", std::nullopt, "peer", ""},
      protocol::StreamAttachment{"s", "st-1", "video/mp4", std::nullopt}};
  inject_input_attachments(input, atts);
  // Eight base64 characters with one pad make 3 * 2 - 1 = 5 bytes, hence size 5, while undecodable
  // data is passed on with size 0. Missing peers and sizes are written as null, but an empty token
  // is left out entirely.
  EXPECT_EQ(
      input["__attachments"].dump(),
      R"([{"data":"aGVsbG8=","kind":"inline","mimeType":"image/png","name":"a.png","size":5},)"
      R"({"data":"not base64!","kind":"inline","mimeType":"text/plain","name":"bad","size":0},)"
      R"({"fileId":"f1","kind":"reference","mimeType":"application/octet-stream","name":"r.bin","peerId":null,"size":10,"token":"tok"},)"
      R"({"fileId":"f2","kind":"reference","mimeType":"x/y","name":"r2","peerId":"peer","size":null},)"
      R"({"kind":"stream","mimeType":"video/mp4","name":"s","peerId":null,"streamId":"st-1"}])");
  EXPECT_EQ(parse_input_attachments(input).at(2),
            (AttachmentDescriptor{"reference", "r.bin", "application/octet-stream"}));

  // A second injection replaces the earlier list instead of adding to it: five elements become
  // one.
  inject_input_attachments(input, std::vector<protocol::Attachment>{protocol::StreamAttachment{
                                      "only", "s2", "a/b", std::nullopt}});
  EXPECT_EQ(input["__attachments"].size(), 1u);
  // An empty list is a no-op and does not clear the member.
  inject_input_attachments(input, {});
  EXPECT_EQ(input["__attachments"].size(), 1u);
  json text = "not an object";
  inject_input_attachments(text, atts);
  EXPECT_EQ(text, "not an object");
}

TEST(Attachments, CallerWrittenElementsAreReadLeniently) {
  // The member type stands in for a missing kind. Elements that cannot be read become unknown with
  // empty fields rather than being dropped, so three elements in give three out.
  auto found = parse_input_attachments(json::parse(
      R"({"__attachments":[{"type":"reference","name":"n","mimeType":"m"},7,{"kind":1,"type":2}]})"));
  EXPECT_EQ(found, (std::vector<AttachmentDescriptor>{
                       {"reference", "n", "m"}, {"unknown", "", ""}, {"unknown", "", ""}}));
  EXPECT_TRUE(parse_input_attachments(json::parse(R"({"__attachments":{}})")).empty());
}

TEST(Attachments, MimeTypesMatchTheAcceptsList) {
  struct Case {
    std::vector<std::string> accepts;
    std::string mime;
    bool passes;
  };
  // Exact types are trimmed and compared without case on both sides. A star after the slash needs
  // at least one character there, the pattern with two stars takes even blanks but not an empty
  // type, and a lone star is compared literally.
  for (const Case& c :
       {Case{{"image/*"}, "image/png", true}, Case{{"image/*"}, "image/", false},
        Case{{"image/*"}, "imagex/png", false}, Case{{"*/*"}, "  ", true}, Case{{"*/*"}, "", false},
        Case{{" Image/PNG "}, "image/png", true}, Case{{"*"}, "image/png", false},
        Case{{"*"}, "*", true}, Case{{"text/plain"}, " TEXT/Plain\t", true},
        Case{{"", "a/b"}, "a/b", true}}) {
    auto r = check_attachment_accepts(c.accepts, {{"inline", "f", c.mime}}, "cap");
    EXPECT_EQ(!r, c.passes) << c.mime << " against " << c.accepts.at(0);
  }
  // With nothing attached, an empty accepts list is no reason to refuse.
  EXPECT_FALSE(check_attachment_accepts({}, {}, "cap"));
  EXPECT_EQ(check_attachment_accepts({}, {{"inline", "a", "x/y"}, {"inline", "b", "x/y"}}, "cap"),
            "capability 'cap' does not declare any attachment support (cap.accepts is empty); "
            "refusing 2 attachment(s)");
  // The message quotes the mime type as the caller wrote it, blanks included, and escapes the
  // quote inside the accepts list.
  EXPECT_EQ(check_attachment_accepts({"image/*", "te\"xt"}, {{"inline", "doc", " Text/Q "}}, "cap"),
            "capability 'cap' rejected attachment 'doc': mimeType ' Text/Q ' is not in cap.accepts "
            "[\"image/*\", \"te\\\"xt\"]");
}

TEST(Features, RequiredFeaturesMustBeAdvertisedExactly) {
  // The short id is the last 12 characters; a text that is shorter stays whole.
  EXPECT_EQ(caller_short_id("12D3KooWAbCdEfGhIjKlMnOp"), "EfGhIjKlMnOp");
  EXPECT_EQ(caller_short_id("short"), "short");
  EXPECT_FALSE(check_required_features({}, {}, "c", "s"));
  EXPECT_FALSE(
      check_required_features({"attachments.recv:1.0"}, {"attachments.recv:1.0"}, "c", "s"));
  // Versions are compared as part of the text, so 1.0 does not satisfy 2.0. The message lists just
  // the missing feature, as x is advertised.
  EXPECT_EQ(
      check_required_features({"attachments.recv:2.0", "x"}, {"attachments.recv:1.0", "x"}, "cap",
                              "EfGhIjKlMnOp"),
      "E_FEATURE_UNSUPPORTED: capability 'cap' requires feature(s) [\"attachments.recv:2.0\"] "
      "not advertised by caller 'EfGhIjKlMnOp' (caller advertised: "
      "[\"attachments.recv:1.0\", \"x\"])");
  EXPECT_EQ(check_required_features({"f"}, {}, "c", "s"),
            "E_FEATURE_UNSUPPORTED: capability 'c' requires feature(s) [\"f\"] not advertised by "
            "caller 's' (caller advertised: [])");
}

TEST(L3Gate, RefusedOnANodeWithoutAnEngineUnlessExempt) {
  CapRequirements cap;
  cap.requires_l3 = true;
  cap.owner_fingerprint = "owner";
  cap.allowed_peer_ids = {"friend"};
  const SandboxFacts bare;
  const json plain = json::object();
  const json self_call = {{"__isSelfCall", true}};
  // cap is captured by reference, so clearing requires_l3 further down changes what this checks.
  auto blocks = [&](const SandboxFacts& node, const json& input, std::string_view caller,
                    std::optional<std::string> owner) {
    return l3_gate_blocks(node, cap, input, caller, owner, "node-self");
  };
  EXPECT_TRUE(blocks(bare, plain, "stranger", std::nullopt));
  EXPECT_TRUE(blocks(bare, plain, "stranger", "other-owner"));
  // The flag has to be a JSON boolean: the text "true" is refused even from the node itself.
  EXPECT_TRUE(blocks(bare, {{"__isSelfCall", "true"}}, "node-self", std::nullopt));
  EXPECT_FALSE(blocks(bare, self_call, "node-self", std::nullopt));
  EXPECT_FALSE(blocks(bare, plain, "friend", std::nullopt));
  EXPECT_FALSE(blocks(bare, plain, "stranger", "owner"));
  // Either one of the two sandbox facts lets the call through.
  EXPECT_FALSE(blocks({true, false}, plain, "stranger", std::nullopt));
  EXPECT_FALSE(blocks({false, true}, plain, "stranger", std::nullopt));
  cap.requires_l3 = false;
  EXPECT_FALSE(blocks(bare, plain, "stranger", std::nullopt));
}

// Reserved keys written by a remote caller buy it nothing: saying it is a self call does not
// pass the L3 gate, and the keys that carry identities are removed before a cap reads them.
TEST(L3Gate, ARemoteCallerCannotSmuggleReservedKeysPastTheChecks) {
  // Neither an owner nor allowed peers are set, so a self call is the one exemption left to claim.
  CapRequirements cap;
  cap.requires_l3 = true;
  json input = {{"prompt", "hi"},
                {"__isSelfCall", true},
                {"__callerOwnerFingerprint", "zQ3forged"},
                {"__callerOwnerPubkey", "AAAA"},
                {"__callerPeerId", "someone-else"},
                {"__sessionId", "other-session"},
                {"__zelkTaskId", "t"}};
  // The flag in the input is true, but the caller id passed beside it differs from the node's own
  // id, so the claim does not count.
  EXPECT_TRUE(l3_gate_blocks({}, cap, input, "12D3KooWremote", std::nullopt, "12D3KooWnode"));

  json sync_input = input;
  remove_inband_keys(sync_input, inband::kCallerOwnerKeys);
  EXPECT_FALSE(sync_input.contains("__callerOwnerFingerprint"));
  EXPECT_FALSE(sync_input.contains("__callerOwnerPubkey"));
  // The owner key set leaves the self-call flag in place; the wider set used next takes all six
  // reserved members and leaves the prompt.
  EXPECT_TRUE(sync_input.contains("__isSelfCall"));

  remove_inband_keys(input, inband::kBridgeRemoved);
  EXPECT_EQ(input, json({{"prompt", "hi"}}));
  json not_object = json::array({"__isSelfCall"});
  remove_inband_keys(not_object, inband::kBridgeRemoved);
  EXPECT_EQ(not_object.size(), 1u);
}

// The keys go whatever members sort around them, and only they go; keys of any start.
TEST(InbandKeys, RemovalTakesExactlyTheGivenKeys) {
  struct Case {
    const char* name;
    json input;
    std::vector<std::string_view> keys;
    json left;
  };
  const std::vector<std::string_view> owner_keys(std::begin(inband::kCallerOwnerKeys),
                                                 std::end(inband::kCallerOwnerKeys));
  // In byte order A and _A come before the double underscore, and _z and text after it, so a
  // search by position has to stop at the right member on both sides.
  const std::vector<Case> cases = {
      {"no reserved member", {{"text", 1}}, owner_keys, {{"text", 1}}},
      {"members sorting around the reserved start",
       {{"A", 1}, {"_A", 2}, {"_z", 3}, {"text", 4}},
       owner_keys,
       {{"A", 1}, {"_A", 2}, {"_z", 3}, {"text", 4}}},
      {"one key among others",
       {{"A", 1}, {"__callerOwnerPubkey", "k"}, {"zz", 2}},
       owner_keys,
       {{"A", 1}, {"zz", 2}}},
      {"other reserved members stay",
       {{"__a", 1}, {"__callerOwnerFingerprint", "f"}},
       owner_keys,
       {{"__a", 1}}},
      {"keys of another start too",
       {{"text", 1}, {"__callerOwnerPubkey", 2}, {"b", 3}},
       {"text", "__callerOwnerPubkey"},
       {{"b", 3}}},
      {"a key of another start alone", {{"text", 1}}, {"text"}, json::object()},
      {"empty object", json::object(), owner_keys, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json input = c.input;
    remove_inband_keys(input, c.keys);
    EXPECT_EQ(input, c.left);
  }
}

// One look tells which in-band keys an input may hold, among members that sort around the
// "__" start and "reverseTools", for objects read member by member and for larger ones looked
// up in order; an input said to hold neither is one every in-band step leaves as it is.
TEST(InbandKeys, OneLookTellsWhichKeysAnInputMayHold) {
  struct Case {
    const char* name;
    json input;
    bool underscored;
    bool reverse_tools;
  };
  // Twenty members make the object large enough for the ordered lookup; the copies add one
  // reserved member or a few near misses to it.
  json large = json::object();
  for (int i = 0; i < 20; ++i) large["m" + std::to_string(i)] = i;
  json large_underscored = large;
  large_underscored["__zelkTraceId"] = "t";
  json large_tools = large;
  large_tools["reverseTools"] = {"fs"};
  json large_uppercase = large;
  large_uppercase["A"] = 1;
  large_uppercase["_A"] = 2;
  large_uppercase["reverseToolsX"] = 3;
  // The array and the text near the end spell reserved names but have no members, so both answers
  // are false.
  const std::vector<Case> cases = {
      {"plain", {{"text", "ping"}}, false, false},
      {"members sorting around the start",
       {{"A", 1}, {"_A", 2}, {"_z", 3}, {"reverseTool", 4}, {"reverseToolsX", 5}},
       false,
       false},
      {"an underscored member", {{"A", 1}, {"__x", 2}, {"text", 3}}, true, false},
      {"the start alone", {{"__", 1}}, true, false},
      {"reverse tools", {{"reverseTools", {"fs"}}, {"text", 1}}, false, true},
      {"both", {{"__attachments", json::array()}, {"reverseTools", json::array()}}, true, true},
      {"large", large, false, false},
      {"large, underscored", large_underscored, true, false},
      {"large, reverse tools", large_tools, false, true},
      {"large, sorting around", large_uppercase, false, false},
      {"empty object", json::object(), false, false},
      {"not an object", json::array({"__x", "reverseTools"}), false, false},
      {"text", "__x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InbandLook look = look_for_inband_keys(c.input);
    EXPECT_EQ(look.underscored, c.underscored);
    EXPECT_EQ(look.reverse_tools, c.reverse_tools);
    // Two false answers mean the in-band steps can be skipped, so the rest checks that running
    // them anyway changes nothing and finds nothing.
    if (look.underscored || look.reverse_tools) continue;
    json input = c.input;
    remove_inband_keys(input, inband::kCallerOwnerKeys);
    EXPECT_EQ(input, c.input);
    EXPECT_TRUE(parse_input_attachments(input).empty());
    auto ctx = extract(input);
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(ctx->granted_reverse_tools.empty());
  }
}

}  // namespace
}  // namespace zelk::agent::dispatch
