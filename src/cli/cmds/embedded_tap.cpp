/*
 * Gives a machine without taps a usable one from data compiled into the program. ensure_unpacked()
 * looks for a directory among the taps and, finding none, calls unpack(), which writes the files
 * of snapshot() and then registers the tap. The registry entry comes last, so a manifest that
 * cannot be written leaves the registry as it was.
 */
#include "cli/cmds/embedded_tap.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/caps_store_file.h"
#include "cli/cmds/tap.h"
#include "cli/std_streams.h"
#include "core/datetime.h"
#include "core/files.h"
#include "core/paths.h"

namespace zelk::cli::cmds::embedded_tap {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTapName = "embedded";

// The registry's list, as generic JSON: the `taps` list of an object, else empty.
nlohmann::json generic_taps(const fs::path& file) {
  // A file that is absent, not JSON or without a `taps` array gives an empty list, so unpack()
  // then registers its own entry alone.
  auto text = read_file(file);
  if (!text) return nlohmann::json::array();
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return nlohmann::json::array();
  auto it = v.find("taps");
  if (it == v.end() || !it->is_array()) return nlohmann::json::array();
  return *it;
}

bool generic_parses(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  auto it = v.find("taps");
  return it == v.end() || it->is_array();
}

}  // namespace

void ensure_unpacked() {
  std::error_code ec;
  fs::directory_iterator it(tap::taps_dir(), ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // symlink_status does not follow links, so plain files and links to directories do not count
      // as a tap.
      if (it->symlink_status(sec).type() == fs::file_type::directory) return;
    }
  }
  if (auto r = unpack(); !r)
    zelk::cli::err_stream() << "⚠ failed to unpack embedded tap snapshot: " << r.error().message()
                            << "\n";
}

Result<void> unpack() {
  (void)core::ensure_zelk_home();
  const fs::path dir = tap::tap_dir(kTapName);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value()).context("mkdir " + dir.string());
  for (const auto& f : snapshot()) {
    const fs::path file = dir / f.path;
    // The README is optional: its failures are passed over, while a failed manifest ends the
    // unpacking and leaves the files written so far.
    const bool is_readme = f.path == "README.md";
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
      if (is_readme) continue;
      return os_error(ec.value()).context("mkdir " + file.parent_path().string());
    }
    auto written = write_file_atomic(file, f.text);
    if (!written && !is_readme) return std::move(written).error().context("write " + file.string());
  }

  const fs::path file = tap::registry_path();
  {
    // The lock spans reading, filtering and replacing, so another holder of the same lock cannot
    // have its change overwritten in between.
    auto lock = store_file::FileLock::acquire(file);
    if (!lock) return std::move(lock).error().context("write " + file.string());
    nlohmann::json taps = generic_taps(file);
    nlohmann::json kept = nlohmann::json::array();
    // Dropping the old entry first keeps a repeated unpack from listing the tap twice.
    for (auto& e : taps)
      if (!(e.is_object() && e.contains("name") && e["name"] == kTapName))
        kept.push_back(std::move(e));
    kept.push_back({{"addedAt", format_rfc3339(now_utc(), true)},
                    {"name", kTapName},
                    {"source", "bundled:" + dir.string()}});
    const nlohmann::json doc{{"taps", kept}};
    // The replace handler turns invalid UTF-8 in a kept entry into U+FFFD, where the default
    // handler would throw.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    ZELK_TRY(store_file::replace(file, text, generic_parses, FileMode::normal));
  }
  zelk::cli::err_stream() << "ℹ unpacked bundled tap snapshot to " << dir.string() << " ("
                          << kManifestCount << " manifest(s)). Refresh online: `zelk tap update "
                          << kTapName << "`.\n";
  return ok();
}

}  // namespace zelk::cli::cmds::embedded_tap
