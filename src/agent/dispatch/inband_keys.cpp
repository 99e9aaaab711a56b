#include "agent/dispatch/inband_keys.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "agent/time_util.h"

namespace zelk::agent::dispatch {

namespace {

// The workspace directory: absolute, with no "." or ".." component.
Result<std::string> checked_workspace_dir(const std::string& dir) {
  if (dir.empty()) return Error("__zelkWorkspaceDir is empty");
  if (dir.front() != '/') return Error("__zelkWorkspaceDir not absolute: " + dir);
  std::string_view rest(dir);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part == "..") return Error("__zelkWorkspaceDir contains `..`: " + dir);
    if (part == ".") return Error("__zelkWorkspaceDir contains `.`: " + dir);
  }
  return dir;
}

std::optional<std::string> non_empty_text(const nlohmann::json& input, std::string_view key) {
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// The keys dispatch reads here, but the reverse tools, share this start.
constexpr std::string_view kZelkKeyStart = "__zelk";
static_assert(inband::kWorkspaceDir.starts_with(kZelkKeyStart) &&
              inband::kIdempotencyKey.starts_with(kZelkKeyStart) &&
              inband::kTraceId.starts_with(kZelkKeyStart) &&
              inband::kParentSpanId.starts_with(kZelkKeyStart) &&
              inband::kDeadlineMs.starts_with(kZelkKeyStart));

// Whether a member's name starts with `prefix` (an object's names are kept sorted).
bool has_member_with_prefix(const nlohmann::json& object, std::string_view prefix) {
  const auto& members = object.get_ref<const nlohmann::json::object_t&>();
  auto it = members.lower_bound(prefix);
  return it != members.end() && std::string_view(it->first).starts_with(prefix);
}

}  // namespace

InbandLook look_for_inband_keys(const nlohmann::json& input) {
  InbandLook look;
  if (!input.is_object()) return look;
  constexpr std::string_view kUnderscored = "__";
  static_assert(!inband::kReverseTools.starts_with(kUnderscored));
  const auto& members = input.get_ref<const nlohmann::json::object_t&>();
  // A few members are read one by one; more are looked up in their sorted order.
  constexpr std::size_t kReadOneByOne = 8;
  if (members.size() > kReadOneByOne) {
    look.underscored = has_member_with_prefix(input, kUnderscored);
    look.reverse_tools = members.find(inband::kReverseTools) != members.end();
    return look;
  }
  for (const auto& [name, value] : members) {
    const std::string_view n = name;
    look.underscored = look.underscored || n.starts_with(kUnderscored);
    look.reverse_tools = look.reverse_tools || n == inband::kReverseTools;
  }
  return look;
}

void remove_inband_keys(nlohmann::json& input, std::span<const std::string_view> keys) {
  if (!input.is_object()) return;
  // The in-band keys start with "__": an input without a member of that start (most inputs)
  // holds none of them, which one look tells.
  constexpr std::string_view kInbandStart = "__";
  const bool all_inband = std::all_of(keys.begin(), keys.end(), [&](std::string_view key) {
    return key.starts_with(kInbandStart);
  });
  if (all_inband && !has_member_with_prefix(input, kInbandStart)) return;
  for (std::string_view key : keys) input.erase(key);
}

Result<void> read_inband_keys(ExecContext& ctx, const nlohmann::json& input) {
  if (!input.is_object()) return ok();
  if (auto it = input.find(inband::kReverseTools); it != input.end() && it->is_array()) {
    auto& granted = ctx.granted_reverse_tools;
    for (const auto& tool : *it) {
      if (!tool.is_string()) continue;
      std::string label = "reverse:" + tool.get_ref<const std::string&>();
      if (std::find(granted.begin(), granted.end(), label) == granted.end())
        granted.push_back(std::move(label));
    }
  }
  // Most inputs carry none of these keys: one look for them then, not one per key.
  if (!has_member_with_prefix(input, kZelkKeyStart)) return ok();
  if (auto it = input.find(inband::kWorkspaceDir); it != input.end() && it->is_string())
    ctx.workspace_dir = ZELK_TRY(checked_workspace_dir(it->get_ref<const std::string&>()));

  ctx.idempotency_key = non_empty_text(input, inband::kIdempotencyKey);
  ctx.trace_id = non_empty_text(input, inband::kTraceId);
  ctx.parent_span_id = non_empty_text(input, inband::kParentSpanId);

  if (auto it = input.find(inband::kDeadlineMs); it != input.end() && it->is_number_integer()) {
    const bool non_negative = it->is_number_unsigned() || it->get<std::int64_t>() >= 0;
    const auto ms = non_negative ? it->get<std::uint64_t>() : 0;
    // A budget beyond the representable dates means no deadline at all.
    if (non_negative && ms <= static_cast<std::uint64_t>(INT64_MAX / 1'000'000))
      ctx.deadline = checked_add(now_utc(), std::chrono::milliseconds(ms));
  }
  return ok();
}

}  // namespace zelk::agent::dispatch
