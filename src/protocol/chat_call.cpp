/*
 * Holds the denylist test for relative workspace paths and the JSON member tables by which a call
 * body, its snapshot and the reply are read and written. The path test cuts its text at the
 * slashes and puts each component to two name tests, one for sensitive names and one for
 * dependency and build output. It works on the text alone and looks at no file system.
 */
#include "protocol/chat_call.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

namespace {

// Compares whole names, so "build" matches and "build.rs" does not.
bool workspace_dependency_component(std::string_view c) {
  return c == "dist" || c == "build" || c == "target" || c == "node_modules";
}

}  // namespace

bool workspace_component_sensitive(std::string_view c) {
  if (c == "." || c == "..") return true;
  if (c == ".env" || c.starts_with(".env.")) return true;
  // This rule would also catch ".", ".." and the ".env" names by itself; a hidden name added to
  // its exceptions stops being sensitive.
  if (c.starts_with(".") && c != ".gitignore" && c != ".zelkignore") return true;
  if (c.ends_with(".tar") || c.ends_with(".tar.gz") || c.ends_with(".tgz")) return true;
  return c == "Library" || c == "Applications" || c == "MobileSync";
}

bool workspace_path_denied(std::string_view rel) {
  // Tested before the split, because the loop skips empty components and would take "/src" for
  // "src".
  if (rel.starts_with('/')) return true;
  std::size_t pos = 0;
  // For "src/build/a.o" the first round takes "src" and moves pos to 4, the second takes "build"
  // and returns true. The last component sets end to the size, so pos then passes it and the loop
  // ends; an empty path has no component and is not denied.
  while (pos <= rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    if (end > pos) {
      const std::string_view c = rel.substr(pos, end - pos);
      if (workspace_component_sensitive(c) || workspace_dependency_component(c)) return true;
    }
    pos = end + 1;
  }
  return false;
}

ZELK_DEFINE_STRUCT(WorkspaceSnapshotFile, "WorkspaceSnapshotFile",
                   field("path", &WorkspaceSnapshotFile::path),
                   field("data", &WorkspaceSnapshotFile::data),
                   field("size", &WorkspaceSnapshotFile::size),
                   field("sha256", &WorkspaceSnapshotFile::sha256),
                   field("mode", &WorkspaceSnapshotFile::mode).or_default());

ZELK_DEFINE_STRUCT(WorkspaceSnapshot, "WorkspaceSnapshot",
                   field("version", &WorkspaceSnapshot::version),
                   field("rootName", &WorkspaceSnapshot::root_name),
                   field("files", &WorkspaceSnapshot::files),
                   field("totalBytes", &WorkspaceSnapshot::total_bytes));

// The capability is the one member without a default, so a body must name it.
ZELK_DEFINE_STRUCT(
    ChatCallBody, "ChatCallBody", field("peer", &ChatCallBody::peer).or_default(),
    field("peerId", &ChatCallBody::peer_id).or_default(),
    field("capability", &ChatCallBody::capability),
    field("input", &ChatCallBody::input).or_default(),
    field("sessionId", &ChatCallBody::session_id).or_default(),
    field("newSession", &ChatCallBody::new_session).or_default().skip_false(),
    field("workspaceSnapshot", &ChatCallBody::workspace_snapshot).or_default(),
    field("reverseTools", &ChatCallBody::reverse_tools).or_default().skip_empty(),
    field("reverseToolPolicy", &ChatCallBody::reverse_tool_policy).or_default(),
    field("autoApprovePrefixes", &ChatCallBody::auto_approve_prefixes).or_default().skip_empty(),
    field("trustHostFs", &ChatCallBody::trust_host_fs).or_default(),
    field("attachments", &ChatCallBody::attachments).or_default().skip_empty());

ZELK_DEFINE_STRUCT(
    CallResp, "CallResp", field("result", &CallResp::result),
    field("summary", &CallResp::summary).or_default(),
    field("sessionId", &CallResp::session_id).or_default(),
    field("callId", &CallResp::call_id).or_default(),
    field("latencyMs", &CallResp::latency_ms).or_default(),
    field("workspacePatchSignature", &CallResp::workspace_patch_signature).or_default());

}  // namespace zelk::protocol
