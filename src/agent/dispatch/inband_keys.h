#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/dispatch/exec_context.h"
#include "core/result.h"

// The in-band input keys: reserved members of a call's JSON input through which callers, the
// local daemon and the serving node pass call metadata along with the input. Dispatch reads
// the keys that govern the boundary check and leaves every key in the input; bridged
// execution removes its own before the tool sees the input.
namespace zelk::agent::dispatch::inband {

// Keys of call inputs. Views, so that looking one up in a JSON object copies nothing.
inline constexpr std::string_view kDeadlineMs = "__zelkDeadlineMs";
inline constexpr std::string_view kWorkspaceDir = "__zelkWorkspaceDir";
inline constexpr std::string_view kTraceId = "__zelkTraceId";
inline constexpr std::string_view kParentSpanId = "__zelkParentSpanId";
inline constexpr std::string_view kIdempotencyKey = "__zelkIdempotencyKey";
inline constexpr std::string_view kReverseTools = "reverseTools";
inline constexpr std::string_view kAttachments = "__attachments";
inline constexpr std::string_view kIsSelfCall = "__isSelfCall";
inline constexpr std::string_view kCallerOwnerFingerprint = "__callerOwnerFingerprint";
inline constexpr std::string_view kCallerOwnerPubkey = "__callerOwnerPubkey";
inline constexpr std::string_view kTaskId = "__zelkTaskId";
inline constexpr std::string_view kParentTaskId = "__zelkParentTaskId";
inline constexpr std::string_view kSessionId = "__sessionId";
inline constexpr std::string_view kSessionHistory = "__sessionHistory";
inline constexpr std::string_view kCallerPeerId = "__callerPeerId";
inline constexpr std::string_view kExcludePeerIds = "__excludePeerIds";
inline constexpr std::string_view kAllowHostFsBypass = "__allowHostFsBypass";
inline constexpr std::string_view kSdkReverseTools = "__reverseTools";
inline constexpr std::string_view kReverseToolPolicy = "__reverseToolPolicy";
inline constexpr std::string_view kReverseToolToken = "__reverseToolToken";
inline constexpr std::string_view kAutoApprovePrefixes = "__autoApprovePrefixes";
inline constexpr std::string_view kSdkTaskId = "__taskId";
inline constexpr std::string_view kProbe = "__zelkProbe";
// The caller's workspace snapshot (the files of the chat's trusted directory), checked by
// the serving node before the cap sees it.
inline constexpr std::string_view kWorkspaceSnapshot = "__zelkWorkspaceSnapshot";
// Members of call results, reserved so that no input key takes their names.
inline constexpr std::string_view kAttachmentsPending = "__attachments_pending";
inline constexpr std::string_view kAttachmentsSaved = "__attachments_saved";
inline constexpr std::string_view kWorkspacePatch = "__workspacePatch";

// The keys bridged execution removes before the tool sees the input.
inline constexpr std::string_view kBridgeRemoved[] = {
    kSessionId,         kSessionHistory, kCallerPeerId, kIsSelfCall,  kCallerOwnerFingerprint,
    kCallerOwnerPubkey, kExcludePeerIds, kTaskId,       kParentTaskId};
// The keys the handler removes in synchronous mode.
inline constexpr std::string_view kCallerOwnerKeys[] = {kCallerOwnerFingerprint,
                                                        kCallerOwnerPubkey};

}  // namespace zelk::agent::dispatch::inband

namespace zelk::agent::dispatch {

// Removes the keys from the input's top-level object; other inputs are left alone. Bridged
// execution removes kBridgeRemoved before the tool sees the input, and the handler removes
// kCallerOwnerKeys in synchronous mode.
void remove_inband_keys(nlohmann::json& input, std::span<const std::string_view> keys);

// Which in-band keys an input may hold, from one look at its members' names: a member
// starting with "__" (every in-band key but the reverse tools), and the reverse tools. An input
// without either (most inputs) holds none of the keys: the steps that read, check or remove
// them have nothing to do. Not an object: neither.
struct InbandLook {
  bool underscored = false;
  bool reverse_tools = false;
};
InbandLook look_for_inband_keys(const nlohmann::json& input);

// Reads the workspace directory, granted reverse tools, idempotency key, trace ids and
// deadline of the input into `ctx`, whose bridge input, idempotency store and reverse tools
// granted before are the caller's (the context is built where it is used, not moved there).
// Reverse tools the input names are added after those, once each. A malformed workspace
// directory fails with its text (a boundary violation of reason other); every other malformed
// key is ignored.
Result<void> read_inband_keys(ExecContext& ctx, const nlohmann::json& input);

}  // namespace zelk::agent::dispatch
