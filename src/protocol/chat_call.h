#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "protocol/attachment.h"
#include "protocol/workspace_patch.h"

namespace zelk::protocol {

// One file of the chat's workspace snapshot.
struct WorkspaceSnapshotFile {
  std::string path;  // relative to the root
  std::string data;  // standard base64 of the content
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hex of the content
  std::optional<std::uint32_t> mode;

  friend bool operator==(const WorkspaceSnapshotFile&, const WorkspaceSnapshotFile&) = default;
};
ZELK_CODEC(WorkspaceSnapshotFile);

// The chat's workspace, sent so that a cap can work on the caller's files.
struct WorkspaceSnapshot {
  std::uint8_t version = 1;
  std::string root_name;
  std::vector<WorkspaceSnapshotFile> files;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const WorkspaceSnapshot&, const WorkspaceSnapshot&) = default;
};
ZELK_CODEC(WorkspaceSnapshot);

// Whether one component of a workspace path names a secret, tool state or something outside
// the root: ".", "..", ".env*", any hidden name but ".gitignore" and ".zelkignore", tar
// archives and the platform's personal folders.
bool workspace_component_sensitive(std::string_view component);
// Whether the fixed denylist covers a relative workspace path: an absolute path, a sensitive
// component, or dependency and build output ("dist", "build", "target", "node_modules").
bool workspace_path_denied(std::string_view rel);

// The body the chat posts to the local API's /call route.
struct ChatCallBody {
  std::optional<std::string> peer;     // a multiaddr ending in /p2p/<id>
  std::optional<std::string> peer_id;  // or the peer id alone
  std::string capability;
  nlohmann::json input;
  std::optional<std::string> session_id;
  bool new_session = false;
  std::optional<WorkspaceSnapshot> workspace_snapshot;
  std::vector<std::string> reverse_tools;
  std::string reverse_tool_policy;
  std::vector<std::string> auto_approve_prefixes;
  bool trust_host_fs = false;
  std::vector<Attachment> attachments;

  friend bool operator==(const ChatCallBody&, const ChatCallBody&) = default;
};
ZELK_CODEC(ChatCallBody);

// The reply of /call as its clients read it. A result object's "__workspacePatch" member is
// a workspace patch.
struct CallResp {
  nlohmann::json result;
  std::optional<std::string> summary;
  std::optional<std::string> session_id;
  std::optional<std::string> call_id;
  std::optional<std::uint64_t> latency_ms;
  std::optional<WorkspacePatchSignatureMetadata> workspace_patch_signature;

  friend bool operator==(const CallResp&, const CallResp&) = default;
};
ZELK_CODEC(CallResp);

}  // namespace zelk::protocol
