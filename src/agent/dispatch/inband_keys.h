#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/dispatch/exec_context.h"
#include "core/result.h"

// The in-band input keys: reserved members of a call's JSON input through which callers, the
// local daemon and the serving node pass call metadata along with the input. Dispatch reads
// the keys that govern the boundary check and leaves every key in the input; bridged
// execution removes its own before the tool sees the input.
namespace zelk::agent::dispatch::inband {

// Keys of call inputs.
inline constexpr const char* kDeadlineMs = "__zelkDeadlineMs";
inline constexpr const char* kWorkspaceDir = "__zelkWorkspaceDir";
inline constexpr const char* kTraceId = "__zelkTraceId";
inline constexpr const char* kParentSpanId = "__zelkParentSpanId";
inline constexpr const char* kIdempotencyKey = "__zelkIdempotencyKey";
inline constexpr const char* kReverseTools = "reverseTools";
inline constexpr const char* kAttachments = "__attachments";
inline constexpr const char* kIsSelfCall = "__isSelfCall";
inline constexpr const char* kCallerOwnerFingerprint = "__callerOwnerFingerprint";
inline constexpr const char* kCallerOwnerPubkey = "__callerOwnerPubkey";
inline constexpr const char* kTaskId = "__zelkTaskId";
inline constexpr const char* kParentTaskId = "__zelkParentTaskId";
inline constexpr const char* kSessionId = "__sessionId";
inline constexpr const char* kSessionHistory = "__sessionHistory";
inline constexpr const char* kCallerPeerId = "__callerPeerId";
inline constexpr const char* kExcludePeerIds = "__excludePeerIds";
inline constexpr const char* kAllowHostFsBypass = "__allowHostFsBypass";
inline constexpr const char* kSdkReverseTools = "__reverseTools";
inline constexpr const char* kReverseToolPolicy = "__reverseToolPolicy";
inline constexpr const char* kReverseToolToken = "__reverseToolToken";
inline constexpr const char* kAutoApprovePrefixes = "__autoApprovePrefixes";
inline constexpr const char* kSdkTaskId = "__taskId";
inline constexpr const char* kProbe = "__zelkProbe";
// The caller's workspace snapshot (the files of the chat's trusted directory), checked by
// the serving node before the cap sees it.
inline constexpr const char* kWorkspaceSnapshot = "__zelkWorkspaceSnapshot";
// Members of call results, reserved so that no input key takes their names.
inline constexpr const char* kAttachmentsPending = "__attachments_pending";
inline constexpr const char* kAttachmentsSaved = "__attachments_saved";
inline constexpr const char* kWorkspacePatch = "__workspacePatch";

// The keys bridged execution removes before the tool sees the input.
inline constexpr const char* kBridgeRemoved[] = {
    kSessionId,         kSessionHistory, kCallerPeerId, kIsSelfCall,  kCallerOwnerFingerprint,
    kCallerOwnerPubkey, kExcludePeerIds, kTaskId,       kParentTaskId};
// The keys the handler removes in synchronous mode.
inline constexpr const char* kCallerOwnerKeys[] = {kCallerOwnerFingerprint, kCallerOwnerPubkey};

}  // namespace zelk::agent::dispatch::inband

namespace zelk::agent::dispatch {

// Removes the keys from the input's top-level object; other inputs are left alone. Bridged
// execution removes kBridgeRemoved before the tool sees the input, and the handler removes
// kCallerOwnerKeys in synchronous mode.
void remove_inband_keys(nlohmann::json& input, std::span<const char* const> keys);

// Reads the workspace directory, granted reverse tools, idempotency key, trace ids and
// deadline of the input into the context that also carries `bridge` and the node's
// idempotency store. A malformed workspace directory fails with its text (a boundary
// violation of reason other); every other malformed key is ignored.
Result<ExecContext> extract_inband_keys(BridgeExecInput bridge, const nlohmann::json& input,
                                        std::vector<std::string> granted_reverse_tools,
                                        std::shared_ptr<IdempotencyStore> idempotency);

}  // namespace zelk::agent::dispatch
