#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/manifest.h"
#include "codec/declare.h"
#include "core/result.h"

// Taps: directories of capability manifests under <state dir>/taps, one per tap, as a rule
// git working trees cloned from a remote repository, registered in taps.json. The local tap
// (named by local-tap.json, "local" by default) is where publishing writes. Every git run is
// the real `git` from PATH, as a child process.
//
// Tap names and manifest ids become path components and must be plain names (no "/", not
// "." or ".."); git URLs must not start with "-". taps.json and local-tap.json are changed
// under a lock and replaced atomically; a taps.json that does not parse is copied aside
// (taps.json.bak) before it is written over.
namespace zelk::cli::cmds::tap {

// One registered tap.
struct TapEntry {
  std::string name;      // its folder under taps/
  std::string source;    // the git URL or path as given; "local:<dir>"; "bundled:<dir>"
  std::string added_at;  // RFC 3339 text in UTC (offset written +00:00)

  friend bool operator==(const TapEntry&, const TapEntry&) = default;
};
ZELK_CODEC(TapEntry);

// The whole of taps.json.
struct TapRegistry {
  std::vector<TapEntry> taps;

  friend bool operator==(const TapRegistry&, const TapRegistry&) = default;
};
ZELK_CODEC(TapRegistry);

// The official tap, added by the first `tap ls`, and the upstream of the embedded tap.
inline constexpr std::string_view kOfficialTapName = "tavirel";
inline constexpr std::string_view kOfficialTapUrl = "https://github.com/zelk-network/tavirel.git";

// <state dir>/taps, and <state dir>/taps/<name>.
std::filesystem::path taps_dir();
std::filesystem::path tap_dir(std::string_view name);
// <state dir>/taps.json
std::filesystem::path registry_path();

// The registry; empty when the file is missing, unreadable or does not parse. Never prints.
TapRegistry load_registry();
// Replaces taps.json with the entries (creating the state directory first).
Result<void> save_registry(const std::vector<TapEntry>& taps);

// The kind folders of a tap, in their fixed order.
const std::vector<std::string>& kind_folders();
std::string_view kind_folder(protocol::ManifestKind kind);
std::string_view kind_name(protocol::ManifestKind kind);

// The number of "*.toml" entries directly in the five kind folders of a tap directory.
std::size_t count_manifests(const std::filesystem::path& dir);

// Makes the named tap a usable local tap (directory, git repository with a README on first
// use, registry entry "local:<dir>") and returns its directory.
Result<std::filesystem::path> ensure_local_tap(std::string_view name);
// The name in local-tap.json, or "local".
std::string local_tap_name();

// The subcommands. Messages go to standard output; failures are returned for the caller to
// print ("tap `x` not found (run `zelk tap ls`)").
Result<void> ls();
Result<void> add(std::string url, std::optional<std::string> name);
Result<void> rm(std::string name);
Result<void> update(std::optional<std::string> name);
Result<void> init(std::string name = "local");
Result<void> remote(std::string name, std::string url);
Result<void> push(std::optional<std::string> name);

// The tap's name as `tap add` derives it from a URL: the last path segment without the
// trailing "/"s and ".git"s; "tap" when nothing is left.
std::string name_from_url(std::string_view url);

// Writes the manifest, with the embedding of its `meta.short` as `meta.vector_f32`, into
// the local tap as <kind folder>/<id>.toml and commits that file alone. Returns the file's
// path. Progress and warnings go to standard error.
boost::asio::awaitable<Result<std::filesystem::path>> write_manifest(
    protocol::ManifestKind kind, std::string id, manifest::CapManifest manifest);

// The text of a vector as `meta.vector_f32` holds it: the little-endian 32-bit floats in
// standard base64.
std::string encode_vector_f32(const std::vector<float>& vector);

// The header of a published manifest file.
extern const std::string_view kPublishHeader;

}  // namespace zelk::cli::cmds::tap
