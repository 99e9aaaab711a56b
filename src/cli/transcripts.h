#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/transcript.h"
#include "protocol/transcript_store_error.h"

// The caller's copies of the conversations of its sessions with remote caps: below a root
// directory (normally <state dir>/transcripts) one directory per session holding
// manifest.json and turns/{seq}.json ("0007.json"). Turns are created exclusively and never
// overwritten; the manifest is replaced through manifest.tmp and a rename. The store keeps
// turns and hashes as received and computes nothing; it takes no locks.
namespace zelk::cli::transcripts {

using protocol::TranscriptManifest;
using protocol::TranscriptStoreError;
using protocol::TranscriptTurn;

// A value, or the store's failure.
template <class T = std::monostate>
class [[nodiscard]] StoreResult {
 public:
  StoreResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  StoreResult(TranscriptStoreError error) : v_(std::in_place_index<1>, std::move(error)) {}
  // One kind of failure (TranscriptNotFound{sid}, ...).
  template <class E, std::enable_if_t<std::is_constructible_v<TranscriptStoreError, E&&> &&
                                          !std::is_same_v<std::decay_t<E>, TranscriptStoreError> &&
                                          !std::is_same_v<std::decay_t<E>, T>,
                                      int> = 0>
  StoreResult(E&& error)
      : v_(std::in_place_index<1>, TranscriptStoreError(std::forward<E>(error))) {}

  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const TranscriptStoreError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TranscriptStoreError> v_;
};

inline StoreResult<> done() {
  return std::monostate{};
}

// root/{session id}, root/{session id}/manifest.json, root/{session id}/turns. Every
// operation below refuses a session id that is not one plain name (Io, before touching
// anything), so an id can never address a directory outside the root.
std::filesystem::path session_dir(const std::filesystem::path& root, std::string_view session_id);
std::filesystem::path manifest_path(const std::filesystem::path& root, std::string_view session_id);
std::filesystem::path turns_dir(const std::filesystem::path& root, std::string_view session_id);
// "0000.json" ... "9999.json", then "10000.json".
std::string turn_file_name(std::uint32_t seq);

// Starts a session from its manifest: AlreadyExists when the session directory holds
// anything; then the turns directory, the manifest, and mode 700 on the session directory.
StoreResult<> create(const std::filesystem::path& root, const TranscriptManifest& manifest);
// Replaces the manifest file (via its sibling manifest.tmp, flushed, renamed).
StoreResult<> save_manifest(const std::filesystem::path& path, const TranscriptManifest& manifest);
// NotFound when the manifest is missing, Parse naming "manifest.json" when it does not read.
StoreResult<TranscriptManifest> load_manifest(const std::filesystem::path& root,
                                              std::string_view session_id);
// Stores one turn exclusively (TurnExists when its file is there) and moves the manifest to
// it: updatedAt, turnCount = seq + 1, latestHash. Neither order nor links are checked.
StoreResult<> append_turn(const std::filesystem::path& root, std::string_view session_id,
                          const TranscriptTurn& turn);

struct Loaded {
  TranscriptManifest manifest;
  std::vector<TranscriptTurn> turns;  // in seq order, 0, 1, 2, ... without gaps
};
// The manifest and every turn; SeqGap when the stored turns are not numbered without a gap.
StoreResult<Loaded> load(const std::filesystem::path& root, std::string_view session_id);

struct Listed {
  TranscriptManifest manifest;
  std::uint64_t bytes = 0;  // on disk, below the session directory
};
// Every session whose manifest reads, newest updatedAt first; unreadable ones are logged and
// skipped. A missing root lists as empty.
StoreResult<std::vector<Listed>> list_manifests(const std::filesystem::path& root);

// Removes a session with everything below it; a session that does not exist is no error.
StoreResult<> remove(const std::filesystem::path& root, std::string_view session_id);

// The next entry of the listing whose name has the extension "json" exactly (entries that
// cannot be read are skipped); none at the end.
std::optional<std::filesystem::path> next_json_file(std::filesystem::directory_iterator& it);
// The sizes of all files below `dir`, not following symbolic links; unreadable parts count 0.
std::uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace zelk::cli::transcripts
