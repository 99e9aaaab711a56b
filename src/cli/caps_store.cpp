/*
 * Reads and rewrites the caps.json registry on two levels: decoded entries for callers that want
 * caps, and raw JSON elements for edits that must not lose what does not decode. load decodes
 * without taking the lock. save, add_or_update, update and remove first take the file lock and
 * hold it until they return, so that their read and write form one step. Writes end in
 * store_file::replace, which is given a test for whether the old content may be overwritten
 * without keeping a copy.
 */
#include "cli/caps_store.h"

#include <nlohmann/json.hpp>

#include "cli/caps_store_file.h"
#include "cli/std_streams.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/files.h"
#include "core/log.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::caps_store {

namespace fs = std::filesystem;
using protocol::BridgeCapEntry;

namespace {

constexpr std::string_view kBoundaryTarget = "zelk_cli::boundary";

// Malformed text and valid JSON that is not an array give the same empty result; the false
// argument makes the parser return a discarded value instead of throwing.
std::optional<nlohmann::json> parse_array(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return std::nullopt;
  return v;
}

// The value is dumped as JSON, so quotes and control characters in it come out escaped: lan
// becomes Some("lan").
std::string rendered_option(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" + nlohmann::json(*v).dump() + ")";
}

// The entries of the file's elements, with the warnings of the ones that do not read (when
// `report`); `skipped` counts those.
std::vector<BridgeCapEntry> entries_of(nlohmann::json& elements, bool report,
                                       std::size_t* skipped = nullptr) {
  std::vector<BridgeCapEntry> out;
  for (auto& element : elements) {
    // Stays in the warnings when the element is not an object or has no string id.
    std::string display = "<unknown>";
    if (element.is_object()) {
      auto id = element.find("id");
      if (id != element.end() && id->is_string()) display = id->get<std::string>();
      // The strategy is replaced in the parsed value before decoding, and also when report is
      // false. An entry with the retired strategy therefore does not count as skipped for that
      // reason, and reads_whole does not ask for a copy because of it.
      auto strategy = element.find("sessionStrategy");
      if (strategy != element.end() && strategy->is_object()) {
        auto kind = strategy->find("kind");
        if (kind != strategy->end() && kind->is_string() && *kind == "injected_history") {
          if (report)
            zelk::cli::err_stream()
                << "⚠ caps.json: cap `" << display
                << "` uses retired sessionStrategy `injected_history`; migrating to "
                   "`stateless`. Run `zelk agent strategy "
                << display << " stateless` to silence this warning.\n";
          *strategy = nlohmann::json{{"kind", "stateless"}};
        }
      }
    }
    // One element that fails to decode costs only itself; the loop goes on with the next.
    auto entry = codec::from_value<BridgeCapEntry>(element);
    if (!entry) {
      if (report)
        zelk::cli::err_stream() << "⚠ caps.json: skipping cap `" << display
                                << "` (deserialize failed: " << entry.error().message() << ")\n";
      if (skipped) ++*skipped;
      continue;
    }
    // These two fields are only logged here; they do not change or drop the entry.
    if (report && (entry->network_access || entry->file_access)) {
      const std::string message = "[boundary] cap=" + entry->id + " declares network_access=" +
                                  rendered_option(entry->network_access) +
                                  " / file_access=" + rendered_option(entry->file_access) +
                                  " (advisory-only; enforcement is alpha.74+ scope)";
      log::info(kBoundaryTarget, message);
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<BridgeCapEntry> load_from(const fs::path& file) {
  auto text = read_file(file);
  // A missing or unreadable file and text that is not UTF-8 give no entries without a warning;
  // only text that is not an array is reported.
  if (!text || !codec::is_valid_utf8(*text)) return {};
  auto elements = parse_array(*text);
  if (!elements) {
    zelk::cli::err_stream() << "⚠ caps.json is not a JSON array; ignoring file (" << file.string()
                            << ")\n";
    return {};
  }
  return entries_of(*elements, true);
}

// Whether the text is a registry every element of which reads; anything else is kept aside
// before a save replaces it, so that skipped entries survive somewhere.
bool reads_whole(std::string_view text) {
  // An empty array passes. Of three elements with one that does not decode, skipped is 1 and the
  // text fails, so the old file is copied before it is replaced.
  auto elements = parse_array(text);
  if (!elements) return false;
  std::size_t skipped = 0;
  entries_of(*elements, false, &skipped);
  return skipped == 0;
}

// The caller must hold the file lock; neither this nor replace takes it.
Result<void> save_to(const fs::path& file, const std::vector<BridgeCapEntry>& entries) {
  return store_file::replace(file, render(entries), reads_whole, FileMode::private_);
}

// Replaces every element of `id` by `next`, which goes to the end, leaving every other
// element of the file (also those that do not read as caps) as it was.
Result<void> put_entry(const fs::path& file, std::string_view id, const BridgeCapEntry& next) {
  // The caller must hold the file lock. ordered_json keeps the members of untouched elements in
  // their order, where plain json would sort them. If the file is missing or not an array, this
  // stays empty and the result holds only the new entry, with replace keeping unparsable content
  // aside. For ids a, b, a, putting a gives b, a.
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  if (auto text = read_file(file); text && codec::is_valid_utf8(*text)) {
    auto elements = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!elements.is_discarded() && elements.is_array())
      for (auto& element : elements) {
        if (element.is_object()) {
          auto found = element.find("id");
          if (found != element.end() && found->is_string() && found->get<std::string>() == id)
            continue;
          // A retired strategy is written back as the one it reads as.
          auto strategy = element.find("sessionStrategy");
          if (strategy != element.end() && strategy->is_object()) {
            auto kind = strategy->find("kind");
            if (kind != strategy->end() && kind->is_string() && *kind == "injected_history")
              *strategy = nlohmann::ordered_json{{"kind", "stateless"}};
          }
        }
        kept.push_back(std::move(element));
      }
  }
  // Goes through the codec's text so that the new entry's members keep the order the codec writes
  // them in.
  kept.push_back(nlohmann::ordered_json::parse(codec::to_json_pretty(next)));
  return store_file::replace(file, kept.dump(2), reads_whole, FileMode::private_);
}

}  // namespace

fs::path path() {
  return identity::zelk_dir() / "caps.json";
}

std::string render(const std::vector<BridgeCapEntry>& entries) {
  return codec::to_json_pretty(entries);
}

std::vector<BridgeCapEntry> load() {
  return load_from(path());
}

Result<void> save(const std::vector<BridgeCapEntry>& entries) {
  const fs::path file = path();
  // The lock is a local object, so it is released only on return, after the write.
  auto lock = store_file::FileLock::acquire(file);
  if (!lock) return std::move(lock).error().context("write " + file.string());
  return save_to(file, entries);
}

Result<void> add_or_update(BridgeCapEntry entry) {
  const fs::path file = path();
  auto lock = store_file::FileLock::acquire(file);
  if (!lock) return std::move(lock).error().context("write " + file.string());
  return put_entry(file, entry.id, entry);
}

Result<std::optional<BridgeCapEntry>> update(
    std::string_view id,
    const std::function<std::optional<BridgeCapEntry>(const std::optional<BridgeCapEntry>&)>&
        change) {
  // change runs while the lock is held, so it must not call save, add_or_update, update or remove:
  // each opens the lock file anew, and flock would then wait for this very call.
  const fs::path file = path();
  auto lock = store_file::FileLock::acquire(file);
  if (!lock) return std::move(lock).error().context("write " + file.string());
  auto entries = load_from(file);
  std::optional<BridgeCapEntry> current;
  // Searches decoded entries only. An element of this id that does not decode leaves current
  // empty, yet put_entry still replaces it, since it compares the raw id.
  for (const auto& e : entries)
    if (e.id == id) {
      current = e;
      break;
    }
  std::optional<BridgeCapEntry> next = change(current);
  // Returning here leaves the file untouched and counts as success.
  if (!next) return next;
  ZELK_TRY(put_entry(file, id, *next));
  return next;
}

Result<bool> remove(std::string_view id) {
  const fs::path file = path();
  auto lock = store_file::FileLock::acquire(file);
  if (!lock) return std::move(lock).error().context("write " + file.string());
  auto text = read_file(file);
  if (!text) return false;  // no registry: nothing to remove
  // The file's own elements, in their own member order: entries that do not read as caps
  // stay exactly as they are.
  nlohmann::ordered_json elements = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (elements.is_discarded() || !elements.is_array()) return false;
  const auto before = elements.size();
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (auto& element : elements) {
    if (element.is_object()) {
      auto found = element.find("id");
      if (found != element.end() && found->is_string() && found->get<std::string>() == id) continue;
    }
    kept.push_back(std::move(element));
  }
  // An unchanged size means that no element matched, so the file is not rewritten.
  if (kept.size() == before) return false;
  std::string rendered = kept.dump(2) + "\n";
  // A looser test than reads_whole is enough here: elements that do not decode are carried over
  // into the new text, so no copy is needed to preserve them.
  auto any_array = [](std::string_view t) { return parse_array(t).has_value(); };
  ZELK_TRY(store_file::replace(file, rendered, any_array, FileMode::private_));
  return true;
}

}  // namespace zelk::cli::caps_store
