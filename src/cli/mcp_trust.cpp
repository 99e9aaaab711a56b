/*
 * Lists, adds and removes trusted owners and peers for an MCP client. Each call loads the store
 * afresh and edits that copy, so a change lasts only once the whole store is saved back. A failed
 * load or save becomes the call's error.
 */
#include <nlohmann/json.hpp>

#include "cli/cmds/trust.h"
#include "cli/mcp.h"

// The trust tools of the MCP server, on the same trust store as the `trust` command.
namespace zelk::mcp {

namespace {

namespace trust = cli::cmds::trust;
using nlohmann::json;

// A member of the wrong type counts as absent: a numeric `label` is silently dropped, while a
// numeric `target` ends in "target required". An empty string counts as present.
std::optional<std::string> text_member(const json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json entries_json(const std::vector<trust::TrustEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries)
    out.push_back({{"addedAt", e.added_at},
                   {"id", e.id},
                   {"label", e.label ? json(*e.label) : json(nullptr)}});
  return out;
}

}  // namespace

Result<json> trust_list() {
  auto store = trust::load_trust_store();
  if (!store) return std::move(store).error();
  return json{{"owners", entries_json(store->owners)}, {"peers", entries_json(store->peers)}};
}

Result<json> trust_add(const json& args) {
  auto target = text_member(args, "target");
  if (!target) return Error("target required");
  auto store = trust::load_trust_store();
  if (!store) return std::move(store).error();
  trust::add_entry(*store, *target, text_member(args, "label"));
  if (auto saved = trust::save_trust_store(*store); !saved) return std::move(saved).error();
  return json{{"ok", true}, {"target", *target}};
}

Result<json> trust_remove(const json& args) {
  auto target = text_member(args, "target");
  if (!target) return Error("target required");
  auto store = trust::load_trust_store();
  if (!store) return std::move(store).error();
  const std::size_t removed = trust::remove_entry(*store, *target);
  // With nothing removed the store is not written, and the call still succeeds with `removed` 0.
  if (removed > 0)
    if (auto saved = trust::save_trust_store(*store); !saved) return std::move(saved).error();
  return json{{"removed", removed}, {"target", *target}};
}

}  // namespace zelk::mcp
